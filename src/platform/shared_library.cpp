#include "platform/shared_library.h"

#include <dlfcn.h>

namespace kavri {

SharedLibrary::~SharedLibrary() {
  // Libraries such as glib keep threads and atexit handlers; unloading them
  // at exit is not safe, so the handle is left for the process to drop.
}

bool SharedLibrary::load() {
  if (handle_ != nullptr) return true;
  if (names_.empty()) error_ = "no library name given";
  for (const std::string& name : names_) {
    handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) return true;
    const char* why = dlerror();
    error_ = why != nullptr ? why : name;
  }
  return false;
}

void* SharedLibrary::symbol(const char* name) {
  if (!load()) return nullptr;
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : name;
  }
  return address;
}

}  // namespace kavri
