/*
 * Computes 32-bit hashes of C strings one character at a time, with null text hashing like an
 * empty string. The case-blind hashes share one folding step, so they treat names that differ only
 * in ASCII case alike.
 */
#include "foundation/NameHash.h"

namespace Kest {
namespace {

// A-Z folded to a-z (the C locale's tolower), then sign-extended as a signed
// 8-bit character.
uint32_t LowerSigned(char c) {
  const auto b = static_cast<unsigned char>(c);
  const auto lowered = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
  // The step through int8_t turns byte 0xE9 into 0xFFFFFFE9, so it also changes the upper 24 bits;
  // plain widening would give other hashes for non-ASCII names.
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(lowered)));
}

}  // namespace

uint32_t HashFnv1a32(const char* text, uint32_t seed) {
  uint32_t hash = seed;
  if (text == nullptr) return hash;
  for (; *text != '\0'; ++text) {
    hash ^= static_cast<unsigned char>(*text);
    hash *= kFnvPrime;
  }
  return hash;
}

uint32_t HashLowerFnv1(const char* text) {
  FnvHasher hasher;
  if (text != nullptr) {
    for (; *text != '\0'; ++text) hasher.AddLowerChar(*text);
  }
  return hasher.Value();
}

void FnvHasher::AddLowerChar(char c) {
  hash_ *= kFnvPrime;
  hash_ ^= LowerSigned(c);
}

void FnvHasher::AddLowerText(const char* text, size_t maxChars) {
  if (text == nullptr) return;
  for (size_t i = 0; i < maxChars && text[i] != '\0'; ++i) AddLowerChar(text[i]);
}

uint32_t HashElfNoCase(const char* text) {
  uint32_t hash = 0;
  if (text == nullptr) return hash;
  for (; *text != '\0'; ++text) {
    hash = (hash << 4) + LowerSigned(*text);
    // Bits 28 to 31 are folded into bits 4 to 7 and then cleared, so the next shift by four pushes
    // out no set bits.
    const uint32_t top = hash & 0xF0000000u;
    if (top != 0) {
      hash ^= top >> 24;
      hash ^= top;
    }
  }
  return hash;
}

}  // namespace Kest
