// A headless stand-in for a layered top-level window with per-pixel alpha.
//
// Nothing is shown: creating the window, every frame handed to it, every
// text drawn into it, every move, minimize and cursor change and its
// destruction are recorded on the UI recording channel (UiRecorder.h) under the window's kind; frames are also
// written as PNG files when that channel has a folder. The desktop has one
// monitor with a fixed work area, and text is measured with a fixed width per
// UTF-16 unit, so callers' layout can be checked. A window is used by the
// thread that created it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kest::Platform {

struct ScreenPoint {
  int32_t x = 0;
  int32_t y = 0;
};

// The work area of the one monitor, in screen pixels.
inline constexpr int32_t kWorkAreaLeft = 0;
inline constexpr int32_t kWorkAreaTop = 0;
inline constexpr int32_t kWorkAreaWidth = 1920;
inline constexpr int32_t kWorkAreaHeight = 1040;

// Every UTF-16 unit of a text is this many pixels wide; a text is as high as
// the absolute font height.
inline constexpr int32_t kHeadlessCharWidth = 8;

// Registers a window class name once per process; true when it is (now)
// registered.
bool RegisterHeadlessWindowClass(std::string_view className);

// Measures `units` UTF-16 units at `fontHeight`; false when the extent does
// not fit 32-bit coordinates.
bool MeasureHeadlessText(size_t units, int32_t fontHeight, int32_t* width, int32_t* height);

// The mouse cursors a window shows.
enum class HeadlessCursor { kArrow, kHand };

class HeadlessWindow {
 public:
  // Records {"action":"create"} with the class name and the taskbar flag.
  HeadlessWindow(std::string kind, std::string className, bool taskbarButton);
  // Records {"action":"destroy"}.
  ~HeadlessWindow();
  HeadlessWindow(const HeadlessWindow&) = delete;
  HeadlessWindow& operator=(const HeadlessWindow&) = delete;

  // Hands the window width x height premultiplied BGRA pixels (rows
  // top-down; null with a zero size for none). With `move` the window goes
  // to `position` first. Records {"action":"frame"} with the position, the
  // size and the PNG file written, if any.
  void UpdateLayered(const uint8_t* pixels, int32_t width, int32_t height, bool move,
                     ScreenPoint position);
  // Records {"action":"text"}: what was drawn where, in client coordinates.
  void RecordText(std::string_view text, int32_t x, int32_t y, int32_t fontHeight,
                  uint32_t colour, int32_t alignment, int32_t right, int32_t bottom);
  // Moves the window keeping its size; records {"action":"move"}.
  void MoveTo(int32_t x, int32_t y);
  // Minimizes the window; records {"action":"minimize"}.
  void Minimize();
  // Shows `cursor` over the window; records {"action":"cursor"} with its
  // name when it differs from the one shown (the arrow at first).
  void SetCursor(HeadlessCursor cursor);

  ScreenPoint Position() const { return position_; }
  ScreenPoint ClientToScreen(int32_t x, int32_t y) const;
  uint32_t Id() const { return id_; }

 private:
  std::string kind_;
  uint32_t id_;            // unique in the process, names the window in records
  ScreenPoint position_;   // top-left corner on the screen
  HeadlessCursor cursor_ = HeadlessCursor::kArrow;  // the cursor shown over it
};

}  // namespace Kest::Platform
