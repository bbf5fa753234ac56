/*
 * Turns raw HTTP header text into structures that callers can look up, and checks, decodes or
 * escapes single strings. A field value passes through Tokenize, ParseHeaderValueList groups the
 * tokens into items with parameters, and ParseQualityList reduces those items to a value and a
 * quality and sorts them. Names are lower-cased while parsing, so a lookup such as "q" needs the
 * lower-case key. The parsers clear their output first and the functions share no mutable state.
 */
#include "net/HttpFields.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "foundation/StringUtil.h"

namespace Kest {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  return text.substr(i);
}

bool IsSeparator(char c) { return c == ',' || c == ';' || c == '='; }

// Tokens of a field value: runs up to the next separator (trailing blanks of
// a run stay), and each separator on its own.
std::vector<std::string_view> Tokenize(std::string_view value) {
  // The tokens are views into value, so they must not outlive its text. For example, "gzip;q=0.5,
  // br" gives "gzip", ";", "q", "=", "0.5", "," and "br".
  std::vector<std::string_view> tokens;
  size_t i = 0;
  auto skip = [&] {
    while (i < value.size() && IsBlank(value[i])) ++i;
  };
  skip();
  while (i < value.size()) {
    if (IsSeparator(value[i])) {
      tokens.push_back(value.substr(i, 1));
      ++i;
    } else {
      size_t start = i;
      while (i < value.size() && !IsSeparator(value[i])) ++i;
      tokens.push_back(value.substr(start, i - start));
    }
    skip();
  }
  return tokens;
}

// Reads the leading decimal number of text; 0 when there is none.
float ReadQuality(std::string_view text) {
  // strtof needs a terminated string, which a view into the middle of a field value is not.
  std::string copy(text);
  char* end = nullptr;
  float q = std::strtof(copy.c_str(), &end);
  // NaN or infinity would break the ordering of the sort.
  if (end == copy.c_str() || !std::isfinite(q)) return 0.0f;
  return q;
}

}  // namespace

// Maps only A-Z, whatever the locale; other bytes pass through unchanged.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // With equal sizes the prefix test covers the whole of both texts.
  return a.size() == b.size() && StartsWithIgnoringCase(a, b);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHeaderLines(HttpFieldMap& fields, std::span<const std::string_view> lines, size_t first) {
  fields.clear();
  size_t i = first;
  while (i < lines.size()) {
    std::string_view line = lines[i++];
    // Only the first colon splits the line, so "host: a:80" keeps "a:80" as its value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string name = ToLowerCopy(line.substr(0, colon));
    std::string value(SkipBlanks(line.substr(colon + 1)));
    // The emptiness test must come before front(), which is undefined on an empty view.
    while (i < lines.size() && !lines[i].empty() && IsBlank(lines[i].front())) {
      value += ' ';
      value += SkipBlanks(lines[i++]);
    }
    // value is copied rather than moved because the join below still needs it when the name
    // exists: "A: 1" then "a: 2" gives "1, 2".
    auto [it, added] = fields.try_emplace(std::move(name), value);
    if (!added) {
      it->second += ", ";
      it->second += value;
    }
  }
  return true;
}

void ParseHeaderValueList(std::vector<HeaderValueItem>& items, std::string_view value) {
  items.clear();
  std::vector<std::string_view> tokens = Tokenize(value);
  size_t i = 0;
  while (i < tokens.size()) {
    HeaderValueItem item;
    item.value = ToLowerCopy(tokens[i++]);
    // A parameter needs a token after its ";", so a trailing ";" adds none and falls to the
    // skipping loop below.
    while (i + 1 < tokens.size() && tokens[i] == ";") {
      std::string name = ToLowerCopy(tokens[i + 1]);
      i += 2;
      std::string parameter;
      // A name without "=" and a following token is kept with an empty text.
      if (i + 1 < tokens.size() && tokens[i] == "=") {
        parameter = std::string(tokens[i + 1]);
        i += 2;
      }
      // When a name repeats within one item, the last one wins.
      item.parameters.insert_or_assign(std::move(name), std::move(parameter));
    }
    // Whatever else stands before the next item is skipped.
    while (i < tokens.size() && tokens[i] != ",") ++i;
    // Steps over the comma; one that ends the value adds no further item.
    if (i < tokens.size()) ++i;
    items.push_back(std::move(item));
  }
}

void ParseQualityList(std::vector<QualityItem>& items, std::string_view value) {
  items.clear();
  std::vector<HeaderValueItem> parsed;
  ParseHeaderValueList(parsed, value);
  items.reserve(parsed.size());
  for (HeaderValueItem& item : parsed) {
    QualityItem quality{std::move(item.value), 1.0f};
    auto q = item.parameters.find("q");
    // Only item.value was moved from above, so the parameters are still intact here.
    if (q != item.parameters.end()) quality.q = ReadQuality(q->second);
    items.push_back(std::move(quality));
  }
  std::sort(items.begin(), items.end(), CompareQualityItems);
}

bool CompareQualityItems(const QualityItem& a, const QualityItem& b) {
  if (a.q != b.q) return a.q > b.q;
  bool aStarts = !a.value.empty() && a.value.front() == '*';
  bool bStarts = !b.value.empty() && b.value.front() == '*';
  if (aStarts != bStarts) return bStarts;
  bool aEnds = !a.value.empty() && a.value.back() == '*';
  bool bEnds = !b.value.empty() && b.value.back() == '*';
  if (aEnds != bEnds) return bEnds;
  return a.value < b.value;
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
               HexDigitValue(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The decoded byte is not scanned again, so
      // "%2541" becomes "%41".
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool IsHttpToken(std::string_view text) {
  static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kTokenSymbols.find(c) != std::string_view::npos;
  });
}

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20 without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::string EscapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      // The high four bits come first: a line feed, 0x0A, is written as "\x0a".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace Kest
