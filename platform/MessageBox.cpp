/*
 * Displays nothing and never waits: the box's owner, caption, text and buttons are recorded, and
 * the answer is OK whatever buttons were asked for.
 */
#include "platform/MessageBox.h"

#include "platform/UiRecorder.h"

namespace Kest::Platform {

int ShowMessageBox(uintptr_t owner, const std::string& caption, const std::string& text,
                   uint32_t buttons) {
  UiItem item;
  item.kind = "message-box";
  item.action = "show";
  item.Number("owner", static_cast<int64_t>(owner))
      .Text("caption", caption)
      .Text("text", text)
      .Number("buttons", buttons);
  RecordUiItem(std::move(item));
  return kMessageBoxResultOk;
}

}  // namespace Kest::Platform
