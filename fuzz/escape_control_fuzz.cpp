// Feeds arbitrary bytes to EscapeControlCharacters, the escaping of caller
// text in log records, and checks what it promises: no control character
// left, each one in its JSON escape, every other byte where it was; and the
// same escapes as the JSON string writer for text that writer copies.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/JsonEscape.h"
#include "foundation/TextCodec.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The escape of a control byte: a short one where JSON has it, else
// "\u00XX" in lower-case hex.
std::string_view ExpectedEscape(unsigned char byte, char (&buffer)[7]) {
  switch (byte) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[7] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF], '\0'};
      std::copy(escape, escape + 7, buffer);
      return std::string_view(buffer, 6);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = Kest::EscapeControlCharacters(text);
  size_t at = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    char buffer[7];
    const std::string_view expected =
        byte < 0x20 ? ExpectedEscape(byte, buffer) : std::string_view(&c, 1);
    Check(escaped.compare(at, expected.size(), expected) == 0);
    at += expected.size();
  }
  Check(at == escaped.size());
  for (const char c : escaped) Check(static_cast<unsigned char>(c) >= 0x20);

  // Valid UTF-8 without quotes or backslashes: the JSON writer escapes the
  // same bytes the same way.
  if (text.find_first_of("\"\\") == std::string_view::npos &&
      Kest::IsValidUtf8(text.data(), text.size())) {
    std::string json;
    Kest::AppendJsonEscaped(json, text);
    Check(json == escaped);
  }
  return 0;
}
