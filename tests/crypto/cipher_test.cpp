#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kavri {
namespace {

std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

constexpr const char* kAuthenticationFailed =
    "Companion state authentication failed; the encrypted state may have been modified.";

struct Vector {
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};

// The published AES-256-GCM vectors with a 96-bit nonce and no associated data
// (McGrew and Viega's test cases 13, 14 and 15): the empty text, one block, four.
const Vector kVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(Cipher, MatchesPublishedVectorsAndDecryptsThemBack) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.ciphertext);
    std::vector<std::uint8_t> key = hex(v.key), nonce = hex(v.nonce), data = hex(v.plaintext);
    std::array<std::uint8_t, kTagSize> tag{};
    ASSERT_TRUE(encrypt_in_place(CipherKey(key.data(), kKeySize), Nonce(nonce.data(), kNonceSize), data, tag).ok());
    EXPECT_EQ(data, hex(v.ciphertext));
    EXPECT_EQ(std::vector<std::uint8_t>(tag.begin(), tag.end()), hex(v.tag));
    Status opened = decrypt_in_place(CipherKey(key.data(), kKeySize), Nonce(nonce.data(), kNonceSize), data, tag);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(data, hex(v.plaintext));
  }
}

// Plaintext that is made bit by bit is encrypted as it comes, in pieces of any
// length: the result is the one-piece encryption's, partial blocks included.
TEST(Cipher, EncryptionInPiecesMatchesTheWholeText) {
  const Vector& v = kVectors[2];
  const std::vector<std::size_t> splits[] = {{}, {1}, {15, 16, 17}, {1, 1, 1, 30}, {63}, {64}};
  std::vector<std::uint8_t> key = hex(v.key), nonce = hex(v.nonce);
  for (const std::vector<std::size_t>& pieces : splits) {
    SCOPED_TRACE(::testing::PrintToString(pieces));
    std::vector<std::uint8_t> data = hex(v.plaintext);
    Outcome<Encryption> encryption =
        Encryption::start(CipherKey(key.data(), kKeySize), Nonce(nonce.data(), kNonceSize));
    ASSERT_TRUE(encryption.ok());
    std::span<std::uint8_t> rest(data);
    for (std::size_t length : pieces) {
      ASSERT_TRUE(encryption.value().update(rest.first(length)).ok());
      rest = rest.subspan(length);
    }
    ASSERT_TRUE(encryption.value().update(rest).ok());
    std::array<std::uint8_t, kTagSize> tag{};
    ASSERT_TRUE(encryption.value().finish(tag).ok());
    EXPECT_EQ(data, hex(v.ciphertext));
    EXPECT_EQ(std::vector<std::uint8_t>(tag.begin(), tag.end()), hex(v.tag));
  }
}

TEST(Cipher, AnyChangedByteOrWrongKeyFailsAuthentication) {
  std::vector<std::uint8_t> key(kKeySize, 7), nonce(kNonceSize, 9);
  const std::string message = "{\"revision\":1}";
  std::vector<std::uint8_t> sealed(message.begin(), message.end());
  std::array<std::uint8_t, kTagSize> tag{};
  ASSERT_TRUE(encrypt_in_place(CipherKey(key.data(), kKeySize), Nonce(nonce.data(), kNonceSize), sealed, tag).ok());

  auto open = [&](std::vector<std::uint8_t> k, std::vector<std::uint8_t> n, std::vector<std::uint8_t> data,
                  std::array<std::uint8_t, kTagSize> t) {
    return decrypt_in_place(CipherKey(k.data(), kKeySize), Nonce(n.data(), kNonceSize), data, t);
  };
  EXPECT_TRUE(open(key, nonce, sealed, tag).ok());
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::vector<std::uint8_t> changed = sealed;
    changed[i] ^= 0x01;
    EXPECT_EQ(open(key, nonce, changed, tag).error(), kAuthenticationFailed) << "ciphertext byte " << i;
  }
  for (std::size_t i = 0; i < kTagSize; ++i) {
    auto changed = tag;
    changed[i] ^= 0x80;
    EXPECT_EQ(open(key, nonce, sealed, changed).error(), kAuthenticationFailed) << "tag byte " << i;
  }
  std::vector<std::uint8_t> other_nonce = nonce, other_key = key;
  other_nonce[0] ^= 1;
  other_key[31] ^= 1;
  EXPECT_EQ(open(key, other_nonce, sealed, tag).error(), kAuthenticationFailed);
  EXPECT_EQ(open(other_key, nonce, sealed, tag).error(), kAuthenticationFailed);
  std::vector<std::uint8_t> cut(sealed.begin(), sealed.end() - 1);
  EXPECT_EQ(open(key, nonce, cut, tag).error(), kAuthenticationFailed);
}

#if defined(_WIN32)
// What a failed check leaves in the buffer is never the plaintext: BCrypt may
// have written it there, and the buffer is wiped.
TEST(Cipher, AFailedAuthenticationLeavesZerosInPlaceOfThePlaintext) {
  std::vector<std::uint8_t> key(kKeySize, 7), nonce(kNonceSize, 9), data(40, 'x');
  std::array<std::uint8_t, kTagSize> tag{};
  ASSERT_TRUE(encrypt_in_place(CipherKey(key.data(), kKeySize), Nonce(nonce.data(), kNonceSize), data, tag).ok());
  tag[0] ^= 1;
  Status opened = decrypt_in_place(CipherKey(key.data(), kKeySize), Nonce(nonce.data(), kNonceSize), data, tag);
  EXPECT_EQ(opened.error(), kAuthenticationFailed);
  EXPECT_EQ(data, std::vector<std::uint8_t>(40, 0));
}
#endif

}  // namespace
}  // namespace kavri
