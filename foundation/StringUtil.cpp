/*
 * Splits, joins, replaces, trims, folds and compares byte strings. The splitters differ in how
 * they treat neighbouring separators: SplitString matches a whole separator and keeps empty
 * pieces, while SplitByAny and SplitTokens treat each character as a delimiter and skip runs of
 * them. Results are new strings, except where a function fills or changes a string or list the
 * caller passes in.
 */
#include "foundation/StringUtil.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace Kest {

std::vector<std::string> SplitString(std::string_view text, std::string_view separator) {
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::vector<std::string> pieces;
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t start = 0;
  // With separator ",", the text "a,,b," gives "a", "", "b" and "": the piece after the last
  // separator is added below the loop even when it is empty.
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos;) {
    pieces.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

std::vector<std::string> SplitByAny(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> pieces;
  size_t start = text.find_first_not_of(delimiters);
  while (start != std::string_view::npos) {
    size_t end = text.find_first_of(delimiters, start);
    // When no delimiter follows, npos as the length takes the rest of the text.
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = text.find_first_not_of(delimiters, end);
  }
  return pieces;
}

bool SplitTokens(const std::string& text, const char* delimiters, std::vector<std::string>& out) {
  out.clear();
  if (!delimiters) return false;
  // strtok_r overwrites delimiters with zero bytes, so it works on a copy, which ends at the
  // text's first NUL. Its progress is held in state, not in a shared static, so concurrent calls
  // do not disturb each other.
  std::string copy(text.c_str());
  char* state = nullptr;
  for (char* token = strtok_r(copy.data(), delimiters, &state); token;
       token = strtok_r(nullptr, delimiters, &state)) {
    out.emplace_back(token);
  }
  return !out.empty();
}

std::string JoinStrings(const std::vector<std::string>& list, std::string_view separator,
                        size_t start, size_t count) {
  std::string result;
  if (start >= list.size() || count == 0) return result;
  // Limiting count before adding it keeps the sum from overflowing, so a huge count simply means
  // "to the end". Five elements with start 3 and count 10 give end 5.
  size_t end = start + std::min(count, list.size() - start);
  size_t length = 0;
  for (size_t i = start; i < end; ++i) length += list[i].size();
  // The checks above ensure end > start, so the subtraction cannot wrap; one element needs no
  // separator.
  length += separator.size() * (end - start - 1);
  result.reserve(length);
  for (size_t i = start; i < end; ++i) {
    if (i > start) result += separator;
    result += list[i];
  }
  return result;
}

std::string JoinQuoted(const std::vector<std::string>& list, std::string_view separator,
                       std::string_view quote) {
  std::string result;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) result += separator;
    result += quote;
    result += list[i];
    result += quote;
  }
  return result;
}

std::string ReplaceAll(const std::string& text, std::string_view search,
                       std::string_view replacement) {
  // An empty search string must not reach the loop: it would match at start again and again
  // without advancing.
  if (text.empty() || search.empty() || search == replacement) return text;
  size_t at = text.find(search);
  if (at == std::string::npos) return text;
  std::string result;
  size_t start = 0;
  for (; at != std::string::npos; at = text.find(search, start)) {
    result.append(text, start, at - start);
    result += replacement;
    // Searching resumes after the match in the original text, so inserted text is never searched.
    // Replacing "aa" by "b" in "aaa" gives "ba".
    start = at + search.size();
  }
  result.append(text, start, std::string::npos);
  return result;
}

void TrimString(const std::string& source, std::string& destination,
                std::string_view characters) {
  size_t first = source.find_first_not_of(characters);
  if (first == std::string::npos) {
    destination.clear();
    return;
  }
  size_t last = source.find_last_not_of(characters);
  // In place, the tail goes first: erasing the front first would shift the characters and make
  // last point to the wrong one.
  if (&source == &destination) {
    destination.erase(last + 1);
    destination.erase(0, first);
  } else {
    destination.assign(source, first, last - first + 1);
  }
}

std::string TrimCharacter(std::string_view text, char character) {
  size_t first = text.find_first_not_of(character);
  if (first == std::string_view::npos) return std::string();
  size_t last = text.find_last_not_of(character);
  return std::string(text.substr(first, last - first + 1));
}

std::string ToLowerCopy(std::string_view text) {
  std::string result(text);
  ToLowerInPlace(result);
  return result;
}

std::string ToUpperCopy(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

void ToLowerInPlace(std::string& text) {
  // tolower is undefined for negative values other than EOF, so bytes above 127 pass through
  // unsigned char first. The mapping follows the current C locale.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool StartsWith(const char* text, const char* prefix) {
  // strncmp stops at the end of a shorter text, which then differs from the prefix. An empty
  // prefix matches any non-null text.
  return text && prefix && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool StringEndsWith(std::string_view text, std::string_view suffix) {
  // The length test must come first, or the subtraction would wrap for a suffix longer than the
  // text.
  return suffix.size() <= text.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace Kest
