/*
 * Keeps a process-wide map from a kind to its input handler and feeds scripted input lines to
 * those handlers. The pump works on a copy of the map, so handlers run without the lock held. A
 * request to raise a window is only recorded.
 */
#include "platform/WindowHelpers.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/UiInput.h"
#include "platform/UiRecorder.h"

namespace Kest::Platform {
namespace {

std::mutex& InputHandlerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by InputHandlerMutex.
std::map<std::string, WindowInputHandler>& InputHandlers() {
  // Allocated once and never freed, so the map stays usable while static objects are destroyed.
  static auto* handlers = new std::map<std::string, WindowInputHandler>;
  return *handlers;
}

}  // namespace

bool BringProcessWindowToFront(uint32_t processId) {
  RecordUiItem(UiItem{"window", "to-front", {}}.Number("pid", processId));
  return false;
}

void SetWindowInputHandler(const std::string& kind, WindowInputHandler handler) {
  std::lock_guard lock(InputHandlerMutex());
  if (handler) {
    InputHandlers()[kind] = std::move(handler);
  } else {
    InputHandlers().erase(kind);
  }
}

bool PumpWindowMessages(const WindowMessageFilter&) {
  std::map<std::string, WindowInputHandler> handlers;
  {
    // The copy lets a handler call SetWindowInputHandler without deadlocking; such a change takes
    // effect at the next pump.
    std::lock_guard lock(InputHandlerMutex());
    handlers = InputHandlers();
  }
  for (const auto& [kind, handler] : handlers) {
    while (std::optional<UiItem> line = TakeUiInput(kind)) {
      // The quit line is not passed to the handler, and kinds later in name order are not visited.
      if (line->action == "quit") return false;
      handler(*line);
    }
  }
  return true;
}

void AllowAnyProcessToTakeForeground() {}

}  // namespace Kest::Platform
