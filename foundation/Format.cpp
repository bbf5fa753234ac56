#include "foundation/Format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Kest {
namespace {

// Widths and precisions beyond the output buffer plus this margin cannot
// change what fits in the output (a double's exact decimal expansion has at
// most 1074 fraction digits), so they are lowered to keep a hostile template
// from making the C library pad for seconds.
constexpr size_t kFieldMargin = 2048;

// Narrow text printed for the wide output goes through a stack buffer of
// this size first; one argument prints at most kFormatBufferSize - 1 bytes
// into wide output.
constexpr size_t kWideScratchSize = kFormatBufferSize;

constexpr const char* kNullText = "(null)";

bool IsOneOf(char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

template <typename Char>
bool IsDigit(Char c) {
  return c >= Char('0') && c <= Char('9');
}

// A template character as it may appear in a specification: ASCII stays,
// anything else becomes a character that is no conversion.
template <typename Char>
char SpecChar(Char c) {
  const auto code = static_cast<std::make_unsigned_t<Char>>(c);
  return code < 0x80 ? static_cast<char>(code) : '?';
}

// Reads a run of digits at `pos`; returns the number (saturated) and the
// position after the run.
template <typename Char>
size_t ReadNumber(std::basic_string_view<Char> s, size_t pos, size_t& end) {
  size_t value = 0;
  end = pos;
  while (end < s.size() && IsDigit(s[end])) {
    const size_t digit = static_cast<size_t>(s[end] - Char('0'));
    value = value > (SIZE_MAX - digit) / 10 ? SIZE_MAX : value * 10 + digit;
    ++end;
  }
  return value;
}

class SpecBuilder {
 public:
  explicit SpecBuilder(PositionalSpec& spec) : spec_(spec) {
    spec_.text[0] = '%';
    spec_.length = 1;
  }
  bool Put(char c) {
    if (spec_.length >= kFormatSpecMaxLength) return false;
    spec_.text[spec_.length++] = c;
    spec_.text[spec_.length] = 0;
    return true;
  }
  bool Put(const char* s) {
    for (; *s; ++s)
      if (!Put(*s)) return false;
    return true;
  }

 private:
  PositionalSpec& spec_;
};

// Width or precision: "*", "*N$" or digits.
template <typename Char>
bool ParseField(std::basic_string_view<Char> s, size_t& pos, size_t& nextImplicit,
                size_t fieldLimit, SpecBuilder& out, PositionalSpec& spec) {
  if (pos < s.size() && s[pos] == Char('*')) {
    ++pos;
    if (!out.Put('*')) return false;
    size_t end = 0;
    const size_t n = ReadNumber(s, pos, end);
    size_t argument = 0;
    if (end > pos && end < s.size() && s[end] == Char('$')) {
      argument = n;
      pos = end + 1;
    } else {
      argument = nextImplicit++;
    }
    spec.intArguments[spec.intCount++] = argument;
    return true;
  }
  if (pos < s.size() && s[pos] == Char('-')) ++pos;
  size_t end = 0;
  const size_t n = ReadNumber(s, pos, end);
  if (n > fieldLimit) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%zu", fieldLimit);
    pos = end;
    return out.Put(digits);
  }
  for (; pos < end; ++pos)
    if (!out.Put(SpecChar(s[pos]))) return false;
  return true;
}

template <typename Char>
bool ParseSpec(std::basic_string_view<Char> s, size_t& pos, size_t count, size_t& nextImplicit,
               size_t fieldLimit, PositionalSpec& spec) {
  spec = PositionalSpec{};
  SpecBuilder out(spec);
  if (pos < s.size() && s[pos] >= Char('1') && s[pos] <= Char('9')) {
    size_t end = 0;
    const size_t n = ReadNumber(s, pos, end);
    if (n <= count) {
      spec.argument = n;
      pos = end;
      if (pos >= s.size() || s[pos] != Char('$')) return true;
      ++pos;
    }
  }
  while (pos < s.size() && IsOneOf(SpecChar(s[pos]), "-+ #0"))
    if (!out.Put(SpecChar(s[pos++]))) return false;
  if (!ParseField(s, pos, nextImplicit, fieldLimit, out, spec)) return false;
  if (pos < s.size() && s[pos] == Char('.')) {
    ++pos;
    if (!out.Put('.') || !ParseField(s, pos, nextImplicit, fieldLimit, out, spec)) return false;
  }
  if (pos < s.size()) {
    const char c = SpecChar(s[pos]);
    if (c == 'h' || c == 'l') {
      if (!out.Put(c)) return false;
      if (++pos < s.size() && SpecChar(s[pos]) == c) {
        if (!out.Put(c)) return false;
        ++pos;
      }
    } else if (IsOneOf(c, "Ljtz")) {
      if (!out.Put(c)) return false;
      ++pos;
    }
  }
  if (pos < s.size())
    if (!out.Put(SpecChar(s[pos++]))) return false;
  if (spec.argument == 0) spec.argument = nextImplicit++;
  return true;
}

template <typename Char>
void SetOutput(FormatRecord& record, Char* at);
template <>
void SetOutput(FormatRecord& record, char* at) {
  record.output = at;
}
template <>
void SetOutput(FormatRecord& record, char16_t* at) {
  record.wideOutput = at;
}

template <typename Char>
size_t FormatCore(Char* out, size_t size, std::basic_string_view<Char> pattern,
                  const FormatArgType* types, const void* const* values, size_t count) {
  if (out == nullptr || size == 0) return 0;
  const size_t fieldLimit = std::min<size_t>(size, INT32_MAX - kFieldMargin) + kFieldMargin;
  size_t written = 0;
  size_t pos = 0;
  size_t nextImplicit = 1;
  while (pos < pattern.size() && written < size - 1) {
    const Char c = pattern[pos++];
    if (c != Char('%')) {
      out[written++] = c;
      continue;
    }
    if (pos >= pattern.size()) break;
    if (pattern[pos] == Char('%')) {
      out[written++] = c;
      ++pos;
      continue;
    }
    PositionalSpec spec;
    if (!ParseSpec(pattern, pos, count, nextImplicit, fieldLimit, spec)) break;
    if (spec.argument > count) break;
    FormatRecord record;
    bool usable = true;
    for (size_t i = 0; i < spec.intCount; ++i) {
      const size_t a = spec.intArguments[i];
      if (a == 0 || a > count || !types[a - 1].isInteger) {
        usable = false;
        break;
      }
      int32_t v = types[a - 1].intValue(values[a - 1]);
      const auto limit = static_cast<int32_t>(fieldLimit);
      record.intValues[i] = std::clamp(v, -limit, limit);
    }
    if (!usable) break;
    const FormatArgType& type = types[spec.argument - 1];
    SetOutput(record, out + written);
    record.written = written;
    record.room = size - written;
    std::memcpy(record.spec, spec.text, sizeof record.spec);
    record.specLength = spec.length;
    record.allowed = type.allowed;
    record.conversion = type.allowed[0];
    record.lengthModifier = type.lengthModifier;
    record.value = values[spec.argument - 1];
    record.intCount = spec.intCount;
    const size_t n = type.format(record);
    if (n == kFormatStop) break;
    written += std::min(n, size - written);
  }
  const size_t length = std::min(written, size - 1);
  out[length] = 0;
  return length;
}

// ---- text encodings used by the printers ----

// Decodes one UTF-8 sequence; invalid bytes give U+FFFD one at a time.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  size_t extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + extra > s.size()) return 0xFFFD;
  for (size_t k = 0; k < extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  i += extra;
  return cp;
}

// Decodes one UTF-16 unit or pair; a lone surrogate gives U+FFFD.
char32_t DecodeUtf16(std::u16string_view s, size_t& i) {
  const char16_t u = s[i++];
  if (u < 0xD800 || u > 0xDFFF) return u;
  if (u <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF)
    return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i++]) - 0xDC00);
  return 0xFFFD;
}

size_t Encode(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

size_t Encode(char32_t cp, char16_t* out) {
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

// Writes `units` into the record's output; returns what the core counts.
template <typename Char>
class OutputSink {
 public:
  OutputSink(Char* out, size_t room) : out_(out), room_(room) {}
  void Put(Char c) {
    if (count_ + 1 < room_) out_[count_] = c;
    ++count_;
  }
  void PutAll(const Char* text, size_t n) {
    if (count_ + 1 < room_) std::memcpy(out_ + count_, text, std::min(n, room_ - 1 - count_) * sizeof(Char));
    count_ += n;
  }
  // The characters written, or the whole room when the text was cut.
  size_t Finish() {
    if (count_ >= room_) {
      out_[room_ - 1] = 0;
      return room_;
    }
    out_[count_] = 0;
    return count_;
  }

 private:
  Char* out_;
  size_t room_;
  size_t count_ = 0;
};

// Flags, width and precision of a final specification for text kinds.
struct TextLayout {
  bool leftAlign = false;
  size_t width = 0;
  size_t precision = SIZE_MAX;
};

TextLayout ReadTextLayout(const FormatRecord& r) {
  TextLayout layout;
  std::string_view spec(r.spec + 1, r.specLength > 0 ? r.specLength - 1 : 0);
  size_t i = 0;
  size_t nextInt = 0;
  while (i < spec.size() && IsOneOf(spec[i], "-+ #0")) layout.leftAlign |= spec[i++] == '-';
  auto field = [&](bool precision) -> size_t {
    if (i < spec.size() && spec[i] == '*') {
      ++i;
      const int32_t v = nextInt < r.intCount ? r.intValues[nextInt++] : 0;
      if (v < 0) {
        if (!precision) layout.leftAlign = true;
        return precision ? SIZE_MAX : static_cast<size_t>(-static_cast<int64_t>(v));
      }
      return static_cast<size_t>(v);
    }
    size_t end = 0;
    const size_t n = ReadNumber(spec, i, end);
    i = end;
    return n;
  };
  layout.width = field(false);
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    layout.precision = field(true);
  }
  return layout;
}

// Prints text from a source encoding into the output's encoding, honouring
// "-", width and precision (counted in output characters, never splitting a
// character).
template <typename Char, typename Source>
size_t PrintText(const FormatRecord& r, Char* out, Source text) {
  const TextLayout layout = ReadTextLayout(r);
  auto decode = [&](size_t& i) {
    if constexpr (std::is_same_v<Source, std::string_view>)
      return DecodeUtf8(text, i);
    else
      return DecodeUtf16(text, i);
  };
  // Plain ASCII into narrow output (most log texts) is copied as it is, one
  // byte a character.
  bool ascii = false;
  if constexpr (std::is_same_v<Char, char> && std::is_same_v<Source, std::string_view>)
    ascii = std::all_of(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
  // Length of the text within the precision.
  size_t length = 0;
  size_t end = 0;
  if (ascii) {
    length = end = std::min(text.size(), layout.precision);
  } else {
    for (size_t i = 0; i < text.size();) {
      Char units[4];
      const size_t n = Encode(decode(i), units);
      if (length + n > layout.precision) break;
      length += n;
      end = i;
    }
  }
  OutputSink<Char> sink(out, r.room);
  const size_t pad = layout.width > length ? layout.width - length : 0;
  if (!layout.leftAlign)
    for (size_t k = 0; k < pad && k < r.room; ++k) sink.Put(Char(' '));
  if constexpr (std::is_same_v<Char, char> && std::is_same_v<Source, std::string_view>) {
    if (ascii) sink.PutAll(text.data(), end);
  }
  for (size_t i = ascii ? end : 0; i < end;) {
    Char units[4];
    const size_t n = Encode(decode(i), units);
    for (size_t k = 0; k < n; ++k) sink.Put(units[k]);
  }
  if (layout.leftAlign)
    for (size_t k = 0; k < pad && k < r.room; ++k) sink.Put(Char(' '));
  return sink.Finish();
}

// Length modifier at the end of a specification (without its conversion).
enum class Length { kNone, kChar, kShort, kLong, kLongDouble };

// A printf specification being built for one argument: "%", flags, width
// and precision; the conversion and a length modifier suited to the value
// are appended by the printer.
struct FinalSpec {
  char text[kFormatSpecCapacity] = {};
  size_t length = 0;
  char conversion = 0;
  Length size = Length::kNone;  // the modifier the template asked for
};

// Takes the record's specification apart: the conversion (the last
// character when the kind allows it, else the kind's default; a bare "%"
// gets the kind's length modifier) and the length modifier. Returns false
// when the conversion is "n", which prints nothing.
bool PrepareSpec(FormatRecord& r, FinalSpec& spec) {
  std::memcpy(spec.text, r.spec, r.specLength);
  spec.length = r.specLength;
  spec.conversion = r.allowed[0];
  if (spec.length > 1) {
    const char last = spec.text[--spec.length];
    if (last == 'n') return false;
    if (IsOneOf(last, r.allowed)) spec.conversion = last;
  } else {
    for (const char* m = r.lengthModifier; *m; ++m) spec.text[spec.length++] = *m;
  }
  r.conversion = spec.conversion;
  while (spec.length > 1 && IsOneOf(spec.text[spec.length - 1], "hlLjtz")) {
    const char c = spec.text[--spec.length];
    if (c == 'L')
      spec.size = Length::kLongDouble;
    else if (c == 'h')
      spec.size = spec.size == Length::kShort ? Length::kChar : Length::kShort;
    else
      spec.size = Length::kLong;
  }
  spec.text[spec.length] = 0;
  return true;
}

void Append(FinalSpec& spec, const char* text) {
  for (; *text; ++text) spec.text[spec.length++] = *text;
  spec.text[spec.length] = 0;
}

size_t CountStars(const char* spec) {
  size_t n = 0;
  for (; *spec; ++spec) n += *spec == '*';
  return n;
}

template <typename V>
int PrintC(char* out, size_t room, const char* spec, const FormatRecord& r, V value) {
  // A "*" taken off with the conversion leaves an integer value unused.
  switch (std::min(CountStars(spec), r.intCount)) {
    case 0:
      return std::snprintf(out, room, spec, value);
    case 1:
      return std::snprintf(out, room, spec, r.intValues[0], value);
    default:
      return std::snprintf(out, room, spec, r.intValues[0], r.intValues[1], value);
  }
}

// Prints through the C library into the record's output; wide output gets
// the narrow text decoded as UTF-8.
template <typename V>
size_t Print(const FormatRecord& r, const char* spec, V value) {
  if (r.output != nullptr) {
    const int n = PrintC(r.output, r.room, spec, r, value);
    if (n < 0) {
      r.output[0] = 0;
      return kFormatStop;
    }
    return static_cast<size_t>(n) >= r.room ? r.room : static_cast<size_t>(n);
  }
  char scratch[kWideScratchSize];
  const int n = PrintC(scratch, sizeof scratch, spec, r, value);
  if (n < 0) {
    r.wideOutput[0] = 0;
    return kFormatStop;
  }
  const std::string_view text(scratch, std::min<size_t>(static_cast<size_t>(n), sizeof scratch - 1));
  OutputSink<char16_t> sink(r.wideOutput, r.room);
  for (size_t i = 0; i < text.size();) {
    char16_t units[2];
    const size_t count = Encode(DecodeUtf8(text, i), units);
    for (size_t k = 0; k < count; ++k) sink.Put(units[k]);
  }
  const size_t result = sink.Finish();
  return static_cast<size_t>(n) >= sizeof scratch ? r.room : result;
}

template <typename Source>
size_t PrintTextArgument(FormatRecord& r, Source text) {
  FinalSpec spec;
  if (!PrepareSpec(r, spec)) return 0;
  r.specLength = spec.length;
  std::memcpy(r.spec, spec.text, spec.length + 1);
  if (r.output != nullptr) return PrintText(r, r.output, text);
  return PrintText(r, r.wideOutput, text);
}

// Copies ready digits into a narrow output as Print would: cut to the
// room, NUL-terminated, the whole room returned when cut.
size_t PutDigits(const FormatRecord& r, const char* digits, size_t length) {
  const size_t copied = std::min(length, r.room - 1);
  std::memcpy(r.output, digits, copied);
  r.output[copied] = 0;
  return length >= r.room ? r.room : length;
}

// The two specifications events use most, "%u"/"%d" of any width of value
// and "%016llX", printed without the C library. False for anything else.
bool PrintCommonInteger(const FormatRecord& r, const FinalSpec& spec, bool isSigned, bool wide,
                        uint64_t bits, size_t& written) {
  if (r.output == nullptr || r.room == 0) return false;
  if (spec.size != Length::kNone && spec.size != Length::kLong) return false;
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  if (spec.length == 1 && (spec.conversion == 'u' || isSigned)) {
    bool negative = false;
    uint64_t magnitude = wide ? bits : static_cast<uint32_t>(bits);
    if (isSigned) {
      const int64_t signedValue =
          wide ? static_cast<int64_t>(bits) : static_cast<int64_t>(static_cast<int32_t>(bits));
      negative = signedValue < 0;
      magnitude = negative ? 0 - static_cast<uint64_t>(signedValue)
                           : static_cast<uint64_t>(signedValue);
    }
    do {
      *--p = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = '-';
  } else if (spec.conversion == 'X' && wide && spec.length == 4 &&
             std::memcmp(spec.text, "%016", 4) == 0) {
    for (int i = 0; i < 16; ++i, bits >>= 4) *--p = "0123456789ABCDEF"[bits & 0xF];
  } else {
    return false;
  }
  written = PutDigits(r, p, static_cast<size_t>(end - p));
  return true;
}

template <typename Int>
size_t PrintInteger(FormatRecord& r, Int value) {
  FinalSpec spec;
  if (!PrepareSpec(r, spec)) return 0;
  const char conversion = spec.conversion;
  {
    const bool wide = spec.size == Length::kLong;
    const bool isSigned = conversion == 'd' || conversion == 'i';
    size_t written = 0;
    if (PrintCommonInteger(r, spec, isSigned, wide, static_cast<uint64_t>(value), written)) {
      return written;
    }
  }
  if (conversion == 'c') {
    Append(spec, "c");
    return Print(r, spec.text, static_cast<int>(value));
  }
  if (conversion == 'p') {
    Append(spec, "p");
    return Print(r, spec.text, reinterpret_cast<const void*>(static_cast<uintptr_t>(value)));
  }
  // The value is passed as the type the final modifier names, so a template
  // without "ll" prints a 64-bit value's low 32 bits, as the C library would.
  const bool wide = spec.size == Length::kLong || spec.size == Length::kLongDouble;
  const bool isSigned = conversion == 'd' || conversion == 'i';
  char tail[5] = {};
  size_t t = 0;
  if (wide) tail[t++] = 'l', tail[t++] = 'l';
  if (spec.size == Length::kShort || spec.size == Length::kChar) tail[t++] = 'h';
  if (spec.size == Length::kChar) tail[t++] = 'h';
  tail[t] = conversion;
  Append(spec, tail);
  if (isSigned) {
    if (wide) return Print(r, spec.text, static_cast<long long>(value));
    return Print(r, spec.text, static_cast<int>(value));
  }
  if (wide) return Print(r, spec.text, static_cast<unsigned long long>(value));
  return Print(r, spec.text, static_cast<unsigned>(value));
}

}  // namespace

bool ParsePositionalSpec(std::string_view pattern, size_t& pos, size_t count,
                         size_t& nextImplicit, size_t fieldLimit, PositionalSpec& spec) {
  return ParseSpec(pattern, pos, count, nextImplicit, fieldLimit, spec);
}

bool ParsePositionalSpec(std::u16string_view pattern, size_t& pos, size_t count,
                         size_t& nextImplicit, size_t fieldLimit, PositionalSpec& spec) {
  return ParseSpec(pattern, pos, count, nextImplicit, fieldLimit, spec);
}

size_t FormatPositionalToBuffer(char* out, size_t size, std::string_view pattern,
                                const FormatArgType* types, const void* const* values,
                                size_t count) {
  return FormatCore(out, size, pattern, types, values, count);
}

size_t FormatPositionalToBuffer(char16_t* out, size_t size, std::u16string_view pattern,
                                const FormatArgType* types, const void* const* values,
                                size_t count) {
  return FormatCore(out, size, pattern, types, values, count);
}

size_t FormatPositionalArgument(FormatRecord& record, int64_t value) {
  return PrintInteger(record, value);
}

size_t FormatPositionalArgument(FormatRecord& record, uint64_t value) {
  return PrintInteger(record, value);
}

size_t FormatPointerArgument(FormatRecord& record, const void* value) {
  return PrintInteger(record, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value)));
}

size_t FormatPositionalArgument(FormatRecord& record, double value) {
  FinalSpec spec;
  if (!PrepareSpec(record, spec)) return 0;
  const bool longDouble = spec.size == Length::kLongDouble;
  const char tail[3] = {longDouble ? 'L' : spec.conversion, longDouble ? spec.conversion : '\0',
                        '\0'};
  Append(spec, tail);
  if (longDouble) return Print(record, spec.text, static_cast<long double>(value));
  return Print(record, spec.text, value);
}

size_t FormatPositionalArgument(FormatRecord& record, const char* text) {
  if (text == nullptr) text = kNullText;
  if (record.wideOutput != nullptr) return PrintTextArgument(record, std::string_view(text));
  FinalSpec spec;
  if (!PrepareSpec(record, spec)) return 0;
  Append(spec, "s");
  return Print(record, spec.text, text);
}

size_t FormatPositionalArgument(FormatRecord& record, std::string_view text) {
  return PrintTextArgument(record, text);
}

size_t FormatPositionalArgument(FormatRecord& record, std::u16string_view text) {
  return PrintTextArgument(record, text);
}

size_t FormatInto(std::string& target, std::string_view pattern, const char* argument) {
  char buffer[kFormatBufferSize];
  const size_t length = FormatPositional(buffer, sizeof buffer, pattern, argument);
  target.assign(buffer, length);
  return length;
}

}  // namespace Kest
