// A log target for tests: records every entry from OKAY up while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/LogTargets.h"

namespace Kest {

class CapturedLog : public LogTarget {
 public:
  struct Line {
    int32_t level;
    LogCategory categories;
    std::string message;
  };

  CapturedLog() {
    SetLevel(kLogOkay);
    Attach();
  }
  ~CapturedLog() override { Detach(); }

  bool Write(const LogEntry& entry) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({entry.level, entry.categories, entry.message});
    return true;
  }

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // The first line holding `text`, or null.
  bool Find(const std::string& text, Line* found) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.message.find(text) == std::string::npos) continue;
      *found = line;
      return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace Kest
