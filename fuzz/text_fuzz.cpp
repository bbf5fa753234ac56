// Feeds arbitrary bytes to the UTF-8/UTF-16 converters, the validator, the
// quote and repair of outside text and the base64 decoder, and checks that
// their results agree with each other.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/TextCodec.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void FuzzUtf8(const char* data, size_t size) {
  const int n = static_cast<int>(size);
  const int needed = Kest::ConvertUtf8ToUtf16(data, n, nullptr, 0);
  auto wide = std::make_unique<char16_t[]>(static_cast<size_t>(needed) + 1);
  Check(Kest::ConvertUtf8ToUtf16(data, n, wide.get(), needed + 1) == needed);
  const std::u16string loose = Kest::Utf8ToWideString(data, size);
  Check(loose.size() == static_cast<size_t>(needed));

  const std::string_view text(data, size);
  const std::u16string strict = Kest::Utf8ToWide(text);
  const bool valid = Kest::IsValidUtf8(data, size);
  if (valid && text != Kest::kTextConversionErrorMarker) {
    // Valid text converts the same way through both families and back.
    Check(strict == loose);
    Check(Kest::WideToUtf8(strict) == text);
  } else {
    Check(strict.empty());
  }

  // A quote is short and valid UTF-8; valid text within the bound is its own
  // quote. A repaired text is valid UTF-8, and valid text stays as it is.
  const std::string quoted = Kest::QuoteInputText(text);
  Check(Kest::IsValidUtf8(quoted.data(), quoted.size()));
  Check(quoted.size() <= Kest::kMaxQuotedInputBytes + 3);
  if (valid && size <= Kest::kMaxQuotedInputBytes) Check(quoted == text);
  const std::string repaired = Kest::ReplaceInvalidUtf8(text);
  Check(Kest::IsValidUtf8(repaired.data(), repaired.size()));
  if (valid) Check(repaired == text);
}

void FuzzUtf16(const uint8_t* data, size_t size) {
  const size_t units = size / 2;
  auto wide = std::make_unique<char16_t[]>(units);
  for (size_t i = 0; i < units; ++i) {
    wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const int n = static_cast<int>(units);
  const int needed = Kest::ConvertUtf16ToUtf8(wide.get(), n, nullptr, 0);
  std::string utf8(static_cast<size_t>(needed), '\0');
  Check(Kest::ConvertUtf16ToUtf8(wide.get(), n, utf8.data(), needed) == needed);
  const std::string strict = Kest::WideToUtf8(std::u16string_view(wide.get(), units));
  if (!strict.empty()) {
    Check(strict == utf8);
    Check(Kest::IsValidUtf8(strict.data(), strict.size()));
  }
  char ansi[64];
  bool defaulted = false;
  Kest::WideToAnsi(wide.get(), n < 64 ? n : 64, ansi, 64, '?', &defaulted);
}

void FuzzBase64(const char* data, size_t size) {
  const std::string bytes = Kest::Base64Decode(std::string_view(data, size));
  // Re-encoding the decoded bytes reproduces the decoded prefix of the input
  // up to the bits a short final group drops.
  const std::string again = Kest::Base64Encode(bytes);
  Check(Kest::Base64Decode(again) == bytes);
  Check(again.size() <= size + 3);
  Kest::UrlEncode(std::string_view(data, size), size % 2 == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the decoder; the rest is the input, copied to a
  // block of its exact size so an over-read is seen.
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const size_t length = size - 1;
  auto copy = std::make_unique<char[]>(length);
  std::memcpy(copy.get(), data + 1, length);
  switch (selector % 3) {
    case 0:
      FuzzUtf8(copy.get(), length);
      break;
    case 1:
      FuzzUtf16(reinterpret_cast<const uint8_t*>(copy.get()), length);
      break;
    default:
      FuzzBase64(copy.get(), length);
      break;
  }
  return 0;
}
