/*
 * Turns UTF-8 into UTF-16 in one pass: ASCII bytes are copied directly, valid longer sequences go
 * through AppendCodePoint, and broken ones are replaced and skipped by InvalidSequenceLength.
 * Running out of memory and an oversized input share one failure path through std::bad_alloc.
 */
#include "KUPS/Common/StringHelper.h"

#include <climits>
#include <new>

#include "KUPS/Common/LogError.h"
#include "foundation/TextCodec.h"

namespace Kest::KUPS::Common::StringHelper {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// The bytes an invalid sequence at `pos` spans: its lead byte and the
// continuation bytes that follow it, up to the length the lead announces.
size_t InvalidSequenceLength(const unsigned char* pos, const unsigned char* end) {
  const unsigned char lead = *pos;
  size_t announced = 1;
  if (lead >= 0xC0 && lead < 0xE0) {
    announced = 2;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    announced = 3;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    announced = 4;
  }
  // For E2 82 41 the lead announces 3 bytes, but 41 is no continuation byte, so the length is 2
  // and the 'A' is still converted on its own. The result is at least 1, which keeps the caller's
  // loop moving.
  size_t length = 1;
  while (length < announced && pos + length < end && (pos[length] & 0xC0) == 0x80) ++length;
  return length;
}

void AppendCodePoint(std::u16string& out, uint32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
    return;
  }
  // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper bits give 0xD83D
  // and lower ten bits 0xDE00.
  cp -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

}  // namespace

bool ConvertToWide(const std::string& text, std::u16string& wide) {
  wide.clear();
  if (text.empty()) return true;
  try {
    // One unit per byte always suffices, as the system's conversion assumes.
    if (text.size() >= static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
    wide.reserve(text.size());
    const char* pos = text.data();
    const char* end = pos + text.size();
    while (pos < end) {
      const auto byte = static_cast<unsigned char>(*pos);
      if (byte < 0x80) {
        wide.push_back(static_cast<char16_t>(byte));
        ++pos;
        continue;
      }
      uint32_t cp = 0;
      // The loop relies on this call to move pos past a valid sequence, as nothing else here does.
      if (ValidateUtf8Sequence(pos, end, &cp) == kUtf8Valid) {
        AppendCodePoint(wide, cp);
        continue;
      }
      wide.push_back(kReplacement);
      pos += InvalidSequenceLength(reinterpret_cast<const unsigned char*>(pos),
                                   reinterpret_cast<const unsigned char*>(end));
    }
    return true;
  } catch (const std::bad_alloc&) {
    // Swapping with an empty string also gives back the reserved memory, which clear() would keep.
    std::u16string().swap(wide);
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to convert to wide string: %s",
              "Kest::KUPS::Common::StringHelper::ConvertToWide", text.c_str());
    return false;
  }
}

}  // namespace Kest::KUPS::Common::StringHelper
