/*
 * Runs the patch tool as a child process and turns the way it ended into a row of a fixed result
 * table. ApplyPatch builds the arguments and hands them to RunToCompletion, which finds the
 * executable, spawns it, waits and reads its exit code. The steps share process_, so they must run
 * in that order, and one runner can serve only one run at a time. With a cancellation token the
 * wait is cut into short slices, so that a cancel request is noticed while the tool still runs.
 */
#include "KUPS/Common/JPatchRunner.h"

#include <chrono>
#include <utility>

#include "KUPS/Common/LogError.h"
#include "foundation/Path.h"

namespace JojoDiff {
namespace {

namespace Log = Kest::KUPS::Log;
using Kest::LogPrintf;
using Kest::kLogError;
using Kest::kLogOkay;

// How often a wait that watches a cancellation token looks at it.
constexpr uint32_t kCancelPollMs = 50;
// How long a killed tool is given to end, so that it is reaped.
constexpr uint32_t kReapMs = 5000;

// Indexed directly by result number, so the order is fixed: rows 0 to 8 are the tool's own exit
// codes, and rows 10 to 12 must stay in step with the kJPatch constants of the header.
constexpr JPatchResult kResults[] = {
    {true, "Patch applied successfully."},   {false, "Invalid arguments."},
    {false, "Failed to open original file."}, {false, "Failed to open patch file."},
    {false, "Failed to open output file."},   {false, "Error seeking file."},
    {false, "64-bit numbers not supported."}, {false, "Error reading file."},
    {false, "Error writing file."},           {false, "Should never use this value."},
    {false, "Unknown exit code."},            {false, "Timed out."},
    {false, "Unknown error."},
};

}  // namespace

// The range check keeps the index inside the table. Row 9 is a filler and is never handed out: 9,
// -1 and 13 all give row 12.
JPatchResult GetJPatchResult(int t) {
  if (t < 0 || t == 9 || t > kJPatchUnknownError) return kResults[kJPatchUnknownError];
  return kResults[t];
}

bool AbstractRunner::GetExecutablePath(std::string* path) const {
  path->clear();
  if (!executable_.empty()) {
    *path = executable_;
    return true;
  }
  // No separator is added between folder and tool name, so the folder has to end in one.
  char folder[Kest::kMaxPath];
  if (!Kest::GetExecutableDirectory(sizeof folder, folder)) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to get the executable path.",
              "JojoDiff::AbstractRunner::GetExecutablePath");
    return false;
  }
  *path = std::string(folder) + GetExecutableName();
  return true;
}

bool AbstractRunner::SpawnProcess(const std::string& path,
                                  const std::vector<std::string>& arguments) {
  constexpr const char* kName = "JojoDiff::AbstractRunner::SpawnProcess";
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: Spawning '%s'.", kName, path.c_str());
  Kest::Platform::SpawnLimits limits;
  limits.maxFileSize = outputLimit_;
  if (!Kest::processSpawnA(path.c_str(), nullptr, arguments, &process_, limits)) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Failed to spawn '%s'.  Ensure that the file exists.", kName, path.c_str());
    return false;
  }
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: Spawned '%s' (process ID=%u).", kName,
            path.c_str(), process_.GetId());
  // The hook runs between spawn and wait, when process_ already holds the tool.
  OnSpawned(process_.GetId());
  return true;
}

int AbstractRunner::WaitToFinish(const std::string& path, int timeoutMs) {
  constexpr const char* kName = "JojoDiff::AbstractRunner::WaitToFinish";
  if (timeoutMs < 0) {
    LogPrintf(kLogOkay, Log::DetailCategories(), "%s: Waiting for '%s' to finish (no timeout).",
              kName, path.c_str());
  } else {
    LogPrintf(kLogOkay, Log::DetailCategories(),
              "%s: Waiting for '%s' to finish (timeout=%u milliseconds).", kName, path.c_str(),
              static_cast<unsigned>(timeoutMs));
  }
  // A negative time-out becomes the largest 32-bit value, which stands for waiting without end.
  // Without a token one blocking wait is enough.
  const uint32_t limit = timeoutMs < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(timeoutMs);
  if (cancel_ == nullptr) return Kest::WaitForProcessExit(process_, limit);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The last slice is shortened so that the total keeps to the time-out: with 120 ms and 100 ms
    // spent, the next wait is 20 ms, not 50. The steady clock keeps changes of the system time out
    // of this sum.
    uint32_t slice = kCancelPollMs;
    if (timeoutMs >= 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      if (spent >= timeoutMs) return Kest::kProcessWaitTimedOut;
      slice = std::min<uint32_t>(slice, static_cast<uint32_t>(timeoutMs - spent));
    }
    const int result = Kest::WaitForProcessExit(process_, slice);
    // The token is looked at only after a slice ran out, so a tool that ends within its slice
    // counts as finished even if a cancel arrived meanwhile.
    if (result != Kest::kProcessWaitTimedOut) return result;
    if (cancel_->IsCancelled()) {
      LogPrintf(kLogError, Log::FailureCategories(), "%s: Cancellation request detected, aborting",
                kName);
      // The tool and whatever it started. Held by process_, the tool is not
      // reaped, so its id cannot name another process yet.
      Kest::KillProcessTree(process_.GetId(), true);
      // Bounded, so a tool that does not die cannot block the caller for good; the outcome is the
      // same either way.
      Kest::WaitForProcessExit(process_, kReapMs);
      return kWaitCancelled;
    }
  }
}

bool AbstractRunner::GetExitCode(int32_t* code) {
  if (Kest::GetProcessExitCode(process_, code) != Kest::kProcessEnded) return false;
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: '%s' exited with code '%d'.",
            "JojoDiff::AbstractRunner::GetExitCode", GetExecutableName(), *code);
  return true;
}

int AbstractRunner::RunToCompletion(const std::vector<std::string>& arguments, int timeoutMs,
                                    int32_t* exitCode) {
  std::string path;
  if (GetExecutablePath(&path) && SpawnProcess(path, arguments)) {
    const int waited = WaitToFinish(path, timeoutMs);
    // Starts as the general failure, which also covers a cancelled wait, a failed wait and an
    // unreadable exit code. Only a time-out becomes 2, and only a code that was read becomes 0.
    int result = 1;
    if (waited != Kest::kProcessWaitExited) {
      Kest::TerminateProcessHandle(process_);
      if (waited == Kest::kProcessWaitTimedOut) result = 2;
    } else if (GetExitCode(exitCode)) {
      result = 0;
    }
    // Closed only after the exit code was read or the tool ended, since both need the handle; the
    // next run then starts with an empty one.
    process_.Close();
    return result;
  }
  // Built for the log only; the spawn takes the arguments as a list. The path is empty here when
  // the executable's folder could not be found.
  std::string command = path;
  for (const std::string& argument : arguments) command += " " + argument;
  LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to start process (command = \"%s\").",
            "JojoDiff::AbstractRunner::RunToCompletion", command.c_str());
  process_.Close();
  return 1;
}

int JPatchRunner::ApplyPatch(const char* source, const char* patch, const char* patched) {
  constexpr const char* kName = "JojoDiff::JPatchRunner::ApplyPatch";
  LogPrintf(kLogOkay, Log::ProgressCategories(),
            "%s: originalFileName='%s', patchFileName='%s', patchedFileName='%s'", kName, source,
            patch, patched);
  auto quoted = [](const char* path) { return std::string("\"").append(path).append("\""); };
  const std::vector<std::string> arguments = {quoted(source), quoted(patch), quoted(patched)};
  int32_t exitCode = -1;
  const int outcome = RunToCompletion(arguments, -1, &exitCode);
  if (outcome == 1) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Unknown error", kName);
    return kJPatchUnknownError;
  }
  if (outcome == 2) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Timed out", kName);
    return kJPatchTimedOut;
  }
  if (outcome != 0) return kJPatchUnknownError;
  // Exit codes outside 0 to 8 are folded into one number, so the tool cannot imitate the runner's
  // own results: 3 stays 3, while 11 becomes 10 and does not read as a time-out.
  const int t = exitCode >= 0 && exitCode <= 8 ? exitCode : kJPatchUnknownExitCode;
  const JPatchResult row = GetJPatchResult(t);
  if (row.success) {
    LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: Succeeded (exit code %d): %s", kName,
              exitCode, row.text);
  } else {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed (exit code %d): %s", kName,
              exitCode, row.text);
  }
  return t;
}

}  // namespace JojoDiff
