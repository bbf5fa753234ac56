// Text conversion between the program's UTF-8 and the forms met at its edges:
// UTF-16 ("wide") text of platform interfaces, the ANSI code page
// (Windows-1252) of a few legacy calls, and UTF-8 validation.
//
// Two families of conversions:
//  - validating ones (`TextCodec` and the free `Utf8ToWide`/`WideToUtf8`),
//    which return an empty result for text that cannot be converted;
//  - non-validating ones (`ConvertUtf8ToUtf16` and the functions built on it),
//    which never fail and turn malformed input into possibly wrong code points.
//
// Base64, URL encoding and the name hashes live in their own headers, included
// here so that one include gives every text encoding.
//
// Threads: a `TextCodec` may be shared (its mutex serialises conversions);
// every free function is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/Base64.h"
#include "foundation/NameHash.h"

namespace Kest {

// What a failed validating conversion yields internally. Callers compare with
// it and return an empty text instead, so an input whose correct conversion
// equals the marker also comes back empty.
inline constexpr std::string_view kTextConversionErrorMarker = "KestText-CodeConversion-Error";
inline constexpr std::u16string_view kWideTextConversionErrorMarker =
    u"KestText-CodeConversion-Error";

// A UTF-8/UTF-16 converter guarded by a mutex, so one codec may be shared by
// many threads. Its owner creates and destroys it.
class TextCodec {
 public:
  TextCodec() = default;
  TextCodec(const TextCodec&) = delete;
  TextCodec& operator=(const TextCodec&) = delete;

  // UTF-8 -> UTF-16 with surrogate pairs above U+FFFF; empty when the input
  // is not valid UTF-8.
  std::u16string Utf8ToWide(std::string_view text);

  // UTF-16 -> UTF-8; empty when the input holds an unpaired surrogate. A null
  // pointer gives an empty text.
  std::string WideToUtf8(std::u16string_view text);
  std::string WideToUtf8(const char16_t* text);

 private:
  std::mutex mutex_;  // held for each whole conversion
};

// The same conversions as `TextCodec` through a converter of the call's own
// (no shared state, no lock).
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);
std::string WideToUtf8(const char16_t* text);

// Non-validating UTF-8 -> UTF-16. `length` is the byte count, or -1 for the
// text up to and including its NUL (which is converted too). With
// `outSize` < 1 returns the units the conversion needs; otherwise converts
// into `out` and returns the units written. The lead byte alone decides a
// sequence's length and the payload bits of the following bytes are taken
// unchecked; any other byte, and a lead byte whose sequence would run past
// the end of the input, stands for itself. A full output keeps overwriting
// its last unit and the count returned is `outSize`.
int ConvertUtf8ToUtf16(const char* utf8, int length, char16_t* out, int outSize);

// Non-validating UTF-16 -> UTF-8, same conventions (`outSize` in bytes). A
// high surrogate is combined with the next unit unchecked; a high surrogate
// at the end of the input is written as itself.
int ConvertUtf16ToUtf8(const char16_t* utf16, int length, char* out, int outSize);

// Non-validating UTF-8 -> UTF-16 string of the whole text (a null pointer
// gives an empty string).
std::u16string Utf8ToWideString(const char* text);
std::u16string Utf8ToWideString(const std::string& text);
std::u16string Utf8ToWideString(const char* text, size_t length);
// The same into `out`; returns whether any unit was written (false for an
// empty or null text).
bool Utf8ToWideString(const char* text, size_t length, std::u16string& out);

// Utf8ToWideString of a C string, for the crash reporter's parameters.
std::u16string Utf8ToUtf16(const char* text);

// ANSI code page (Windows-1252). `length` -1 means up to and including the
// NUL. With `outSize` 0 the functions return the count the conversion needs;
// when the output is too small they return 0 and set the last error to
// ERROR_INSUFFICIENT_BUFFER; a negative size or a null input with a non-zero
// length returns 0 with ERROR_INVALID_PARAMETER.
//
// UTF-16 -> Windows-1252: each unit without a code-page byte becomes
// `defaultChar`; `usedDefault` (optional) tells whether that happened.
int WideToAnsi(const char16_t* text, int length, char* out, int outSize, char defaultChar = '?',
               bool* usedDefault = nullptr);
// Windows-1252 -> UTF-16; every byte has a unit (the five unassigned bytes
// map to the C1 controls of the same value).
int AnsiToWide(const char* bytes, int length, char16_t* out, int outSize);

// Result of `ValidateUtf8Sequence`.
enum Utf8SequenceResult : int {
  kUtf8Valid = 0,
  kUtf8NotEnoughInput = 1,
  kUtf8InvalidLeadByte = 2,
  kUtf8IncompleteSequence = 3,
  kUtf8Overlong = 4,
  kUtf8InvalidCodePoint = 5,
};

// Validates the sequence starting at `pos` (which must be below `end`, or the
// result is kUtf8NotEnoughInput). On kUtf8Valid moves `pos` past it and stores
// the code point when asked; on any error leaves `pos` at the lead byte.
int ValidateUtf8Sequence(const char*& pos, const char* end, uint32_t* codePoint = nullptr);

// True when every sequence up to the end (the NUL, or `length` bytes) is
// valid UTF-8; an empty or null text is valid.
bool IsValidUtf8(const char* text);
bool IsValidUtf8(const char* text, size_t length);

// `text` with each byte that does not start a valid UTF-8 sequence replaced by
// U+FFFD (as `AppendJsonEscaped` writes it), so the result is valid UTF-8.
std::string ReplaceInvalidUtf8(std::string_view text);

// The length of `text` cut to at most `limit` bytes without splitting a
// UTF-8 sequence: the cut backs up over at most three continuation bytes
// (a sequence is at most four bytes), so a text that is not UTF-8 is still
// cut near the limit. `text` itself when it fits.
size_t Utf8CutLength(std::string_view text, size_t limit);

// The most bytes of outside input a message quotes (before "..."): enough to
// recognise what was sent, while an answer of many quoting messages (a batch
// holds one per call) stays near the size of its request.
inline constexpr size_t kMaxQuotedInputBytes = 256;

// Outside bytes (a method, a name, a path or query value) as a message quotes
// them: valid UTF-8 as it is, each byte that does not start a valid sequence
// as "%XX" (upper-case hex, as the byte would be sent in a URL). A quote past
// kMaxQuotedInputBytes is cut after the last whole character or escape that
// fits and ends in "...". Valid text within the bound comes back unchanged.
std::string QuoteInputText(std::string_view bytes);

}  // namespace Kest
