// The message box of the headless user interface: records what it would
// show on the UI channel (kind "message-box") instead of showing it. Any
// thread.
#pragma once

#include <cstdint>
#include <string>

namespace Kest::Platform {

inline constexpr uint32_t kMessageBoxOk = 0x0;        // buttons: OK only
inline constexpr uint32_t kMessageBoxOkCancel = 0x1;  // buttons: OK and Cancel
inline constexpr int kMessageBoxResultOk = 1;

// Records owner (0 for none), caption, text (UTF-8) and buttons; an OK-only
// box is answered OK at once. Other boxes are answered OK as well, since
// nobody can press a button here.
int ShowMessageBox(uintptr_t owner, const std::string& caption, const std::string& text,
                   uint32_t buttons);

}  // namespace Kest::Platform
