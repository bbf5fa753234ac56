#include "platform/UiInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Kest::Platform {
namespace {

constexpr const char* kInputVariable = "KEST_UI_INPUT";
constexpr size_t kRefusedLineShown = 200;  // bytes of a refused line handed on
constexpr size_t kReadChunk = 64 * 1024;

struct Refusal {
  std::string line;
  std::string reason;
};

// What was read of the file and not yet taken; guarded by mutex.
struct InputState {
  std::mutex mutex;
  std::string path;             // the file read so far; empty: none
  off_t offset = 0;             // bytes of the file read
  std::string partial;          // an unfinished last line
  bool skipping = false;        // inside a refused over-long line
  std::deque<UiItem> lines;     // parsed lines not yet taken, file order
  UiInputRefusalHandler refused;
};

InputState& State() {
  static InputState* state = new InputState;  // never destroyed: used at exit
  return *state;
}

// Parses one line; nothing (with the reason) when it is not an object of a
// text "kind" and scalar members.
std::optional<UiItem> ParseLine(std::string_view line, std::string& reason) {
  rapidjson::Document document;
  // Iterative: a line of brackets cannot exhaust the stack.
  document.Parse<rapidjson::kParseIterativeFlag>(line.data(), line.size());
  if (document.HasParseError()) {
    reason = "not JSON";
    return std::nullopt;
  }
  if (!document.IsObject()) {
    reason = "not a JSON object";
    return std::nullopt;
  }
  UiItem item;
  bool hasKind = false;
  for (const auto& member : document.GetObject()) {
    const std::string name(member.name.GetString(), member.name.GetStringLength());
    const rapidjson::Value& value = member.value;
    if (value.IsObject() || value.IsArray()) {
      reason = "member \"" + name + "\" is not a text, number or literal";
      return std::nullopt;
    }
    if (name == "kind" || name == "action") {
      if (!value.IsString()) {
        reason = "\"" + name + "\" is not a text";
        return std::nullopt;
      }
      std::string text(value.GetString(), value.GetStringLength());
      if (name == "kind") {
        if (hasKind) continue;  // the first one counts
        hasKind = true;
        item.kind = std::move(text);
      } else if (item.action.empty()) {
        item.action = std::move(text);
      }
      continue;
    }
    if (value.IsString()) {
      item.Text(name, std::string(value.GetString(), value.GetStringLength()));
    } else if (value.IsBool()) {
      item.Flag(name, value.GetBool());
    } else if (value.IsInt64()) {
      item.Number(name, value.GetInt64());
    } else if (value.IsUint64()) {
      item.fields.push_back({name, std::to_string(value.GetUint64()), false});
    } else if (value.IsDouble()) {
      char text[32];
      std::snprintf(text, sizeof text, "%.17g", value.GetDouble());
      item.fields.push_back({name, text, false});
    } else {
      item.fields.push_back({name, "null", false});
    }
  }
  if (!hasKind || item.kind.empty()) {
    reason = "no \"kind\"";
    return std::nullopt;
  }
  return item;
}

// Splits what arrived into lines; complete lines are parsed onto the queue,
// refusals collected. Called under the lock.
void AddBytes(InputState& state, std::string_view bytes, std::vector<Refusal>& refusals) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!state.skipping) state.partial.append(piece);
    if (!state.skipping && state.partial.size() > kUiInputLineLimit) {
      refusals.push_back({state.partial.substr(0, kRefusedLineShown), "line too long"});
      state.partial.clear();
      state.skipping = true;
    }
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    if (state.skipping) {
      state.skipping = false;
      continue;
    }
    std::string line = std::move(state.partial);
    state.partial.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;  // blank
    std::string reason;
    if (std::optional<UiItem> item = ParseLine(line, reason)) {
      state.lines.push_back(std::move(*item));
    } else {
      refusals.push_back({line.substr(0, kRefusedLineShown), std::move(reason)});
    }
  }
}

// Reads what the file gained since the last call. Called under the lock.
void ReadAppended(InputState& state, std::vector<Refusal>& refusals) {
  const char* named = std::getenv(kInputVariable);
  const std::string path = named != nullptr ? named : "";
  if (path != state.path) {
    state.path = path;
    state.offset = 0;
    state.partial.clear();
    state.skipping = false;
    state.lines.clear();
  }
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size < state.offset) {
    // Replaced or cut short: read the new content from its start.
    state.offset = 0;
    state.partial.clear();
    state.skipping = false;
  }
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), state.offset);
    if (got <= 0) break;
    state.offset += got;
    AddBytes(state, std::string_view(chunk.data(), static_cast<size_t>(got)), refusals);
  }
  ::close(fd);
}

}  // namespace

std::optional<UiItem> TakeUiInput(std::string_view kind) {
  InputState& state = State();
  std::vector<Refusal> refusals;
  std::optional<UiItem> taken;
  UiInputRefusalHandler handler;
  {
    std::lock_guard lock(state.mutex);
    ReadAppended(state, refusals);
    for (auto it = state.lines.begin(); it != state.lines.end(); ++it) {
      if (it->kind != kind) continue;
      taken = std::move(*it);
      state.lines.erase(it);
      break;
    }
    if (!refusals.empty()) handler = state.refused;
  }
  if (handler) {
    for (const Refusal& refusal : refusals) handler(refusal.line, refusal.reason);
  }
  return taken;
}

void SetUiInputRefusalHandler(UiInputRefusalHandler handler) {
  InputState& state = State();
  std::lock_guard lock(state.mutex);
  state.refused = std::move(handler);
}

void ResetUiInput() {
  InputState& state = State();
  std::lock_guard lock(state.mutex);
  state.path.clear();
  state.offset = 0;
  state.partial.clear();
  state.skipping = false;
  state.lines.clear();
}

}  // namespace Kest::Platform
