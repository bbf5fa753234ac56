// The order of names in the legacy patcher: bytes compared after ASCII
// upper-case letters are turned into lower case (the C runtime's _stricmp).
#pragma once

#include <string_view>

namespace Kest::KUPS {

struct LessNoCase {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
      const unsigned char x = Lower(a[i]);
      const unsigned char y = Lower(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }

 private:
  static unsigned char Lower(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
  }
};

}  // namespace Kest::KUPS
