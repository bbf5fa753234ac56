// JSON string escaping for texts that writers put into hand-formed JSON
// (trace files and their lines), and the same escapes of control characters
// for caller-supplied text in log records.
//
// Every byte sequence is turned into valid JSON string content: '"' and '\'
// are escaped, control characters become their short escapes or "\u00XX",
// and each byte that does not start a valid UTF-8 sequence becomes U+FFFD.
// Stateless; any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace Kest {

// Appends the escaped form of `text` to `out`, without surrounding quotes.
void AppendJsonEscaped(std::string& out, std::string_view text);

// Caller-supplied text in a log record: `text` with each control character
// (below 0x20) in the escaped form above and every other byte as it is, so
// the text adds no line to the record and a NUL cuts nothing.
std::string EscapeControlCharacters(std::string_view text);

// Appends `text` escaped and in double quotes.
inline void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  AppendJsonEscaped(out, text);
  out += '"';
}

}  // namespace Kest
