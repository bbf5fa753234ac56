// The splash window: a borderless picture with per-pixel transparency,
// centred on the work area, shown while the host starts, repairs or updates
// itself. Branches may write status text into it, hand it whole frames and
// let the user drag it.
//
// The window itself is the headless stand-in of platform/HeadlessWindow.h,
// which records what would be shown. A SplashScreen belongs to the thread
// that created it, except TakeFrame/SetFrame, which a worker may call while
// that thread draws text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/HeadlessWindow.h"

namespace Kest::Client {

// A built-in picture: PNG bytes of the given size in pixels.
struct SplashImage {
  std::string_view name;
  int32_t width = 0;
  int32_t height = 0;
  std::span<const uint8_t> png;
};

// The built-in pictures "vsg" (300x111), "kest" (300x198) and "repair"
// (500x271); null for any other name.
const SplashImage* FindSplashImage(std::string_view name);

// Decodes PNG bytes into width x height x 4 bytes of premultiplied BGRA
// (rows top-down); a larger picture gives its top-left part. Logs "Could not
// unlock bitmap bits." and returns nothing when the bytes are not a PNG this
// program reads (8-bit RGBA, not interlaced), are cut short, or the picture
// is smaller than asked.
std::optional<std::vector<uint8_t>> DecodeImageToPixels(std::span<const uint8_t> png,
                                                        int32_t width, int32_t height);

// A drawn text's rectangle; all zero on failure.
struct SplashTextRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const SplashTextRect&) const = default;
};

// Text alignment of SplashScreen::DrawText.
inline constexpr int32_t kSplashAlignLeft = 0;
inline constexpr int32_t kSplashAlignRight = 1;
inline constexpr int32_t kSplashAlignCentre = 2;

class SplashScreen {
 public:
  SplashScreen() = default;
  // Destroys the window.
  ~SplashScreen();
  SplashScreen(const SplashScreen&) = delete;
  SplashScreen& operator=(const SplashScreen&) = delete;

  // Chooses the picture (null: none). Call ReplaceBitmap afterwards when the
  // window exists.
  void SetImage(const SplashImage* image) { image_ = image; }
  // The built-in picture of that name; any other name logs "Unrecognized
  // splash screen '%s'." (ALWAYS) and leaves no picture. False then.
  bool ChooseImage(std::string_view name);
  // The picture's size; -1 without a picture.
  int32_t ImageWidth() const { return image_ != nullptr ? image_->width : -1; }
  int32_t ImageHeight() const { return image_ != nullptr ? image_->height : -1; }

  // The kind the window's records and frame files carry ("splash" unless
  // set); takes effect at Create.
  void SetRecordKind(std::string kind) { recordKind_ = std::move(kind); }

  // Creates the window once (a later call does nothing) and draws the
  // picture centred on the work area.
  void Create(bool taskbarButton);
  bool IsCreated() const { return created_; }

  // Builds the bitmap anew from the current picture without touching the
  // window: none without a picture, transparent when the picture does not
  // decode.
  void ReplaceBitmap();
  // Hands the bitmap to the window; with `centre` the window moves to the
  // centre of the work area, otherwise it stays where it is.
  void Redraw(bool centre);

  // Draws UTF-8 text with its top-left corner at (x, y) (alignment 1: its
  // right end at x, 2: centred on x) in a bold font `fontHeight` high, colour
  // 0xRRGGBB, makes every pixel opaque and redraws without moving. Returns
  // the text's rectangle, or zeros (with an ERROR line) for text that is not
  // UTF-8 or cannot be measured; the picture then stays as it was.
  SplashTextRect DrawText(int32_t x, int32_t y, int32_t fontHeight, std::string_view text,
                          uint32_t colour, int32_t alignment);

  // The previous frame-pending flag and the bitmap's pixels (premultiplied
  // BGRA, ImageWidth x ImageHeight x 4 bytes; empty without a bitmap); sets
  // the flag.
  struct Frame {
    bool wasPending = false;
    std::span<uint8_t> pixels;
  };
  Frame TakeFrame();
  // Copies a frame of the picture's size (extra bytes are ignored, a short
  // frame is refused) into the bitmap, redraws without moving and clears
  // the frame-pending flag.
  void SetFrame(std::span<const uint8_t> pixels);

  void MoveTo(int32_t x, int32_t y);
  Platform::ScreenPoint ClientToScreen(int32_t x, int32_t y) const;

  // The window; null before Create and after a failed creation.
  Platform::HeadlessWindow* Window() const { return window_.get(); }

 private:
  bool created_ = false;                            // Create ran
  std::string recordKind_ = "splash";               // kind of the window's records
  std::unique_ptr<Platform::HeadlessWindow> window_;
  const SplashImage* image_ = nullptr;              // built-in, never owned
  mutable std::mutex bitmapMutex_;                  // guards bitmap_, the sizes and the window's place
  std::vector<uint8_t> bitmap_;                     // premultiplied BGRA, rows top-down
  int32_t bitmapWidth_ = 0;                         // pixels; 0 without a bitmap
  int32_t bitmapHeight_ = 0;
  std::atomic<bool> framePending_{false};           // changed only by exchange
};

// Shows the splash of `name` (the app.splash setting): nothing (null) for an
// empty name; otherwise a created window with the built-in picture of that
// name, or without picture for an unknown name (logged). The caller owns the
// splash; destroying it hides the window.
std::unique_ptr<SplashScreen> ShowSplash(std::string_view name, bool taskbarButton = false);

// Mouse events the splash window serves.
enum class SplashMouseEvent { kButtonDown, kButtonUp, kMove };
// Takes client coordinates; true when it handled the event.
using SplashMouseHandler = std::function<bool(int32_t x, int32_t y)>;

// Sets (or with an empty handler removes) the process-wide handler of one
// event for one window (by its id).
void SetSplashMouseHandler(SplashMouseEvent event, uint32_t windowId, SplashMouseHandler handler);

// Window messages of the splash window as the stand-in delivers them.
enum class SplashMessage { kLeftButtonDown, kLeftButtonUp, kMouseMove, kOther };

// The window procedure: a handler that takes the event returns 0 (a button
// press it takes also captures the mouse; a release always ends the
// capture); everything else returns the default procedure's answer, 1 here.
// Coordinates are signed 16-bit, as a message carries them.
int32_t SplashWindowProc(uint32_t windowId, SplashMessage message, int16_t x, int16_t y);
// Which window holds the mouse capture; 0 for none.
uint32_t SplashMouseCapture();

}  // namespace Kest::Client
