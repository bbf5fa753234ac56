// Log targets: the base every target derives from, and the console targets
// (standard error, standard output, the debugger).
//
// A target is built detached; Attach puts its interface table in the
// logger's list and Detach takes it out. Writes come from the logger's
// dispatch (under the logger's lock) and take the target's own lock, so a
// target used outside the logger stays consistent. A target never holds its
// own lock while it attaches or detaches (lock order: the logger's lock,
// then a target's lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/Logger.h"

namespace Kest {

inline constexpr const char* kDefaultLogLineTemplate = "#D| #L| #G| #M";

struct LogTargetSettings {
  int32_t level = kLogWarn;
  LogCategory included = 0;  // 0 = all
  LogCategory excluded = 0;
  std::string lineTemplate = kDefaultLogLineTemplate;
};

class LogTarget {
 public:
  LogTarget();
  LogTarget(const LogTarget&) = delete;
  LogTarget& operator=(const LogTarget&) = delete;
  virtual ~LogTarget();

  // Ends the target's output; the base detaches it.
  virtual void Close();
  virtual const char* GetName() const { return "LogTarget"; }
  // The template for an entry; the base returns the stored one for all.
  virtual const char* GetLineTemplate(const LogEntry& entry) const;
  // Writes one entry; false when nothing was written.
  virtual bool Write(const LogEntry& entry) = 0;
  virtual void Flush() {}

  void Attach();
  void Detach();
  bool IsAttached() const { return attached_.load(); }

  // Detaches, takes the settings, attaches again.
  void Configure(const LogTargetSettings& settings);
  // Stores included (without the excluded bits) and excluded.
  void SetCategories(LogCategory included, LogCategory excluded);
  void SetLevel(int32_t level);
  int32_t GetLevel() const { return level_.load(); }
  LogCategory GetIncludedCategories() const { return included_.load(); }
  LogCategory GetExcludedCategories() const { return excluded_.load(); }
  void SetLineTemplate(const std::string& lineTemplate);

  LogTargetInterface* Interface() { return &interface_; }
  // The target that embeds a table.
  static LogTarget* FromInterface(LogTargetInterface* table) {
    return static_cast<LogTarget*>(table->target);
  }

 protected:
  // Formats the entry with this target's template into buffer (kLogLineSize).
  size_t FormatLine(char* buffer, const LogEntry& entry) const;

  // Guards the target's output and its template.
  mutable std::recursive_mutex lock_;

 private:
  LogTargetInterface interface_;
  std::atomic<bool> attached_{false};  // the table is in the logger's list
  // Read by the dispatch without the lock; written under lock_.
  std::atomic<int32_t> level_{kLogWarn};
  std::atomic<LogCategory> included_{0};
  std::atomic<LogCategory> excluded_{0};
  std::string lineTemplate_ = kDefaultLogLineTemplate;  // guarded by lock_
};

// Console targets write one formatted line (at most 4096 bytes) per entry
// under the target's lock.
class BaseConsoleLogTarget : public LogTarget {
 public:
  ~BaseConsoleLogTarget() override;
  const char* GetName() const override { return "BaseConsoleLogTarget"; }
  bool Write(const LogEntry& entry) override;

 protected:
  // Outputs one formatted line; called under the target's lock.
  virtual void Output(const char* line, size_t length) = 0;
};

class StdErrLogTarget : public BaseConsoleLogTarget {
 public:
  const char* GetName() const override { return "StdErrLogTarget"; }
  void Flush() override;

 protected:
  void Output(const char* line, size_t length) override;
};

class StdOutLogTarget : public BaseConsoleLogTarget {
 public:
  const char* GetName() const override { return "StdOutLogTarget"; }
  void Flush() override;
  void SetFlushEachLine(bool flush) { flushEachLine_.store(flush); }

 protected:
  void Output(const char* line, size_t length) override;

 private:
  std::atomic<bool> flushEachLine_{false};
};

// Passes each line to the debugger output (a capture sink on Linux).
class DebuggerConsoleLogTarget : public BaseConsoleLogTarget {
 public:
  const char* GetName() const override { return "DebuggerConsoleLogTarget"; }

 protected:
  void Output(const char* line, size_t length) override;
};

// The logger's built-in console targets (null while there is no logger).
StdErrLogTarget* GetStdErrLogTarget();
StdOutLogTarget* GetStdOutLogTarget();
DebuggerConsoleLogTarget* GetDebuggerConsoleLogTarget();

}  // namespace Kest
