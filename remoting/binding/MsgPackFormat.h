// MessagePack wire format: type bytes, big-endian loads and stores, and the
// shortest-form encoders shared by the MessagePack writer and the tests.
//
// Layout: every item starts with one type byte. Fixed forms carry a small
// value or length in the type byte itself (fixint, fixstr, fixarray, fixmap);
// the others are followed by a big-endian length, count or number of 1, 2, 4
// or 8 bytes, then the payload bytes of strings and binaries.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace Kest::MsgPack {

inline constexpr uint8_t kPositiveFixIntMax = 0x7F;
inline constexpr uint8_t kFixMap = 0x80;       // 0x80-0x8F, pair count in the low 4 bits
inline constexpr uint8_t kFixArray = 0x90;     // 0x90-0x9F, element count in the low 4 bits
inline constexpr uint8_t kFixStr = 0xA0;       // 0xA0-0xBF, length in the low 5 bits
inline constexpr uint8_t kNil = 0xC0;
inline constexpr uint8_t kNeverUsed = 0xC1;
inline constexpr uint8_t kFalse = 0xC2;
inline constexpr uint8_t kTrue = 0xC3;
inline constexpr uint8_t kBin8 = 0xC4;
inline constexpr uint8_t kBin16 = 0xC5;
inline constexpr uint8_t kBin32 = 0xC6;
inline constexpr uint8_t kExt8 = 0xC7;
inline constexpr uint8_t kExt16 = 0xC8;
inline constexpr uint8_t kExt32 = 0xC9;
inline constexpr uint8_t kFloat32 = 0xCA;
inline constexpr uint8_t kFloat64 = 0xCB;
inline constexpr uint8_t kUInt8 = 0xCC;
inline constexpr uint8_t kUInt16 = 0xCD;
inline constexpr uint8_t kUInt32 = 0xCE;
inline constexpr uint8_t kUInt64 = 0xCF;
inline constexpr uint8_t kInt8 = 0xD0;
inline constexpr uint8_t kInt16 = 0xD1;
inline constexpr uint8_t kInt32 = 0xD2;
inline constexpr uint8_t kInt64 = 0xD3;
inline constexpr uint8_t kFixExt1 = 0xD4;      // 0xD4-0xD8
inline constexpr uint8_t kFixExt16 = 0xD8;
inline constexpr uint8_t kStr8 = 0xD9;
inline constexpr uint8_t kStr16 = 0xDA;
inline constexpr uint8_t kStr32 = 0xDB;
inline constexpr uint8_t kArray16 = 0xDC;
inline constexpr uint8_t kArray32 = 0xDD;
inline constexpr uint8_t kMap16 = 0xDE;
inline constexpr uint8_t kMap32 = 0xDF;
inline constexpr uint8_t kNegativeFixIntMin = 0xE0;  // 0xE0-0xFF: -32 to -1

inline constexpr uint32_t kFixStrMaxLength = 31;
inline constexpr uint32_t kFixContainerMaxCount = 15;

// Big-endian loads of N bytes; the caller has checked that they are present.
inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint64_t Load64(const uint8_t* p) { return uint64_t{Load32(p)} << 32 | Load32(p + 4); }

// Appends MessagePack items to a byte vector, each in its shortest form.
// Growth: the capacity becomes the larger of twice the old capacity and the
// size needed.
class Encoder {
public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

  void Nil() { Byte(kNil); }
  void Bool(bool value) { Byte(value ? kTrue : kFalse); }

  // Signed values never take the unsigned forms.
  void Signed(int64_t v) {
    if (v >= -32 && v <= 127) {
      Byte(static_cast<uint8_t>(v));
    } else if (v >= INT8_MIN && v <= INT8_MAX) {
      Head(kInt8, static_cast<uint8_t>(v), 1);
    } else if (v >= INT16_MIN && v <= INT16_MAX) {
      Head(kInt16, static_cast<uint16_t>(v), 2);
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      Head(kInt32, static_cast<uint32_t>(v), 4);
    } else {
      Head(kInt64, static_cast<uint64_t>(v), 8);
    }
  }

  void Unsigned(uint64_t v) {
    if (v <= kPositiveFixIntMax) {
      Byte(static_cast<uint8_t>(v));
    } else if (v <= UINT8_MAX) {
      Head(kUInt8, v, 1);
    } else if (v <= UINT16_MAX) {
      Head(kUInt16, v, 2);
    } else if (v <= UINT32_MAX) {
      Head(kUInt32, v, 4);
    } else {
      Head(kUInt64, v, 8);
    }
  }

  // float 32 when the double survives the round trip through float; a NaN
  // never compares equal, so it takes float 64.
  void Double(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) == v) {
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      Head(kFloat32, bits, 4);
    } else {
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      Head(kFloat64, bits, 8);
    }
  }

  void String(std::string_view text) {
    uint64_t n = text.size();
    if (n <= kFixStrMaxLength) {
      Byte(static_cast<uint8_t>(kFixStr | n));
    } else if (n <= UINT8_MAX) {
      Head(kStr8, n, 1);
    } else if (n <= UINT16_MAX) {
      Head(kStr16, n, 2);
    } else {
      Head(kStr32, n, 4);
    }
    Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  void Blob(const uint8_t* data, size_t size) {
    if (size <= UINT8_MAX) {
      Head(kBin8, size, 1);
    } else if (size <= UINT16_MAX) {
      Head(kBin16, size, 2);
    } else {
      Head(kBin32, size, 4);
    }
    Bytes(data, size);
  }

  void ArrayHeader(uint32_t count) { Container(kFixArray, kArray16, kArray32, count); }
  void MapHeader(uint32_t count) { Container(kFixMap, kMap16, kMap32, count); }

private:
  void Container(uint8_t fix, uint8_t form16, uint8_t form32, uint32_t count) {
    if (count <= kFixContainerMaxCount) {
      Byte(static_cast<uint8_t>(fix | count));
    } else if (count <= UINT16_MAX) {
      Head(form16, count, 2);
    } else {
      Head(form32, count, 4);
    }
  }

  void Reserve(size_t more) {
    size_t needed = out_.size() + more;
    if (needed > out_.capacity()) out_.reserve(std::max(out_.capacity() * 2, needed));
  }

  void Byte(uint8_t b) {
    Reserve(1);
    out_.push_back(b);
  }

  // A type byte followed by the low `width` bytes of v, big-endian.
  void Head(uint8_t type, uint64_t v, int width) {
    Reserve(1 + width);
    size_t at = out_.size();
    out_.resize(at + 1 + width);
    uint8_t* p = out_.data() + at;
    p[0] = type;
    for (int i = width; i >= 1; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
  }

  void Bytes(const uint8_t* data, size_t size) {
    if (size == 0) return;
    Reserve(size);
    out_.insert(out_.end(), data, data + size);
  }

  std::vector<uint8_t>& out_;
};

}  // namespace Kest::MsgPack
