/*
 * Checks the MD5 code against well-known test strings, against stored hashlib digests and in the
 * swapped spelling of md5_hex. digest_of passes its input through MD5Init, MD5Update and MD5Final
 * in pieces of a chosen size, so one input can be digested whole or in parts and must give the
 * same text. seeded_input rebuilds the inputs of the stored digests from their length alone.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "taken_text.h"

namespace {

// hashlib's digests of the inputs drawn by seeded_input, lengths 0 to 200.
const char *const hashlib_digests[] = {
#include "md5_vectors.inc"
};

std::string seeded_input(size_t n) {
  // The stored digests depend on this exact sequence, with 64-bit wrap-around; a change to the
  // seed or the constants makes them useless.
  uint64_t x = 0x5EED + n;
  std::string out;
  for (size_t i = 0; i < n; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    out += (char)(x >> 56);
  }
  return out;
}

// The digest in the usual spelling, high nibble first.
std::string digest_of(const std::string &bytes, size_t step) {
  MD5_CTX context;
  MD5Init(&context);
  // A step of 0 would never advance. Empty input makes no MD5Update call, and 200 bytes in steps
  // of 7 make 28 full pieces and one of 4.
  for (size_t at = 0; at < bytes.size(); at += step) {
    size_t n = std::min(step, bytes.size() - at);
    MD5Update(&context, (const u8 *)bytes.data() + at, (u32)n);
  }
  u8 digest[16];
  MD5Final(digest, &context);
  std::string hex;
  for (u8 byte : digest) {
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 15];
  }
  return hex;
}

TEST(Md5, RfcTestSuite) {
  const struct {
    const char *text;
    const char *digest;
  } suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : suite) EXPECT_EQ(digest_of(c.text, 1000), c.digest) << c.text;
}

TEST(Md5, AgreesWithHashlibAcrossEveryPaddingLength) {
  ASSERT_EQ(sizeof hashlib_digests / sizeof hashlib_digests[0], 201u);
  // MD5 adds one marker byte and eight bytes of length: 55 bytes still fit a 64-byte block (55 + 1
  // + 8), while 56 need a second one. The range crosses that edge several times.
  for (size_t n = 0; n <= 200; n++) {
    std::string input = seeded_input(n);
    // Whole, and fed in pieces that straddle the 64-byte blocks.
    EXPECT_EQ(digest_of(input, 1000), hashlib_digests[n]) << n;
    EXPECT_EQ(digest_of(input, 7), hashlib_digests[n]) << n;
  }
}

// "abc" digests to 90 01 50 98 3c ...; the identity text swaps each pair.
TEST(Md5, IdentityTextWritesEachByteLowNibbleFirst) {
  EXPECT_EQ(take_text(md5_hex("abc")), "09100589c32df40b6d69f3d7821ef727");
  EXPECT_EQ(take_text(md5_hex("")), "4dd1c89df8002b409e089089ce8f24e7");
}

}  // namespace
