// Window helpers of the start-up code: raising another process's top-level
// window and draining the calling thread's window messages.
//
// There is no window system here. Raising a window records the request on
// the headless user interface's channel (UiRecorder.h, kind "window",
// action "to-front", with the "pid") and finds no window; the message queue
// is always empty. Any thread.
#pragma once

#include <cstdint>
#include <functional>

namespace Kest::Platform {

// Called for each message with the window, the message and its two
// parameters; 1 swallows the message, any other value lets it through.
using WindowMessageFilter =
    std::function<int(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam)>;

// Brings the first visible, unowned top-level window of the process to the
// front. Records the process id; false: no such window.
bool BringProcessWindowToFront(uint32_t processId);

// Dispatches the calling thread's pending window messages without blocking;
// false when the quit message was read, true when the queue is empty. The
// queue is always empty here.
bool PumpWindowMessages(const WindowMessageFilter& filter = {});

// Lets any process take the foreground (so that another instance may raise
// its own window). Does nothing here.
void AllowAnyProcessToTakeForeground();

}  // namespace Kest::Platform
