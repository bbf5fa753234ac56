/*
 * Converts text between UTF-8, UTF-16 and Windows-1252, and checks, repairs, cuts and quotes UTF-8
 * bytes. Strict conversions pass non-ASCII bytes to ValidateUtf8Sequence and give up at the first
 * bad sequence, while loose ones take payload bits unchecked and run to the end. The loose walks
 * hand each unit to a callable, so the same walk first measures and then writes.
 * ValidateUtf8Sequence moves its caller's position only on success, and the scanning loops rely on
 * that to know where to resume.
 */
#include "foundation/TextCodec.h"

#include <algorithm>
#include <cstring>

#include "platform/Win32Error.h"

namespace Kest {
namespace {

using Byte = unsigned char;

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Lead byte -> sequence length (1 for ASCII and for every byte that is not a
// lead byte) and the lead's payload bits.
size_t LeadLength(Byte lead, uint32_t& payload) {
  // Each mask keeps the length prefix and one bit below it: 0xE2 & 0xF0 is 0xE0, so the length is
  // 3 and the payload 0x02. Bytes such as 0xC0 or 0xF5 also pass as leads here;
  // ValidateUtf8Sequence refuses them later by the value they decode to.
  if ((lead & 0xE0) == 0xC0) { payload = lead & 0x1F; return 2; }
  if ((lead & 0xF0) == 0xE0) { payload = lead & 0x0F; return 3; }
  if ((lead & 0xF8) == 0xF0) { payload = lead & 0x07; return 4; }
  payload = lead;
  return 1;
}

// Non-validating UTF-8 decoding of [p, end); emit(unit) for each UTF-16 unit.
// A sequence that would run past `end` is cut to its lead byte, which then
// stands for itself: nothing beyond `end` is ever read.
template <class Emit>
void DecodeUtf8Loose(const Byte* p, const Byte* end, Emit&& emit) {
  while (p < end) {
    uint32_t cp;
    size_t len = LeadLength(*p, cp);
    if (len > static_cast<size_t>(end - p)) {
      len = 1;
      // LeadLength has already stripped the prefix bits from cp, so the whole byte is loaded
      // again: a final 0xE2 comes out as U+00E2, not U+0002.
      cp = *p;
    }
    // Each following byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
    for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    p += len;
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper bits, 0x3D, give 0xD83D and its low ten bits,
      // 0x200, give 0xDE00. The low half can use cp directly because subtracting 0x10000 leaves
      // those ten bits unchanged.
      emit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(cp));
    }
  }
}

// Appends the UTF-8 bytes of one code point (at most U+1FFFFF).
template <class Emit>
void EmitUtf8(uint32_t cp, Emit&& emit) {
  // A surrogate value is not refused here: 0xD800 falls in the three-byte range and becomes ED A0
  // 80. A caller that must reject it has to do so first, as StrictUtf16ToUtf8 does.
  if (cp <= 0x7F) {
    emit(static_cast<char>(cp));
  } else if (cp <= 0x7FF) {
    emit(static_cast<char>(0xC0 | (cp >> 6)));
    emit(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    emit(static_cast<char>(0xE0 | (cp >> 12)));
    emit(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    emit(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    emit(static_cast<char>(0xF0 | (cp >> 18)));
    emit(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    emit(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    emit(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Non-validating UTF-16 encoding of [p, end) as UTF-8. A high surrogate takes
// the next unit unchecked; one at the end is written as itself.
template <class Emit>
void EncodeUtf8Loose(const char16_t* p, const char16_t* end, Emit&& emit) {
  while (p < end) {
    uint32_t cp = *p++;
    // p already points past the high surrogate, so p < end asks whether a partner unit exists.
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A low surrogate met first is encoded
    // alone.
    if (IsHighSurrogate(cp) && p < end) {
      cp = 0x10000 + ((cp & 0x3FF) << 10) + (*p++ & 0x3FF);
    }
    EmitUtf8(cp, emit);
  }
}

// Output of the bounded conversions: once full, further units overwrite the
// last one, and the count stays at the size.
template <class T>
struct BoundedSink {
  T* out;
  size_t size;
  size_t count = 0;
  void operator()(T unit) {
    if (count < size) {
      out[count++] = unit;
    } else {
      // Needs a size of at least 1, or the index would wrap. CountOrConvert sends smaller sizes to
      // the counter, and LooseUtf8ToUtf16 sizes its buffer with the same walk.
      out[size - 1] = unit;
    }
  }
};

struct Counter {
  size_t count = 0;
  template <class T>
  void operator()(T) { ++count; }
};

// Saturates instead of wrapping to a negative count, so a result of 0x7FFFFFFF may stand for a
// larger one.
int ClampToInt(size_t n) { return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n); }

// The two modes of the bounded conversions: with `outSize` < 1 count the
// units `walk` emits, else write them to `out`; a NUL follows when asked.
template <class Unit, class Walk>
int CountOrConvert(Walk&& walk, bool withNul, Unit* out, int outSize) {
  if (outSize < 1) {
    Counter counter;
    // The sink is passed by reference down to the emitting code, so the total is still in this
    // object afterwards; a copy on the way would leave it at zero.
    walk(counter);
    return ClampToInt(counter.count + (withNul ? 1 : 0));
  }
  if (out == nullptr) return 0;
  BoundedSink<Unit> sink{out, static_cast<size_t>(outSize)};
  walk(sink);
  // The NUL goes through the sink too, so a full buffer still ends in one: "abcd" into three units
  // leaves a, b, NUL and returns 3.
  if (withNul) sink(Unit{});
  return ClampToInt(sink.count);
}

// Strict conversions; false on invalid input.
bool StrictUtf8ToUtf16(std::string_view text, std::u16string& out) {
  out.clear();
  // UTF-16 never needs more units than UTF-8 has bytes (four bytes make two units), so the appends
  // below do not reallocate.
  out.reserve(text.size());
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // char may be signed; without the cast a byte such as 0xC3 would compare as negative and pass
    // for ASCII.
    if (static_cast<Byte>(*p) < 0x80) {
      out.push_back(static_cast<char16_t>(*p++));
      continue;
    }
    uint32_t cp = 0;
    // A successful call also advances p past the sequence. On failure out keeps what was converted
    // so far, which ConvertToWide discards.
    if (ValidateUtf8Sequence(p, end, &cp) != kUtf8Valid) return false;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return true;
}

bool StrictUtf16ToUtf8(std::u16string_view text, std::string& out) {
  out.clear();
  // Only a first estimate: a single unit can need three bytes, so out may still grow.
  out.reserve(text.size());
  auto append = [&out](char c) { out.push_back(c); };
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (IsHighSurrogate(cp)) {
      // The bound is tested before the next unit is read. A valid pair consumes two units, one by
      // the ++i below and one by the loop.
      if (i + 1 >= text.size() || !IsLowSurrogate(text[i + 1])) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsLowSurrogate(cp)) {
      return false;
    }
    EmitUtf8(cp, append);
  }
  return true;
}

std::u16string ConvertToWide(std::string_view text) {
  std::u16string result;
  // An empty input gives the same empty result as a failure, so a caller that must tell them apart
  // has to look at its input.
  if (!StrictUtf8ToUtf16(text, result) || result == kWideTextConversionErrorMarker) return {};
  return result;
}

std::string ConvertToUtf8(std::u16string_view text) {
  std::string result;
  if (!StrictUtf16ToUtf8(text, result) || result == kTextConversionErrorMarker) return {};
  return result;
}

std::u16string LooseUtf8ToUtf16(const char* text, size_t length) {
  std::u16string result;
  if (text == nullptr || length == 0) return result;
  const auto* p = reinterpret_cast<const Byte*>(text);
  Counter counter;
  // The first pass only counts. Both passes run the same decoder over the same bytes, so the
  // string is sized exactly and the sink never reaches its overwriting branch.
  DecodeUtf8Loose(p, p + length, counter);
  result.resize(counter.count);
  BoundedSink<char16_t> sink{result.data(), result.size()};
  DecodeUtf8Loose(p, p + length, sink);
  return result;
}

// Windows-1252 bytes 0x80-0x9F; every other byte is its own code point. The
// five unassigned bytes map to the C1 control of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t Cp1252ToUnit(Byte b) {
  return b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
}

// False when the unit has no byte in the code page.
bool UnitToCp1252(char16_t u, Byte& b) {
  // Units 0x80 to 0x9F are left to the table search: 0x0081 is found at index 1 and keeps its
  // value, while 0x0080 is not found, because byte 0x80 stands for 0x20AC.
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
    b = static_cast<Byte>(u);
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == u) {
      b = static_cast<Byte>(0x80 + i);
      return true;
    }
  }
  return false;
}

}  // namespace

std::u16string TextCodec::Utf8ToWide(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ConvertToWide(text);
}

std::string TextCodec::WideToUtf8(std::u16string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ConvertToUtf8(text);
}

std::string TextCodec::WideToUtf8(const char16_t* text) {
  if (text == nullptr) return {};
  // The null test has to come before the view, whose constructor reads up to the NUL. The overload
  // called here takes the lock; taking it here as well would lock a non-recursive mutex twice.
  return WideToUtf8(std::u16string_view(text));
}

std::u16string Utf8ToWide(std::string_view text) { return ConvertToWide(text); }

std::string WideToUtf8(std::u16string_view text) { return ConvertToUtf8(text); }

std::string WideToUtf8(const char16_t* text) {
  if (text == nullptr) return {};
  return ConvertToUtf8(std::u16string_view(text));
}

int ConvertUtf8ToUtf16(const char* utf8, int length, char16_t* out, int outSize) {
  if (utf8 == nullptr) return 0;
  const auto* p = reinterpret_cast<const Byte*>(utf8);
  // With -1 the text ends at its NUL, which is converted on its own so that a
  // lead byte before it never swallows it.
  const bool withNul = length < 0;
  // Any negative length counts as -1. The terminator is left out of n and added by CountOrConvert,
  // so "a" with length -1 and outSize 0 returns 2.
  const size_t n = withNul ? std::strlen(utf8) : static_cast<size_t>(length);
  return CountOrConvert([&](auto& emit) { DecodeUtf8Loose(p, p + n, emit); }, withNul, out,
                        outSize);
}

int ConvertUtf16ToUtf8(const char16_t* utf16, int length, char* out, int outSize) {
  if (utf16 == nullptr) return 0;
  // The NUL stays out of the walk here too, so a high surrogate at the end of the text is not
  // combined with it.
  const bool withNul = length < 0;
  const size_t n =
      withNul ? std::char_traits<char16_t>::length(utf16) : static_cast<size_t>(length);
  return CountOrConvert([&](auto& emit) { EncodeUtf8Loose(utf16, utf16 + n, emit); }, withNul,
                        out, outSize);
}

std::u16string Utf8ToWideString(const char* text) {
  if (text == nullptr) return {};
  return LooseUtf8ToUtf16(text, std::strlen(text));
}

std::u16string Utf8ToWideString(const std::string& text) {
  return LooseUtf8ToUtf16(text.data(), text.size());
}

std::u16string Utf8ToWideString(const char* text, size_t length) {
  return LooseUtf8ToUtf16(text, length);
}

bool Utf8ToWideString(const char* text, size_t length, std::u16string& out) {
  // out is replaced in either case, so it is empty whenever the result is false.
  out = LooseUtf8ToUtf16(text, length);
  return !out.empty();
}

std::u16string Utf8ToUtf16(const char* text) { return Utf8ToWideString(text); }

int WideToAnsi(const char16_t* text, int length, char* out, int outSize, char defaultChar,
               bool* usedDefault) {
  // Cleared before the checks, so the early returns leave it false rather than unset.
  if (usedDefault != nullptr) *usedDefault = false;
  if (text == nullptr || length == 0 || outSize < 0 || (outSize > 0 && out == nullptr)) {
    Platform::SetLastError(Platform::kErrorInvalidParameter);
    return 0;
  }
  const size_t n = length < 0 ? std::char_traits<char16_t>::length(text) + 1
                              : static_cast<size_t>(length);
  // One unit always makes one byte, so n is the exact output size and a short buffer is refused
  // before anything is written.
  if (outSize > 0 && n > static_cast<size_t>(outSize)) {
    Platform::SetLastError(Platform::kErrorInsufficientBuffer);
    return 0;
  }
  bool defaulted = false;
  for (size_t i = 0; i < n; ++i) {
    Byte b = 0;
    // Units are looked up singly, so a surrogate pair yields two default characters.
    if (!UnitToCp1252(text[i], b)) {
      b = static_cast<Byte>(defaultChar);
      defaulted = true;
    }
    // When only sizing, the loop still runs so that usedDefault is reported for the text.
    if (outSize > 0) out[i] = static_cast<char>(b);
  }
  if (usedDefault != nullptr) *usedDefault = defaulted;
  return ClampToInt(n);
}

int AnsiToWide(const char* bytes, int length, char16_t* out, int outSize) {
  if (bytes == nullptr || length == 0 || outSize < 0 || (outSize > 0 && out == nullptr)) {
    Platform::SetLastError(Platform::kErrorInvalidParameter);
    return 0;
  }
  const size_t n = length < 0 ? std::strlen(bytes) + 1 : static_cast<size_t>(length);
  // One byte always makes one unit, so sizing needs no look at the content.
  if (outSize == 0) return ClampToInt(n);
  if (n > static_cast<size_t>(outSize)) {
    Platform::SetLastError(Platform::kErrorInsufficientBuffer);
    return 0;
  }
  for (size_t i = 0; i < n; ++i) out[i] = Cp1252ToUnit(static_cast<Byte>(bytes[i]));
  return ClampToInt(n);
}

int ValidateUtf8Sequence(const char*& pos, const char* end, uint32_t* codePoint) {
  if (pos == nullptr || pos >= end) return kUtf8NotEnoughInput;
  const auto* p = reinterpret_cast<const Byte*>(pos);
  const size_t avail = static_cast<size_t>(end - pos);
  const Byte lead = p[0];
  uint32_t cp = 0;
  size_t len = LeadLength(lead, cp);
  // LeadLength returns 1 both for ASCII and for bytes that cannot lead; the second test separates
  // them.
  if (len == 1 && lead >= 0x80) return kUtf8InvalidLeadByte;
  for (size_t i = 1; i < len; ++i) {
    // The bound comes before the read, and the first problem met decides the code: at the end of
    // input, E2 82 is not enough input, while E2 41 is an incomplete sequence.
    if (i >= avail) return kUtf8NotEnoughInput;
    if ((p[i] & 0xC0) != 0x80) return kUtf8IncompleteSequence;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // ED A0 80 decodes to 0xD800 and F4 90 80 80 to 0x110000; both are well formed bit by bit and
  // can only be refused by value.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kUtf8InvalidCodePoint;
  // A sequence must be the shortest for its value: C0 80 decodes to 0 from two bytes and is
  // refused, while C2 80, giving 0x80, is the smallest two-byte form accepted.
  if ((len > 1 && cp <= 0x7F) || (len > 2 && cp <= 0x7FF) || (len > 3 && cp <= 0xFFFF)) {
    return kUtf8Overlong;
  }
  pos += len;
  if (codePoint != nullptr) *codePoint = cp;
  return kUtf8Valid;
}

bool IsValidUtf8(const char* text) {
  if (text == nullptr) return true;
  return IsValidUtf8(text, std::strlen(text));
}

bool IsValidUtf8(const char* text, size_t length) {
  // A null pointer passes only with length 0.
  if (text == nullptr) return length == 0;
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    if (static_cast<Byte>(*p) < 0x80) {
      ++p;
      continue;
    }
    if (ValidateUtf8Sequence(p, end) != kUtf8Valid) return false;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(text.size() + 2);
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // start of the valid bytes not yet copied
  while (p < end) {
    if (static_cast<Byte>(*p) < 0x80) {
      ++p;
      continue;
    }
    const char* at = p;
    // On success p has moved on and the sequence joins the pending run, which is copied in one
    // piece later.
    if (ValidateUtf8Sequence(p, end) == kUtf8Valid) continue;
    out.append(run, static_cast<size_t>(at - run));
    out += kReplacement;
    // Only one byte is skipped, so the bytes after it are examined afresh: E2 82 41 gives two
    // replacements and then "A".
    p = at + 1;
    run = p;
  }
  out.append(run, static_cast<size_t>(p - run));
  return out;
}

size_t Utf8CutLength(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  // text[cut] is the first byte dropped; if it is a continuation byte, the cut lies inside a
  // sequence. For 61 E2 82 AC with limit 3 the cut steps from AC to 82 to E2 and returns 1. The
  // early return above keeps text[cut] in range.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<Byte>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return (static_cast<Byte>(text[cut]) & 0xC0) == 0x80 ? limit : cut;
}

std::string QuoteInputText(std::string_view bytes) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(bytes.size(), kMaxQuotedInputBytes) + 3);
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const char* start = p;
    const auto byte = static_cast<Byte>(*p);
    bool valid = true;
    if (byte < 0x80) {
      ++p;
    } else {
      valid = ValidateUtf8Sequence(p, end) == kUtf8Valid;
    }
    const size_t size = valid ? static_cast<size_t>(p - start) : 3;
    // Tested before appending, so a character or escape goes in whole or not at all. The dots come
    // on top of the bound, giving at most 259 bytes, which the reserve allows for.
    if (out.size() + size > kMaxQuotedInputBytes) {
      out += "...";
      break;
    }
    if (valid) {
      out.append(start, size);
    } else {
      const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, sizeof escape);
      // A failed validation left p on this byte, so the escape must step over it or the loop would
      // not advance. 0x9C becomes "%9C".
      ++p;
    }
  }
  return out;
}

}  // namespace Kest
