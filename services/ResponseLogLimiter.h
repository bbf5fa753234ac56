// Keeps the log lines of refused requests from flooding the log: of the lines
// with one text from one connection, at most kLinesPerWindow are written in
// each window of kWindowMs; the others are counted, and once the window has
// passed one line "<text> ... N more like this" says how many were left out.
// That line is written by the next line of the same kind or by Flush, which
// the host's main loop calls on its ticks.
//
// Thread-safe: lines come from the server thread, Flush from the main thread.
// Lines are written outside the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"

namespace Kest {

class ResponseLogLimiter {
 public:
  // Lines of one kind written per connection and window: enough to see what
  // happens, few enough that a flood of refusals stays small.
  static constexpr uint32_t kLinesPerWindow = 5;
  static constexpr uint64_t kWindowMs = 1000;
  // Kinds tracked at once; lines of further kinds are counted together as
  // kOverflowText until a flush makes room.
  static constexpr size_t kMaxTrackedKinds = 4096;
  static constexpr const char* kOverflowText = "                  Remoting| HTTP Response";

  // Writes line at level and category, or counts it. nowMs: a monotonic time
  // in milliseconds.
  void Log(uint32_t connectionId, int32_t level, LogCategory category, const std::string& line,
           uint64_t nowMs);
  // Writes the summary of every window that has passed by nowMs and forgets
  // those kinds; with all, of every window.
  void Flush(uint64_t nowMs, bool all = false);
  size_t TrackedKinds() const;

 private:
  struct Kind {
    uint64_t windowStartMs = 0;
    uint32_t written = 0;  // lines written in this window
    uint64_t left = 0;     // lines counted in this window
    int32_t level = 0;
    LogCategory category = 0;
  };
  struct Summary {
    int32_t level;
    LogCategory category;
    std::string text;
  };
  using Key = std::pair<uint32_t, std::string>;

  // Adds the summary of kind's window to out when lines were left out.
  static void Summarize(const std::string& text, const Kind& kind, std::vector<Summary>& out);
  static void Write(const std::vector<Summary>& lines);
  void FlushLocked(uint64_t nowMs, bool all, std::vector<Summary>& out);

  mutable std::mutex mutex_;
  std::map<Key, Kind> kinds_;  // guarded by mutex_
  Kind overflow_;              // guarded by mutex_
  uint64_t lastFlushMs_ = 0;   // guarded by mutex_
};

// The limiter of the host's response hook (OnHttpResponse).
ResponseLogLimiter& HttpResponseLogLimiter();
// Flush of that limiter at GetMonotonicMilliseconds, the time its lines get.
void FlushHttpResponseLog(bool all = false);

}  // namespace Kest
