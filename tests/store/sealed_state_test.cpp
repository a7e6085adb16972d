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
// that claims its size without holding it, more than any process can hold:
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
       "Unable to serialize companion state: " + system_error_text(ENOMEM)},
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

// The text is written without being sized first: a sealing of a large
// document or a small one opens to the document's text, whether it is made in
// storage large enough (which it then stays in) or grows.
TEST(SealState, ASealingOpensToTheWrittenText) {
  std::string many_pieces = "{";
  for (int i = 0; i < 20000; ++i) many_pieces += "\"k" + std::to_string(i) + "\":[\"v\\n\",1.5],";
  many_pieces += "\"revision\":1}";
  for (const std::string& text : {std::string(R"({"revision":1})"), many_pieces}) {
    for (bool roomy : {false, true}) {
      SCOPED_TRACE(std::to_string(text.size()) + (roomy ? " bytes, roomy storage" : " bytes, empty storage"));
      Store store;
      json::Document document = testing::document_of(text);
      std::string written;
      ASSERT_TRUE(json::write_value(document.root, written).ok());
      SecretBytes storage;
      if (roomy) {
        ASSERT_TRUE(storage.wipe_and_reserve(written.size() + kSealingRoom));
      }
      const unsigned char* memory = storage.data();
      Outcome<SealedState> sealed = seal_state(store.env, store.services, document.root, std::move(storage));
      ASSERT_TRUE(sealed.ok()) << sealed.error();
      if (roomy) {
        EXPECT_EQ(sealed.value().sealed.data(), memory);
      }
      SecretBytes content;
      content.bytes().assign(sealed.value().nonce.begin(), sealed.value().nonce.end());
      content.bytes().append(sealed.value().sealed.bytes());
      Outcome<std::string_view> opened = unseal_text(store.env, store.services, content);
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(opened.value(), written);
    }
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
