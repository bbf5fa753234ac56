// String operations for protocol heads, option lists, paths and settings
// lines. Strings are bytes (UTF-8 or ASCII); case folding is per byte.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Kest {

// The pieces between successive occurrences of separator, empty pieces kept;
// a text without it (or an empty separator) gives the text itself. The text
// ends at an embedded NUL.
std::vector<std::string> SplitString(std::string_view text, std::string_view separator);

// The maximal runs of characters that are not delimiters (never empty).
std::vector<std::string> SplitByAny(std::string_view text, std::string_view delimiters);

// Clears out, then appends each token of text between delimiter characters;
// true when at least one token was found.
bool SplitTokens(const std::string& text, const char* delimiters, std::vector<std::string>& out);

// Elements from start, at most count of them, joined by separator; empty
// when start is past the end or count is 0.
std::string JoinStrings(const std::vector<std::string>& list, std::string_view separator,
                        size_t start, size_t count);

// Each element between two quotes, elements joined by separator.
std::string JoinQuoted(const std::vector<std::string>& list, std::string_view separator,
                       std::string_view quote);

// Every non-overlapping occurrence of search, left to right, replaced.
std::string ReplaceAll(const std::string& text, std::string_view search,
                       std::string_view replacement);

// Copies source into destination (unless they are the same) without the
// leading and ending characters that belong to characters.
void TrimString(const std::string& source, std::string& destination,
                std::string_view characters);

// A copy without that character at either end.
std::string TrimCharacter(std::string_view text, char character);

std::string ToLowerCopy(std::string_view text);
std::string ToUpperCopy(std::string_view text);
void ToLowerInPlace(std::string& text);

// The first strlen(prefix) characters are equal (false for null).
bool StartsWith(const char* text, const char* prefix);
// False when suffix is longer than text.
bool StringEndsWith(std::string_view text, std::string_view suffix);

}  // namespace Kest
