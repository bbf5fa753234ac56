// Running the JojoDiff tool "jpatch.exe" as a child process and reading its
// exit code. A runner owns the process handle of one run at a time; make one
// per thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Process.h"

namespace JojoDiff {

// The jpatch result table, by result number t (0 to 12).
struct JPatchResult {
  bool success;
  const char* text;
};
// The row of t; 9 and numbers above 12 read {false, "Unknown error."}.
JPatchResult GetJPatchResult(int t);

inline constexpr int kJPatchUnknownExitCode = 10;
inline constexpr int kJPatchTimedOut = 11;
inline constexpr int kJPatchUnknownError = 12;

class AbstractRunner {
 public:
  // `executable` names the tool to run in place of GetExecutableName beside
  // the running program (empty: beside it). `cancel` (borrowed, may be null)
  // is watched while the tool runs: once set, the tool and everything it
  // started are killed and the run fails.
  explicit AbstractRunner(std::string executable = {},
                          const Kest::CancellationToken* cancel = nullptr)
      : executable_(std::move(executable)), cancel_(cancel) {}
  virtual ~AbstractRunner() = default;
  AbstractRunner(const AbstractRunner&) = delete;
  AbstractRunner& operator=(const AbstractRunner&) = delete;

  // The tool's file name.
  virtual const char* GetExecutableName() const = 0;

  // The folder of the running program's executable followed by the tool's
  // name (or the tool named at construction); false and an empty path when
  // the program's own path is not available.
  bool GetExecutablePath(std::string* path) const;

  // Runs the tool with `arguments` (one already in double quotes loses them)
  // and waits up to timeoutMs (-1: no limit). 0 with *exitCode set when it
  // ran and its exit code was read; 2 when the wait timed out (the tool is
  // ended); 1 for every other failure, cancellation included.
  int RunToCompletion(const std::vector<std::string>& arguments, int timeoutMs, int32_t* exitCode);

  // The largest file the tool may write, in force from its first
  // instruction; a write past it fails, and so does the tool. No limit by
  // default.
  void SetOutputLimit(uint64_t limit) { outputLimit_ = limit; }

 protected:
  // Called once the tool with that process id runs, before the wait; does
  // nothing. Tests hold the runner here.
  virtual void OnSpawned(uint32_t /*processId*/) {}

 private:
  static constexpr int kWaitCancelled = -1;

  bool SpawnProcess(const std::string& path, const std::vector<std::string>& arguments);
  // A ProcessWaitCode, or kWaitCancelled after the tool was killed.
  int WaitToFinish(const std::string& path, int timeoutMs);
  bool GetExitCode(int32_t* code);

  std::string executable_;
  const Kest::CancellationToken* cancel_;
  // Of the running tool; empty between runs. While it is held the tool is
  // not reaped, so its process id names the tool.
  Kest::ProcessHandle process_;
  uint64_t outputLimit_ = Kest::Platform::SpawnLimits::kNoFileSizeLimit;
};

class JPatchRunner : public AbstractRunner {
 public:
  using AbstractRunner::AbstractRunner;
  const char* GetExecutableName() const override { return "jpatch.exe"; }

  // Runs jpatch on the three files and returns the result number t: the
  // exit code for 0 to 8, 10 for any other exit code, 11 when the wait timed
  // out, 12 when the tool could not be run or was cancelled.
  int ApplyPatch(const char* source, const char* patch, const char* patched);
};

}  // namespace JojoDiff
