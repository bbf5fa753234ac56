/*
 * Turns bytes into base64 text and back, and percent-encodes text for URLs. Two lookup tables are
 * computed from kBase64Alphabet at compile time, one for each direction. The encoders size the
 * string with EncodedLength and let EncodeInto fill it; the decoders share one template, which
 * measures the usable prefix, allocates exactly DecodedLength bytes and fills them. The fill
 * functions write through raw pointers without bounds checks, so each length formula and its loop
 * must change together.
 */
#include "foundation/Base64.h"

#include <array>
#include <cstring>

namespace Kest {
namespace {

using Byte = unsigned char;

// Two alphabet characters for every 12-bit value, so one lookup writes half
// of a four-character group.
struct PairTable {
  // Indexed by 12 bits: the upper six choose the first character, the lower six the second. Index
  // 0x4D6 has the halves 19 and 22, which gives "TW".
  std::array<uint16_t, 4096> pairs{};
  constexpr PairTable() {
    for (unsigned i = 0; i < 4096; ++i) {
      // Stored in memory order: first character in the low byte.
      pairs[i] = static_cast<uint16_t>(static_cast<Byte>(kBase64Alphabet[i >> 6]) |
                                       (static_cast<Byte>(kBase64Alphabet[i & 63]) << 8));
    }
  }
};
constexpr PairTable kPairs;

// Alphabet position of each byte, or -1.
struct DecodeTable {
  // Signed, so that -1 can mark a foreign byte. "=" is not in the alphabet and stays -1, which is
  // how padding ends decoding.
  std::array<int8_t, 256> value{};
  constexpr DecodeTable() {
    for (auto& v : value) v = -1;
    for (unsigned i = 0; i < kBase64Alphabet.size(); ++i) {
      value[static_cast<Byte>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    }
  }
};
constexpr DecodeTable kDecode;

// Rounds up to whole groups of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, padding
// included.
size_t EncodedLength(size_t length) { return (length + 2) / 3 * 4; }

// Encodes `length` bytes into `out`, which holds EncodedLength(length).
void EncodeInto(const Byte* in, size_t length, char* out) {
  size_t i = 0;
  // Two groups per step: six input bytes, twelve output characters.
  for (; i + 6 <= length; i += 6, out += 8) {
    const uint32_t a = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    const uint32_t b = (uint32_t{in[i + 3]} << 16) | (uint32_t{in[i + 4]} << 8) | in[i + 5];
    // Four pairs of two characters make eight output characters per step. The first pair sits in
    // the lowest bits, so the single 8-byte copy puts the text in the right order only on a
    // little-endian machine; the pair table relies on the same layout.
    const uint64_t packed = uint64_t{kPairs.pairs[a >> 12]} |
                            (uint64_t{kPairs.pairs[a & 0xFFF]} << 16) |
                            (uint64_t{kPairs.pairs[b >> 12]} << 32) |
                            (uint64_t{kPairs.pairs[b & 0xFFF]} << 48);
    std::memcpy(out, &packed, 8);
  }
  for (; i + 3 <= length; i += 3, out += 4) {
    // "Man" is 0x4D616E: the upper 12 bits, 0x4D6, give "TW" and the lower 12, 0x16E, give "Fu".
    const uint32_t a = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    const uint16_t hi = kPairs.pairs[a >> 12];
    const uint16_t lo = kPairs.pairs[a & 0xFFF];
    std::memcpy(out, &hi, 2);
    std::memcpy(out + 2, &lo, 2);
  }
  const size_t rest = length - i;
  if (rest == 0) return;
  // One or two bytes are left here, and the second is read only when it exists. The missing bits
  // are zero: "M" becomes 0x4D0000, whose first two sextets are 19 and 16, giving "TQ==".
  const uint32_t a = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
  out[0] = kBase64Alphabet[a >> 18];
  out[1] = kBase64Alphabet[(a >> 12) & 63];
  out[2] = rest == 2 ? kBase64Alphabet[(a >> 6) & 63] : '=';
  out[3] = '=';
}

// Length of the prefix that decoding reads: up to the first "=" or foreign
// character.
size_t DecodablePrefix(const Byte* in, size_t length) {
  size_t n = 0;
  while (n < length && kDecode.value[in[n]] >= 0) ++n;
  return n;
}

// Each full group gives three bytes and a remainder of k characters gives k - 1: 7 characters
// yield 3 + 2 = 5 bytes, while 5 characters yield 3 because the lone last one adds nothing.
size_t DecodedLength(size_t chars) { return chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1); }

// Decodes `chars` alphabet characters into `out`, which holds
// DecodedLength(chars).
void DecodeInto(const Byte* in, size_t chars, Byte* out) {
  size_t i = 0;
  // The caller passes only characters that DecodablePrefix accepted. A -1 from the table would
  // widen to all one bits here and spoil the whole group.
  for (; i + 4 <= chars; i += 4, out += 3) {
    const uint32_t v = (uint32_t(kDecode.value[in[i]]) << 18) |
                       (uint32_t(kDecode.value[in[i + 1]]) << 12) |
                       (uint32_t(kDecode.value[in[i + 2]]) << 6) | uint32_t(kDecode.value[in[i + 3]]);
    out[0] = static_cast<Byte>(v >> 16);
    out[1] = static_cast<Byte>(v >> 8);
    out[2] = static_cast<Byte>(v);
  }
  const size_t rest = chars - i;
  if (rest < 2) return;  // a lone character carries no whole byte
  uint32_t v = 0;
  // Places the two or three remaining sextets where a full group has them, at shifts 18, 12 and 6.
  // "TWE" gives 0x4D6100, so the bytes 0x4D and 0x61 come out and the low bits are dropped.
  for (size_t k = 0; k < rest; ++k) v |= uint32_t(kDecode.value[in[i + k]]) << (18 - 6 * k);
  out[0] = static_cast<Byte>(v >> 16);
  if (rest == 3) out[1] = static_cast<Byte>(v >> 8);
}

template <class Result>
Result Decode(const void* text, size_t length) {
  const auto* in = static_cast<const Byte*>(text);
  // A null pointer counts as no characters, so the table lookup never touches it.
  const size_t chars = in == nullptr ? 0 : DecodablePrefix(in, length);
  Result result(DecodedLength(chars), 0);
  // Also skipped for a single usable character, whose decoded length is 0.
  if (!result.empty()) DecodeInto(in, chars, reinterpret_cast<Byte*>(result.data()));
  return result;
}

}  // namespace

std::string Base64Encode(const void* bytes, size_t length) {
  std::string result;
  if (bytes == nullptr || length == 0) return result;
  result.resize(EncodedLength(length));
  EncodeInto(static_cast<const Byte*>(bytes), length, result.data());
  return result;
}

std::string Base64Encode(std::string_view bytes) { return Base64Encode(bytes.data(), bytes.size()); }

std::string Base64Encode(const std::vector<uint8_t>& bytes) {
  return Base64Encode(bytes.data(), bytes.size());
}

std::string Base64EncodeUnpadded(const void* bytes, size_t length) {
  std::string result = Base64Encode(bytes, length);
  while (!result.empty() && result.back() == '=') result.pop_back();
  // Base64Decode treats "-" and "_" as foreign characters, so it stops early on a text in which
  // this loop replaced something.
  for (char& c : result) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    }
  }
  return result;
}

std::string Base64Decode(std::string_view text) {
  return Decode<std::string>(text.data(), text.size());
}

std::vector<uint8_t> Base64DecodeBytes(const std::vector<uint8_t>& text) {
  return Decode<std::vector<uint8_t>>(text.data(), text.size());
}

std::vector<uint8_t> Base64DecodeToBytes(std::string_view text) {
  return Decode<std::vector<uint8_t>>(text.data(), text.size());
}

std::string UrlEncode(std::string_view text, bool encodeSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size());
  for (char ch : text) {
    // Works on the unsigned value: where char is signed, bytes from 0x80 up would be negative and
    // c >> 4 would index outside kHex.
    const auto c = static_cast<Byte>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || (c == '/' && !encodeSlash);
    if (plain) {
      result.push_back(ch);
    } else {
      result.push_back('%');
      // High digit first: a space, 0x20, becomes "%20".
      result.push_back(kHex[c >> 4]);
      result.push_back(kHex[c & 15]);
    }
  }
  return result;
}

}  // namespace Kest
