// Window helpers of the start-up code: raising another process's top-level
// window and draining the calling thread's window messages.
//
// There is no window system here. Raising a window records the request on
// the headless user interface's channel (UiRecorder.h, kind "window",
// action "to-front", with the "pid") and finds no window; the message queue
// holds only the scripted input lines (UiInput.h) of the kinds that have an
// input handler. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/UiRecorder.h"

namespace Kest::Platform {

// Called for each message with the window, the message and its two
// parameters; 1 swallows the message, any other value lets it through.
using WindowMessageFilter =
    std::function<int(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam)>;

// Brings the first visible, unowned top-level window of the process to the
// front. Records the process id; false: no such window.
bool BringProcessWindowToFront(uint32_t processId);

// Takes one scripted input line of a stand-in's kind, as its window's
// messages would arrive.
using WindowInputHandler = std::function<void(const UiItem& line)>;
// Sets (or with an empty handler removes) the input handler of a kind.
void SetWindowInputHandler(const std::string& kind, WindowInputHandler handler);

// Dispatches the pending window messages without blocking: hands every
// unused input line of each kind with a handler to that handler, kinds in
// name order; false when a line's action was "quit" (the lines after it
// stay), true when none is left. The filter sees no message here.
bool PumpWindowMessages(const WindowMessageFilter& filter = {});

// Lets any process take the foreground (so that another instance may raise
// its own window). Does nothing here.
void AllowAnyProcessToTakeForeground();

}  // namespace Kest::Platform
