// A throwaway home directory for store tests, and plain access to the files
// in its companion data directory.
#pragma once


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "file_probes.h"

namespace kavri::testing {

// What an empty store reads as.
inline constexpr const char* kDefaultDocument =
    R"({"apiSnapshots":{},"connections":{},"revision":0,"schemaVersion":1,"workspacePolicies":{}})";

class TempHome {
 public:
  TempHome() {
    std::random_device random;
    for (int attempt = 0; home_.empty() && attempt < 100; ++attempt) {
      std::filesystem::path path = std::filesystem::temp_directory_path() / ("kavri-store-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(path, error)) home_ = path.generic_string();
    }
    if (home_.empty()) std::abort();
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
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



}  // namespace kavri::testing
