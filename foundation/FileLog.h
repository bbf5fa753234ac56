// File log targets and the run's log file.
//
// `FileLogTarget` writes each entry to a file under the target's lock;
// `AsyncFileLogger` queues formatted lines for its writer thread
// "AsyncFileLogger", which writes them in batches: at least every flush
// interval, at once for ERROR and ALWAYS entries, and when the queue reaches
// its threshold. `FileLog` holds the run's log file ("#D_#P_" + name + suffix
// in the log directory) and a reference on the logger.
//
// Lock order: the logger's lock, then a target's lock, then the queue's
// lock. The list of open file targets has its own lock, never taken while
// the logger's lock is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LogTargets.h"
#include "foundation/Sync.h"
#include "foundation/Thread.h"

namespace Kest {

struct FileLogSettings {
  // "#D" becomes the opening time (FormatDateTimeForFileName) and "#P" the
  // process id; "\" becomes "/".
  std::string pathTemplate = "#D_log.txt";
  bool unbuffered = true;    // the appending stream gets no buffer
  uint32_t maximumSize = 0;  // bytes; 0 = no limit
};

struct AsyncFileLoggerSettings {
  uint32_t flushIntervalMs = 1000;
  uint32_t queueThreshold = 100;  // queued lines that wake the writer
};

// The notice written once when a size limit is passed.
inline constexpr const char* kMaxLogSizeNotice =
    "Max log file size reached: %d. No more entries will be written to the log file.\n";

// The size cap of the run's log file unless a setting gives another.
inline constexpr uint32_t kDefaultRunLogMaximumSize = 256u << 20;

// A file's size limit: the line that passes the maximum is still written,
// followed by the notice; later lines are only counted. Not thread-safe.
struct LogSizeLimit {
  enum class Verdict { kWrite, kWriteWithNotice, kDrop };
  // Counts a line of length bytes and tells what to do with it.
  Verdict Admit(size_t length);
  void Reset(uint32_t newMaximum);

  uint32_t maximum = 0;  // bytes; 0 = no limit
  uint64_t written = 0;  // bytes of the lines written
  uint64_t dropped = 0;  // bytes of the lines left out
  bool reached = false;
};

class FileLogTarget : public LogTarget {
 public:
  FileLogTarget() = default;
  ~FileLogTarget() override;

  // The file-name part of the path.
  const char* GetName() const override;
  // Closes, takes the settings, expands the path, creates the file (writing
  // initialData when given, else a header entry "Logging started at ..."),
  // then reopens it for appending. Failures are silent: the target then
  // holds no file, and stays detached when the file could not be created.
  void Open(const LogTargetSettings& settings, const FileLogSettings& fileSettings,
            const char* initialData = nullptr, size_t initialLength = 0);
  bool Write(const LogEntry& entry) override;
  // Leaves the open targets, detaches, closes the file.
  void Close() override;
  void Flush() override;

  bool IsOpen() const;
  // The expanded path after Open.
  std::string GetPath() const;
  virtual uint64_t GetBytesWritten() const;
  virtual uint64_t GetBytesDropped() const;
  virtual bool IsLimitReached() const;

 protected:
  // The size limit's notice as a line, at level WARN and the current time.
  size_t FormatLimitNotice(char* line, uint32_t maximum) const;
  // Writes bytes to the open file; false when none is open or it failed.
  // Called under the target's lock or by the writer thread.
  bool WriteToFile(const char* data, size_t length);
  void FlushFile();
  // Closes the file; called under the target's lock.
  void CloseFile();

 private:
  std::string path_ = "#D_log.txt";  // guarded by lock_
  bool unbuffered_ = true;           // guarded by lock_
  FILE* file_ = nullptr;             // owned; guarded by lock_ (the writer's while running)
  LogSizeLimit limit_;               // of the synchronous writes; guarded by lock_
};

class AsyncFileLogger : public FileLogTarget {
 public:
  AsyncFileLogger() = default;
  ~AsyncFileLogger() override;

  // Opens the file and starts the writer thread.
  void Start(const LogTargetSettings& settings, const FileLogSettings& fileSettings,
             const AsyncFileLoggerSettings& asyncSettings);
  // Formats the line and queues it; wakes the writer for ERROR and above or
  // when the queue reaches its threshold. The file settings' maximum size
  // holds for the queued lines: the line past it is queued with the notice,
  // later ones are only counted.
  bool Write(const LogEntry& entry) override;
  // Wakes the writer; nothing is written by the caller.
  void Flush() override;
  // Detaches, stops the writer after it wrote every queued line, writes what
  // was queued after it ended, and closes the file.
  void Close() override;

  size_t QueuedLineCount() const;
  // Waits at most timeoutMs until the writer has written every line queued
  // before the call (after a Flush, it writes at once); false when it did
  // not. Takes no lock, so the crash report path may call it whatever the
  // crashing thread held.
  bool WaitUntilWritten(uint32_t timeoutMs) const;
  uint64_t GetBytesWritten() const override;
  uint64_t GetBytesDropped() const override;
  bool IsLimitReached() const override;

 private:
  void RunWriter();
  // Waits for the wake event; kWaitSignalled, kWaitTimedOut or kWaitFailed.
  uint32_t WaitForWake(uint32_t milliseconds);
  void Wake();
  // Writes and flushes the queued lines; false when there were none.
  bool WriteQueued();
  void StopWriter();

  mutable std::mutex queueLock_;
  // Queued lines, one after the other, and how many there are; guarded by
  // queueLock_. One buffer instead of a string per line keeps producers from
  // allocating once the buffer has grown.
  std::string queue_;
  size_t queuedLines_ = 0;
  // Lines queued since Start, counted under queueLock_; and how many of them
  // the writer has written (or failed to), stored after each pass. Atomic so
  // that WaitUntilWritten reads them without the lock.
  std::atomic<uint64_t> queuedTotal_{0};
  std::atomic<uint64_t> writtenTotal_{0};
  LogSizeLimit queuedLimit_;  // of the queued lines; guarded by queueLock_
  // The writer's side of the swap: written out, then emptied with its
  // capacity kept. Used by the writer thread, or by Close once it ended.
  std::string writing_;
  std::unique_ptr<Thread> writer_;  // started by Start, joined by Close; null when stopped
  // Auto-reset; set by producers, Flush and Close, waited on by the writer.
  std::shared_ptr<SyncEvent> wake_ = CreateSyncEvent(false, false);
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> flushIntervalMs_{1000};
  std::atomic<uint32_t> queueThreshold_{100};
};

// Deletes the oldest files matching directory + "*" + pattern until
// keepCount - 1 remain (files with equal write times count once), for at most
// one second; failures are ignored. Nothing happens when the directory does
// not exist.
void DeleteOldLogFiles(const std::string& directory, const std::string& pattern,
                       uint32_t keepCount);

// The run's log file: directory + "#D_#P_" + name + suffix (the directory
// ends with its separator). Building it takes a logger reference, prunes old
// files, starts an AsyncFileLogger at level OKAY with the template
// "#H| #L| #M" and the given maximum size (0: none), and makes it the current
// file log.
class FileLog {
 public:
  FileLog(const std::string& directory, const std::string& name, uint32_t keepCount,
          const std::string& suffix = ".log", uint32_t maximumSize = 0);
  ~FileLog();
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  AsyncFileLogger& GetLogger() { return *logger_; }

 private:
  std::unique_ptr<AsyncFileLogger> logger_;
};

// The current file log's logger, or null.
AsyncFileLogger* GetFileLogger();
// The current log file's path, or empty.
std::string GetFileLogPath();

// Flushes every open file target (wakes asynchronous writers).
void FlushLogs();

// Builds the run's file log with keep count 10, suffix ".log" and the
// maximum size, then lets every entry except XTR entries through the logger
// (minimum level OKAY).
std::unique_ptr<FileLog> CreateFileLog(const std::string& directory, const std::string& name,
                                       uint32_t maximumSize = kDefaultRunLogMaximumSize);

}  // namespace Kest
