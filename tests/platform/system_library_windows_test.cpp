// The system's libraries that the helper opens at run time (BCrypt): taken
// from the system directory, never from beside the program.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "helper_process.h"
#include "platform/bcrypt_library.h"
#include "platform/env.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

TEST(SystemLibraries, BCryptIsOpenedAndGivesRandomBytes) {
  ASSERT_NE(bcrypt(), nullptr);
  std::uint8_t bytes[32] = {};
  ASSERT_TRUE(default_env().secure_random(bytes, sizeof bytes).ok());
  EXPECT_NE(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes), std::string(sizeof bytes, '\0'));
}

// A copy of the helper with a bcrypt.dll of the test's beside it, which
// announces itself on standard error when loaded. Windows looks beside the
// program first for every library that is not a Known DLL; Wine prefers its
// own unless told otherwise, so the copy is run with the planted library
// preferred, as Windows would.
TEST(SystemLibraries, ABCryptBesideTheHelperIsNotLoaded) {
  fs::path directory = fs::temp_directory_path() / ("kavri-planted-bcrypt-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(directory);
  fs::copy_file(KAVRI_HELPER_PATH, directory / "kavri-secure-helper.exe", fs::copy_options::overwrite_existing);
  fs::copy_file(KAVRI_PLANTED_BCRYPT_PATH, directory / "bcrypt.dll", fs::copy_options::overwrite_existing);

  testing::ProcessOptions options;
  options.environment["WINEDLLOVERRIDES"] = "bcrypt=n,b";
  testing::ProcessResult result =
      testing::run_process((directory / "kavri-secure-helper.exe").string(), R"({"action":"read_nothing"})", options);
  std::error_code ignored;
  fs::remove_all(directory, ignored);

  EXPECT_EQ(result.err.find("planted"), std::string::npos) << result.err;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out.rfind(R"({"ok":false,"error":"Invalid helper request: )", 0), 0u) << result.out;
}

}  // namespace
}  // namespace kavri
