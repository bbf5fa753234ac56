// A captured log that lets every level and category through while it lives
// (the process logger's minimum level and exclusions are put back after).
#pragma once

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"

namespace Kest {

class AllLevelsLog {
 public:
  AllLevelsLog() {
    AcquireLogger();
    minimumLevel_ = GetMinimumLogLevel();
    excluded_ = GetExcludedLogCategories();
    SetMinimumLogLevel(kLogOkay);
    SetExcludedLogCategories(0);
  }
  ~AllLevelsLog() {
    SetMinimumLogLevel(minimumLevel_);
    SetExcludedLogCategories(excluded_);
    ReleaseLogger();
  }
  AllLevelsLog(const AllLevelsLog&) = delete;
  AllLevelsLog& operator=(const AllLevelsLog&) = delete;

  CapturedLog& Captured() { return captured_; }
  // Whether a line holding text was written.
  bool Holds(const std::string& text) const {
    CapturedLog::Line line;
    return captured_.Find(text, &line);
  }

 private:
  int32_t minimumLevel_ = 0;
  LogCategory excluded_ = 0;
  CapturedLog captured_;
};

}  // namespace Kest
