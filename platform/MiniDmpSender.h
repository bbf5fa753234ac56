// Stand-in for the crash-reporter SDK's MiniDmpSender.
//
// Once constructed it handles SIGSEGV, SIGBUS, SIGILL and SIGFPE on an
// alternate stack (the constructing thread's and those of threads started
// later through StartNativeThread): it calls the callback with code 80 and a
// MiniDmpCrashInfo, then writes, beside the setLogFilePath file, a folder
// "crash-<pid>/" with report.txt (signal, code, address, the constructor's
// arguments and flags, the identifier, the dump type) and a copy of every
// file given to sendAdditionalFile ("\" read as "/"), and appends a line to
// that file. Nothing is uploaded. Best effort: what cannot be written is
// skipped. Then the signal goes on to the handler installed before (as the
// fatal-signal handler does), so both run whichever was installed first.
//
// One instance is active at a time (the last constructed). Configuration
// calls come from the main thread; sendAdditionalFile from the callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Kest::Platform {

// The code the callback receives while a report for an exception is made.
inline constexpr uint32_t kMiniDmpExceptionCode = 80;

// What the callback's value points at during a crash.
struct MiniDmpCrashInfo {
  int signal = 0;
  uint32_t exceptionCode = 0;     // Windows code of the signal
  uint64_t exceptionAddress = 0;  // the faulting instruction
  uint64_t faultAddress = 0;      // the address accessed (SIGSEGV, SIGBUS)
  bool writeAccess = false;       // the access was a write
  uint32_t parameterCount = 0;    // the exception record's parameters
  uint64_t parameters[2] = {};
};

// (code, value, extra) -> whether the report goes on.
using MiniDmpCallback = bool (*)(uint32_t code, void* value, void* extra);

class MiniDmpSender {
 public:
  MiniDmpSender(const std::u16string& database, const std::u16string& application,
                const std::u16string& version, const char16_t* appIdentifier, uint32_t flags);
  virtual ~MiniDmpSender();
  MiniDmpSender(const MiniDmpSender&) = delete;
  MiniDmpSender& operator=(const MiniDmpSender&) = delete;

  void setCallback(MiniDmpCallback callback);
  void setMiniDumpType(uint32_t type);
  void setLogFilePath(const std::u16string& path);
  void resetAppIdentifier(const std::u16string& identifier);
  void sendAdditionalFile(const std::u16string& path);
  // Reports as a crash would, for the given record; returns 1.
  long unhandledExceptionHandler(const MiniDmpCrashInfo* info);

  // Observers (tests and diagnostics).
  uint32_t Flags() const { return flags_; }
  uint32_t MiniDumpType() const { return dumpType_.load(); }
  std::string LogFilePath() const;
  std::string AppIdentifier() const;
  std::vector<std::string> AdditionalFiles() const;

  // Writes the report for info (the signal handler's work).
  void Report(const MiniDmpCrashInfo& info);

 private:
  void WriteReportFolder(const MiniDmpCrashInfo& info);

  const std::string database_;  // UTF-8 copies of the constructor's texts
  const std::string application_;
  const std::string version_;
  const uint32_t flags_;
  std::atomic<MiniDmpCallback> callback_{nullptr};
  std::atomic<uint32_t> dumpType_{0};
  // Guards logFilePath_, identifier_ and files_; the signal handler tries it
  // and writes without the lists when another thread holds it.
  mutable std::mutex mutex_;
  std::string logFilePath_;
  std::string identifier_;
  std::vector<std::string> files_;
};

}  // namespace Kest::Platform
