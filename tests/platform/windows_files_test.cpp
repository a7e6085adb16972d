// The rules by which the Env of Windows reads files and directories, given
// tags and security descriptors that Wine cannot make (it keeps no reparse
// points but links and no access lists), and the calls themselves where
// Wine answers as Windows does.
#include "platform/windows_files.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/env.h"
#include "platform/owned_handle.h"
#include "platform/windows_error.h"
#include "store_files.h"

namespace kavri {
namespace {

TEST(WindowsFiles, OnlyANameSurrogateCountsAsALink) {
  struct Case {
    const char* name;
    DWORD attributes;
    DWORD tag;
    FileNature expected;
  };
  constexpr DWORD kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr DWORD kDirectory = FILE_ATTRIBUTE_DIRECTORY;
  const Case cases[] = {
      {"a plain file", FILE_ATTRIBUTE_ARCHIVE, 0, FileNature::RegularFile},
      {"a plain directory", kDirectory, 0, FileNature::Directory},
      {"a file the system compressed (WOF)", kReparse | FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_WOF,
       FileNature::RegularFile},
      {"a deduplicated file", kReparse, IO_REPARSE_TAG_DEDUP, FileNature::RegularFile},
      {"a cloud provider's file", kReparse, IO_REPARSE_TAG_CLOUD_6, FileNature::RegularFile},
      {"a cloud provider's directory", kReparse | kDirectory, IO_REPARSE_TAG_CLOUD, FileNature::Directory},
      {"a symbolic link to a file", kReparse, IO_REPARSE_TAG_SYMLINK, FileNature::Link},
      {"a symbolic link to a directory", kReparse | kDirectory, IO_REPARSE_TAG_SYMLINK, FileNature::Link},
      {"a junction", kReparse | kDirectory, IO_REPARSE_TAG_MOUNT_POINT, FileNature::Link},
      {"a tag without the attribute", kDirectory, IO_REPARSE_TAG_SYMLINK, FileNature::Directory},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nature_from_tag(c.attributes, c.tag), c.expected) << c.name;
  }
}

// A SID from its string form, freed with the test.
struct Sid {
  std::unique_ptr<void, decltype(&LocalFree)> sid{nullptr, LocalFree};
  explicit Sid(const wchar_t* text) {
    PSID made = nullptr;
    if (!ConvertStringSidToSidW(text, &made)) std::abort();
    sid.reset(made);
  }
  PSID get() const { return sid.get(); }
};

// An access list of allowed entries.
struct Entry {
  PSID sid;
  DWORD mask;
  BYTE flags;
};
std::vector<std::uint8_t> acl_of(const std::vector<Entry>& entries) {
  DWORD size = sizeof(ACL);
  for (const Entry& entry : entries) size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE)) + GetLengthSid(entry.sid);
  std::vector<std::uint8_t> bytes(size);
  auto* acl = reinterpret_cast<PACL>(bytes.data());
  if (!InitializeAcl(acl, size, ACL_REVISION)) std::abort();
  for (const Entry& entry : entries) {
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, entry.flags, entry.mask, entry.sid)) std::abort();
  }
  return bytes;
}

TEST(WindowsFiles, AnOwnDirectorysListIsWrittenOnlyWhenItDiffersAndAForeignOwnerIsRefused) {
  const Sid user(L"S-1-5-21-1111-2222-3333-1001");
  const Sid other(L"S-1-5-21-1111-2222-3333-1002");
  const Sid administrators(L"S-1-5-32-544");
  constexpr BYTE kInherit = kOwnerOnlyInheritance;
  const std::vector<std::uint8_t> owner_only = acl_of({{user.get(), FILE_ALL_ACCESS, kInherit}});
  struct Case {
    const char* name;
    PSID owner;
    std::vector<std::uint8_t> acl;  // empty: no list at all
    bool protected_dacl;
    PSID default_owner;
    OwnerOnlyVerdict expected;
  };
  using enum OwnerOnlyVerdict;
  const Case cases[] = {
      {"the owner-only list already", user.get(), owner_only, true, user.get(), AlreadyOwnerOnly},
      {"the entry, not protected", user.get(), owner_only, false, user.get(), Rewrite},
      {"no list", user.get(), {}, true, user.get(), Rewrite},
      {"an entry not passed on", user.get(), acl_of({{user.get(), FILE_ALL_ACCESS, 0}}), true, user.get(), Rewrite},
      {"an entry that grants less", user.get(), acl_of({{user.get(), FILE_GENERIC_READ, kInherit}}), true, user.get(),
       Rewrite},
      {"an entry for another account", user.get(), acl_of({{other.get(), FILE_ALL_ACCESS, kInherit}}), true, user.get(),
       Rewrite},
      {"a second entry", user.get(),
       acl_of({{user.get(), FILE_ALL_ACCESS, kInherit}, {other.get(), FILE_GENERIC_READ, kInherit}}), true, user.get(),
       Rewrite},
      {"another account's, granting us everything", other.get(), owner_only, true, user.get(), ForeignOwner},
      {"another account's, whose owner is the token's default", other.get(), owner_only, true, other.get(),
       ForeignOwner},
      {"the Administrators', made by an elevated administrator", administrators.get(), owner_only, true,
       administrators.get(), AlreadyOwnerOnly},
      {"the Administrators', loose list", administrators.get(), owner_only, false, administrators.get(), Rewrite},
      {"the Administrators', for an unelevated user", administrators.get(), owner_only, true, user.get(), ForeignOwner},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> acl = c.acl;
    DirectorySecurity directory{c.owner, acl.empty() ? nullptr : reinterpret_cast<PACL>(acl.data()), c.protected_dacl};
    EXPECT_EQ(owner_only_verdict(directory, {user.get(), c.default_owner}), c.expected) << c.name;
  }
}

// A token whose user cannot be read gives the error of the call that failed,
// never an identity (from which an owner-only list would restrict nothing).
TEST(WindowsFiles, ATokenWhoseUserCannotBeReadGivesItsError) {
  struct Case {
    const char* name;
    DWORD access;
    DWORD error;  // 0: readable
  };
  const Case cases[] = {
      {"opened for queries", TOKEN_QUERY, 0},
      {"opened for its source alone", TOKEN_QUERY_SOURCE, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedHandle token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), c.access, token.out()));
    TokenIdentity identity(token.get());
    token.reset();
    EXPECT_EQ(identity.error(), windows_error(c.error));
    EXPECT_EQ(identity.identity().user != nullptr && IsValidSid(identity.identity().user), c.error == 0);
  }
}

// Under Wine, for real: the owner Wine reports for a directory this process
// made is this process's, so the directory is restricted, time and again.
TEST(WindowsFiles, AnOwnDirectoryIsRestrictedEachTime) {
  testing::TempHome home;
  Env& env = default_env();
  const std::string directory = home.home() + "/own";
  ASSERT_TRUE(env.create_private_directory(directory).ok());
  for (int time = 0; time < 2; ++time) {
    SysResult<NativeFile> opened = env.open_private_directory(directory);
    EXPECT_TRUE(opened.ok()) << opened.error.code;
    if (opened.ok()) env.close_file(opened.value);
  }
}

// Under Wine, for real: the held directory is flushed through its handle, and
// while it is held it can be neither renamed nor removed.
TEST(WindowsFiles, AHeldDirectoryIsFlushedAndStaysInPlace) {
  testing::TempHome home;
  Env& env = default_env();
  const std::string directory = home.home() + "/held";
  ASSERT_TRUE(env.create_private_directory(directory).ok());
  SysResult<NativeFile> opened = env.open_private_directory(directory);
  ASSERT_TRUE(opened.ok()) << opened.error.code;
  SysStatus synced = env.sync_directory(opened.value);
  EXPECT_TRUE(synced.ok()) << synced.error.code;
  std::error_code moved;
  std::filesystem::rename(directory, directory + ".moved", moved);
  EXPECT_TRUE(moved);
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  env.close_file(opened.value);
  EXPECT_TRUE(env.open_private_directory(home.home() + "/missing").is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace kavri
