// The repair progress window: the "repair" splash picture with a status
// line, a progress bar drawn into the picture, minimize and close buttons
// painted in it and, after a failure, a link to a support page. The legacy
// repair, the client's update and repair and the migration run before the UX
// exists and show this window instead.
//
// One window per process, created on the main thread and never destroyed.
// The worker thread reports progress (RepairWindowProgress) under the
// window's lock; the main thread repaints, draws and handles the mouse. The
// close request is the worker's cancellation token, read without the lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "kClient/ux/SplashScreen.h"

namespace Kest::Client::RepairUI {

// The window's record kind (its records and frame files carry it).
inline constexpr const char* kRepairWindowKind = "repair-window";

// The bar: 6 rows of 425 pixels at (39, 172) of the picture.
inline constexpr int32_t kBarWidth = 425;
inline constexpr int32_t kBarRows = 6;
inline constexpr int32_t kBarLeft = 39;
inline constexpr int32_t kBarTop = 172;

// Colours of the bar's rows, 0xAARRGGBB, interpolated between the stops at
// rows 0, 2 and 6 (rounded half to even).
const std::array<uint32_t, kBarRows>& FilledBarColours();
const std::array<uint32_t, kBarRows>& EmptyBarColours();

// What a worker reports: bytes done of the total, and the stage
// ("discover", "update", anything else reads as repairing).
struct RepairProgress {
  uint64_t done = 0;
  uint64_t total = 0;
  std::string stage;
};

// The filled width of the bar for a report, 0-425.
uint32_t BarPixels(uint64_t done, uint64_t total);

class Ux {
 public:
  // Creates the window showing "repair" in `locale`'s texts (the legacy
  // texts' locale is switched to it) and takes its mouse and scripted input.
  explicit Ux(const std::string& locale);
  // Gives the mouse and the scripted input back (tests make windows of their
  // own; the process's window is never destroyed).
  ~Ux();
  Ux(const Ux&) = delete;
  Ux& operator=(const Ux&) = delete;

  // RepairWindowProgress: the bar's width and the wanted status (any thread).
  void Progress(const RepairProgress& progress);
  // RepaintRepairWindow (main thread): nothing while inactive; new status
  // texts, then the columns of the bar that changed.
  void Repaint();
  // ShowRepairFailed (main thread): the failure status and the support
  // link; the bar no longer changes.
  void ShowFailed();

  // Mouse callbacks in client coordinates (main thread); true when handled.
  bool MouseDown(int32_t x, int32_t y);
  bool MouseMove(int32_t x, int32_t y);
  // A second close request ends the process at once with exit code 0.
  bool MouseUpCallback(int32_t x, int32_t y);

  // Attaches a progress tracker: the bar is repainted while active.
  void SetActive(bool active);
  bool Done();
  void SetDone(bool done);
  CancellationToken& CloseRequest() { return mCloseRequest; }
  SplashScreen& Window() { return mWindow; }
  // The bar's filled width now and the status shown (checks).
  uint32_t ProgressPixels();
  std::string ShownStatus();

 private:
  void DrawTexts();
  // Copies the composed bar into the picture and hands the picture over.
  void ShowBar();
  bool OnButton(int32_t x, int32_t y, bool close) const;
  bool InLink(int32_t x, int32_t y);

  std::recursive_mutex mLock;  // guards the fields below it
  // Written under the lock by the worker; atomic so that a report that
  // changes nothing can see so without taking the lock.
  std::atomic<uint32_t> mProgress{0};  // filled pixels, 0-425
  bool mDone = false;
  std::array<uint32_t, kBarRows * kBarWidth> mPixels{};  // ARGB, the bar as last composed
  int32_t mLastDrawn = -1;                               // progress last composed; -1 = nothing yet
  bool mActive = false;
  SplashTextRect mLinkRect;                // empty while no link is shown
  std::atomic<uint32_t> mWantedStatus{0};  // legacy text code, as mProgress
  uint32_t mShownStatus = 0;               // 0: nothing shown yet
  std::string mLinkText;
  bool mDragging = false;  // main thread only, with the anchor
  int32_t mAnchorX = 0;
  int32_t mAnchorY = 0;
  CancellationToken mCloseRequest;  // set once, never cleared
  SplashScreen mWindow;
  std::string mLocale;
};

// The process-wide window; the first call creates it with `locale`, later
// calls clear done.
Ux& GetRepairWindow(const std::string& locale);

// The calls of the process-wide window (which must exist).
void RepairWindowProgress(const RepairProgress& progress);
void RepaintRepairWindow();
void ShowRepairFailed();

// Shows a legacy run on a window: marks it active and owns the run's
// progress object (reports every 250 ms at most; cancelled by the close
// request).
class RepairProgressTracker : public KUPS::Patching::AutoUpdateProgress::Listener {
 public:
  explicit RepairProgressTracker(Ux& window);
  KUPS::Patching::AutoUpdateProgress& Progress() { return mProgress; }
  // Completed and total bytes and the phase go to the window.
  void OnProgress(const KUPS::Patching::AutoUpdateProgress::Status& status) override;

 private:
  Ux& mWindow;  // outlives the tracker
  KUPS::Patching::AutoUpdateProgress mProgress;
};

// Runs `work` as a task on another thread that first marks the window
// active, handing it the window's progress handler and close request, while
// the calling (main) thread pumps messages and repaints. A failure after a
// close request is "Cancelled"; any other failure shows the failed state
// until the user closes the window (or the pump reads a quit). The window is marked done; the task's
// result is returned.
using WindowWork =
    std::function<Failure(const std::function<void(const RepairProgress&)>& progress,
                          CancellationToken* closeRequest)>;
Failure RunWithWindow(Ux& window, const WindowWork& work);

}  // namespace Kest::Client::RepairUI
