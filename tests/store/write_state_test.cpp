#include "store/write_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "fault_env.h"
#include "platform/system_error.h"
#include "store_files.h"
#include "test_services.h"

namespace kavri {
namespace {

// Windows has no quota error of its own in the C library: a full disk is the nearest.
#if defined(EDQUOT)
constexpr int kQuotaExceeded = EDQUOT;
#else
constexpr int kQuotaExceeded = ENOSPC;
#endif

using testing::Call;
using testing::FaultEnv;
using testing::file_content;
using testing::put_file;
using testing::TempHome;

const std::string kNonce = "NONCE-12-BYT";
const std::string kSealed = "ciphertext and its tag";
const std::string kNew = kNonce + kSealed;

Status write(Env& env) {
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  Outcome<StoreDirectory> directory =
      open_store_directory(env, resolve_store_layout(env, testing::directory_services()).value());
  if (!directory.ok()) return std::move(directory).failure();
  return write_state(env, directory.value(), bytes(kNonce), bytes(kSealed));
}

// What the three files hold; nullopt for a missing file.
struct Files {
  std::optional<std::string> state, next, backup;
};

Files files_of(const TempHome& home) {
  return {file_content(home.state()), file_content(home.next()), file_content(home.backup())};
}

void put_files(const TempHome& home, const Files& files) {
  home.make_directory();
  if (files.state) put_file(home.state(), *files.state);
  if (files.next) put_file(home.next(), *files.next);
  if (files.backup) put_file(home.backup(), *files.backup);
}

void expect_files(const TempHome& home, const Files& expected) {
  Files actual = files_of(home);
  EXPECT_EQ(actual.state, expected.state) << "state file";
  EXPECT_EQ(actual.next, expected.next) << "staged state file";
  EXPECT_EQ(actual.backup, expected.backup) << "backup state file";
}

TEST(WriteState, ReplacesTheStateAndLeavesNoStagedOrBackupFile) {
  struct Case {
    const char* name;
    Files before;
  };
  const Case cases[] = {
      {"first state", {}},
      {"previous state", {"OLD", std::nullopt, std::nullopt}},
      {"leftovers of a failed update", {"OLD", "LEFTOVER STAGED CONTENT THAT IS LONGER", "STALE"}},
      {"backup left by an interrupted update", {std::nullopt, std::nullopt, "OLD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    put_files(home, c.before);
    FaultEnv env(home.home());
#if !defined(_WIN32)
    // The bits are set explicitly, not left to the creation mask. (The
    // directories above are made first: under this mask they would be open
    // to every account, and the store refuses them.)
    ::umask(0);
#endif
    Status written = write(env);
#if !defined(_WIN32)
    ::umask(022);
#endif
    ASSERT_TRUE(written.ok()) << written.error();
    expect_files(home, {kNew, std::nullopt, std::nullopt});
    EXPECT_MODE(home.state(), 0600);
    EXPECT_EQ(env.open_descriptors(), 0u);
  }
}

// Whatever stood at the staged path goes first; the staged file is owner-only
// before its first byte; data reach the device
// before any rename; the directory is flushed after the activation and before
// the backup goes.
TEST(WriteState, OrdersRestrictWriteFlushRenamesAndDirectoryFlush) {
  TempHome home;
  put_files(home, {"OLD", std::nullopt, std::nullopt});
  FaultEnv env(home.home());
  ASSERT_TRUE(write(env).ok());
  std::vector<std::string> steps;
  for (const testing::LoggedCall& entry : env.log()) {
    std::string name = entry.path.substr(entry.path.find_last_of('/') + 1);
    switch (entry.call) {
      case Call::RestrictFile:
        steps.push_back("restrict " + name);
        break;
      case Call::WriteFile:
        steps.push_back("write " + name);
        break;
      case Call::SyncFileData:
        steps.push_back("flush " + name);
        break;
      case Call::ReplaceFile:
        steps.push_back("rename " + entry.path.substr(entry.path.find("canonical")));
        break;
      case Call::SyncDirectory:
        steps.push_back("flush directory " + name);
        break;
      case Call::RemoveFile:
        steps.push_back("remove " + name);
        break;
      default:
        break;
    }
  }
  const std::vector<std::string> expected = {
      "remove canonical-state-v1.next",
      "restrict canonical-state-v1.next",
      "write canonical-state-v1.next",
      "write canonical-state-v1.next",
      "flush canonical-state-v1.next",
      "remove canonical-state-v1.backup",
      "rename canonical-state-v1.enc -> " + home.backup(),
      "rename canonical-state-v1.next -> " + home.state(),
      "flush directory Kavri",
      "remove canonical-state-v1.backup",
  };
  EXPECT_EQ(steps, expected);
}

TEST(WriteState, EachFailingStepGivesItsTextAndLeavesTheFilesAsDocumented) {
  const Files before = {"OLD", "LEFTOVER", std::nullopt};
  struct Fault {
    Call call;
    int error;
    const char* path_suffix;
    int nth;
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    std::string text;  // empty: success
    Files after;
  };
  const std::string stage = "Unable to stage encrypted companion state: ";
  const std::string restrict = "Unable to restrict companion lock permissions: ";
  const std::string persist = "Unable to persist encrypted companion state: ";
  const std::string previous = "Unable to stage the previous companion state: ";
  const std::string activate = "Unable to activate encrypted companion state: ";
  const Case cases[] = {
      {"removing what stands at the staged path",
       {{Call::RemoveFile, EACCES, ".next", 1}},
       stage + system_error_text(EACCES),
       {"OLD", "LEFTOVER", std::nullopt}},
      {"creating the staged file",
       {{Call::OpenFile, EACCES, ".next", 1}},
       stage + system_error_text(EACCES),
       {"OLD", std::nullopt, std::nullopt}},
      {"restricting the staged file",
       {{Call::RestrictFile, EPERM, ".next", 1}},
       restrict + system_error_text(EPERM),
       {"OLD", "", std::nullopt}},
      {"writing the nonce",
       {{Call::WriteFile, ENOSPC, ".next", 1}},
       persist + system_error_text(ENOSPC),
       {"OLD", "", std::nullopt}},
      {"writing the ciphertext",
       {{Call::WriteFile, kQuotaExceeded, ".next", 2}},
       persist + system_error_text(kQuotaExceeded),
       {"OLD", kNonce, std::nullopt}},
      {"flushing the staged file",
       {{Call::SyncFileData, EIO, ".next", 1}},
       persist + system_error_text(EIO),
       {"OLD", kNew, std::nullopt}},
      {"moving the state file aside",
       {{Call::ReplaceFile, EXDEV, ".backup", 1}},
       previous + system_error_text(EXDEV),
       {"OLD", kNew, std::nullopt}},
      {"activating, backup restored",
       {{Call::ReplaceFile, EIO, ".enc", 1}},
       activate + system_error_text(EIO),
       {"OLD", kNew, std::nullopt}},
      {"activating, restore fails too",
       {{Call::ReplaceFile, EIO, ".enc", 1}, {Call::ReplaceFile, EROFS, ".enc", 2}},
       activate + system_error_text(EIO),
       {std::nullopt, kNew, "OLD"}},
      {"flushing the directory",
       {{Call::SyncDirectory, EIO, "Kavri", 1}},
       persist + system_error_text(EIO),
       {kNew, std::nullopt, "OLD"}},
      {"removing the backup afterwards", {{Call::RemoveFile, EBUSY, ".backup", 2}}, "", {kNew, std::nullopt, "OLD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    put_files(home, before);
    FaultEnv env(home.home());
    for (const Fault& f : c.faults) env.fail(f.call, f.error, f.path_suffix, f.nth);
    Status written = write(env);
    if (c.text.empty()) {
      EXPECT_TRUE(written.ok()) << written.error();
    } else {
      EXPECT_EQ(written.error(), c.text);
    }
    expect_files(home, c.after);
    EXPECT_EQ(env.open_descriptors(), 0u);
  }
}

// After an update stopped between its renames the backup is the only copy of
// the current state. It is kept until the new state is in place, so a failed
// activation still leaves the old state readable.
TEST(WriteState, KeepsTheOnlyCopyOfTheCurrentStateUntilTheNewOneIsInPlace) {
  struct Case {
    const char* name;
    bool restore_fails;
    Files after;
  };
  const Case cases[] = {
      {"restored as the state file", false, {"OLD", kNew, std::nullopt}},
      {"kept as the backup", true, {std::nullopt, kNew, "OLD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    put_files(home, {std::nullopt, std::nullopt, "OLD"});
    FaultEnv env(home.home());
    env.fail(Call::ReplaceFile, EIO, ".enc", 1);
    if (c.restore_fails) env.fail(Call::ReplaceFile, EIO, ".enc", 2);
    EXPECT_EQ(write(env).error(), "Unable to activate encrypted companion state: " + system_error_text(EIO));
    expect_files(home, c.after);
    EXPECT_EQ(env.count(Call::RemoveFile, ".backup"), 0);
  }
}

TEST(WriteState, ADirectoryAtTheStagedPathFailsTheStaging) {
  TempHome home;
  put_files(home, {"OLD", std::nullopt, std::nullopt});
  std::filesystem::create_directory(home.next());
  FaultEnv env(home.home());
  // What unlink(2) answers for a directory; DeleteFileW refuses access to one.
#if defined(__APPLE__)
  const int refused = EPERM;
#elif defined(_WIN32)
  const int refused = EACCES;
#else
  const int refused = EISDIR;
#endif
  EXPECT_EQ(write(env).error(), "Unable to stage encrypted companion state: " + system_error_text(refused));
  EXPECT_EQ(file_content(home.state()), "OLD");
}

}  // namespace
}  // namespace kavri
