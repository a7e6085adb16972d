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
#if defined(__APPLE__)
    data_root_ = home_ + "/Library";
    directory_ = data_root_ + "/Application Support/Kavri";
#else
    data_root_ = home_ + "/.local";
    directory_ = data_root_ + "/share/Kavri";
#endif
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
  const std::string& data_root() const { return data_root_; }
  const std::string& directory() const { return directory_; }
  std::string path(const std::string& name) const { return directory() + "/" + name; }
  std::string state() const { return path("canonical-state-v1.enc"); }
  std::string next() const { return path("canonical-state-v1.next"); }
  std::string backup() const { return path("canonical-state-v1.backup"); }
  std::string lock() const { return path("companion-store.lock"); }

  void make_directory() const { std::filesystem::create_directories(directory()); }

 protected:
  // A store in `directory` wherever the home is (as the Windows helper keeps
  // its own); the data root is the directory itself.
  void place_store(std::string directory) {
    directory_ = std::move(directory);
    data_root_ = directory_;
  }

 private:
  std::string home_;
  std::string data_root_;
  std::string directory_;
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
