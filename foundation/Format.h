// Positional formatting: templates in which "%1", "%2", ... stand for the
// first, second, ... argument, each optionally followed by "$" and a printf
// specification ("Disp-%1$02d", "%1$.3f MiB"). Arguments carry their types,
// so a template may use one twice, out of order or not at all, and a
// conversion that does not suit an argument's type is replaced by one that
// does. The core writes into a caller's buffer and allocates nothing; the
// typed front ends return a new string of at most 4095 characters.
//
// A UTF-16 twin takes char16_t templates and writes char16_t output.
// Every function here is reentrant and may be used from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace Kest {

// Size of the buffer behind every typed front end, in characters.
inline constexpr size_t kFormatBufferSize = 4096;
// Capacity of one specification buffer; a specification reaching
// kFormatSpecMaxLength + 1 characters stops the formatting.
inline constexpr size_t kFormatSpecCapacity = 64;
inline constexpr size_t kFormatSpecMaxLength = 59;

// What the core hands to an argument's format function for one placeholder.
struct FormatRecord {
  // Where this placeholder's text goes: exactly one of the two is set.
  char* output = nullptr;
  char16_t* wideOutput = nullptr;
  size_t written = 0;  // characters already in the output before this one
  size_t room = 0;     // characters left, counting the terminating NUL
  char spec[kFormatSpecCapacity] = {};  // "%" + flags, width, precision, length, conversion
  size_t specLength = 0;
  const char* allowed = "";         // allowed conversions; the first is the default
  char conversion = 0;              // the chosen conversion
  const char* lengthModifier = "";  // "", "l" or "ll": added to a bare "%"
  const void* value = nullptr;      // the argument
  int32_t intValues[2] = {};        // width, then precision, from "*"
  size_t intCount = 0;
};

// Returned by a format function when printing failed: the formatting stops
// and the text before the placeholder is the result.
inline constexpr size_t kFormatStop = static_cast<size_t>(-1);

// One argument kind: how to print it and whether it can serve as a "*" width
// or precision (integer kinds, with their low 32 bits).
struct FormatArgType {
  size_t (*format)(FormatRecord& record);
  int32_t (*intValue)(const void* value);
  bool isInteger;
  const char* allowed;
  const char* lengthModifier;
};

// Formats `pattern` with `count` arguments (`types[i]` describes `values[i]`)
// into `out`. At most size - 1 characters are written and the output is
// always NUL-terminated when size > 0. A bad placeholder, a number beyond the
// arguments or a specification over 59 characters ends the formatting; what
// was written before stays. Returns the characters written, without the NUL.
size_t FormatPositionalToBuffer(char* out, size_t size, std::string_view pattern,
                                const FormatArgType* types, const void* const* values,
                                size_t count);
size_t FormatPositionalToBuffer(char16_t* out, size_t size, std::u16string_view pattern,
                                const FormatArgType* types, const void* const* values,
                                size_t count);

// One parsed placeholder.
struct PositionalSpec {
  char text[kFormatSpecCapacity] = {};  // starts with "%"; NUL-terminated
  size_t length = 0;
  size_t argument = 0;              // 1-based argument number
  size_t intArguments[2] = {};      // 1-based numbers of the "*" arguments
  size_t intCount = 0;
};

// Parses the placeholder whose "%" is just before `pos`; advances `pos` past
// it and `nextImplicit` past the implicit arguments it takes. Literal widths
// and precisions above `fieldLimit` are lowered to it (they cannot change
// what fits in the output). Returns false for a specification over 59
// characters.
bool ParsePositionalSpec(std::string_view pattern, size_t& pos, size_t count,
                         size_t& nextImplicit, size_t fieldLimit, PositionalSpec& spec);
bool ParsePositionalSpec(std::u16string_view pattern, size_t& pos, size_t count,
                         size_t& nextImplicit, size_t fieldLimit, PositionalSpec& spec);

// Printers for one argument: build the printf specification for the kind and
// print into the record's output. Return the characters written, the whole
// room when the output was cut, or kFormatStop.
size_t FormatPositionalArgument(FormatRecord& record, int64_t value);
size_t FormatPositionalArgument(FormatRecord& record, uint64_t value);
size_t FormatPositionalArgument(FormatRecord& record, double value);
size_t FormatPositionalArgument(FormatRecord& record, const char* text);  // NULL prints "(null)"
size_t FormatPositionalArgument(FormatRecord& record, std::string_view text);
size_t FormatPositionalArgument(FormatRecord& record, std::u16string_view text);
size_t FormatPointerArgument(FormatRecord& record, const void* value);

namespace FormatInternal {

template <typename T>
size_t PrintSigned(FormatRecord& r) {
  return FormatPositionalArgument(r, static_cast<int64_t>(*static_cast<const T*>(r.value)));
}
template <typename T>
size_t PrintUnsigned(FormatRecord& r) {
  return FormatPositionalArgument(r, static_cast<uint64_t>(*static_cast<const T*>(r.value)));
}
template <typename T>
int32_t IntValue(const void* value) {
  return static_cast<int32_t>(*static_cast<const T*>(value));
}
inline int32_t NoIntValue(const void*) { return 0; }

template <typename T>
size_t PrintDouble(FormatRecord& r) {
  return FormatPositionalArgument(r, static_cast<double>(*static_cast<const T*>(r.value)));
}
inline size_t PrintCharArray(FormatRecord& r) {
  return FormatPositionalArgument(r, static_cast<const char*>(r.value));
}
inline size_t PrintCString(FormatRecord& r) {
  return FormatPositionalArgument(r, *static_cast<const char* const*>(r.value));
}
inline size_t PrintString(FormatRecord& r) {
  return FormatPositionalArgument(r, static_cast<const std::string*>(r.value)->c_str());
}
inline size_t PrintStringView(FormatRecord& r) {
  return FormatPositionalArgument(r, *static_cast<const std::string_view*>(r.value));
}
inline size_t PrintWideArray(FormatRecord& r) {
  return FormatPositionalArgument(r, std::u16string_view(static_cast<const char16_t*>(r.value)));
}
inline size_t PrintWideCString(FormatRecord& r) {
  const char16_t* text = *static_cast<const char16_t* const*>(r.value);
  return FormatPositionalArgument(r, text ? std::u16string_view(text) : std::u16string_view(u"(null)"));
}
inline size_t PrintWideString(FormatRecord& r) {
  return FormatPositionalArgument(r, std::u16string_view(*static_cast<const std::u16string*>(r.value)));
}
inline size_t PrintWideStringView(FormatRecord& r) {
  return FormatPositionalArgument(r, *static_cast<const std::u16string_view*>(r.value));
}
template <typename T>
size_t PrintPointer(FormatRecord& r) {
  return FormatPointerArgument(r, *static_cast<T const*>(r.value));
}

// Pointers serve as integers with their low 32 bits.
template <typename T>
int32_t PointerIntValue(const void* value) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(*static_cast<T const*>(value)));
}

template <typename T>
constexpr const char* IntegerLength() {
  if constexpr (std::is_same_v<T, long> || std::is_same_v<T, unsigned long>) return "l";
  if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, unsigned long long>) return "ll";
  return "";
}

}  // namespace FormatInternal

// An object with a text form takes part by providing, next to its type,
// `std::string FormatText(const T&)`; it prints with "s".
template <typename T>
concept HasFormatText = requires(const T& value) {
  { FormatText(value) } -> std::convertible_to<std::string>;
};

// The argument kind of a C++ type; unsupported types do not compile.
template <typename T>
constexpr FormatArgType FormatArgTypeOf() {
  using namespace FormatInternal;
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, unsigned char>) {
    return {PrintUnsigned<U>, IntValue<U>, true, "ucdioxX", ""};
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char>) {
    return {PrintSigned<U>, IntValue<U>, true, "cdiouxX", ""};
  } else if constexpr (std::is_same_v<U, char16_t> || std::is_same_v<U, char32_t> ||
                       std::is_same_v<U, wchar_t> || std::is_same_v<U, char8_t>) {
    static_assert(!sizeof(U), "format a character through an integer type");
    return {};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return {PrintSigned<U>, IntValue<U>, true, "dciouxX", IntegerLength<U>()};
  } else if constexpr (std::is_integral_v<U>) {
    return {PrintUnsigned<U>, IntValue<U>, true, "ucdioxX", IntegerLength<U>()};
  } else if constexpr (std::is_floating_point_v<U>) {
    return {PrintDouble<U>, NoIntValue, false, "gaefGAEF", ""};
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    return {PrintCharArray, NoIntValue, false, "s", ""};
  } else if constexpr (std::is_array_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char16_t>) {
    return {PrintWideArray, NoIntValue, false, "s", "l"};
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return {PrintCString, NoIntValue, false, "s", ""};
  } else if constexpr (std::is_same_v<U, const char16_t*> || std::is_same_v<U, char16_t*>) {
    return {PrintWideCString, NoIntValue, false, "s", "l"};
  } else if constexpr (std::is_same_v<U, std::string>) {
    return {PrintString, NoIntValue, false, "s", ""};
  } else if constexpr (std::is_same_v<U, std::string_view>) {
    return {PrintStringView, NoIntValue, false, "s", ""};
  } else if constexpr (std::is_same_v<U, std::u16string>) {
    return {PrintWideString, NoIntValue, false, "s", "l"};
  } else if constexpr (std::is_same_v<U, std::u16string_view>) {
    return {PrintWideStringView, NoIntValue, false, "s", "l"};
  } else if constexpr (std::is_pointer_v<U>) {
    return {PrintPointer<U>, PointerIntValue<U>, true, "pdiouxX", "l"};
  } else if constexpr (HasFormatText<U>) {
    return {[](FormatRecord& r) -> size_t {
              const std::string text = FormatText(*static_cast<const U*>(r.value));
              return FormatPositionalArgument(r, std::string_view(text));
            },
            NoIntValue, false, "s", ""};
  } else {
    static_assert(!sizeof(U), "no format kind for this argument type");
    return {};
  }
}

namespace FormatInternal {

template <typename... Args>
inline constexpr std::array<FormatArgType, sizeof...(Args)> kArgTypes = {
    FormatArgTypeOf<Args>()...};

}  // namespace FormatInternal

namespace FormatInternal {

template <typename Char, typename... Args>
size_t FormatArgs(Char* out, size_t size, std::basic_string_view<Char> pattern,
                  const Args&... args) {
  const void* values[sizeof...(Args) + 1] = {static_cast<const void*>(&args)..., nullptr};
  return FormatPositionalToBuffer(out, size, pattern, kArgTypes<Args...>.data(), values,
                                  sizeof...(Args));
}

}  // namespace FormatInternal

// Formats into a caller's buffer (NUL-terminated, at most size - 1
// characters); returns the characters written.
template <typename... Args>
size_t FormatPositional(char* out, size_t size, std::string_view pattern, const Args&... args) {
  return FormatInternal::FormatArgs<char, Args...>(out, size, pattern, args...);
}
template <typename... Args>
size_t FormatPositional(char16_t* out, size_t size, std::u16string_view pattern,
                        const Args&... args) {
  return FormatInternal::FormatArgs<char16_t, Args...>(out, size, pattern, args...);
}

// Formats into a new string of at most 4095 characters.
template <typename... Args>
std::string Format(std::string_view pattern, const Args&... args) {
  char buffer[kFormatBufferSize];
  const size_t length = FormatPositional(buffer, sizeof buffer, pattern, args...);
  return std::string(buffer, length);
}

// The UTF-16 twin: a char16_t template gives char16_t text.
template <typename... Args>
std::u16string Format(std::u16string_view pattern, const Args&... args) {
  char16_t buffer[kFormatBufferSize];
  const size_t length =
      FormatPositional(buffer, kFormatBufferSize, pattern, args...);
  return std::u16string(buffer, length);
}

// Formats with one C-string argument and assigns the text to `target`;
// returns its length.
size_t FormatInto(std::string& target, std::string_view pattern, const char* argument);

}  // namespace Kest
