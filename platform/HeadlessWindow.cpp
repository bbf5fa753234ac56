/*
 * Turns each operation on a window into a record on the UI channel, tagged with the window's kind
 * and id so that windows can be told apart. Later calls depend on two pieces of state: the
 * position, set by UpdateLayered and MoveTo and read by ClientToScreen, and the cursor, kept to
 * drop repeats. Pixels are converted and written to a file before the frame record is made,
 * because that record carries the file's name.
 */
#include "platform/HeadlessWindow.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

#include "platform/UiRecorder.h"

namespace Kest::Platform {
namespace {

std::atomic<uint32_t> nextWindowId{1};  // only hands out distinct ids

// Premultiplied BGRA to straight RGBA, as an image file holds it.
std::vector<uint8_t> ToStraightRgba(const uint8_t* pixels, size_t count) {
  std::vector<uint8_t> out(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* in = pixels + i * 4;
    uint8_t* o = out.data() + i * 4;
    uint32_t alpha = in[3];
    // Undoes the premultiplication, rounding to nearest: 64 at alpha 128 gives (64 * 255 + 64) /
    // 128 = 128. Alpha 0 must return early, as it would divide by zero. A colour above its alpha
    // is not valid premultiplied data and would exceed 255, hence the clamp.
    auto straight = [alpha](uint8_t c) -> uint8_t {
      if (alpha == 0) return 0;
      uint32_t v = (uint32_t{c} * 255 + alpha / 2) / alpha;
      return static_cast<uint8_t>(v > 255 ? 255 : v);
    };
    // Swaps the first and third channels, BGRA to RGBA.
    o[0] = straight(in[2]);
    o[1] = straight(in[1]);
    o[2] = straight(in[0]);
    o[3] = static_cast<uint8_t>(alpha);
  }
  return out;
}

}  // namespace

// Nothing is drawn by a class here, so every name counts as registered.
bool RegisterHeadlessWindowClass(std::string_view) { return true; }

bool MeasureHeadlessText(size_t units, int32_t fontHeight, int32_t* width, int32_t* height) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // The limit is 268435455 units, whose width of 2147483640 still fits. On failure the outputs are
  // left untouched. A negative font height counts by magnitude, so -16 gives 16; the smallest
  // int32 has no positive counterpart and becomes the largest value.
  if (units > static_cast<size_t>(kMax / kHeadlessCharWidth)) return false;
  *width = static_cast<int32_t>(static_cast<int64_t>(units) * kHeadlessCharWidth);
  *height = fontHeight == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max()
                                                               : std::abs(fontHeight);
  return true;
}

HeadlessWindow::HeadlessWindow(std::string kind, std::string className, bool taskbarButton)
    : kind_(std::move(kind)), id_(nextWindowId.fetch_add(1)) {
  // Uses the member, since the parameter of almost the same name has been moved from.
  RecordUiItem(UiItem{kind_, "create", {}}
                   .Number("window", id_)
                   .Text("className", std::move(className))
                   .Flag("taskbarButton", taskbarButton));
}

HeadlessWindow::~HeadlessWindow() {
  RecordUiItem(UiItem{kind_, "destroy", {}}.Number("window", id_));
}

void HeadlessWindow::UpdateLayered(const uint8_t* pixels, int32_t width, int32_t height, bool move,
                                   ScreenPoint position) {
  // Must precede the record, which reports the new position; without `move` it repeats the last
  // one.
  if (move) position_ = position;
  std::string file;
  if (pixels != nullptr && width > 0 && height > 0 && !UiRecordFolder().empty()) {
    // Both factors are widened first, so the product is not computed in 32 bits.
    size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<uint8_t> rgba = ToStraightRgba(pixels, count);
    file = WriteUiFrame(kind_, static_cast<uint32_t>(width), static_cast<uint32_t>(height), rgba);
  }
  RecordUiItem(UiItem{kind_, "frame", {}}
                   .Number("window", id_)
                   .Number("x", position_.x)
                   .Number("y", position_.y)
                   .Number("width", width)
                   .Number("height", height)
                   .Text("file", std::move(file)));
}

void HeadlessWindow::RecordText(std::string_view text, int32_t x, int32_t y, int32_t fontHeight,
                                uint32_t colour, int32_t alignment, int32_t right, int32_t bottom) {
  RecordUiItem(UiItem{kind_, "text", {}}
                   .Number("window", id_)
                   .Text("text", std::string(text))
                   .Number("x", x)
                   .Number("y", y)
                   .Number("fontHeight", fontHeight)
                   .Number("colour", colour)
                   .Number("alignment", alignment)
                   .Number("right", right)
                   .Number("bottom", bottom));
}

void HeadlessWindow::MoveTo(int32_t x, int32_t y) {
  position_ = {x, y};
  RecordUiItem(UiItem{kind_, "move", {}}.Number("window", id_).Number("x", x).Number("y", y));
}

void HeadlessWindow::Minimize() {
  RecordUiItem(UiItem{kind_, "minimize", {}}.Number("window", id_));
}

void HeadlessWindow::SetCursor(HeadlessCursor cursor) {
  // A repeated cursor leaves no record.
  if (cursor == cursor_) return;
  cursor_ = cursor;
  RecordUiItem(UiItem{kind_, "cursor", {}}
                   .Number("window", id_)
                   .Text("cursor", cursor == HeadlessCursor::kHand ? "hand" : "arrow"));
}

// Adds the window's corner: at x 100, client x -5 is screen x 95.
ScreenPoint HeadlessWindow::ClientToScreen(int32_t x, int32_t y) const {
  // Wraps as the 32-bit coordinates of the system would.
  return {static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(position_.x)),
          static_cast<int32_t>(static_cast<uint32_t>(y) + static_cast<uint32_t>(position_.y))};
}

}  // namespace Kest::Platform
