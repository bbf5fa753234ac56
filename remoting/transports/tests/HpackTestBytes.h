// Hex helpers for the HPACK and HTTP/2 codec tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Crypto.h"
#include "net/HttpFields.h"

namespace Kest::HpackTesting {

// "82 86 8441" -> the octets; blanks are ignored.
inline std::vector<uint8_t> Bytes(std::string_view hex) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : hex) {
    int digit = HexDigitValue(c);
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  return bytes;
}

inline std::string Hex(const std::vector<uint8_t>& bytes) { return HexEncodeLower(bytes); }

}  // namespace Kest::HpackTesting
