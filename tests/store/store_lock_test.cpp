#include "store/store_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fault_env.h"
#include "platform/system_error.h"
#include "store/locations.h"
#include "store_files.h"
#include "test_services.h"

namespace kavri {
namespace {

using testing::Call;
using testing::FaultEnv;
using testing::TempHome;
using testing::mode_of;

constexpr const char* kNoDirectory = "Unable to resolve the local application-data directory.";

const Services kLibrary = testing::directory_services(library_companion_directory);
const Services kPlatform = testing::directory_services();

TEST(Locations, PathsLieInTheCompanionDirectoryUnderHome) {
  FaultEnv env("/home/someone");
  EXPECT_EQ(state_path(env, kLibrary).value(),
            "/home/someone/Library/Application Support/Kavri/canonical-state-v1.enc");
  EXPECT_EQ(next_state_path(env, kLibrary).value(),
            "/home/someone/Library/Application Support/Kavri/canonical-state-v1.next");
  EXPECT_EQ(backup_state_path(env, kLibrary).value(),
            "/home/someone/Library/Application Support/Kavri/canonical-state-v1.backup");
  EXPECT_EQ(lock_path(env, kLibrary).value(), "/home/someone/Library/Application Support/Kavri/companion-store.lock");

  FaultEnv trailing_slash("/home/someone/");
  EXPECT_EQ(lock_path(trailing_slash, kLibrary).value(), lock_path(env, kLibrary).value());
  FaultEnv root("/");
  EXPECT_EQ(lock_path(root, kLibrary).value(), "/Library/Application Support/Kavri/companion-store.lock");
}

TEST(Locations, HomeFallsBackToThePasswordDatabase) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> password_home;
    std::optional<std::string> expected_directory;
  };
  const Case cases[] = {
      {"empty HOME", "", "/var/lib/user", "/var/lib/user/Library/Application Support/Kavri"},
      {"unset HOME", std::nullopt, "/var/lib/user", "/var/lib/user/Library/Application Support/Kavri"},
      {"unset HOME, no entry", std::nullopt, std::nullopt, std::nullopt},
      {"empty HOME, empty entry", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv env(c.home);
    env.set_password_home(c.password_home);
    Outcome<std::string> directory = companion_directory(env, kLibrary);
    if (c.expected_directory) {
      EXPECT_EQ(directory.value(), *c.expected_directory);
    } else {
      for (auto* path : {state_path, next_state_path, backup_state_path, lock_path}) {
        EXPECT_EQ(path(env, kLibrary).error(), kNoDirectory);
      }
    }
  }
}

TEST(StoreLock, WithoutAHomeDirectoryNothingIsCreated) {
  FaultEnv env(std::nullopt);
  env.set_password_home(std::nullopt);
  Outcome<StoreLock> lock = acquire_store_lock(env, kPlatform);
  EXPECT_EQ(lock.error(), kNoDirectory);
  EXPECT_TRUE(env.log().empty());
}

TEST(StoreLock, CreatesTheDirectoryChainAndRestrictsDirectoryAndLockFile) {
  TempHome home;
  FaultEnv env(home.home());
  ::umask(022);
  {
    Outcome<StoreLock> lock = acquire_store_lock(env, kPlatform);
    ASSERT_TRUE(lock.ok()) << lock.error();
    EXPECT_TRUE(lock.value().held());
    EXPECT_EQ(mode_of(home.directory()), 0700);
    EXPECT_EQ(mode_of(home.lock()), 0600);
    // Directories above the companion directory keep their creation bits.
    EXPECT_EQ(mode_of(home.home() + "/Library/Application Support"), 0755);
  }
  EXPECT_EQ(env.open_descriptors(), 0u);
}

TEST(StoreLock, ResetsLooseBitsOfAnExistingDirectoryAndLockFile) {
  TempHome home;
  home.make_directory();
  std::filesystem::permissions(home.directory(), std::filesystem::perms(0755));
  testing::put_file(home.lock(), "left by someone");
  std::filesystem::permissions(home.lock(), std::filesystem::perms(0644));
  FaultEnv env(home.home());
  Outcome<StoreLock> lock = acquire_store_lock(env, kPlatform);
  ASSERT_TRUE(lock.ok()) << lock.error();
  EXPECT_EQ(mode_of(home.directory()), 0700);
  EXPECT_EQ(mode_of(home.lock()), 0600);
  EXPECT_EQ(testing::file_content(home.lock()), "left by someone");
}

// Another open file description of the lock file can take the lock only once
// the holder has released it.
TEST(StoreLock, ExcludesOtherHoldersUntilReleased) {
  TempHome home;
  FaultEnv env(home.home());
  Outcome<StoreLock> lock = acquire_store_lock(env, kPlatform);
  ASSERT_TRUE(lock.ok()) << lock.error();
  int other = ::open(home.lock().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  release_store_lock(lock.value());
  EXPECT_FALSE(lock.value().held());
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_EQ(env.open_descriptors(), 0u);
}

TEST(StoreLock, AFailedUnlockStillClosesTheLockFile) {
  TempHome home;
  FaultEnv env(home.home());
  env.fail(Call::UnlockFile, EIO);
  {
    Outcome<StoreLock> lock = acquire_store_lock(env, kPlatform);
    ASSERT_TRUE(lock.ok()) << lock.error();
  }
  EXPECT_EQ(env.count(Call::UnlockFile), 1);
  EXPECT_EQ(env.open_descriptors(), 0u);
  int other = ::open(home.lock().c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST(StoreLock, EachFailingStepGivesItsTextAndClosesTheLockFile) {
  struct Case {
    Call call;
    int error;
    std::string prefix;
    bool directory_made;
    bool lock_file_made;
  };
  const Case cases[] = {
      {Call::MakeDirectory, EACCES, "Unable to create companion data directory: ", false, false},
      {Call::ChangeMode, EPERM, "Unable to restrict companion directory permissions: ", true, false},
      {Call::OpenFile, EMFILE, "Unable to open companion update lock: ", true, false},
      {Call::ChangeFileMode, EPERM, "Unable to restrict companion lock permissions: ", true, true},
      {Call::LockFile, ENOLCK, "Unable to acquire companion update lock: ", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    TempHome home;
    FaultEnv env(home.home());
    env.fail(c.call, c.error);
    Outcome<StoreLock> lock = acquire_store_lock(env, kPlatform);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error(), c.prefix + system_error_text(c.error));
    EXPECT_EQ(std::filesystem::is_directory(home.directory()), c.directory_made);
    EXPECT_EQ(std::filesystem::exists(home.lock()), c.lock_file_made);
    EXPECT_EQ(env.open_descriptors(), 0u);
    EXPECT_EQ(env.count(Call::LockFile), c.call == Call::LockFile ? 1 : 0);
  }
}

TEST(StoreLock, ARegularFileInPlaceOfTheDirectoryFailsBeforeAnyLockFile) {
  struct Case {
    const char* blocked;  // relative to home, made a regular file
    int error;
  };
  const Case cases[] = {
      {"Library/Application Support/Kavri", EEXIST},
      {"Library", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    TempHome home;
    std::filesystem::path blocked = std::filesystem::path(home.home()) / c.blocked;
    std::filesystem::create_directories(blocked.parent_path());
    testing::put_file(blocked.string(), "not a directory");
    FaultEnv env(home.home());
    Outcome<StoreLock> lock = acquire_store_lock(env, kPlatform);
    EXPECT_EQ(lock.error(), "Unable to create companion data directory: " + system_error_text(c.error));
    EXPECT_EQ(env.count(Call::OpenFile), 0);
    EXPECT_EQ(testing::file_content(blocked.string()), "not a directory");
  }
}

}  // namespace
}  // namespace kavri
