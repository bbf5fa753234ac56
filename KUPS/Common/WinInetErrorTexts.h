// The texts of the internet library's error numbers (and of the four system
// errors its calls report), used when the thread's last error is one of them.
#pragma once

#include <cstdint>
#include <span>

namespace Kest::KUPS::Log::Internal {

struct WinInetErrorText {
  uint32_t code;
  const char* text;
};

// The 96 rows; codes are distinct, the order carries no meaning.
std::span<const WinInetErrorText> WinInetErrorTexts();

// The text of a code, or null.
const char* FindWinInetErrorText(uint32_t code);

}  // namespace Kest::KUPS::Log::Internal
