// The store actions through the built helper, with HOME in a temporary
// directory (on Windows, in the user's local application-data folder, see
// HelperHome) and the session's real credential store.
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/cipher.h"
#include "helper_process.h"
#include "helper_session.h"
#include "platform/system_error.h"
#include "store_files.h"

namespace kavri {
namespace {

using testing::file_content;
using testing::mode_of;
using testing::ProcessResult;
using testing::TempHome;

class HelperStore : public ::testing::Test {
 protected:
  std::string run(const std::string& request, std::map<std::string, std::optional<std::string>> extra = {}) {
    testing::ProcessOptions options;
    options.environment = std::move(extra);
    testing::use_home(options, home_);
    ProcessResult result = testing::run_helper(request, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    last_stderr_ = result.err;
    return result.out;
  }
  std::string swap(std::uint64_t expected, const std::string& state) {
    return run(testing::swap_request(expected, state));
  }
  std::string read() { return run(testing::kReadRequest); }
  std::string remove(std::uint64_t expected) { return run(testing::delete_request(expected)); }
  void expect_owner_only() {
    EXPECT_MODE(home_.directory(), 0700);
    EXPECT_MODE(home_.lock(), 0600);
    if (std::filesystem::exists(home_.state())) {
      EXPECT_MODE(home_.state(), 0600);
    }
  }

  // Every test starts and ends without a key item, so the tests share the
  // session's credential store one after another.
  void SetUp() override {
    ASSERT_EQ(testing::remove_key_item(), R"({"ok":true,"result":{"deleted":true,"revision":1}})"
                                          "\n");
  }
  void TearDown() override { (void)testing::remove_key_item(); }

  testing::HelperHome home_;
  std::string last_stderr_;
};

TEST_F(HelperStore, AStoreLivesThroughReadUpdateAndDeletion) {
  home_.make_directory();
  std::filesystem::permissions(home_.directory(), std::filesystem::perms(0755));
  EXPECT_EQ(read(), std::string(R"({"ok":true,"result":{"state":)") + testing::kDefaultDocument + "}}\n");
  expect_owner_only();
  EXPECT_FALSE(std::filesystem::exists(home_.state()));

  EXPECT_EQ(swap(0, R"({"connections":{"c":1},"revision":"x"})"),
            R"({"ok":true,"result":{"revision":1,"state":{"connections":{"c":1},"revision":1}}})"
            "\n");
  expect_owner_only();
  EXPECT_EQ(file_content(home_.state())->size(), std::string(R"({"connections":{"c":1},"revision":1})").size() + 28);

  std::filesystem::permissions(home_.directory(), std::filesystem::perms(0755));
  std::filesystem::permissions(home_.lock(), std::filesystem::perms(0644));
  EXPECT_EQ(read(), R"({"ok":true,"result":{"state":{"connections":{"c":1},"revision":1}}})"
                    "\n");
  expect_owner_only();

  EXPECT_EQ(swap(0, "{}"), R"({"ok":false,"error":"Companion store changed from revision 0 to 1; reload and retry."})"
                           "\n");
  EXPECT_EQ(remove(1), R"({"ok":true,"result":{"deleted":true,"revision":2}})"
                       "\n");
  expect_owner_only();
  EXPECT_FALSE(std::filesystem::exists(home_.state()));
  EXPECT_EQ(read(), std::string(R"({"ok":true,"result":{"state":)") + testing::kDefaultDocument + "}}\n");
}

TEST_F(HelperStore, AStateWhoseKeyItemIsGoneCannotBeRead) {
  EXPECT_EQ(swap(0, "{}"), R"({"ok":true,"result":{"revision":1,"state":{"revision":1}}})"
                           "\n");
  ASSERT_EQ(testing::remove_key_item(), R"({"ok":true,"result":{"deleted":true,"revision":1}})"
                                        "\n");
  const std::string missing =
      R"({"ok":false,"error":"The companion encryption key is missing from the operating-system credential store."})"
      "\n";
  EXPECT_EQ(read(), missing);
  EXPECT_EQ(remove(1), missing);
  EXPECT_TRUE(std::filesystem::exists(home_.state()));
}

#if !defined(_WIN32)  // POSIX only: FIFOs, address-space limits, links, other users, LD_DEBUG
// Nothing at the store's paths makes a helper wait with the lock held, or end
// without its line: a FIFO at the state or the backup path is refused at once,
// and a state file larger than the memory the process can have is reported
// with the read's text. The store is left as it was.
TEST_F(HelperStore, AStatePathThatCannotBeReadIsReportedAtOnce) {
  const std::string unreadable = R"({"ok":false,"error":"Unable to read encrypted companion state: )";
  struct Case {
    const char* name;
    std::string path;
    bool fifo;  // else a sparse file of 100 GB
    std::string error;
  };
  const Case cases[] = {
      {"FIFO at the state path", home_.state(), true, "Invalid argument (os error 22)"},
      {"FIFO at the backup path", home_.backup(), true, "Invalid argument (os error 22)"},
      {"state file of 100 GB", home_.state(), false, "Cannot allocate memory (os error 12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit would bind the sanitizers, or a tool the helper runs under (valgrind, qemu-user), rather than the
    // helper.
    if (!c.fifo && (testing::kSanitizedBuild || !testing::helper_wrapper().empty())) continue;
    home_.make_directory();
    if (c.fifo) {
      ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0);
    } else {
      testing::put_file(c.path, "");
      std::filesystem::resize_file(c.path, std::uintmax_t{100} << 30);
    }
    testing::ProcessOptions options;
    testing::use_home(options, home_);
    options.wrapper = testing::deadline_wrapper(20, c.fifo ? 0 : std::size_t{1} << 30);
    for (const std::string& request :
         {std::string(testing::kReadRequest), testing::swap_request(0, "{}"), testing::delete_request(0)}) {
      ProcessResult result = testing::run_helper(request, options);
      EXPECT_EQ(result.out, unreadable + c.error + "\"}\n") << request << " " << result.err;
      EXPECT_EQ(result.exit_status, 0);
    }
    EXPECT_EQ(std::filesystem::status(c.path).type(),
              c.fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::regular);
    if (!c.fifo) {
      EXPECT_EQ(std::filesystem::file_size(c.path), std::uintmax_t{100} << 30);
    }
    EXPECT_FALSE(std::filesystem::exists(home_.next()));
    EXPECT_FALSE(testing::key_item_text().has_value());
    std::filesystem::remove(c.path);
  }
}

// What another program may have put at one of the store's paths.
enum class Planted { LinkToFile, DanglingLink, Fifo };

// A file of the user's elsewhere, which a link at a store path points at.
struct Elsewhere {
  explicit Elsewhere(const TempHome& home) : path(home.home() + "/notes.txt") {
    testing::put_file(path, "the user's own notes");
    std::filesystem::permissions(path, std::filesystem::perms(0644));
  }
  void expect_untouched() const {
    EXPECT_EQ(file_content(path), "the user's own notes");
    EXPECT_EQ(mode_of(path), 0644);
  }
  std::string path;
};

void plant(Planted what, const std::string& at, const Elsewhere& elsewhere) {
  switch (what) {
    case Planted::LinkToFile:
      std::filesystem::create_symlink(elsewhere.path, at);
      break;
    case Planted::DanglingLink:
      std::filesystem::remove(elsewhere.path);
      std::filesystem::create_symlink(elsewhere.path, at);
      break;
    case Planted::Fifo:
      ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
      break;
  }
}

// A fresh store with something planted at one of its paths, and the options
// that run a helper on it (killed, should it wait, so that the test fails).
struct PlantedStore {
  PlantedStore(Planted what, std::string (TempHome::*path)() const) : planted(what) {
    home.make_directory();
    plant(what, (home.*path)(), elsewhere);
    testing::use_home(options, home);
    options.wrapper = testing::deadline_wrapper(20);
  }
  // The file a link points at is as it was; a dangling link made none.
  void expect_elsewhere_kept() const {
    if (planted == Planted::DanglingLink) {
      EXPECT_FALSE(std::filesystem::exists(elsewhere.path));
    } else {
      elsewhere.expect_untouched();
    }
  }

  TempHome home;
  Elsewhere elsewhere{home};
  Planted planted;
  testing::ProcessOptions options;
};

// A link or a FIFO at the staged path goes before the staged file is made
// there: the update neither writes through the link nor waits on the FIFO,
// and the new state file is a regular file of its own.
TEST_F(HelperStore, WhateverStandsAtTheStagedPathIsRemovedNeverWrittenThroughOrWaitedOn) {
  struct Case {
    const char* name;
    Planted planted;
  };
  const Case cases[] = {
      {"link to a file elsewhere", Planted::LinkToFile},
      {"dangling link", Planted::DanglingLink},
      {"FIFO", Planted::Fifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlantedStore store(c.planted, &TempHome::next);
    ProcessResult result = testing::run_helper(testing::swap_request(0, R"({"a":1})"), store.options);
    EXPECT_EQ(result.out, R"({"ok":true,"result":{"revision":1,"state":{"a":1,"revision":1}}})"
                          "\n")
        << result.err;
    store.expect_elsewhere_kept();
    EXPECT_EQ(std::filesystem::symlink_status(store.home.state()).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(mode_of(store.home.state()), 0600);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(store.home.next())));
    (void)testing::remove_key_item();
  }
}

// The lock file is never opened through a link, and a lock path that holds
// anything but a regular file fails every action with the lock's text: the
// file a link points at keeps its bits, and a dangling link makes no file.
TEST_F(HelperStore, ALinkOrASpecialFileAtTheLockPathIsRefused) {
  const std::string refused = R"({"ok":false,"error":"Unable to open companion update lock: )";
  struct Case {
    const char* name;
    Planted planted;
    int error;
  };
  const Case cases[] = {
      {"link to a file elsewhere", Planted::LinkToFile, ELOOP},
      {"dangling link", Planted::DanglingLink, ELOOP},
      {"FIFO", Planted::Fifo, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlantedStore store(c.planted, &TempHome::lock);
    for (const std::string& request :
         {std::string(testing::kReadRequest), testing::swap_request(0, "{}"), testing::delete_request(0)}) {
      ProcessResult result = testing::run_helper(request, store.options);
      EXPECT_EQ(result.out, refused + system_error_text(c.error) + "\"}\n") << request << " " << result.err;
    }
    store.expect_elsewhere_kept();
    EXPECT_FALSE(std::filesystem::exists(store.home.state()));
  }
}

// The companion data directory is restricted through a handle of its own: a
// link in its place (here to a sticky, world-writable directory, as /tmp is)
// is refused rather than followed, and so is a directory that another user
// owns. Neither directory's bits change.
TEST_F(HelperStore, ALinkOrAForeignDirectoryInTheDataDirectorysPlaceIsRefused) {
  const std::string refused = R"({"ok":false,"error":"Unable to restrict companion directory permissions: )";
  struct Case {
    const char* name;
    bool link;  // else a directory of another user
    int error;
  };
  const Case cases[] = {
      {"link to a shared directory", true, ELOOP},
      {"directory of another user", false, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.link && ::getuid() != 0) continue;  // only the superuser can give a directory away
    TempHome home;
    const std::string shared = home.home() + "/shared";
    std::filesystem::create_directories(std::filesystem::path(home.directory()).parent_path());
    std::filesystem::create_directory(c.link ? shared : home.directory());
    const std::string& target = c.link ? shared : home.directory();
    std::filesystem::permissions(target, std::filesystem::perms(c.link ? 01777 : 0755));
    if (c.link) {
      std::filesystem::create_directory_symlink(shared, home.directory());
    } else {
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    testing::ProcessOptions options;
    testing::use_home(options, home);
    for (const std::string& request :
         {std::string(testing::kReadRequest), testing::swap_request(0, "{}"), testing::delete_request(0)}) {
      ProcessResult result = testing::run_helper(request, options);
      EXPECT_EQ(result.out, refused + system_error_text(c.error) + "\"}\n") << request << " " << result.err;
    }
    EXPECT_EQ(mode_of(target), c.link ? 01777 : 0755);
    EXPECT_TRUE(std::filesystem::is_empty(target));
  }
}

// A data directory that its owner may not read (bits 0300) cannot be opened,
// yet it is still made owner-only, as any other bits of the owner's are.
TEST_F(HelperStore, AnOwnDataDirectoryThatItsOwnerMayNotReadIsStillRestricted) {
  if (::getuid() != 0) GTEST_SKIP() << "runs the helper as another user, which only the superuser can";
  constexpr uid_t kNobody = 65534;
  TempHome home;
  home.make_directory();
  ASSERT_EQ(::chown(home.home().c_str(), kNobody, kNobody), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.home())) {
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  std::filesystem::permissions(home.directory(), std::filesystem::perms(0300));
  testing::ProcessOptions options;
  testing::use_home(options, home);
  options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  ProcessResult result = testing::run_helper(testing::kReadRequest, options);
  EXPECT_EQ(result.out, testing::read_line(testing::kDefaultDocument)) << result.err;
  EXPECT_EQ(mode_of(home.directory()), 0700);
}

// A shared group directory above the store, as ~/.local/share owned by root
// and writable by a group of several accounts: any of them could move the
// store's directory away and put a link to one of its own in its place,
// between two actions or after one action's checks. The helper, run as the
// store's owner, refuses the layout and writes nothing.
TEST_F(HelperStore, ADataDirectoryBelowASharedGroupDirectoryIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "runs the helper as another user, which only the superuser can";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kSharedGroup = 12345;
  TempHome home;
  home.make_directory();
  const std::string shared = std::filesystem::path(home.directory()).parent_path().string();
  for (const std::string& path : {home.home(), home.data_root(), home.directory()}) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chown(shared.c_str(), 0, kSharedGroup), 0);
  std::filesystem::permissions(shared, std::filesystem::perms(0775));
  testing::ProcessOptions options;
  testing::use_home(options, home);
  options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& request :
       {std::string(testing::kReadRequest), testing::swap_request(0, "{}"), testing::delete_request(0)}) {
    ProcessResult result = testing::run_helper(request, options);
    EXPECT_EQ(result.out, R"({"ok":false,"error":"Unable to restrict companion directory permissions: )" + shared +
                              " can be written by another account, which could put its own directory in the place of " +
                              home.directory() + ".\"}\n")
        << request << " " << result.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.directory()));
}

// Requests that need no cipher leave its library unloaded.
TEST_F(HelperStore, OnlyRequestsThatNeedTheCipherLoadIt) {
  struct Case {
    std::string request;
    bool loads;
  };
  const Case cases[] = {
      {R"({"action":"read_state"})", false},
      {R"({"action":"bogus"})", false},
      {R"({"action":"compare_and_swap","expected_revision":0,"state":{}})", true},
      {R"({"action":"read_state"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    (void)run(c.request, {{"LD_DEBUG", "files"}});
    EXPECT_EQ(last_stderr_.find(cipher_library_name()) != std::string::npos, c.loads);
  }
}

#endif

#if defined(_WIN32)
// A profile without its local application-data folder (here the prefix's,
// put aside for the case): the helper has the folder created and its own
// directory made inside, whose parent it finds by the system's backslashes.
TEST_F(HelperStore, AMissingLocalApplicationDataFolderIsCreated) {
  const std::filesystem::path folder = std::filesystem::path(home_.directory()).parent_path();
  const std::filesystem::path aside = folder.string() + ".aside";
  std::filesystem::remove_all(aside);
  std::filesystem::rename(folder, aside);
  const std::string answer = read();
  const bool made = std::filesystem::is_directory(home_.directory());
  std::filesystem::remove_all(folder);
  std::filesystem::rename(aside, folder);
  EXPECT_EQ(answer, testing::read_line(testing::kDefaultDocument));
  EXPECT_TRUE(made);
}
#endif

// Helpers started together from one revision: exactly one update wins, the
// others see its revision; readers see one whole state or the other.
TEST_F(HelperStore, ConcurrentHelpersSerialiseOnTheLock) {
  ASSERT_EQ(swap(0, R"({"payload":"first"})"),
            R"({"ok":true,"result":{"revision":1,"state":{"payload":"first","revision":1}}})"
            "\n");
  const std::string big(200000, 'p');
  constexpr int kWriters = 6, kReaders = 6;
  std::vector<std::string> writes(kWriters), reads(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] { writes[i] = swap(1, R"({"payload":")" + big + std::to_string(i) + R"("})"); });
  }
  for (int i = 0; i < kReaders; ++i) threads.emplace_back([&, i] { reads[i] = read(); });
  for (std::thread& t : threads) t.join();

  int winners = 0;
  for (const std::string& w : writes) {
    if (w.rfind(R"({"ok":true,"result":{"revision":2,"state":{"payload":")" + big, 0) == 0) {
      ++winners;
    } else {
      EXPECT_EQ(w, R"({"ok":false,"error":"Companion store changed from revision 1 to 2; reload and retry."})"
                   "\n");
    }
  }
  EXPECT_EQ(winners, 1);
  for (const std::string& r : reads) {
    bool old_state = r == R"({"ok":true,"result":{"state":{"payload":"first","revision":1}}})"
                          "\n";
    bool new_state = r.rfind(R"({"ok":true,"result":{"state":{"payload":")" + big, 0) == 0 &&
                     r.find(R"("revision":2}}})") != std::string::npos;
    EXPECT_TRUE(old_state || new_state) << r.substr(0, 200);
  }
  EXPECT_FALSE(std::filesystem::exists(home_.next()));
  EXPECT_FALSE(std::filesystem::exists(home_.backup()));
}

}  // namespace
}  // namespace kavri
