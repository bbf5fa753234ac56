// Message boxes whose caption and text are legacy texts of the current
// legacy-text locale. Main thread.
#pragma once

#include <cstdint>

namespace Kest::Client {

// A legacy text by its code; null when there is none.
using LegacyTextSource = const char* (*)(int code);

// The fatal report identifiers of the four ways a box can fail.
struct LegacyMessageBoxFailures {
  const char* captionMissing;
  const char* textMissing;
  const char* captionNotConverted;
  const char* textNotConverted;
};

// Shows an OK box without owner. A text that is missing or cannot be made
// wide text ends the process with the matching fatal report.
void ShowLegacyMessageBox(uint32_t captionCode, uint32_t textCode,
                          const LegacyMessageBoxFailures& failures, LegacyTextSource texts);

}  // namespace Kest::Client
