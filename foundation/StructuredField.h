// A typed value of a named field, and the map of such values that failures
// and structured events carry as their properties. Plain values: a field or
// a map belongs to one thread at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Kest::StructuredLogging {

enum FieldKind : int32_t {
  kFieldNone = 0,
  kFieldBool = 1,
  kFieldSigned = 2,
  kFieldUnsigned = 3,
  kFieldDouble = 4,
  kFieldText = 5,
};

// `kind` says which of `text` (kind 5) and `scalar` (kinds 1-4: the bool in
// its first byte, the 64-bit integer, or the double) holds the value.
struct Field {
  int32_t kind = kFieldNone;
  std::string text;
  uint64_t scalar = 0;

  static Field Bool(bool value) { return Field{kFieldBool, {}, value ? 1u : 0u}; }
  static Field Signed(int64_t value) {
    return Field{kFieldSigned, {}, static_cast<uint64_t>(value)};
  }
  static Field Unsigned(uint64_t value) { return Field{kFieldUnsigned, {}, value}; }
  static Field Double(double value) { return Field{kFieldDouble, {}, std::bit_cast<uint64_t>(value)}; }
  static Field Text(std::string value) { return Field{kFieldText, std::move(value), 0}; }

  bool AsBool() const { return (scalar & 0xFF) != 0; }
  int64_t AsSigned() const { return static_cast<int64_t>(scalar); }
  uint64_t AsUnsigned() const { return scalar; }
  double AsDouble() const { return std::bit_cast<double>(scalar); }
};

// Property names hash with 32-bit FNV-1a over their bytes.
struct PropertyNameHash {
  size_t operator()(std::string_view name) const noexcept {
    uint32_t hash = 2166136261u;
    for (char c : name) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 16777619u;
    }
    return hash;
  }
};

using PropertyMap = std::unordered_map<std::string, Field, PropertyNameHash>;

// Buckets of a new property map.
inline constexpr size_t kPropertyMapBuckets = 8;

}  // namespace Kest::StructuredLogging
