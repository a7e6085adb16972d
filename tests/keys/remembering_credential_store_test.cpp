// The remembering credential store serves a found text from memory and asks
// the store again for anything it must not vouch for.
#include "keys/remembering_credential_store.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "case_name.h"
#include "fake_credential_store.h"

namespace kavri::testing {
namespace {

constexpr const char* kService = "com.example.companion";
constexpr const char* kAccount = "key";
constexpr const char* kOtherAccount = "other-key";

enum class Step {
  Read,         // reads the entry and records what it gave
  ReadOther,    // reads another account of the same service and records what it gave
  Set,          // stores "new" in the entry
  Delete,       // deletes the entry
  FailReads,    // the store's reads fail from here on
  HealReads,    // the store's reads work again
  FailChanges,  // the store's sets and deletions fail from here on
  PutBehind,    // the entry gets "behind" without the remembering store's knowledge
  OfferStray,   // the store offers "stray" before the entry from here on, as one with two items may
  FindStored,   // finds the entry taking only "stored", and records every text it was offered
};

struct Case {
  const char* name;
  bool entry_exists;  // the entry holds "stored" at the start
  std::vector<Step> steps;
  std::vector<std::string> reads;  // what each Read or ReadOther gave
  int store_reads;                 // reads that reached the store
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string describe(const std::variant<std::string, CredentialStoreError>& read) {
  if (const auto* text = std::get_if<std::string>(&read)) return *text;
  return "error: " + std::get<CredentialStoreError>(read).text();
}

const std::string kNoEntry = "error: No matching entry found in secure storage";
const std::string kFailure = "error: Platform secure storage failure: boom";

const Case kCases[] = {
    {"a found text is asked for once", true, {Step::Read, Step::Read, Step::Read}, {"stored", "stored", "stored"}, 1},
    {"an absence is asked for again", false, {Step::Read, Step::PutBehind, Step::Read}, {kNoEntry, "behind"}, 2},
    {"a failure is asked for again",
     true,
     {Step::FailReads, Step::Read, Step::HealReads, Step::Read, Step::Read},
     {kFailure, "stored", "stored"},
     2},
    {"a set entry is read from the store",
     true,
     {Step::Read, Step::Set, Step::Read, Step::Read},
     {"stored", "new", "new"},
     2},
    {"a failed set forgets the text as well",
     true,
     {Step::Read, Step::FailChanges, Step::Set, Step::PutBehind, Step::Read},
     {"stored", "behind"},
     2},
    {"a deleted entry is read from the store", true, {Step::Read, Step::Delete, Step::Read}, {"stored", kNoEntry}, 2},
    {"a failed deletion forgets the text as well",
     true,
     {Step::Read, Step::FailChanges, Step::Delete, Step::PutBehind, Step::Read},
     {"stored", "behind"},
     2},
    {"of several texts the one taken is remembered and offered alone",
     true,
     {Step::OfferStray, Step::FindStored, Step::FindStored, Step::Read},
     {"stray,stored", "stored", "stored"},
     1},
    {"of several texts none taken, nothing is remembered",
     false,
     {Step::OfferStray, Step::FindStored, Step::FindStored},
     {"stray", "stray"},
     2},
    {"another entry is not served the remembered text",
     true,
     {Step::Read, Step::ReadOther, Step::Read},
     {"stored", "other", "stored"},
     3},
};

class RememberingCredentialStoreTest : public ::testing::TestWithParam<Case> {};

TEST_P(RememberingCredentialStoreTest, ServesOnlyWhatItMayVouchFor) {
  const Case& c = GetParam();
  FakeCredentialStore store;
  if (c.entry_exists) store.entries[{kService, kAccount}] = "stored";
  store.entries[{kService, kOtherAccount}] = "other";
  RememberingCredentialStore remembering(store);
  const CredentialStoreError failure{CredentialStoreErrorKind::PlatformFailure, "boom"};

  std::vector<std::string> reads;
  for (Step step : c.steps) {
    switch (step) {
      case Step::Read:
        reads.push_back(describe(remembering.get_text(kService, kAccount)));
        break;
      case Step::ReadOther:
        reads.push_back(describe(remembering.get_text(kService, kOtherAccount)));
        break;
      case Step::Set:
        (void)remembering.set_text(kService, kAccount, "new");
        break;
      case Step::Delete:
        (void)remembering.delete_entry(kService, kAccount);
        break;
      case Step::FailReads:
        store.fail_get = failure;
        break;
      case Step::HealReads:
        store.fail_get.reset();
        break;
      case Step::FailChanges:
        store.fail_set = store.fail_delete = failure;
        break;
      case Step::PutBehind:
        store.entries[{kService, kAccount}] = "behind";
        break;
      case Step::OfferStray:
        store.offered_first = {"stray"};
        break;
      case Step::FindStored: {
        std::string offered;
        auto error = remembering.find_text(kService, kAccount, [&offered](const std::string& text, bool) {
          offered += (offered.empty() ? "" : ",") + text;
          return text == "stored";
        });
        reads.push_back(error ? "error: " + error->text() : offered);
        break;
      }
    }
  }
  EXPECT_EQ(reads, c.reads);
  EXPECT_EQ(store.gets, c.store_reads);
}

TEST(RememberingCredentialStore, ChangesReachTheStore) {
  FakeCredentialStore store;
  RememberingCredentialStore remembering(store);
  EXPECT_FALSE(remembering.set_text(kService, kAccount, "new").has_value());
  EXPECT_EQ(store.entries.at({kService, kAccount}), "new");
  EXPECT_FALSE(remembering.delete_entry(kService, kAccount).has_value());
  EXPECT_TRUE(store.entries.empty());
  auto missing = remembering.delete_entry(kService, kAccount);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->kind, CredentialStoreErrorKind::NoEntry);
}

INSTANTIATE_TEST_SUITE_P(Sequences, RememberingCredentialStoreTest, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace kavri::testing
