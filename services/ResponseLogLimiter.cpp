/*
 * Counts log lines by connection and text in a map, and decides under one mutex which are written.
 * Log and Flush both collect summaries into a local list while locked and pass it to Write after
 * unlocking, so slow log output never holds up other callers. FlushLocked is their shared sweep
 * and expects the mutex to be held.
 */
#include "services/ResponseLogLimiter.h"

#include "foundation/Clock.h"

namespace Kest {

void ResponseLogLimiter::Log(uint32_t connectionId, int32_t level, LogCategory category,
                             const std::string& line, uint64_t nowMs) {
  std::vector<Summary> out;
  bool write = false;
  {
    std::lock_guard lock(mutex_);
    // Lines of other kinds see to ended windows too, at most once a window.
    if (nowMs - lastFlushMs_ >= kWindowMs) FlushLocked(nowMs, false, out);
    auto found = kinds_.find(Key(connectionId, line));
    if (found == kinds_.end() && kinds_.size() >= kMaxTrackedKinds) {
      // With the table full, new kinds are only counted, not written. The first one counted sets
      // the window start, level and category of the shared summary.
      if (overflow_.left == 0) overflow_ = Kind{nowMs, 0, 0, level, category};
      ++overflow_.left;
    } else {
      if (found == kinds_.end()) {
        found = kinds_.emplace(Key(connectionId, line), Kind{nowMs, 0, 0, level, category}).first;
      }
      Kind& kind = found->second;
      // The sweep above can miss this window: after a sweep at 2000, a kind begun at 1500 and seen
      // again at 2600 is 1100 ms old, though only 600 ms have passed since the sweep.
      if (nowMs - kind.windowStartMs >= kWindowMs) {
        Summarize(line, kind, out);
        kind = Kind{nowMs, 0, 0, level, category};
      }
      if (kind.written < kLinesPerWindow) {
        ++kind.written;
        write = true;
      } else {
        ++kind.left;
      }
    }
  }
  Write(out);
  if (write) LogPrintf(level, category, "%s", line.c_str());
}

void ResponseLogLimiter::Flush(uint64_t nowMs, bool all) {
  std::vector<Summary> out;
  {
    std::lock_guard lock(mutex_);
    FlushLocked(nowMs, all, out);
  }
  Write(out);
}

size_t ResponseLogLimiter::TrackedKinds() const {
  std::lock_guard lock(mutex_);
  return kinds_.size();
}

void ResponseLogLimiter::FlushLocked(uint64_t nowMs, bool all, std::vector<Summary>& out) {
  lastFlushMs_ = nowMs;
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    if (all || nowMs - it->second.windowStartMs >= kWindowMs) {
      Summarize(it->first.second, it->second, out);
      it = kinds_.erase(it);
    } else {
      ++it;
    }
  }
  if (overflow_.left > 0 && (all || nowMs - overflow_.windowStartMs >= kWindowMs)) {
    Summarize(kOverflowText, overflow_, out);
    overflow_ = Kind();
  }
}

void ResponseLogLimiter::Summarize(const std::string& text, const Kind& kind,
                                   std::vector<Summary>& out) {
  // Eight equal lines in a window give five written and "... 3 more like this"; five or fewer give
  // no summary.
  if (kind.left == 0) return;
  out.push_back({kind.level, kind.category,
                 text + " ... " + std::to_string(kind.left) + " more like this"});
}

void ResponseLogLimiter::Write(const std::vector<Summary>& lines) {
  for (const Summary& line : lines) LogPrintf(line.level, line.category, "%s", line.text.c_str());
}

ResponseLogLimiter& HttpResponseLogLimiter() {
  static auto* limiter = new ResponseLogLimiter;  // never destroyed: the server thread may log at exit
  return *limiter;
}

void FlushHttpResponseLog(bool all) { HttpResponseLogLimiter().Flush(GetMonotonicMilliseconds(), all); }

}  // namespace Kest
