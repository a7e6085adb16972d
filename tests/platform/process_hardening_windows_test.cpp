// The helper's hardening on Windows, observed as far as Wine lets it be: the
// library search and the error mode. That the heap ends the process on
// corruption cannot be seen from inside.
#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_hardening.h"

namespace kavri {
namespace {

namespace fs = std::filesystem;

fs::path program_directory() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return fs::path(path).parent_path();
}

// Copies of the test library, each under a name of its own (a library loaded
// once is found again by its name wherever it came from), beside the test
// program and in a working directory of the test's own.
class PlantedLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path original = program_directory() / "kavri-planted.dll";
    ASSERT_TRUE(fs::exists(original)) << original;
    working_ = fs::temp_directory_path() / ("kavri-planted-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(working_);
    for (const char* when : {"before", "after"}) {
      plant(original, program_directory() / ("kavri-beside-" + std::string(when) + ".dll"));
      plant(original, working_ / ("kavri-working-" + std::string(when) + ".dll"));
    }
    ASSERT_TRUE(SetCurrentDirectoryW(working_.c_str()));
  }
  void TearDown() override {
    for (HMODULE module : loaded_) FreeLibrary(module);
    SetCurrentDirectoryW(program_directory().c_str());
    std::error_code ignored;
    for (const fs::path& path : planted_) fs::remove(path, ignored);
    fs::remove_all(working_, ignored);
  }

  void plant(const fs::path& original, const fs::path& copy) {
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    planted_.push_back(copy);
  }
  HMODULE load(const wchar_t* name) {
    HMODULE module = LoadLibraryW(name);
    if (module != nullptr) loaded_.push_back(module);
    return module;
  }

 private:
  fs::path working_;
  std::vector<fs::path> planted_;
  std::vector<HMODULE> loaded_;
};

TEST_F(PlantedLibraries, AreFoundUntilTheProcessIsHardenedAndNeverAfter) {
  // The search looks in both places at first, so the test would see them used.
  EXPECT_NE(load(L"kavri-beside-before.dll"), nullptr);
  EXPECT_NE(load(L"kavri-working-before.dll"), nullptr);

  harden_process();
  for (const wchar_t* name : {L"kavri-beside-after.dll", L"kavri-working-after.dll"}) {
    EXPECT_EQ(load(name), nullptr) << "loaded from a planted copy";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
  // The system's own libraries are still found.
  EXPECT_NE(load(L"version.dll"), nullptr);
}

TEST(HardenProcess, ACrashShowsNoDialogAndAsksNoOne) {
  harden_process();
  constexpr UINT kQuiet = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
  EXPECT_EQ(GetErrorMode() & kQuiet, kQuiet);
}

}  // namespace
}  // namespace kavri
