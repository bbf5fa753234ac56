// Processes: spawning with an argument vector, handles, waits, exit codes and
// termination, standing in for Win32 process handles.
//
// A process is spawned with posix_spawn (never through a shell) into its own
// process group. A NativeProcess is a handle (a pidfd) to one process; handles
// of processes this program spawned also carry the child's exit status. Every
// spawned child is reaped: its status is collected when a wait or a query sees
// it end, and children nobody waits for are collected at the next spawn or
// open. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>


namespace Kest::Platform {

class NativeProcess;
using ProcessRef = std::shared_ptr<NativeProcess>;

// Starts `executable` (a path; relative paths are taken from the current
// directory) with argv = {executable, arguments...} in `workingDirectory`
// (empty: the current one). Returns null and sets the last error (2 for a
// missing executable or directory, 5 when it cannot be run) on failure.
ProcessRef SpawnNativeProcess(const std::string& executable, const std::string& workingDirectory,
                              const std::vector<std::string>& arguments);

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
