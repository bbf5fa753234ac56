/*
 * Escapes text in one forward pass, copying runs of plain bytes whole and treating the byte that
 * stops a run by its class: quote or backslash, control character, or non-ASCII. Both public
 * functions share the control escapes, but EscapeControlCharacters leaves quotes, backslashes and
 * invalid UTF-8 alone, so its result need not be valid JSON string content.
 */
#include "foundation/JsonEscape.h"

#include <cstdint>

#include "foundation/TextCodec.h"

namespace Kest {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// True for the bytes that cannot be copied as they are.
inline bool NeedsWork(unsigned char byte) {
  return byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80;
}

void AppendControl(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      const char escape[6] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

// The text must not view out's own storage, since an append may reallocate it.
void AppendJsonEscaped(std::string& out, std::string_view text) {
  const char* pos = text.data();
  const char* const end = pos + text.size();
  while (pos < end) {
    // Copy the run of bytes that need nothing in one append.
    const char* run = pos;
    while (run < end && !NeedsWork(static_cast<unsigned char>(*run))) ++run;
    out.append(pos, static_cast<size_t>(run - pos));
    pos = run;
    if (pos == end) break;

    const auto byte = static_cast<unsigned char>(*pos);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
      ++pos;
    } else if (byte < 0x20) {
      AppendControl(out, byte);
      ++pos;
    } else {
      const char* start = pos;
      // On success the call has moved pos past the sequence, and the bytes are copied unchanged.
      if (ValidateUtf8Sequence(pos, end) == kUtf8Valid) {
        out.append(start, static_cast<size_t>(pos - start));
      } else {
        out += kReplacementCharacter;
        ++pos;
      }
    }
  }
}

std::string EscapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      AppendControl(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace Kest
