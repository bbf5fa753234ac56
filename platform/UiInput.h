// Scripted input of the headless user interface.
//
// When the environment variable KEST_UI_INPUT names a file, it holds what a
// person would do, one JSON object per line: a text "kind" naming the
// stand-in ("message-box", "repair-window", ...) and what is done, as in
// {"kind":"repair-window","action":"down","x":100,"y":10}. Each stand-in
// takes the next unused line of its own kind; lines of other kinds stay for
// their stand-ins. The file may grow while the program runs: every call
// reads what was appended since the last one, complete lines only. A line
// that is not such an object is skipped and handed to the refusal handler.
// Without the variable, or when the lines of a kind are used up, there is no
// input. Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "platform/UiRecorder.h"

namespace Kest::Platform {

// Longest line read, in bytes without its line end; a longer one is refused.
inline constexpr size_t kUiInputLineLimit = 64 * 1024;

// The next unused line of `kind` as an item: its "action" (empty when the
// line has none) and its other members in the line's order, texts as text,
// numbers and literals as written (members holding an object or an array
// refuse the line). Nothing when no line of that kind is left.
std::optional<UiItem> TakeUiInput(std::string_view kind);

// Called with a refused line (cut to 200 bytes) and the reason, under no
// lock; the layers above log it.
using UiInputRefusalHandler = std::function<void(std::string_view line, std::string_view reason)>;
// Sets (or with an empty handler removes) the refusal handler.
void SetUiInputRefusalHandler(UiInputRefusalHandler handler);

// Forgets every line read and taken, so the next call reads the file named
// now from its start (tests).
void ResetUiInput();

}  // namespace Kest::Platform
