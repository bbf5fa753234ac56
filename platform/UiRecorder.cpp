#include "platform/UiRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/PngCodec.h"

namespace Kest::Platform {
namespace {

constexpr const char* kRecordVariable = "KEST_UI_RECORD";
constexpr const char* kItemFileName = "/ui.jsonl";

struct Recorder {
  std::mutex mutex;  // guards items and the appends to ui.jsonl
  std::deque<UiItem> items;
};

Recorder& GetRecorder() {
  static Recorder* recorder = new Recorder();  // lives to the end of the process
  return *recorder;
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t min;
  uint32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates; C0 AF decodes to 0x2F, below the
  // two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        // An invalid byte becomes U+FFFD and only that byte is skipped, so valid text right after
        // it is kept and the output stays valid UTF-8.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Opens path with flags (O_WRONLY | O_CREAT | O_CLOEXEC added) and writes
// bytes; false when it cannot be opened or not every byte was written.
bool WriteToFile(const std::string& path, int flags, const void* bytes, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    // A write may accept fewer bytes than asked, so the next call resumes after those done.
    ssize_t n = ::write(fd, static_cast<const char*>(bytes) + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == size;
}

}  // namespace

// Appends without looking for an equal name: ToJson then writes both fields, while Get finds the
// first.
UiItem& UiItem::Text(std::string name, std::string value) {
  fields.push_back({std::move(name), std::move(value), true});
  return *this;
}

UiItem& UiItem::Number(std::string name, int64_t value) {
  fields.push_back({std::move(name), std::to_string(value), false});
  return *this;
}

UiItem& UiItem::Flag(std::string name, bool value) {
  fields.push_back({std::move(name), value ? "true" : "false", false});
  return *this;
}

const std::string& UiItem::Get(std::string_view name) const {
  static const std::string kEmpty;
  for (const Field& field : fields) {
    if (field.name == name) return field.value;
  }
  return kEmpty;
}

bool UiItem::Has(std::string_view name) const {
  for (const Field& field : fields) {
    if (field.name == name) return true;
  }
  return false;
}

std::string UiItem::ToJson() const {
  std::string out = "{\"kind\":";
  AppendJsonString(out, kind);
  out += ",\"action\":";
  AppendJsonString(out, action);
  for (const Field& field : fields) {
    out += ',';
    AppendJsonString(out, field.name);
    out += ':';
    if (field.isText) {
      AppendJsonString(out, field.value);
    } else {
      // Goes out without quotes, so a non-text value must already be a JSON literal such as 12 or
      // true.
      out += field.value;
    }
  }
  out += '}';
  return out;
}

std::string UiRecordFolder() {
  const char* folder = std::getenv(kRecordVariable);
  return folder != nullptr ? std::string(folder) : std::string();
}

void RecordUiItem(UiItem item) {
  std::string folder = UiRecordFolder();
  std::string line;
  // Encoded before the lock, which keeps the locked part short, and before the item is moved into
  // the list.
  if (!folder.empty()) line = item.ToJson() + "\n";
  Recorder& recorder = GetRecorder();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  // Appending under the lock keeps this process's lines in list order. The result is ignored, so a
  // failed write still leaves the item in memory.
  if (!folder.empty()) WriteToFile(folder + kItemFileName, O_APPEND, line.data(), line.size());
  recorder.items.push_back(std::move(item));
  // Drops the oldest item past the limit; a line already written for it stays in the file.
  if (recorder.items.size() > kUiItemLimit) recorder.items.pop_front();
}

std::vector<UiItem> RecordedUiItems() {
  Recorder& recorder = GetRecorder();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  return {recorder.items.begin(), recorder.items.end()};
}

void ClearRecordedUiItems() {
  Recorder& recorder = GetRecorder();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  recorder.items.clear();
}

std::string WriteUiFrame(std::string_view stem, uint32_t width, uint32_t height,
                         std::span<const uint8_t> rgba) {
  static std::atomic<uint64_t> sequence{0};  // only makes names unique
  std::string folder = UiRecordFolder();
  if (folder.empty()) return {};
  std::vector<uint8_t> png = EncodePng(width, height, rgba);
  if (png.empty()) return {};
  // Stem "splash" in process 42 gives splash-42-1.png for the first frame; the count is shared by
  // all stems.
  std::string path = folder + "/" + std::string(stem) + "-" + std::to_string(::getpid()) + "-" +
                     std::to_string(sequence.fetch_add(1) + 1) + ".png";
  return WriteToFile(path, O_TRUNC, png.data(), png.size()) ? path : std::string();
}

}  // namespace Kest::Platform
