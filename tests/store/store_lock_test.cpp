#include "store/store_lock.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>  // umask
#endif

#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include "fault_env.h"
#include "platform/system_error.h"
#include "services/data_directory.h"
#include "store/compare_and_swap_action.h"
#include "store/delete_state_action.h"
#include "store/locations.h"
#include "store_files.h"
#include "store_fixture.h"
#include "test_services.h"

namespace kavri {
namespace {

using testing::Call;
using testing::FaultEnv;
using testing::mode_of;
using testing::TempHome;

constexpr const char* kNoDirectory = "Unable to resolve the local application-data directory.";

const Services kLibrary = testing::directory_services(library_companion_directory);
const Services kXdg = testing::directory_services(xdg_companion_directory);
const Services kPlatform = testing::directory_services();

TEST(Locations, TheFourFilesLieInTheCompanionDirectory) {
  FaultEnv env("/home/someone");
  for (const Services* services : {&kLibrary, &kXdg}) {
    StoreLayout layout = resolve_store_layout(env, *services).value();
    EXPECT_EQ(layout.directory, services->data_directory(env).value());
    EXPECT_EQ(layout.state, layout.directory + "/canonical-state-v1.enc");
    EXPECT_EQ(layout.staged, layout.directory + "/canonical-state-v1.next");
    EXPECT_EQ(layout.backup, layout.directory + "/canonical-state-v1.backup");
    EXPECT_EQ(layout.lock, layout.directory + "/companion-store.lock");
  }
}

TEST(Locations, EachPlatformsRuleFindsTheCompanionDirectory) {
  struct Case {
    const char* name;
    const Services& rule;
    std::optional<std::string> home;
    std::optional<std::string> password_home;
    std::optional<std::string> data_home;  // XDG_DATA_HOME
    std::optional<std::string> expected_directory;
  };
  const std::optional<std::string> unset;
  const Case cases[] = {
      {"macOS", kLibrary, "/home/someone", unset, unset, "/home/someone/Library/Application Support/Kavri"},
      {"macOS, trailing slash", kLibrary, "/home/someone/", unset, unset,
       "/home/someone/Library/Application Support/Kavri"},
      {"macOS, root home", kLibrary, "/", unset, unset, "/Library/Application Support/Kavri"},
      {"macOS ignores XDG_DATA_HOME", kLibrary, "/home/someone", unset, "/data",
       "/home/someone/Library/Application Support/Kavri"},
      {"macOS, empty HOME", kLibrary, "", "/var/lib/user", unset, "/var/lib/user/Library/Application Support/Kavri"},
      {"macOS, unset HOME", kLibrary, unset, "/var/lib/user", unset, "/var/lib/user/Library/Application Support/Kavri"},
      {"macOS, relative HOME", kLibrary, "rh", "/var/lib/user", unset,
       "/var/lib/user/Library/Application Support/Kavri"},
      {"macOS, dot-relative HOME", kLibrary, "./rh", "/var/lib/user", unset,
       "/var/lib/user/Library/Application Support/Kavri"},
      {"macOS, unset HOME, no entry", kLibrary, unset, unset, unset, unset},
      {"macOS, relative HOME, no entry", kLibrary, "rh", unset, unset, unset},
      {"macOS, empty HOME, empty entry", kLibrary, "", "", unset, unset},

      {"XDG, absolute XDG_DATA_HOME", kXdg, "/home/someone", unset, "/data/someone", "/data/someone/Kavri"},
      {"XDG, trailing slash", kXdg, "/home/someone", unset, "/data/someone/", "/data/someone/Kavri"},
      {"XDG, absolute XDG_DATA_HOME needs no home", kXdg, unset, unset, "/data", "/data/Kavri"},
      {"XDG, unset XDG_DATA_HOME", kXdg, "/home/someone", unset, unset, "/home/someone/.local/share/Kavri"},
      {"XDG, empty XDG_DATA_HOME", kXdg, "/home/someone", unset, "", "/home/someone/.local/share/Kavri"},
      {"XDG, relative XDG_DATA_HOME is ignored", kXdg, "/home/someone", unset, "data",
       "/home/someone/.local/share/Kavri"},
      {"XDG, dot-relative XDG_DATA_HOME is ignored", kXdg, "/home/someone", unset, "./data",
       "/home/someone/.local/share/Kavri"},
      {"XDG, empty HOME", kXdg, "", "/var/lib/user", unset, "/var/lib/user/.local/share/Kavri"},
      {"XDG, unset HOME", kXdg, unset, "/var/lib/user", unset, "/var/lib/user/.local/share/Kavri"},
      {"XDG, relative HOME", kXdg, "rh", "/var/lib/user", unset, "/var/lib/user/.local/share/Kavri"},
      {"XDG, relative HOME and XDG_DATA_HOME", kXdg, "rh", "/var/lib/user", "data", "/var/lib/user/.local/share/Kavri"},
      {"XDG, relative XDG_DATA_HOME, no home", kXdg, unset, unset, "data", unset},
      {"XDG, relative HOME, no entry", kXdg, "rh", unset, unset, unset},
      {"XDG, empty HOME, empty entry", kXdg, "", "", unset, unset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv env(c.home);
    env.set_password_home(c.password_home);
    env.set_variable("XDG_DATA_HOME", c.data_home);
    Outcome<StoreLayout> layout = resolve_store_layout(env, c.rule);
    if (c.expected_directory) {
      EXPECT_EQ(layout.value().directory, *c.expected_directory);
    } else {
      EXPECT_EQ(layout.error(), kNoDirectory);
    }
  }
}

int resolutions = 0;

Outcome<std::string> counted_directory(Env& env) {
  ++resolutions;
  return testing::directory_services().data_directory(env);
}

// Every path of an action comes from one reading of the environment, so an
// action never splits its files over two directories.
TEST(Locations, EachActionFindsTheCompanionDirectoryOnce) {
  using Action = std::function<Outcome<json::Document>(Env&, const Services&)>;
  struct Case {
    const char* name;
    Action action;
  };
  const Case cases[] = {
      {"read_state", [](Env& env, const Services& services) { return handle_read_state(env, services); }},
      {"compare_and_swap",
       [](Env& env, const Services& services) {
         return handle_compare_and_swap(env, services, 3, testing::document_of(R"({"a":1})"));
       }},
      {"delete_state", [](Env& env, const Services& services) { return handle_delete_state(env, services, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Store store;
    store.plant(store.home.state(), R"({"revision":3})");
    const Services counted = testing::services_with(store.keys, counted_directory);
    resolutions = 0;
    Outcome<json::Document> result = c.action(store.env, counted);
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(resolutions, 1);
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
  {
    Outcome<StoreLock> lock = acquire_store_lock(env, kPlatform);
    ASSERT_TRUE(lock.ok()) << lock.error();
    EXPECT_TRUE(lock.value().held());
    EXPECT_MODE(home.directory(), 0700);
    EXPECT_MODE(home.lock(), 0600);
    EXPECT_EQ(lock.value().layout().lock, home.lock());
  }
  EXPECT_EQ(env.open_descriptors(), 0u);
}

#if defined(_WIN32)
// <home>\AppData\Local\Kavri, as the system spells its folders.
Outcome<std::string> backslashed_directory(Env& env) {
  return std::filesystem::path(*env.get_variable("HOME") + "/AppData/Local/Kavri").make_preferred().string();
}

// The parents of a path that the system gave with backslashes are found and
// made, the missing folder of local application data among them.
TEST(StoreLock, MissingParentsOfABackslashedPathAreMade) {
  TempHome home;
  FaultEnv env(home.home());
  const Services services = testing::directory_services(backslashed_directory);
  Outcome<StoreLock> lock = acquire_store_lock(env, services);
  ASSERT_TRUE(lock.ok()) << lock.error();
  EXPECT_TRUE(std::filesystem::is_directory(home.home() + "/AppData/Local/Kavri"));
  EXPECT_EQ(env.count(Call::MakeDirectory), 5);  // Kavri, Local, AppData, then Local and Kavri again
}
#endif

#if !defined(_WIN32)  // POSIX only: permission bits and the creation mask
// Under a creation mask of 0 a directory made with 0777 would let any user
// rename the companion directory away and put another in its place.
TEST(StoreLock, MissingParentsAreMadeOwnerOnlyAndExistingOnesKeepTheirBits) {
  struct Case {
    const char* name;
    const Services& rule;
    const char* data_home;             // XDG_DATA_HOME below the home, or nullptr
    const char* existing;              // a parent that exists with bits 0755, or nullptr
    std::vector<std::string> created;  // parents the lock has to make, below the home
  };
  const Case cases[] = {
      {"macOS", kLibrary, nullptr, nullptr, {"Library", "Library/Application Support"}},
      {"XDG under the home", kXdg, nullptr, nullptr, {".local", ".local/share"}},
      {"XDG, .local exists", kXdg, nullptr, ".local", {".local/share"}},
      {"XDG_DATA_HOME", kXdg, "data/deeper", nullptr, {"data", "data/deeper"}},
  };
  mode_t previous_mask = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    FaultEnv env(home.home());
    if (c.data_home) env.set_variable("XDG_DATA_HOME", home.home() + "/" + c.data_home);
    if (c.existing) {
      std::filesystem::create_directory(home.home() + "/" + c.existing);
      std::filesystem::permissions(home.home() + "/" + c.existing, std::filesystem::perms(0755));
    }
    Outcome<StoreLock> lock = acquire_store_lock(env, c.rule);
    ASSERT_TRUE(lock.ok()) << lock.error();
    for (const std::string& parent : c.created) EXPECT_MODE(home.home() + "/" + parent, 0700) << parent;
    if (c.existing) {
      EXPECT_MODE(home.home() + "/" + c.existing, 0755);
    }
    EXPECT_MODE(lock.value().layout().directory, 0700);
  }
  ::umask(previous_mask);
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
  EXPECT_MODE(home.directory(), 0700);
  EXPECT_MODE(home.lock(), 0600);
  EXPECT_EQ(testing::file_content(home.lock()), "left by someone");
}
#endif

// Another open file description of the lock file can take the lock only once
// the holder has released it.
TEST(StoreLock, ExcludesOtherHoldersUntilReleased) {
  TempHome home;
  FaultEnv env(home.home());
  Outcome<StoreLock> lock = acquire_store_lock(env, kPlatform);
  ASSERT_TRUE(lock.ok()) << lock.error();
  EXPECT_FALSE(testing::another_could_lock(home.lock()));
  release_store_lock(lock.value());
  EXPECT_FALSE(lock.value().held());
  EXPECT_TRUE(testing::another_could_lock(home.lock()));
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
  EXPECT_TRUE(testing::another_could_lock(home.lock()));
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
      {Call::RestrictDirectory, EPERM, "Unable to restrict companion directory permissions: ", true, false},
      {Call::OpenFile, EMFILE, "Unable to open companion update lock: ", true, false},
      {Call::RestrictFile, EPERM, "Unable to restrict companion lock permissions: ", true, true},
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
    const char* blocked;  // made a regular file
    int error;
  };
  // CreateDirectoryW, making the missing parents, comes upon the file itself.
#if defined(_WIN32)
  const int file_on_the_way = EEXIST;
#else
  const int file_on_the_way = ENOTDIR;
#endif
  const Case cases[] = {
      {"the companion directory", EEXIST},
      {"the directory under the home", file_on_the_way},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    TempHome home;
    std::filesystem::path blocked = &c == &cases[0] ? home.directory() : home.data_root();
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
