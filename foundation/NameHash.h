// The small 32-bit hashes that key the program's tables of names. Stateless
// (an `FnvHasher` belongs to its caller); any thread.
//
// The three lower-casing hashes take each character as a signed 8-bit value:
// a byte of 0x80 or more is sign-extended before it is mixed in. The legacy
// archive index stores names under `HashElfNoCase`, so that is part of a
// stored format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kest {

inline constexpr uint32_t kFnvOffsetBasis = 2166136261u;
inline constexpr uint32_t kFnvPrime = 16777619u;

// FNV-1a over the bytes (taken unsigned) of a C string, starting from `seed`
// (callers pass kFnvOffsetBasis). A null text gives the seed.
uint32_t HashFnv1a32(const char* text, uint32_t seed = kFnvOffsetBasis);

// FNV-1 over the characters folded A-Z -> a-z, from the offset basis.
uint32_t HashLowerFnv1(const char* text);

// A running FNV-1 state over lower-cased characters.
class FnvHasher {
 public:
  explicit FnvHasher(uint32_t seed = kFnvOffsetBasis) : hash_(seed) {}

  // Multiplies by the prime, then XORs the lowered, sign-extended character.
  void AddLowerChar(char c);
  // AddLowerChar for each character of `text`, at most `maxChars`, stopping
  // at a NUL.
  void AddLowerText(const char* text, size_t maxChars);

  uint32_t Value() const { return hash_; }

 private:
  uint32_t hash_;
};

// ELF (PJW) hash over the characters folded A-Z -> a-z.
uint32_t HashElfNoCase(const char* text);

}  // namespace Kest
