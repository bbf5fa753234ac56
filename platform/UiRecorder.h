// The recording channel of the headless user interface.
//
// Every window stand-in (splash, browser opener, ...) records what it would
// show here instead of showing it. Items are kept in an in-process list that
// tests read; when the environment variable KEST_UI_RECORD names a folder,
// each item is also appended as one JSON line to "<folder>/ui.jsonl" and
// drawn frames are written there as PNG files. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kest::Platform {

// One shown item: which stand-in ("splash", "browser", ...), what it did
// ("create", "frame", "text", ...) and named fields in the order added.
struct UiItem {
  struct Field {
    std::string name;
    std::string value;
    bool isText = false;  // a JSON string; otherwise a JSON number or literal
  };

  std::string kind;
  std::string action;
  std::vector<Field> fields;

  UiItem& Text(std::string name, std::string value);
  UiItem& Number(std::string name, int64_t value);
  UiItem& Flag(std::string name, bool value);
  // The value of the first field with that name; empty when there is none.
  const std::string& Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // {"kind":...,"action":...,<fields>} on one line; text that is not valid
  // UTF-8 has each bad byte replaced by U+FFFD.
  std::string ToJson() const;
};

// The in-process list keeps the newest kUiItemLimit items.
inline constexpr size_t kUiItemLimit = 4096;

// Records an item: appends it to the list and, with KEST_UI_RECORD set, to
// the folder's "ui.jsonl".
void RecordUiItem(UiItem item);

// A copy of the recorded items, oldest first.
std::vector<UiItem> RecordedUiItems();
void ClearRecordedUiItems();

// The folder KEST_UI_RECORD names; empty when unset.
std::string UiRecordFolder();

// With KEST_UI_RECORD set, writes straight-alpha RGBA pixels (rows top-down)
// as "<folder>/<stem>-<process id>-<sequence>.png" and returns the path;
// otherwise, or when writing fails, returns an empty text.
std::string WriteUiFrame(std::string_view stem, uint32_t width, uint32_t height,
                         std::span<const uint8_t> rgba);

}  // namespace Kest::Platform
