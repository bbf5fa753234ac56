#include "platform/WindowHelpers.h"

#include <string>

#include "platform/UiRecorder.h"

namespace Kest::Platform {

bool BringProcessWindowToFront(uint32_t processId) {
  RecordUiItem(UiItem{"window", "to-front", {}}.Number("pid", processId));
  return false;
}

bool PumpWindowMessages(const WindowMessageFilter&) { return true; }

void AllowAnyProcessToTakeForeground() {}

}  // namespace Kest::Platform
