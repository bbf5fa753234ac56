// Starting other programs, watching and waiting for them, reading their exit
// codes, and ending a process together with the processes it started.
//
// Programs are started from an argument vector, never through a shell, each in
// its own process group. Every function may be called from any thread; one
// ProcessHandle is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Failure.h"
#include "platform/NativeProcess.h"

namespace Kest {

// Owner of one process handle; empty when null. Moving leaves the source
// empty; destruction closes the handle (the process runs on).
class ProcessHandle {
 public:
  ProcessHandle() = default;
  explicit ProcessHandle(Platform::ProcessRef process) : process_(std::move(process)) {}
  ProcessHandle(ProcessHandle&& other) noexcept = default;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept = default;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  void Close() { process_.reset(); }
  bool IsEmpty() const { return !process_; }
  // The process id; 0 when empty.
  uint32_t GetId() const { return process_ ? Platform::NativeProcessId(*process_) : 0; }
  Platform::NativeProcess* Get() const { return process_.get(); }

 private:
  Platform::ProcessRef process_;
};

// The longest command line a spawn accepts, in characters, as the program's
// callers count it (the executable and each argument, quoted, joined by
// blanks); longer ones are refused.
inline constexpr size_t kMaxCommandLineLength = 32767;

// Starts `executable` with `arguments` in `workingDirectory` (null or empty:
// the current directory). An argument that begins and ends with a double
// quote has those two quotes removed (callers quote paths); every other
// argument reaches the program byte for byte. On success the handle goes to
// *outHandle when given (a handle held there is closed first), else it is
// closed. Returns false (the last error says why: 2 missing executable or
// directory, 5 not executable, 87 no executable or a command line over
// kMaxCommandLineLength) and leaves *outHandle unchanged on failure. The
// program runs under `limits` from its first instruction.
bool processSpawnA(const char* executable, const char* workingDirectory, int argumentCount,
                   const char* const* arguments, ProcessHandle* outHandle = nullptr,
                   const Platform::SpawnLimits& limits = {});
bool processSpawnA(const char* executable, const char* workingDirectory,
                   const std::vector<std::string>& arguments, ProcessHandle* outHandle = nullptr,
                   const Platform::SpawnLimits& limits = {});
// The same for UTF-16 texts.
bool processSpawnW(const char16_t* executable, const char16_t* workingDirectory, int argumentCount,
                   const char16_t* const* arguments, ProcessHandle* outHandle = nullptr);

using SpawnResult = MaybeType<Failure, std::unique_ptr<ProcessHandle>>;

// Starts a program from UTF-8 texts; on failure a failure whose message is
// "processSpawnW failed:", ": " and the system's text, with the error code.
SpawnResult SpawnProcess(const std::string& executable, const std::string& workingDirectory,
                         const std::vector<std::string>& arguments);
SpawnResult SpawnProcessW(const std::u16string& executable, const std::u16string& workingDirectory,
                          const std::vector<std::u16string>& arguments);

// Results of WaitForProcessExit.
enum ProcessWaitCode : int {
  kProcessWaitOther = 0,
  kProcessWaitNoProcess = 1,
  kProcessWaitTimedOut = 2,
  kProcessWaitFailed = 3,
  kProcessWaitExited = 4,
};

// Results of GetProcessExitCode.
enum ProcessExitQuery : int { kProcessEnded = 0, kProcessQueryFailed = 1, kProcessStillRunning = 2 };
inline constexpr int32_t kStillActive = 259;

// True while the process with that id runs (an ended process that was not yet
// reaped counts as ended); false when there is none.
bool IsProcessRunning(uint32_t processId);
bool IsProcessHandleRunning(const ProcessHandle& handle);

// Waits up to timeoutMs (0xFFFFFFFF: no limit) for the process to end.
int WaitForProcessExit(uint32_t processId, uint32_t timeoutMs);
int WaitForProcessExit(const ProcessHandle& handle, uint32_t timeoutMs);

// Sets *code to -1, then: kProcessEnded with the exit code (128+N for a
// process ended by signal N, 0 after TerminateProcessHandle or
// KillProcessTree); kProcessStillRunning with 259; kProcessQueryFailed for an
// empty handle or a process that is not this program's child.
int GetProcessExitCode(const ProcessHandle& handle, int32_t* code);

// Ends the process; its exit code then reads 0.
bool TerminateProcessHandle(const ProcessHandle& handle);

// The full path of the process's executable, cut to bufferSize - 1 bytes;
// false for a null or empty buffer or when no path can be read.
bool GetProcessImagePath(uint32_t processId, uint32_t bufferSize, char* buffer);
bool GetCurrentProcessImagePath(uint32_t bufferSize, char* buffer);

// One process, as the walk hands it to its visitor.
struct ProcessRecord {
  uint32_t processId = 0;
  // The parent's id; 0 when the reported parent cannot be confirmed as the
  // real one (it must have started no later than the process).
  uint32_t parentId = 0;
  char path[260] = {};  // the executable's full path; empty when unreadable
  char name[260] = {};  // the part of path after the last separator
};

class ProcessVisitor {
 public:
  virtual ~ProcessVisitor() = default;
  // False ends the walk.
  virtual bool Visit(const ProcessRecord& record) = 0;
};

// Walks every process of the system; true only when the walk reached the end.
bool EnumerateProcesses(ProcessVisitor& visitor);

// Ends the root process and all its descendants (never the calling process
// when skipCaller is set). True when every chosen process was ended, also
// when none was.
bool KillProcessTree(uint32_t rootProcessId, bool skipCaller);

}  // namespace Kest
