// Fuzzes the positional formatter with outside templates: every argument
// kind, narrow and UTF-16 output, and small buffers. The first byte picks the
// buffer size; the rest is the template.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/Format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t bufferSize = 1 + data[0] % 64 * 64;
  const std::string_view pattern(reinterpret_cast<const char*>(data + 1), size - 1);
  std::u16string widePattern;
  for (size_t i = 1; i < size; ++i) widePattern.push_back(static_cast<char16_t>(data[i]));

  const std::string text = "text \xc3\xa9";
  const char* nullText = nullptr;
  const std::u16string wide = u"wide \u00e9\U0001F600";
  const void* pointer = &text;
  const auto run = [&](auto* out, auto pattern) {
    const size_t n = Kest::FormatPositional(out, bufferSize, pattern, -7, 42u, int64_t{-1},
                                            uint64_t{1} << 40, 2.5, text, nullText, wide,
                                            static_cast<signed char>(-3), uint16_t{65535},
                                            pointer, "array", 3L, true);
    if (n >= bufferSize || out[n] != 0) __builtin_trap();
  };
  char narrow[64 * 64 + 1];
  run(narrow, pattern);
  char16_t wideOut[64 * 64 + 1];
  run(wideOut, std::u16string_view(widePattern));
  return 0;
}
