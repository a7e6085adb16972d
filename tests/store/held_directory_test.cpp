// The companion data directory as an action holds it: another directory put
// in its place after the checks changes nothing the action does, and a
// directory below one that another account can write is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/directory_access.h"
#include "store/compare_and_swap_action.h"
#include "store/delete_state_action.h"
#include "store_fixture.h"

#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kavri {
namespace {

using testing::file_content;
using testing::Store;
using testing::text_of;

namespace fs = std::filesystem;

// The step of an action after which another account swaps the directory.
enum class Step { ReadingTheState, CreatingTheStagedFile, ActivatingTheStagedFile, RemovingTheFiles };

// Moves the companion data directory aside the first time the action reaches
// `step`, and puts something of the other account's in its place: a link to
// one of its directories, or a directory of its own. Then the call goes on.
class SwappingEnv final : public EnvWrapper {
 public:
  SwappingEnv(Env& target, Step step, std::function<void()> swap)
      : EnvWrapper(target), step_(step), swap_(std::move(swap)) {}

  SysResult<NativeFile> open_for_reading(NativeFile directory, const std::string& name) override {
    reach(Step::ReadingTheState);
    return EnvWrapper::open_for_reading(directory, name);
  }
  SysResult<NativeFile> create_fresh_file(NativeFile directory, const std::string& name) override {
    reach(Step::CreatingTheStagedFile);
    return EnvWrapper::create_fresh_file(directory, name);
  }
  SysStatus replace_file(NativeFile directory, const std::string& from, const std::string& to) override {
    if (to == "canonical-state-v1.enc") reach(Step::ActivatingTheStagedFile);
    return EnvWrapper::replace_file(directory, from, to);
  }
  SysStatus remove_file(NativeFile directory, const std::string& name) override {
    reach(Step::RemovingTheFiles);
    return EnvWrapper::remove_file(directory, name);
  }
  bool swapped() const { return swapped_; }

 private:
  void reach(Step step) {
    if (step != step_ || swapped_) return;
    swapped_ = true;
    swap_();
  }
  Step step_;
  std::function<void()> swap_;
  bool swapped_ = false;
};

// The names a directory holds.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HeldDirectory, ADirectoryPutInItsPlaceAfterTheChecksGetsNothing) {
  enum class Action { Read, Swap, Delete };
  struct Case {
    const char* name;
    Action action;
    Step step;
    bool link;  // a link to the other account's directory, else a directory at the path itself
    const char* answer;
    std::vector<std::string> left;  // the names the checked directory holds afterwards
  };
  const std::vector<std::string> kept = {"canonical-state-v1.enc", "companion-store.lock"};
  const std::vector<std::string> emptied = {"companion-store.lock"};
  const Case cases[] = {
      {"read, a link", Action::Read, Step::ReadingTheState, true, R"({"state":{"revision":1}})", kept},
      {"update, a link before reading", Action::Swap, Step::ReadingTheState, true,
       R"({"revision":2,"state":{"revision":2}})", kept},
      {"update, a link before staging", Action::Swap, Step::CreatingTheStagedFile, true,
       R"({"revision":2,"state":{"revision":2}})", kept},
      {"update, a directory before staging", Action::Swap, Step::CreatingTheStagedFile, false,
       R"({"revision":2,"state":{"revision":2}})", kept},
      {"update, a link before the activation", Action::Swap, Step::ActivatingTheStagedFile, true,
       R"({"revision":2,"state":{"revision":2}})", kept},
      {"deletion, a link before the removals", Action::Delete, Step::RemovingTheFiles, true,
       R"({"deleted":true,"revision":2})", emptied},
      {"deletion, a directory before the removals", Action::Delete, Step::RemovingTheFiles, false,
       R"({"deleted":true,"revision":2})", emptied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    store.plant(store.home.state(), R"({"revision":1})");
    const std::string checked = store.home.directory(), aside = checked + ".moved";
    const std::string elsewhere = store.home.home() + "/other-account";
    fs::create_directory(elsewhere);
    testing::put_file(elsewhere + "/canonical-state-v1.enc", "the other account's file");
    // Windows refuses the move: the action holds the directory without
    // sharing its deletion.
    bool moved = false;
    SwappingEnv env(store.env, c.step, [&] {
      std::error_code refused;
      fs::rename(checked, aside, refused);
      moved = !refused;
      if (!moved) return;
      if (c.link) {
        fs::create_directory_symlink(elsewhere, checked);
      } else {
        fs::create_directory(checked);
      }
    });
    std::string answer;
    switch (c.action) {
      case Action::Read:
        answer = text_of(handle_read_state(env, store.services));
        break;
      case Action::Swap:
        answer = text_of(handle_compare_and_swap(env, store.services, 1, testing::document_of("{}")));
        break;
      case Action::Delete:
        answer = text_of(handle_delete_state(env, store.services, 1));
        break;
    }
    ASSERT_TRUE(env.swapped());
    EXPECT_EQ(answer, c.answer);
#if defined(_WIN32)
    EXPECT_FALSE(moved);
#else
    EXPECT_TRUE(moved);
#endif
    EXPECT_EQ(names_in(moved ? aside : checked), c.left);
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"canonical-state-v1.enc"});
    EXPECT_EQ(file_content(elsewhere + "/canonical-state-v1.enc"), "the other account's file");
    if (moved && !c.link) {
      EXPECT_TRUE(names_in(checked).empty());
    }
    EXPECT_EQ(store.env.open_descriptors(), 0u);
  }
}

// The rule, with owners, bits and groups of the test's own: user 1000 "ann",
// whose primary group 1000 "ann" lists no one else.
TEST(HeldDirectory, TheRuleForTheDirectoriesAboveTellsWhoElseCanChangeThem) {
  const Account ann{1000, 1000, "ann"};
  const GroupLookup groups = [](unsigned gid) -> std::optional<GroupEntry> {
    switch (gid) {
      case 1000:
        return GroupEntry{"ann", {}};
      case 1001:
        return GroupEntry{"ann-and-bob", {"ann", "bob"}};
      case 1002:
        return GroupEntry{"bob", {"ann"}};
      case 1003:
        return GroupEntry{"ann", {"ann", "bob"}};
      default:
        return std::nullopt;
    }
  };
  struct Case {
    const char* name;
    DirectoryOwnership directory;
    bool open;
  };
  const Case cases[] = {
      {"home 0755", {1000, 1000, 0755}, false},
      {"home 0750", {1000, 1000, 0750}, false},
      {"home 0700", {1000, 1000, 0700}, false},
      {"root's /home 0755", {0, 0, 0755}, false},
      {"root's /tmp 1777", {0, 0, 01777}, false},
      {"the user's own sticky 1777", {1000, 1000, 01777}, false},
      {"group-writable, the user's private group", {1000, 1000, 0775}, false},
      {"group-writable by root, the user's private group", {0, 1000, 0775}, false},
      {"world-writable without the sticky bit", {1000, 1000, 0777}, true},
      {"world-writable root directory without the sticky bit", {0, 0, 0757}, true},
      {"a shared group of root's", {0, 1001, 0775}, true},
      {"a shared group of the user's", {1000, 1001, 0770}, true},
      {"another user's group the user is listed in", {1000, 1002, 0770}, true},
      {"a group named as the user, with another member", {1000, 1003, 0770}, true},
      {"a group the database does not know", {1000, 4242, 0770}, true},
      {"another account's directory, even closed", {1001, 1000, 0700}, true},
      {"another account's sticky directory", {1001, 1001, 01777}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_to_others(c.directory, ann.uid, [&](unsigned gid) { return is_private_group(gid, ann, groups); }),
              c.open);
  }
  // The user's name is what makes a group private: without an entry in the
  // user database there is none.
  EXPECT_FALSE(is_private_group(1000, Account{1000, 1000, ""}, groups));
}

#if !defined(_WIN32)  // POSIX only: mode bits and owners
// Real directories above the store, checked by the system's Env: the ones
// that need another owner are made when the test runs as root.
TEST(HeldDirectory, ADirectoryBelowOneThatAnotherAccountCanWriteIsRefused) {
  constexpr unsigned kNobody = 65534;  // an id that no account of a test machine writes with
  struct Case {
    const char* name;
    const char* changed;  // below the home
    unsigned mode;
    bool another_owner;  // owned by kNobody
    bool another_group;  // its group kNobody
    bool refused;
  };
  const Case cases[] = {
      {"home 0755", "", 0755, false, false, false},
      {"home 0750", "", 0750, false, false, false},
      {".local 1777", ".local", 01777, false, false, false},
      {".local/share 0777", ".local/share", 0777, false, false, true},
      {"home 0757", "", 0757, false, false, true},
      {".local/share owned by another account", ".local/share", 0755, true, false, true},
      {".local 0775 in another group", ".local", 0775, false, true, true},
      {".local 0755 in another group", ".local", 0755, false, true, false},
      {".local 0775 in the user's own group, where that is private", ".local", 0775, false, false, false},
  };
  const bool root = ::getuid() == 0;
  // Whether this machine gives the user a private group, as Fedora does (and
  // as root's group "root" is on Debian).
  const struct passwd* user = ::getpwuid(::getuid());
  const struct group* own = ::getgrgid(::getgid());
  const bool private_own_group =
      user != nullptr && own != nullptr && user->pw_gid == ::getgid() && std::string(own->gr_name) == user->pw_name &&
      (own->gr_mem[0] == nullptr || (std::string(own->gr_mem[0]) == user->pw_name && own->gr_mem[1] == nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.another_owner || c.another_group) && !root) continue;  // only root gives a directory away
    if ((c.mode & 020) != 0 && !c.another_group && !private_own_group) continue;
    Store store;
    const std::string changed = store.home.home() + (*c.changed ? "/" : "") + c.changed;
    if (c.another_owner || c.another_group) {
      ASSERT_EQ(
          ::chown(changed.c_str(), c.another_owner ? kNobody : ::getuid(), c.another_group ? kNobody : ::getgid()), 0);
    }
    ASSERT_EQ(::chmod(changed.c_str(), c.mode), 0);
    const std::string answer = text_of(handle_read_state(store.env, store.services));
    if (c.refused) {
      EXPECT_EQ(answer, "error: Unable to restrict companion directory permissions: " + changed +
                            " can be written by another account, which could put its own directory in the place of " +
                            store.home.directory() + ".");
      EXPECT_FALSE(file_content(store.home.lock()));
      EXPECT_NE(testing::mode_of(store.home.directory()), 0700);
    } else {
      EXPECT_EQ(answer, std::string(R"({"state":)") + testing::kDefaultDocument + "}");
    }
    ::chmod(changed.c_str(), 0700);
  }
}

// A link on the way to the store is followed to where it leads, and the
// directories above that place are checked too.
TEST(HeldDirectory, TheDirectoriesAboveWhereALinkLeadsAreCheckedToo) {
  Store store;
  const std::string shared = store.home.home() + "/shared", target = shared + "/data";
  std::filesystem::create_directories(target);
  std::filesystem::rename(store.home.data_root(), target + "/local");
  std::filesystem::create_directory_symlink(target + "/local", store.home.data_root());
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  EXPECT_EQ(text_of(handle_read_state(store.env, store.services)),
            "error: Unable to restrict companion directory permissions: " + shared +
                " can be written by another account, which could put its own directory in the place of " +
                store.home.directory() + ".");
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  EXPECT_EQ(text_of(handle_read_state(store.env, store.services)),
            std::string(R"({"state":)") + testing::kDefaultDocument + "}");
}
#endif

}  // namespace
}  // namespace kavri
