/*
 * Looks up both texts and proves that each can be converted before showing anything, so a box
 * never appears with only half its content. Each failure reports its own identifier.
 */
#include "kClient/ux/LegacyMessageBox.h"

#include <string>

#include "KUPS/Common/StringHelper.h"
#include "foundation/FatalReport.h"
#include "platform/MessageBox.h"

namespace Kest::Client {

void ShowLegacyMessageBox(uint32_t captionCode, uint32_t textCode,
                          const LegacyMessageBoxFailures& failures, LegacyTextSource texts) {
  const char* caption = texts(static_cast<int>(captionCode));
  if (caption == nullptr) FatalAssertionFailure(failures.captionMissing);
  const char* text = texts(static_cast<int>(textCode));
  if (text == nullptr) FatalAssertionFailure(failures.textMissing);
  // The conversions only test the texts: the wide result is overwritten and never shown, and the
  // box gets the narrow strings.
  std::u16string wide;
  if (!KUPS::Common::StringHelper::ConvertToWide(caption, wide)) {
    FatalAssertionFailure(failures.captionNotConverted);
  }
  if (!KUPS::Common::StringHelper::ConvertToWide(text, wide)) {
    FatalAssertionFailure(failures.textNotConverted);
  }
  Platform::ShowMessageBox(0, caption, text, Platform::kMessageBoxOk);
}

}  // namespace Kest::Client
