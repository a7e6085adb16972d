// The system's libraries that the helper opens at run time (BCrypt): taken
// from the system directory, never from beside the program; and the stack
// protector's guard, set without any library before main.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "helper_process.h"
#include "platform/bcrypt_library.h"
#include "platform/env.h"
#include "platform/stack_guard_windows.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

extern "C" void* __stack_chk_guard;

TEST(StackGuard, IsSetBeforeMainFromTheSystemsRandomSourceWithAZeroByteFirst) {
  const auto guard = reinterpret_cast<std::uintptr_t>(__stack_chk_guard);
  EXPECT_NE(guard, 0u);
  EXPECT_EQ(guard & 0xFF, 0u);
  // ProcessPrng on Windows 10 and later; Wine has BCryptGenRandom alone.
  EXPECT_NE(stack_guard_source(), StackGuardSource::kMixed);
}

TEST(SystemLibraries, BCryptIsOpenedAndGivesRandomBytes) {
  ASSERT_NE(bcrypt(), nullptr);
  std::uint8_t bytes[32] = {};
  ASSERT_TRUE(default_env().secure_random(bytes, sizeof bytes).ok());
  EXPECT_NE(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes), std::string(sizeof bytes, '\0'));
}

// A copy of the helper with a bcrypt.dll and a bcryptprimitives.dll of the
// test's beside it, each announcing itself on standard error when loaded.
// Windows looks beside the program first for every library that is not a
// Known DLL; Wine prefers its own unless its settings for the program say
// otherwise (keys that Windows does not read), so they say so for the copy
// while it runs: the order Windows searches in.
class PlantedBCrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("kavri-planted-bcrypt-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(directory_);
    fs::copy_file(KAVRI_HELPER_PATH, directory_ / kCopy, fs::copy_options::overwrite_existing);
    const std::wstring overrides = std::wstring(kWineSettings) + L"\\DllOverrides";
    constexpr wchar_t kNativeFirst[] = L"native,builtin";
    // The stack guard's random source is looked for before main, the cipher's when a key is used.
    for (const wchar_t* library : {L"bcrypt", L"bcryptprimitives"}) {
      fs::copy_file(KAVRI_PLANTED_BCRYPT_PATH, directory_ / (std::wstring(library) + L".dll"),
                    fs::copy_options::overwrite_existing);
      ASSERT_EQ(
          RegSetKeyValueW(HKEY_CURRENT_USER, overrides.c_str(), library, REG_SZ, kNativeFirst, sizeof kNativeFirst),
          ERROR_SUCCESS);
    }
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kWineSettings);
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  static constexpr const char* kCopy = "kavri-helper-beside-bcrypt.exe";
  static constexpr const wchar_t* kWineSettings = L"Software\\Wine\\AppDefaults\\kavri-helper-beside-bcrypt.exe";
  fs::path directory_;
};

TEST_F(PlantedBCrypt, IsNotLoadedByTheHelper) {
  testing::ProcessResult result = testing::run_process((directory_ / kCopy).string(), R"({"action":"read_nothing"})");
  EXPECT_EQ(result.err.find("planted"), std::string::npos) << result.err;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out.rfind(R"({"ok":false,"error":"Invalid helper request: )", 0), 0u) << result.out;
}

}  // namespace
}  // namespace kavri
