#include "store/sealed_state.h"

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_error.h"
#include "store_fixture.h"

namespace kavri {
namespace {

using testing::Call;
using testing::Store;

// A document that cannot be written, or whose text is larger than the process
// can hold, fails before any key is made. The large one is an array of text
// that claims its size without holding it, more than a string can ever hold:
// nothing is allocated, under the sanitizers either.
TEST(SealState, SerialisationFailsBeforeAnyKeyIsMade) {
  const std::string unwritten(1, ' ');
  std::vector<json::Value> huge(200, json::Value::verbatim(std::string_view(unwritten.data(), json::Value::kSizeMask)));
  struct Case {
    const char* name;
    json::Value document;
    std::string error;  // the whole text, or its beginning when it ends with ": "
  };
  const Case cases[] = {
      {"not finite", json::Value::floating(std::numeric_limits<double>::infinity()),
       "Unable to serialize companion state: "},
      {"too large to hold", json::Value::array(huge.data(), huge.size()),
       "Unable to serialize companion state: Cannot allocate memory (os error 12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    Outcome<SealedState> sealed = seal_state(store.env, store.services, c.document);
    ASSERT_FALSE(sealed.ok());
    if (c.error.back() == ' ') {
      EXPECT_EQ(sealed.error().rfind(c.error, 0), 0u) << sealed.error();
    } else {
      EXPECT_EQ(sealed.error(), c.error);
    }
    EXPECT_TRUE(store.keys.entries.empty());
    EXPECT_EQ(store.keys.gets, 0);
  }
}

TEST(SealState, ARandomSourceFailureSealsNothing) {
  Store store;
  (void)read_master_key(store.env, store.keys, true);
  store.env.fail(Call::SecureRandom, EIO);
  Outcome<SealedState> sealed = seal_state(store.env, store.services, testing::document_of("{}").root);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), "Unable to draw a nonce for companion state encryption: " + system_error_text(EIO));
}

}  // namespace
}  // namespace kavri
