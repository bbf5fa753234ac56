/*
 * Wraps the C library's text, formatting and memory calls, giving many of them defined results for
 * null pointers and small buffers. Bounded text copies end in CopyStringN, which either truncates
 * or empties the destination; CopyString and GetErrnoText differ in the count they pass to it. The
 * unbounded copies, the fill functions and CopyWideString hand their pointers straight on, so
 * their callers must supply valid memory of sufficient size.
 */
#include "foundation/CString.h"

#include <cerrno>
#include <cstring>

#include "platform/FileSystem.h"

namespace Kest {
namespace {

// Folds only A-Z, independent of the locale; other bytes, including those of UTF-8 sequences,
// compare exactly.
inline unsigned char Fold(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}

inline int Sign(int value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

}  // namespace

size_t GetStringLength(const char* text) { return text ? strlen(text) : 0; }

char* CopyStringN(char* destination, size_t destinationSize, const char* source, size_t count) {
  if (!destination || destinationSize == 0) return destination;
  // Under kTruncate the scan stops after destinationSize characters, which is enough to know that
  // the source does not fit. With room for 4, "abcdef" measures 4 and is cut to "abc"; with an
  // explicit count of 6 it leaves an empty text instead. A null source copies as empty.
  size_t length = source ? strnlen(source, count == kTruncate ? destinationSize : count) : 0;
  if (length >= destinationSize) {
    if (count != kTruncate) {
      destination[0] = '\0';
      errno = ERANGE;
      return destination;
    }
    length = destinationSize - 1;
  }
  if (length > 0) memcpy(destination, source, length);
  destination[length] = '\0';
  return destination;
}

char* CopyString(char* destination, size_t destinationSize, const char* source) {
  // Passing the measured length, not kTruncate, is what makes an oversized source fail instead of
  // being cut.
  return CopyStringN(destination, destinationSize, source, GetStringLength(source));
}

char* CopyStringUnbounded(char* destination, const char* source) {
  return strcpy(destination, source);
}

char* AppendString(char* destination, const char* source) { return strcat(destination, source); }

int CompareStrings(const char* left, const char* right) {
  // Two nulls are equal, and a null sorts before every text, even an empty one.
  if (!left || !right) return left == right ? 0 : left ? 1 : -1;
  return Sign(strcmp(left, right));  // strcmp compares as unsigned char
}

const char* FindChar(const char* text, char c) { return text ? strchr(text, c) : nullptr; }

const char* FindLastChar(const char* text, char c) { return text ? strrchr(text, c) : nullptr; }

const char* FindSubstring(const char* text, const char* pattern) {
  return text && pattern ? strstr(text, pattern) : nullptr;
}

const char* FindLastSubstring(const char* text, const char* pattern) {
  if (!text || !pattern) return nullptr;
  size_t textLength = strlen(text), patternLength = strlen(pattern);
  if (patternLength > textLength) return nullptr;
  // Starts at the last place where the pattern fits and walks back; testing for the start before
  // the decrement keeps the pointer inside the text. An empty pattern matches at once, at the
  // terminator.
  for (const char* at = text + (textLength - patternLength);; --at) {
    if (memcmp(at, pattern, patternLength) == 0) return at;
    if (at == text) return nullptr;
  }
}

const char* FindSubstringNoCase(const char* text, const char* pattern) {
  if (!text || !pattern) return nullptr;
  if (!*pattern) return text;
  for (const char* at = text; *at; ++at) {
    size_t i = 0;
    while (pattern[i] && at[i] && Fold(at[i]) == Fold(pattern[i])) ++i;
    if (!pattern[i]) return at;
    // The text ended before the pattern did, and later starts have even less text left, so the
    // search can stop.
    if (!at[i]) return nullptr;
  }
  return nullptr;
}

char* ReplaceChar(char* text, char c, char replacement) {
  if (!text) return text;
  for (char* p = text; *p; ++p)
    if (*p == c) *p = replacement;
  return text;
}

int FormatToBuffer(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatToBufferV(buffer, size, format, args);
  va_end(args);
  return n;
}

int FormatToBufferV(char* buffer, size_t size, const char* format, va_list args) {
  if (!buffer || size == 0) return -1;
  if (!format) {
    buffer[0] = '\0';
    return -1;
  }
  int n = vsnprintf(buffer, size, format, args);
  if (n < 0) {
    buffer[0] = '\0';
    return -1;
  }
  // vsnprintf returns the length it needed, without the terminator. "abcd" into 4 bytes returns 4
  // and leaves "abc", so a result equal to size already means truncation.
  return size_t(n) >= size ? -1 : n;
}

int ScanText(const char* text, const char* format, ...) {
  if (!text || !format) return EOF;
  va_list args;
  va_start(args, format);
  int n = vsscanf(text, format, args);
  va_end(args);
  return n;
}

char* GetErrnoText(int error, char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  char scratch[256];
  // The GNU strerror_r returns the text, in scratch or a static string.
  const char* text = strerror_r(error, scratch, sizeof scratch);
  // A message longer than the buffer is cut, not dropped.
  return CopyStringN(buffer, size, text, kTruncate);
}

int PutChar(int c, FILE* file) { return file ? fputc(c, file) : EOF; }

int CompareBytes(const void* left, const void* right, size_t count) {
  // With count 0 the pointers are not looked at, so they may be null.
  return count == 0 ? 0 : Sign(memcmp(left, right, count));
}

void* CopyMemoryChecked(void* destination, size_t destinationSize, const void* source,
                        size_t count) {
  if (count == 0) return nullptr;
  if (destination && source && destinationSize >= count) {
    memcpy(destination, source, count);
    return destination;
  }
  // Clears all destinationSize bytes, not just count, so a caller that ignores the failure finds
  // zeros instead of old contents.
  if (destination) memset(destination, 0, destinationSize);
  errno = destination && source ? ERANGE : EINVAL;
  return nullptr;
}

void FillMemoryBytes(void* buffer, int value, size_t count) {
  memset(buffer, value & 0xFF, count);
}

size_t FillBytes(void* buffer, int value, size_t count) {
  // Volatile obliges the compiler to perform every store, even when the buffer is not read
  // afterwards; a plain memset could be dropped in that case.
  auto* bytes = static_cast<volatile unsigned char*>(buffer);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(value);
  return count;
}

void ClearMemory(void* buffer, size_t count) { memset(buffer, 0, count); }

const char16_t* FindWideChar(const char16_t* text, char16_t c) {
  if (!text) return nullptr;
  for (;; ++text) {
    // Comparing before the end test lets a search for 0 return the terminator's position.
    if (*text == c) return text;
    if (!*text) return nullptr;
  }
}

char16_t* CopyWideString(char16_t* destination, const char16_t* source) {
  char16_t* out = destination;
  // The assignment comes before the test, so the terminator is copied too.
  while ((*out++ = *source++) != 0) {
  }
  return destination;
}

size_t GetWideStringLength(const char16_t* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// "*.*" is handled first and demands a dot: "a.txt" matches it, "README" does not.
bool MatchWildcard(const char* name, const char* pattern) {
  if (!name || !pattern) return false;
  // The platform's search-pattern match is the same glob, except that
  // directory searches let "*.*" match every name.
  if (strcmp(pattern, "*.*") == 0) return strchr(name, '.') != nullptr;
  return Platform::MatchesSearchPattern(name, pattern);
}

}  // namespace Kest
