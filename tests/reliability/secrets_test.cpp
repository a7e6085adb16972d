// Nothing the helper writes (its files, its standard output, its standard
// error) holds the master key, in bytes, base64 or hex; and the state never
// lies in clear on disk.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper_session.h"
#include "keys/base64.h"

namespace kavri::testing {
namespace {

const std::string kMarker = "kavri-plaintext-marker-5e1f9c";

std::string hex_of(const std::string& bytes) {
  std::string hex;
  char digits[3];
  for (unsigned char b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    hex += digits;
  }
  return hex;
}

// Every regular file under the home, by path.
std::vector<std::pair<std::string, std::string>> files_under(const std::string& home) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (entry.is_regular_file()) files.emplace_back(entry.path().string(), *file_content(entry.path().string()));
  }
  return files;
}

TEST(Secrets, NoKeyInAnythingTheHelperWritesAndNoStateInClearOnDisk) {
  ASSERT_EQ(remove_key_item(), R"({"ok":true,"result":{"deleted":true,"revision":1}})"
                               "\n");
  HelperSession session;
  const std::string state = R"({"connections":{"home":{"token":")" + kMarker + R"("}}})";
  const std::string requests[] = {
      kReadRequest,      swap_request(0, state), kReadRequest, swap_request(1, state), swap_request(1, "{}"),
      delete_request(1), swap_request(2, "[]"),  kReadRequest, delete_request(2),
  };
  // The home, and the store wherever it lies outside (on Windows).
  std::vector<std::string> roots = {session.home.home()};
  if (!session.home.data_root().starts_with(session.home.home())) roots.push_back(session.home.data_root());
  // What the helper wrote: its output after each request, and its files then.
  std::vector<std::pair<std::string, std::string>> written;
  std::optional<std::string> key_text;
  std::string answers;
  for (const std::string& request : requests) {
    ProcessResult result = session.run(request);
    answers += result.out;
    EXPECT_EQ(result.exit_status, 0);
    written.emplace_back(request + " stdout", result.out);
    written.emplace_back(request + " stderr", result.err);
    for (const std::string& root : roots) {
      for (auto& file : files_under(root)) {
        EXPECT_EQ(file.second.find(kMarker), std::string::npos) << "the state in clear in " << file.first;
        written.push_back(std::move(file));
      }
    }
    if (!key_text) key_text = key_item_text();
  }
  ASSERT_TRUE(key_text.has_value()) << "no key was ever stored";
  std::optional<SecretBytes> key = base64_decode(*key_text);
  ASSERT_TRUE(key.has_value());
  const std::string key_bytes = key->bytes();
  ASSERT_EQ(key_bytes.size(), 32u);
  for (const auto& [where, content] : written) {
    for (const std::string& form : {key_bytes, *key_text, hex_of(key_bytes)}) {
      EXPECT_EQ(content.find(form), std::string::npos) << "the key in " << where;
    }
  }
  // The marker did travel: it is in the answers, where it belongs.
  EXPECT_NE(answers.find(kMarker), std::string::npos);
  EXPECT_EQ(remove_key_item(), R"({"ok":true,"result":{"deleted":true,"revision":1}})"
                               "\n");
}

}  // namespace
}  // namespace kavri::testing
