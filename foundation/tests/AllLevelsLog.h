// Logs that let every level and category through while they live.
#pragma once

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"

namespace Kest {

// Lets every category from OKAY up reach the attached targets while alive;
// the process logger's minimum level and exclusions are put back after.
class LogEverything {
 public:
  LogEverything() {
    AcquireLogger();
    minimumLevel_ = GetMinimumLogLevel();
    excluded_ = GetExcludedLogCategories();
    SetMinimumLogLevel(kLogOkay);
    SetExcludedLogCategories(0);
  }
  ~LogEverything() {
    SetMinimumLogLevel(minimumLevel_);
    SetExcludedLogCategories(excluded_);
    ReleaseLogger();
  }
  LogEverything(const LogEverything&) = delete;
  LogEverything& operator=(const LogEverything&) = delete;

 private:
  int32_t minimumLevel_ = 0;
  LogCategory excluded_ = 0;
};

// LogEverything with a capture of what it lets through.
class AllLevelsLog {
 public:
  CapturedLog& Captured() { return captured_; }
  // Whether a line holding text was written.
  bool Holds(const std::string& text) const {
    CapturedLog::Line line;
    return captured_.Find(text, &line);
  }

 private:
  LogEverything levels_;
  CapturedLog captured_;
};

}  // namespace Kest
