// A shared library opened on first use, so that requests which never need it
// do not pay for loading and relocating it at start-up. On Windows a name is
// the file name of a library of the system, opened from the system directory
// alone (shared_library_windows.cpp).
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kavri {

class SharedLibrary {
 public:
  // `names` are tried in order (a soname first, then fallbacks).
  explicit SharedLibrary(std::initializer_list<const char*> names) : names_(names.begin(), names.end()) {}
  explicit SharedLibrary(std::vector<std::string> names) : names_(std::move(names)) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Opens the library if it is not open yet; false with error() set when it cannot be.
  bool load();
  // The address of a symbol of the loaded library, or nullptr (error() set).
  void* symbol(const char* name);
  // Binds a function pointer of the symbol's own type: bind(fn, "name").
  template <class F>
  bool bind(F*& function, const char* name) {
    function = reinterpret_cast<F*>(symbol(name));
    return function != nullptr;
  }
  const std::string& error() const { return error_; }

 private:
  // Owned copies: a braced list's own array does not outlive the constructor call.
  std::vector<std::string> names_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace kavri
