// Operations on NUL-terminated narrow and UTF-16 texts and on raw memory.
//
// Convention: destination and its size come first, texts are returned as the
// destination pointer, comparisons return -1, 0 or 1. Null texts are treated
// as absent: lengths are 0, searches find nothing. Thread-safe (no state).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Kest {

// CopyStringN count meaning "as much as fits, truncating".
inline constexpr size_t kTruncate = static_cast<size_t>(-1);

size_t GetStringLength(const char* text);

// Copies at most count characters of source (kTruncate: as many as fit) and
// terminates. When count characters were asked for and do not fit, the
// destination becomes empty (errno ERANGE) instead of being overrun.
char* CopyStringN(char* destination, size_t destinationSize, const char* source, size_t count);

// Copies the whole source with its terminator. A source that does not fit
// leaves the destination empty (errno ERANGE).
char* CopyString(char* destination, size_t destinationSize, const char* source);

// Copy and append without a size check: the caller guarantees the room.
char* CopyStringUnbounded(char* destination, const char* source);
char* AppendString(char* destination, const char* source);

// Byte-wise comparison of unsigned characters: -1, 0 or 1.
int CompareStrings(const char* left, const char* right);

const char* FindChar(const char* text, char c);
const char* FindLastChar(const char* text, char c);
const char* FindSubstring(const char* text, const char* pattern);
// Last occurrence; null when either is null or the pattern is longer.
const char* FindLastSubstring(const char* text, const char* pattern);
// First occurrence ignoring ASCII case; an empty pattern gives the text.
const char* FindSubstringNoCase(const char* text, const char* pattern);

// Replaces every c in text with replacement, in place; returns text.
char* ReplaceChar(char* text, char c, char replacement);

// printf into buffer, always terminated when size > 0. Returns the length
// written, or -1 when the output was truncated or formatting failed.
int FormatToBuffer(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int FormatToBufferV(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// scanf over text; the count of assigned fields (EOF when the input ended
// before the first conversion).
int ScanText(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));

// The C library's text for an errno value, into buffer; returns buffer.
char* GetErrnoText(int error, char* buffer, size_t size);

int PutChar(int c, FILE* file);

// Byte-wise comparison of unsigned bytes: -1, 0 or 1.
int CompareBytes(const void* left, const void* right, size_t count);

// Copies count bytes when both pointers are set and the destination holds
// them; returns the destination. Count 0: nothing, null. Otherwise clears the
// destination (when set), sets errno to 34 (destination too small) or 22 (a
// null pointer) and returns null.
void* CopyMemoryChecked(void* destination, size_t destinationSize, const void* source,
                        size_t count);

void FillMemoryBytes(void* buffer, int value, size_t count);
// The same, one byte at a time; returns count.
size_t FillBytes(void* buffer, int value, size_t count);
void ClearMemory(void* buffer, size_t count);

const char16_t* FindWideChar(const char16_t* text, char16_t c);
char16_t* CopyWideString(char16_t* destination, const char16_t* source);
size_t GetWideStringLength(const char16_t* text);

// Matches a name against a pattern of '*' (any run, also empty), '?' (exactly
// one character) and literal characters compared ignoring ASCII case. A
// literal run after '*' is tried at every later position, so *.txt matches
// a.txt.txt. False when either is null.
bool MatchWildcard(const char* name, const char* pattern);

}  // namespace Kest
