/*
 * Checks how stored state is read back: which file serves, in what order its content is checked,
 * and which error text each failure gives. Each case builds a fresh store, plants sealed or raw
 * bytes at the state or backup path, reads, and compares the result as one string, in which a
 * failure starts with "error: ". Most cases call read_state, which yields the bare document;
 * handle_read_state wraps it in a "state" member. Several cases also check what a read must leave
 * alone: the files, the key entries and the count of open descriptors.
 */
#include "store/read_state_action.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/system_error.h"
#include "store/revision.h"
#include "store_fixture.h"

namespace kavri {
namespace {

using testing::Call;
using testing::file_content;
using testing::Store;
using testing::text_of;

// Kept without the "error: " that text_of puts before a failure, so each expectation adds it.
constexpr const char* kAuthentication =
    "Companion state authentication failed; the encrypted state may have been modified.";
constexpr const char* kKeyMissing =
    "The companion encryption key is missing from the operating-system credential store.";

TEST(ReadState, AnEmptyStoreReadsAsTheDefaultDocumentAndStaysEmpty) {
  Store store;
  EXPECT_EQ(text_of(handle_read_state(store.env, store.services)),
            std::string(R"({"state":)") + testing::kDefaultDocument + "}");
  // A read of nothing writes neither file and never asks the credential store, so an empty store
  // reads even where no key could be fetched.
  EXPECT_FALSE(file_content(store.home.state()));
  EXPECT_FALSE(file_content(store.home.backup()));
  EXPECT_TRUE(store.keys.entries.empty());
  EXPECT_EQ(store.keys.gets, 0);
  EXPECT_MODE(store.home.directory(), 0700);
  EXPECT_MODE(store.home.lock(), 0600);
  EXPECT_EQ(store.env.open_descriptors(), 0u);
}

TEST(ReadState, ASealedFileIsTheSerialisedDocumentPlus28BytesAndEachSealingDiffers) {
  Store store;
  // Already in the form the writer produces, so the text that comes back can be compared byte for
  // byte. In the raw string \n is two characters, and size() counts bytes, not letters.
  const std::string document = R"({"connections":{"a":[1,2.5,"é\n"]},"revision":4})";
  store.plant(store.home.state(), document);
  std::string first = *file_content(store.home.state());
  store.plant(store.home.state(), document);
  std::string second = *file_content(store.home.state());
  // The 28 bytes are the 12-byte nonce in front, compared below, and 16 more that sealing adds to
  // the text.
  EXPECT_EQ(first.size(), document.size() + 28);
  EXPECT_EQ(second.size(), first.size());
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_NE(first, second);
  EXPECT_EQ(text_of(read_state(store.env, store.services, store.directory())), document);
  // The older sealing must still open: a new nonce does not mean a new key.
  testing::put_file(store.home.state(), first);
  EXPECT_EQ(text_of(read_state(store.env, store.services, store.directory())), document);
}

TEST(ReadState, TheBackupServesOnlyWhenTheStateFileIsMissing) {
  struct Case {
    const char* name;
    bool state_valid;
    bool state_damaged;
    std::string expected;
  };
  // state_damaged needs state_valid, because the damage is done to the planted state file. The
  // backup is there in all three cases, so a wrong fallback would show as revision 3 instead of
  // the error.
  const Case cases[] = {
      {"only the backup", false, false, R"({"revision":3})"},
      {"a valid state file", true, false, R"({"revision":4})"},
      {"a damaged state file", true, true, std::string("error: ") + kAuthentication},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    store.plant(store.home.backup(), R"({"revision":3})");
    if (c.state_valid) store.plant(store.home.state(), R"({"revision":4})");
    if (c.state_damaged) {
      std::string bytes = *file_content(store.home.state());
      // Byte 20 lies past the 12-byte nonce, and flipping a bit keeps the length at 14 + 28 = 42,
      // so only authentication can notice the change.
      bytes[20] ^= 0x01;
      testing::put_file(store.home.state(), bytes);
    }
    // With only the backup present, state_before is empty and must stay so: a read does not put
    // the backup in the state file's place.
    std::optional<std::string> state_before = file_content(store.home.state());
    std::optional<std::string> backup_before = file_content(store.home.backup());
    EXPECT_EQ(text_of(read_state(store.env, store.services, store.directory())), c.expected);
    EXPECT_EQ(file_content(store.home.state()), state_before);
    EXPECT_EQ(file_content(store.home.backup()), backup_before);
  }
}

TEST(ReadState, SealedContentIsCheckedInOrder) {
  struct Case {
    const char* name;
    std::string plaintext;  // sealed under the key, unless `raw` is set
    std::optional<std::string> raw;
    bool key_present;
    std::string expected;
  };
  const std::string truncated = "error: Stored companion state is truncated.";
  // The cases pin the order of the checks: length, key, authentication, then parsing. Up to 12
  // bytes is truncated even with no key; 13 to 27 bytes get past that check and fail
  // authentication. A sealed empty text is exactly 28 bytes, so it opens and fails only in the
  // parser. In the last case the object takes columns 1 to 14 and the space 15, so the stray x is
  // reported at column 16.
  const Case cases[] = {
      {"empty file", "", std::string(), true, truncated},
      {"12 bytes, no key", "", std::string(12, 'n'), false, truncated},
      {"12 bytes, key", "", std::string(12, 'n'), true, truncated},
      {"13 bytes", "", std::string(13, 'n'), true, std::string("error: ") + kAuthentication},
      {"27 bytes", "", std::string(27, 'n'), true, std::string("error: ") + kAuthentication},
      {"28 bytes, no key", "", std::string(28, 'n'), false, std::string("error: ") + kKeyMissing},
      {"empty plaintext", "", std::nullopt, true,
       "error: Stored companion state is invalid: EOF while parsing a value at line 1 column 0"},
      {"an array", "[1]", std::nullopt, true, "[1]"},
      {"whitespace after the value", "{\"revision\":2} \n\t\r\n", std::nullopt, true, R"({"revision":2})"},
      {"a byte after the value", "{\"revision\":2} x", std::nullopt, true,
       "error: Stored companion state is invalid: trailing characters at line 1 column 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    std::string bytes = c.raw ? *c.raw : store.seal_plaintext(c.plaintext);
    // Raw bytes never went through sealing, so the key has to be made here; otherwise the 13-byte
    // and 27-byte cases would report a missing key.
    if (c.key_present) {
      (void)read_master_key(store.env, store.keys, true);
    } else {
      store.keys.entries.clear();
    }
    testing::put_file(store.home.state(), bytes);
    EXPECT_EQ(text_of(read_state(store.env, store.services, store.directory())), c.expected);
    // The revision check goes through the same content without building it, and fails alike.
    SecretBytes storage;
    Outcome<std::uint64_t> revision = check_current_revision(store.env, store.services, store.directory(), 2, storage);
    // Only failures are compared; for content that reads, the outcome of the revision check is
    // left unasserted.
    if (c.expected.starts_with("error: ")) {
      EXPECT_EQ("error: " + revision.error(), c.expected);
    }
    EXPECT_EQ(store.keys.entries.empty(), !c.key_present) << "no key is ever created by a read";
  }
}

TEST(ReadState, ATamperedByteAnywhereFailsAuthentication) {
  Store store;
  store.plant(store.home.state(), R"({"revision":9})");
  const std::string sealed = *file_content(store.home.state());
  // Covers all 42 bytes, the nonce included: a changed nonce must fail like changed content.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] ^= 0x20;
    testing::put_file(store.home.state(), changed);
    EXPECT_EQ(text_of(read_state(store.env, store.services, store.directory())),
              std::string("error: ") + kAuthentication)
        << "byte " << i;
  }
  // One byte short leaves 41, well over the 12 that count as truncated, so this too is an
  // authentication failure.
  testing::put_file(store.home.state(), sealed.substr(0, sealed.size() - 1));
  EXPECT_EQ(text_of(read_state(store.env, store.services, store.directory())),
            std::string("error: ") + kAuthentication);
}

TEST(ReadState, FailuresToReadTheFilesAreReportedWithTheSystemText) {
  struct Case {
    const char* name;
    Call call;
    const char* suffix;
    int error;
    bool state_exists;
    bool backup_opened;
  };
  // Only a missing state file leads to the backup. In the first two cases a good backup is present
  // and must not hide the error.
  const Case cases[] = {
      {"state file not permitted", Call::OpenFile, ".enc", EACCES, true, false},
      {"state file read error", Call::ReadFile, ".enc", EIO, true, false},
      {"backup not permitted", Call::OpenFile, ".backup", EACCES, false, true},
      {"backup read error", Call::ReadFile, ".backup", EIO, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    store.plant(store.home.backup(), R"({"revision":3})");
    if (c.state_exists) store.plant(store.home.state(), R"({"revision":4})");
    store.env.fail(c.call, c.error, c.suffix);
    EXPECT_EQ(text_of(read_state(store.env, store.services, store.directory())),
              "error: Unable to read encrypted companion state: " + system_error_text(c.error));
    // A refused open counts as well, which the "backup not permitted" case relies on.
    EXPECT_EQ(store.env.count(Call::OpenFile, ".backup") > 0, c.backup_opened);
    EXPECT_EQ(store.env.open_descriptors(), 0u);
  }
}

TEST(ReadState, ADirectoryAtTheStatePathIsAReadFailure) {
  Store store;
  // A readable backup, so that treating the directory as a missing state file would give revision
  // 3 instead of an error.
  store.plant(store.home.backup(), R"({"revision":3})");
  std::filesystem::create_directory(store.home.state());
  EXPECT_EQ(text_of(read_state(store.env, store.services, store.directory())),
            "error: Unable to read encrypted companion state: " + system_error_text(EISDIR));
}

#if !defined(_WIN32)  // POSIX only: links made by the test
// A link at the state or the backup path is never followed, not even to a
// sealing that would read: a reader is refused with the system's text.
TEST(ReadState, ALinkAtTheStateOrBackupPathIsRefused) {
  struct Case {
    const char* name;
    bool state_is_link;
    bool backup_is_link;
  };
  const Case cases[] = {
      {"a link at the state path", true, false},
      {"a link at the backup path, no state file", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    const std::string sealing = store.home.home() + "/elsewhere";
    // The target is a valid sealing, so following the link would succeed with revision 9 and the
    // test would notice.
    store.plant(sealing, R"({"revision":9})");
    if (c.state_is_link) std::filesystem::create_symlink(sealing, store.home.state());
    if (c.backup_is_link) std::filesystem::create_symlink(sealing, store.home.backup());
    EXPECT_EQ(text_of(handle_read_state(store.env, store.services)),
              "error: Unable to read encrypted companion state: " + system_error_text(ELOOP));
    EXPECT_EQ(store.env.open_descriptors(), 0u);
  }
}
#endif

TEST(ReadState, KeyStoreFailuresPassThroughUnchanged) {
  Store store;
  // A state file is needed for the failure to be reached, since an empty store reads without
  // asking for a key.
  store.plant(store.home.state(), R"({"revision":1})");
  store.keys.fail_get = CredentialStoreError{CredentialStoreErrorKind::NoAccess, "locked"};
  Outcome<json::Document> read = read_state(store.env, store.services, store.directory());
  ASSERT_FALSE(read.ok());
  // Searching from position 0 for a match at 0 tests the beginning only; the rest of the text
  // comes from the credential store's error.
  EXPECT_EQ(read.error().rfind("Unable to read the operating-system credential store: ", 0), 0u) << read.error();
}

}  // namespace
}  // namespace kavri
