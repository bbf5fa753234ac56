// Processes: spawning with an argument vector, handles, waits, exit codes and
// termination, standing in for Win32 process handles.
//
// A process is spawned with posix_spawn, or by fork and exec when it gets
// limits (never through a shell), into its own process group, with only
// descriptors 0-2 of this process. A NativeProcess is a handle (a pidfd) to one process; handles
// of processes this program spawned also carry the child's exit status. Every
// spawned child is reaped: its status is collected when a wait or a query
// through one of its handles sees it end, and a child that ended once no
// handle to it is left is collected at the next spawn or open. So while a
// handle is held its process id names that child. All functions are
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>


namespace Kest::Platform {

class NativeProcess;
using ProcessRef = std::shared_ptr<NativeProcess>;

// Limits a spawned program runs under from its first instruction on. A limit
// is never raised above this process's own.
struct SpawnLimits {
  static constexpr uint64_t kNoFileSizeLimit = UINT64_MAX;
  // The largest file it may write, in bytes (RLIMIT_FSIZE, soft and hard, so
  // it cannot raise it). A write past it fails with EFBIG: the program starts
  // with SIGXFSZ ignored. kNoFileSizeLimit: this process's own limit.
  uint64_t maxFileSize = kNoFileSizeLimit;
};

// Starts `executable` (a path; relative paths are taken from the current
// directory) with argv = {executable, arguments...} in `workingDirectory`
// (empty: the current one) under `limits`. Returns null and sets the last
// error (2 for a missing executable or directory, 5 when it cannot be run)
// on failure.
ProcessRef SpawnNativeProcess(const std::string& executable, const std::string& workingDirectory,
                              const std::vector<std::string>& arguments,
                              const SpawnLimits& limits = {});

// A handle to a running or ended-but-unreaped process by id; null (last error
// 87) when there is no such process.
ProcessRef OpenNativeProcess(uint32_t processId);

uint32_t NativeProcessId(const NativeProcess& process);

enum class ProcessWaitResult { kExited, kTimedOut, kFailed };

// Waits up to timeoutMs (0xFFFFFFFF: no limit) for the process to end. A
// zombie counts as ended.
ProcessWaitResult WaitNativeProcess(NativeProcess& process, uint32_t timeoutMs);

enum class ProcessExitState { kExited, kRunning, kUnknown };

// kExited with *code set for an ended child: its exit status, 128+N when a
// signal N ended it, 0 when TerminateNativeProcess ended it. kUnknown for an
// ended process that is not this program's child.
ProcessExitState NativeProcessExitCode(NativeProcess& process, int32_t* code);

// Kills the process (SIGKILL). Its exit code then reads 0.
bool TerminateNativeProcess(NativeProcess& process);

// The full path of the process's executable; false when it cannot be read.
bool ReadProcessImagePath(uint32_t processId, std::string* path);

// When the process was started, in milliseconds since 1970 (10 ms steps); 0
// when unknown.
uint64_t ProcessCreationTimeMs(uint32_t processId);

struct ProcessEntry {
  uint32_t processId = 0;
  uint32_t parentId = 0;
};

// Every process of the system with its reported parent, in /proc order.
// False (last error set) when the list cannot be read.
bool ListProcesses(std::vector<ProcessEntry>* entries);

uint32_t CurrentProcessId();

// What the process walk reads: the three functions above by default. Tests
// put a staged table in its place; replace it only while no walk runs.
class ProcessTableSource {
 public:
  virtual ~ProcessTableSource() = default;
  virtual bool List(std::vector<ProcessEntry>* entries) { return ListProcesses(entries); }
  virtual uint64_t CreationTimeMs(uint32_t processId) { return ProcessCreationTimeMs(processId); }
  virtual bool ImagePath(uint32_t processId, std::string* path) {
    return ReadProcessImagePath(processId, path);
  }
};

ProcessTableSource& GetProcessTableSource();
// Null restores the system's table.
void SetProcessTableSource(ProcessTableSource* source);

}  // namespace Kest::Platform
