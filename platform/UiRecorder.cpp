#include "platform/UiRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace Kest::Platform {
namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<UiRecord> records;  // guarded by mutex
};

Recorder& GetRecorder() {
  static Recorder* recorder = new Recorder;  // never destroyed: used during exit
  return *recorder;
}

// Appends line and a line end to <KEST_UI_RECORD>/ui.jsonl when the variable
// names a folder; a failure is ignored (the record is a convenience).
void AppendToFile(const std::string& line) {
  const char* folder = std::getenv("KEST_UI_RECORD");
  if (folder == nullptr || *folder == '\0') return;
  const std::string path = std::string(folder) + "/ui.jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  // One write: O_APPEND keeps lines of several processes whole.
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

void RecordUiItem(std::string_view kind, std::string_view members) {
  UiRecord record;
  record.kind = kind;
  record.line = "{\"kind\":" + JsonQuote(kind);
  if (!members.empty()) {
    record.line += ',';
    record.line += members;
  }
  record.line += '}';
  Recorder& recorder = GetRecorder();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  AppendToFile(record.line);
  recorder.records.push_back(std::move(record));
}

std::vector<UiRecord> GetUiRecords() {
  Recorder& recorder = GetRecorder();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  return recorder.records;
}

void ClearUiRecords() {
  Recorder& recorder = GetRecorder();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  recorder.records.clear();
}

}  // namespace Kest::Platform
