/*
 * Draws the repair window, a status line, a link and a progress bar over a picture, and turns
 * mouse input into dragging, minimising, a close request or opening the support page. Reports from
 * a worker only store the wanted bar length and status; Repaint, called from the message loop,
 * compares them with what was last drawn and updates the picture. A recursive mutex guards that
 * state. One window serves the process and is reused by later runs. RunWithWindow drives a whole
 * piece of work behind such a window.
 */
#include "kClient/update/RepairUI.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

#include "KUPS/Common/KupsErrors.h"
#include "foundation/FileLog.h"
#include "foundation/Logger.h"
#include "kClient/process/HostHelpers.h"
#include "patcher/base/FailureCode.h"
#include "platform/WindowHelpers.h"

namespace Kest::Client::RepairUI {
namespace {

constexpr const char* kMouseUp = "Kest::Client::RepairUI::Ux::MouseUpCallback";
constexpr const char* kInput = "Kest::Client::RepairUI::Ux::Input";

// Legacy text codes.
constexpr uint32_t kCheckingText = 0x21E90019;
constexpr uint32_t kUpdatingText = 0x21E9001A;
constexpr uint32_t kRepairingText = 0x21E9001B;
constexpr uint32_t kFailedText = 0xE1E90012;
constexpr uint32_t kLinkText = 0x21E90018;
constexpr uint32_t kSupportPageText = 0x21E90017;

// Layout in client coordinates; every bound inclusive.
constexpr int32_t kStatusX = 39, kStatusY = 184, kStatusHeight = 22;
constexpr uint32_t kStatusColour = 0xC08E3B;
constexpr int32_t kLinkX = 39, kLinkY = 215, kLinkHeight = 18;
constexpr uint32_t kLinkColour = 0x007AC7;
// The strip in which a press starts a drag. Both buttons lie inside it, so MouseDown has to
// exclude them.
constexpr int32_t kDragRight = 500, kDragBottom = 30;
struct Button {
  int32_t left, top, right, bottom;
};
constexpr Button kMinimize{452, 4, 470, 20};
constexpr Button kClose{479, 4, 494, 20};

// A code without a text gives an empty string, so callers never pass a null pointer on.
std::string Text(uint32_t code) {
  const char* text = KUPS::GetKupsErrorText(static_cast<int>(code));
  return text != nullptr ? text : "";
}

// Rows 0-5 between the stops of rows 0, 2 and 6.
std::array<uint32_t, kBarRows> Interpolate(uint32_t top, uint32_t middle, uint32_t bottom) {
  std::array<uint32_t, kBarRows> rows{};
  for (int row = 0; row < kBarRows; ++row) {
    // Row 2 is the middle stop itself, and the bottom stop would be row 6, so the last row gets
    // three quarters of the way there.
    const bool upper = row < 2;
    const uint32_t from = upper ? top : middle;
    const uint32_t to = upper ? middle : bottom;
    const int a = upper ? 0 : 2;
    const int b = upper ? 2 : 6;
    uint32_t colour = 0xFF000000u;
    // Each colour byte is blended on its own, while alpha stays opaque. Row 1 of the filled bar
    // lies halfway between CC9922 and DDDDDD: 212.5, 187 and 127.5 round to 212, 187 and 128,
    // which gives FFD4BB80.
    for (int shift = 0; shift < 24; shift += 8) {
      const double start = (from >> shift) & 0xFF;
      const double end = (to >> shift) & 0xFF;
      // Exact in binary (quarters at most); nearbyint rounds half to even.
      const double value = std::nearbyint(start + (end - start) * (row - a) / (b - a));
      colour |= static_cast<uint32_t>(value) << shift;
    }
    rows[row] = colour;
  }
  return rows;
}

// Read and written under gWindowMutex. Since the window is never deleted, a pointer fetched under
// the mutex may be used after it is released.
Ux* gWindow = nullptr;  // the process's window, never destroyed
std::mutex gWindowMutex;

}  // namespace

const std::array<uint32_t, kBarRows>& FilledBarColours() {
  static const auto colours = Interpolate(0xFFCC9922, 0xFFDDDDDD, 0xFF886600);
  return colours;
}

const std::array<uint32_t, kBarRows>& EmptyBarColours() {
  static const auto colours = Interpolate(0xFF666666, 0xFFCCCCCC, 0xFF333333);
  return colours;
}

// A total of zero gives an empty bar, and more done than the total gives a full one. Progress is
// first cut to 255 steps: 1 of 2 is 127.5, cut to 127, so the bar stops just short of half its
// width.
uint32_t BarPixels(uint64_t done, uint64_t total) {
  double fraction = 0;
  if (total != 0)
    fraction = done > total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  const auto steps = static_cast<uint32_t>(std::floor(fraction * 255));
  return steps * kBarWidth / 255;
}

Ux::Ux(const std::string& locale) : mLocale(locale) {
  // Set before the first text lookup, which would otherwise use whatever locale was in force.
  KUPS::SetKupsErrorLocale(locale.c_str());
  mWantedStatus = kCheckingText;
  mWindow.ChooseImage("repair");
  mWindow.SetRecordKind(kRepairWindowKind);
  mWindow.Create(true);
  if (Platform::HeadlessWindow* window = mWindow.Window()) {
    // The mouse handlers registered under this id capture `this`, so the destructor has to take
    // them out again.
    const uint32_t id = window->Id();
    SetSplashMouseHandler(SplashMouseEvent::kButtonDown, id,
                          [this](int32_t x, int32_t y) { return MouseDown(x, y); });
    SetSplashMouseHandler(SplashMouseEvent::kButtonUp, id,
                          [this](int32_t x, int32_t y) { return MouseUpCallback(x, y); });
    SetSplashMouseHandler(SplashMouseEvent::kMove, id,
                          [this](int32_t x, int32_t y) { return MouseMove(x, y); });
    // Scripted input arrives as the window's mouse messages.
    Platform::SetWindowInputHandler(kRepairWindowKind, [id](const Platform::UiItem& line) {
      SplashMessage message = SplashMessage::kOther;
      if (line.action == "down") message = SplashMessage::kLeftButtonDown;
      if (line.action == "up") message = SplashMessage::kLeftButtonUp;
      if (line.action == "move") message = SplashMessage::kMouseMove;
      char* xEnd = nullptr;
      char* yEnd = nullptr;
      // strtoll reports overflow through errno but never clears it, so it is reset first; one test
      // then covers both coordinates.
      errno = 0;
      const long long x = std::strtoll(line.Get("x").c_str(), &xEnd, 10);
      const long long y = std::strtoll(line.Get("y").c_str(), &yEnd, 10);
      // Rejects unknown actions, empty or oversized numbers and trailing text such as "12px".
      if (message == SplashMessage::kOther || line.Get("x").empty() || line.Get("y").empty() ||
          *xEnd != '\0' || *yEnd != '\0' || errno != 0) {
        LogPrintf(kLogWarn, kLogDbg, "%s: Skipping input \"%s\"", kInput, line.ToJson().c_str());
        return;
      }
      // A message carries each coordinate as its low 16 bits, signed.
      SplashWindowProc(id, message, static_cast<int16_t>(static_cast<uint16_t>(x)),
                       static_cast<int16_t>(static_cast<uint16_t>(y)));
    });
  }
}

Ux::~Ux() {
  if (Platform::HeadlessWindow* window = mWindow.Window()) {
    for (SplashMouseEvent event :
         {SplashMouseEvent::kButtonDown, SplashMouseEvent::kButtonUp, SplashMouseEvent::kMove}) {
      // Taken out because these handlers would otherwise be called on a destroyed object.
      SetSplashMouseHandler(event, window->Id(), nullptr);
    }
    Platform::SetWindowInputHandler(kRepairWindowKind, nullptr);
  }
}

void Ux::Progress(const RepairProgress& progress) {
  const uint32_t pixels = BarPixels(progress.done, progress.total);
  // Phases other than the two named ones, an empty one included, show the repairing text.
  const uint32_t code = progress.stage == "discover" ? kCheckingText
                        : progress.stage == "update" ? kUpdatingText
                                                     : kRepairingText;
  // Most reports change nothing the window shows and skip the lock; any
  // difference (whoever wrote the value) takes it.
  if (mProgress.load(std::memory_order_relaxed) == pixels &&
      mWantedStatus.load(std::memory_order_relaxed) == code) {
    return;
  }
  // Both values change under one lock, so Repaint cannot pair the bar of one report with the
  // status of another.
  std::lock_guard<std::recursive_mutex> hold(mLock);
  mProgress = pixels;
  mWantedStatus = code;
}

void Ux::Repaint() {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  // ShowFailed clears this flag, so the failure text is not painted over; SetActive(true) starts
  // drawing again.
  if (!mActive) return;
  // The status goes first because DrawTexts clears the picture and puts the old bar back; the new
  // length is then drawn on top.
  if (const uint32_t wanted = mWantedStatus; wanted != mShownStatus) {
    mShownStatus = wanted;
    DrawTexts();
  }
  const auto progress = static_cast<int32_t>(mProgress);
  if (progress == mLastDrawn) return;
  const int32_t last = mLastDrawn;
  mLastDrawn = progress;
  // The first draw covers the whole bar, later ones only the columns between the old and new
  // lengths. From 10 to 25, columns 10 to 24 are filled and 25 is drawn empty; going back from 25
  // to 10 empties the same columns.
  int32_t from = 0;
  int32_t to = kBarWidth - 1;
  if (last >= 0) {
    from = std::clamp(std::min(progress, last), 0, kBarWidth - 1);
    to = std::clamp(std::max(progress, last), 0, kBarWidth - 1);
  }
  if (to - from + 1 < 2) return;
  const auto& filled = FilledBarColours();
  const auto& empty = EmptyBarColours();
  for (int32_t row = 0; row < kBarRows; ++row) {
    uint32_t* line = mPixels.data() + row * kBarWidth;
    for (int32_t column = from; column <= to; ++column) {
      line[column] = column < progress ? filled[row] : empty[row];
    }
  }
  ShowBar();
}

void Ux::ShowBar() {
  SplashScreen::Frame frame = mWindow.TakeFrame();
  const auto width = static_cast<size_t>(mWindow.ImageWidth());
  // The end of the bar's last row in bytes, at four per pixel. The frame is handed back to the
  // window on both paths.
  if (frame.pixels.size() < ((kBarTop + kBarRows - 1) * width + kBarLeft + kBarWidth) * 4) {
    mWindow.SetFrame(frame.pixels);  // no picture: nothing to draw into
    return;
  }
  for (int32_t row = 0; row < kBarRows; ++row) {
    uint8_t* out = frame.pixels.data() + ((kBarTop + row) * width + kBarLeft) * 4;
    const uint32_t* in = mPixels.data() + row * kBarWidth;
    for (int32_t column = 0; column < kBarWidth; ++column, out += 4) {
      const uint32_t argb = in[column];  // opaque: premultiplied equals straight
      // Lowest byte first, that is blue, green, red, alpha: FFCC9922 is stored as 22 99 CC FF.
      out[0] = static_cast<uint8_t>(argb);
      out[1] = static_cast<uint8_t>(argb >> 8);
      out[2] = static_cast<uint8_t>(argb >> 16);
      out[3] = static_cast<uint8_t>(argb >> 24);
    }
  }
  mWindow.SetFrame(frame.pixels);
}

// The caller must hold mLock; Repaint and ShowFailed both do.
void Ux::DrawTexts() {
  mWindow.ReplaceBitmap();
  mWindow.DrawText(kStatusX, kStatusY, kStatusHeight, Text(mShownStatus), kStatusColour,
                   kSplashAlignLeft);
  // Emptied before drawing so that no old link area remains clickable once the text is gone.
  mLinkRect = {};
  if (!mLinkText.empty()) {
    mLinkRect =
        mWindow.DrawText(kLinkX, kLinkY, kLinkHeight, mLinkText, kLinkColour, kSplashAlignLeft);
  }
  // The picture was cleared: the bar as last composed goes back on it.
  if (mLastDrawn >= 0) ShowBar();
}

void Ux::ShowFailed() {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  // Wanted and shown are set together, so a later Repaint finds no status change to draw.
  mWantedStatus = mShownStatus = kFailedText;
  mLinkText = Text(kLinkText);
  mActive = false;
  DrawTexts();
}

bool Ux::OnButton(int32_t x, int32_t y, bool close) const {
  const Button& button = close ? kClose : kMinimize;
  // Inclusive edges: (470, 20) hits minimise, (471, 20) hits neither button.
  return x >= button.left && x <= button.right && y >= button.top && y <= button.bottom;
}

bool Ux::InLink(int32_t x, int32_t y) {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  // Right and bottom are exclusive here, unlike the buttons' edges. The lock is needed because
  // DrawTexts replaces the rectangle.
  return !mLinkText.empty() && x >= mLinkRect.left && x < mLinkRect.right && y >= mLinkRect.top &&
         y < mLinkRect.bottom;
}

bool Ux::MouseDown(int32_t x, int32_t y) {
  if (mWindow.Window() == nullptr || x > kDragRight || y > kDragBottom) return false;
  // A press on a button is left unhandled; the button acts on release, in MouseUpCallback.
  if (OnButton(x, y, false) || OnButton(x, y, true)) return false;
  mDragging = true;
  mAnchorX = x;
  mAnchorY = y;
  return true;
}

bool Ux::MouseMove(int32_t x, int32_t y) {
  Platform::HeadlessWindow* window = mWindow.Window();
  if (window == nullptr) return false;
  const bool hand = OnButton(x, y, false) || OnButton(x, y, true) || InLink(x, y);
  window->SetCursor(hand ? Platform::HeadlessCursor::kHand : Platform::HeadlessCursor::kArrow);
  if (mDragging) {
    const Platform::ScreenPoint at = window->Position();
    // The coordinates are relative to the window, so the distance from the anchor is the step
    // still to be made. With the window at 100, the anchor at 50 and the pointer at 60, it moves
    // to 110, which puts the pointer back over the anchor.
    mWindow.MoveTo(at.x + (x - mAnchorX), at.y + (y - mAnchorY));
  }
  return false;
}

bool Ux::MouseUpCallback(int32_t x, int32_t y) {
  // A release that ends a drag does nothing else, even when it lands on a button or the link.
  if (mDragging) {
    mDragging = false;
    return true;
  }
  bool handled = false;
  if (OnButton(x, y, false)) {
    if (Platform::HeadlessWindow* window = mWindow.Window()) window->Minimize();
    handled = true;
  } else if (OnButton(x, y, true)) {
    // The first click on close only asks the work to stop; a second one ends the process at once,
    // for work that does not react. The logs are flushed beforehand because _exit runs no exit
    // handlers.
    if (mCloseRequest.IsCancelled()) {
      LogPrintf(kLogAlways, kLogDbg, "%s: Second Repair close request detected, exiting.",
                kMouseUp);
      FlushLogs();
      ::_exit(0);  // the worker may be mid-operation: no destructors
    }
    mCloseRequest.Cancel();
    handled = true;
  }
  if (InLink(x, y)) {
    LoadURLInBrowser(Text(kSupportPageText));
    return true;
  }
  return handled;
}

void Ux::SetActive(bool active) {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  mActive = active;
}

bool Ux::Done() {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  return mDone;
}

void Ux::SetDone(bool done) {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  mDone = done;
}

uint32_t Ux::ProgressPixels() {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  return mProgress;
}

std::string Ux::ShownStatus() {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  // Empty until a status has been drawn.
  return mShownStatus != 0 ? Text(mShownStatus) : "";
}

Ux& GetRepairWindow(const std::string& locale) {
  std::lock_guard<std::mutex> hold(gWindowMutex);
  if (gWindow == nullptr) {
    // The locale counts only for this first call; later callers get the existing window with the
    // language it started in.
    gWindow = new Ux(locale);  // lives to the end of the process
  } else {
    gWindow->SetDone(false);
  }
  return *gWindow;
}

namespace {
Ux* ProcessWindow() {
  // Null until GetRepairWindow has been called, which turns the three functions below into no-ops.
  std::lock_guard<std::mutex> hold(gWindowMutex);
  return gWindow;
}
}  // namespace

void RepairWindowProgress(const RepairProgress& progress) {
  if (Ux* window = ProcessWindow()) window->Progress(progress);
}

void RepaintRepairWindow() {
  if (Ux* window = ProcessWindow()) window->Repaint();
}

void ShowRepairFailed() {
  if (Ux* window = ProcessWindow()) window->ShowFailed();
}

// The progress object keeps this tracker's address as its listener and the window's close request
// as its cancellation, so the tracker must stay where it was built and the window must outlive it.
RepairProgressTracker::RepairProgressTracker(Ux& window)
    : mWindow(window), mProgress(this, 250, &window.CloseRequest()) {
  mWindow.SetActive(true);
}

void RepairProgressTracker::OnProgress(const KUPS::Patching::AutoUpdateProgress::Status& status) {
  mWindow.Progress({status.completedBytes, status.totalBytes, status.phase});
}

Failure RunWithWindow(Ux& window, const WindowWork& work) {
  constexpr auto kTick = std::chrono::milliseconds(16);
  const std::function<void(const RepairProgress&)> progress =
      [&window](const RepairProgress& report) { window.Progress(report); };
  // The async policy is required: a deferred task would never become ready in the loop below. The
  // lambda refers to locals of this function, so the task has to finish before it returns.
  std::future<Failure> task = std::async(std::launch::async, [&] {
    window.SetActive(true);
    return work(progress, &window.CloseRequest());
  });
  bool quit = false;
  // The wait is also the frame timer. After a quit the loop stops pumping and painting but still
  // waits, as the work may be running.
  while (task.wait_for(kTick) != std::future_status::ready) {
    if (quit) continue;
    quit = !Platform::PumpWindowMessages();
    window.Repaint();
  }
  // Rethrows an exception the work threw, in which case the steps below are skipped.
  Failure result = task.get();
  window.Repaint();
  // A close request ends the run with whatever step it stopped: the work
  // was cancelled.
  if (result.HasMessage() && window.CloseRequest().IsCancelled()) {
    result = Failure(FailureCode::Cancelled, "Cancelled");
  }
  if (result.HasMessage() && result.code != FailureCode::Cancelled) {
    window.ShowFailed();
    window.Repaint();
    // The failure stays visible until the user closes the window or the pump quits.
    while (!quit && !window.CloseRequest().IsCancelled()) {
      quit = !Platform::PumpWindowMessages();
      window.Repaint();
      std::this_thread::sleep_for(kTick);
    }
  }
  window.SetDone(true);
  return result;
}

}  // namespace Kest::Client::RepairUI
