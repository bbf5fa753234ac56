/*
 * Checks chunk ids from two sides: fixed values for short inputs, and random buffers whose ids are
 * rebuilt from OpenSSL digests. The hash type picks the digest, and the id is its first eight
 * bytes read as a little-endian number. The PBKDF2 routine is also checked alone.
 */
#include "patcher/pipeline/ChunkId.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace Kest {
namespace {

// Types 0, 3 and 255 must agree on "abc": the unlisted types follow the type 0 rule.
TEST(ChunkIdentity, KnownValues) {
  struct Case {
    const char* data;
    uint8_t hashType;
    uint64_t id;
  } cases[] = {
      {"abc", 1, 0xBA7A6193A135AFDDull}, {"abc", 2, 0xEACF018FBF1678BAull},
      {"abc", 0, 0x3D4EDA0AB8CF0D24ull}, {"abc", 3, 0x3D4EDA0AB8CF0D24ull},
      {"abc", 255, 0x3D4EDA0AB8CF0D24ull}, {"", 1, 0xBDB8EF7E35E183CFull},
      {"", 2, 0x141CFC9842C4B0E3ull},     {"", 0, 0xEB8FEE76A706DBDFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " type " + std::to_string(c.hashType));
    EXPECT_EQ(ComputeChunkId(c.data, static_cast<uint32_t>(std::strlen(c.data)), c.hashType), c.id);
  }
  EXPECT_EQ(ComputeChunkId(nullptr, 0, 2), 0x141CFC9842C4B0E3ull);
}

// Starts at byte 7 so that digest[0] ends up lowest: SHA-256 of "abc" begins ba 78 16 bf 8f 01 cf
// ea, giving 0xEACF018FBF1678BA.
uint64_t FirstEightLe(const uint8_t* digest) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | digest[i];
  return value;
}

// Random buffers against the digests computed independently (EVP_Q_digest
// and the PBKDF2 by key derivation), at sizes around block edges.
TEST(ChunkIdentity, MatchesIndependentDigests) {
  std::mt19937 random(62);
  // SHA-256 padding fits 55 bytes into one 64-byte block, while 56 bytes need a second.
  for (size_t size : {1, 55, 56, 63, 64, 65, 127, 128, 1000, 65536}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    uint8_t sha256[32], sha512[64];
    size_t length = 0;
    ASSERT_TRUE(EVP_Q_digest(nullptr, "SHA256", nullptr, data.data(), size, sha256, &length));
    ASSERT_TRUE(EVP_Q_digest(nullptr, "SHA512", nullptr, data.data(), size, sha512, &length));
    EXPECT_EQ(ComputeChunkId(data.data(), static_cast<uint32_t>(size), 1), FirstEightLe(sha512));
    EXPECT_EQ(ComputeChunkId(data.data(), static_cast<uint32_t>(size), 2), FirstEightLe(sha256));
    uint8_t key[8];
    // Type 0 uses the raw SHA-256 digest as password, with no salt and 32 iterations.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(sha256), 32, nullptr, 0, 32, EVP_sha256(), 8, key), 1);
    EXPECT_EQ(ComputeChunkId(data.data(), static_cast<uint32_t>(size), 0), FirstEightLe(key));
  }
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// RFC 7914, section 11 (the 80,000-iteration vector is left out: it is slow
// and adds nothing).
TEST(ChunkIdentity, Pbkdf2MatchesRfc7914) {
  // 64 bytes take two 32-byte output blocks, so the step from one block to the next is covered.
  std::vector<uint8_t> out(64);
  Pbkdf2HmacSha256("passwd", 6, "salt", 4, 1, out.data(), out.size());
  EXPECT_EQ(Hex(out),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // An output length of 0 must leave the buffer alone.
  std::vector<uint8_t> untouched(4, 0xEE);
  Pbkdf2HmacSha256("passwd", 6, "salt", 4, 1, untouched.data(), 0);
  EXPECT_EQ(Hex(untouched), "eeeeeeee");
}

}  // namespace
}  // namespace Kest
