// The headless user interface's recording channel. Every window stand-in
// (message boxes, splash and progress windows, raising another process's
// window, ...) records here what it would have shown: in an in-process list
// that tests read and, when the environment variable KEST_UI_RECORD names a
// folder, as one JSON line per item appended to <folder>/ui.jsonl.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Kest::Platform {

struct UiRecord {
  std::string kind;  // the stand-in, such as "window-to-front"
  std::string line;  // the whole JSON object, as written to ui.jsonl
};

// Records one item. members: further JSON members, already encoded, without
// braces (such as "\"pid\":12"), or empty.
void RecordUiItem(std::string_view kind, std::string_view members);

// A copy of every item recorded since the start or the last clear.
std::vector<UiRecord> GetUiRecords();
void ClearUiRecords();

// text as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view text);

}  // namespace Kest::Platform
