// HTTP header field syntax: a block of header lines into a field map, a field
// value into items with parameters, Accept-style quality lists, and
// percent-decoding of URI text. Stateless; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Kest {

// Field name (lower-cased) -> field value.
using HttpFieldMap = std::unordered_map<std::string, std::string>;

// One item of a field value: its lower-cased value and its parameters
// (lower-cased names; values keep their case and any quotes).
struct HeaderValueItem {
  std::string value;
  std::unordered_map<std::string, std::string> parameters;
};

// One item of an "accept" or "accept-encoding" value.
struct QualityItem {
  std::string value;
  float q = 1.0f;
};

// Reads lines[first..] into fields (cleared first). A line that begins with a
// blank or tab continues the previous value after one blank; a repeated name
// is joined with ", ". False on a line without ':' (fields keep what was
// read before it).
bool ParseHeaderLines(HttpFieldMap& fields, std::span<const std::string_view> lines, size_t first);

// Splits a field value into items "value;name=value;...,value". Quotes have no
// special meaning. An empty value gives an empty list.
void ParseHeaderValueList(std::vector<HeaderValueItem>& items, std::string_view value);

// Items with their "q" parameter (1.0 when absent, 0 when not a number),
// sorted most preferred first by CompareQualityItems.
void ParseQualityList(std::vector<QualityItem>& items, std::string_view value);

// True when a goes before b: higher q first; at equal q a value beginning
// with '*' after one that does not, then one ending with '*' after one that
// does not, then byte order.
bool CompareQualityItems(const QualityItem& a, const QualityItem& b);

// ASCII helpers for field names, values and tokens.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);
// 0-15 for a hexadecimal digit, else -1.
int HexDigitValue(char c);
// A non-empty run of tchar (RFC 9110 5.6.2): a method or a field name.
bool IsHttpToken(std::string_view text);
// True when text holds a control character (below 0x20, or DEL).
bool HasControlCharacter(std::string_view text);

// '+' becomes a blank and "%XX" the byte of the two hexadecimal digits. A '%'
// not followed by two hexadecimal digits is copied as it is.
std::string UrlDecode(std::string_view text);

// text for a log line: control characters (and DEL) become "\xHH", so that
// a peer's text cannot start a line of its own.
std::string EscapeForLog(std::string_view text);

}  // namespace Kest
