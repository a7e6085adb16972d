// A throwaway home directory for store tests, and plain access to the files
// in its companion data directory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>  // mkdtemp on Apple

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kavri::testing {

// What an empty store reads as.
inline constexpr const char* kDefaultDocument =
    R"({"apiSnapshots":{},"connections":{},"revision":0,"schemaVersion":1,"workspacePolicies":{}})";

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavri-store-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    home_ = pattern;
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  const std::string& home() const { return home_; }
  // Where this platform's helper keeps its store for this home (with
  // XDG_DATA_HOME unset), and the directory right under the home that the path
  // passes through.
#if defined(__APPLE__)
  std::string data_root() const { return home_ + "/Library"; }
  std::string directory() const { return data_root() + "/Application Support/Kavri"; }
#else
  std::string data_root() const { return home_ + "/.local"; }
  std::string directory() const { return data_root() + "/share/Kavri"; }
#endif
  std::string path(const std::string& name) const { return directory() + "/" + name; }
  std::string state() const { return path("canonical-state-v1.enc"); }
  std::string next() const { return path("canonical-state-v1.next"); }
  std::string backup() const { return path("canonical-state-v1.backup"); }
  std::string lock() const { return path("companion-store.lock"); }

  void make_directory() const { std::filesystem::create_directories(directory()); }

 private:
  std::string home_;
};

// The file's bytes, or nullopt when it does not exist.
inline std::optional<std::string> file_content(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void put_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Permission bits, or -1 when nothing is at the path.
inline int mode_of(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

}  // namespace kavri::testing
