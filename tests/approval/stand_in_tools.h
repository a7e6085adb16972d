// Stand-ins for the dialog tools: small shell scripts in a throwaway directory
// that record what they were given and answer as the test says.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "protocol/json.h"

namespace kavri::testing {

class ToolDirectory {
 public:
  ToolDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavri-approval-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ToolDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

  // Paths that no tool starts from, each with the system error text of the
  // attempt: nothing there, a file that is not executable, a directory, and
  // a bare name (a path is taken as it is, never looked up on PATH).
  std::vector<std::pair<std::string, std::string>> unstartable_tools() const {
    std::filesystem::path not_executable = path_ / "not-executable";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    std::filesystem::permissions(not_executable,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return {
        {(path_ / "absent").string(), "No such file or directory (os error 2)"},
        {not_executable.string(), "Permission denied (os error 13)"},
        {path_.string(), "Permission denied (os error 13)"},
        {"sh", "No such file or directory (os error 2)"},
    };
  }

  // Writes an executable shell script of `body` and returns its path.
  std::string tool(const std::string& body, const std::string& name) const {
    std::filesystem::path path = path_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

 private:
  std::filesystem::path path_;
};

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "approved: true|false" for the one-member result object, or the error text
// behind "error: ".
inline std::string describe(const Outcome<json::Document>& outcome) {
  if (!outcome.ok()) return "error: " + outcome.error();
  const json::Value& root = outcome.value().root;
  const json::Value* approved = root.find("approved");
  if (root.members().size() != 1 || approved == nullptr || approved->kind() != json::Kind::Bool) {
    return "not a one-member object with a boolean \"approved\"";
  }
  return approved->as_bool() ? "approved: true" : "approved: false";
}

}  // namespace kavri::testing
