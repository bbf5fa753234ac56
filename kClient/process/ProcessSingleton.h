// The process singleton: one host per installation. A lockfile in the
// install root records which process holds the role and how to reach its
// local API ("name:pid:port:credential:scheme"). A second start hands its
// arguments to the running host over that API and exits; with auto-kill, or
// when the running host cannot be reached, it ends the running host and
// takes the role.
//
// Used on the main thread of a starting process; processes are serialised by
// a guard lock on "lockfile_" beside the lockfile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/LockFile.h"
#include "platform/FileRangeLock.h"

namespace Kest::Client {

// Suffix of the application name that a repair process writes.
inline constexpr std::string_view kRepairNameSuffix = "-repair";

// The values read back from a lockfile line.
struct LockfileEntry {
  size_t pieceCount = 0;  // non-empty pieces of the line
  std::string name;
  // 0 when piece 2 has no leading digits or they do not name a possible
  // process (above the largest pid_t).
  uint32_t processId = 0;
  // 0 when piece 3 has no leading digits or they exceed 65535.
  uint16_t port = 0;
  std::string credential;
  std::string scheme = "https";
};

// Splits text at ':' dropping empty pieces (so an empty credential moves
// the scheme into its place) and reads the values.
LockfileEntry ParseLockfileLine(std::string_view text);

// Whether two executable paths as /proc/<pid>/exe shows them name the same
// program file: equal once a " (deleted)" mark (the file was replaced, as
// by a self-update) is taken off either; empty paths never match.
bool IsSameProgramFile(std::string_view a, std::string_view b);

// Whether processId may be ended as a running host: not 0, 1 or this
// process, and its executable is this program's file (also when one of them
// shows as deleted after the file was replaced).
bool IsKillableHostProcess(uint32_t processId);

// The rule as a message says it ("is owned by another user"); "" for kNone.
const char* DescribeLockfileRefusal(Platform::FileRefusal refusal);

// What a start found when it asked for the host's role.
enum class SingletonOutcome {
  // This process runs as the host: it holds the lock, or the lockfile's line
  // could not be read.
  kAcquired,
  // Another instance holds the role: it took the arguments, or it could not
  // be replaced.
  kRunning,
  // The lockfile or its guard is refused for itself and stays (its name
  // cannot be removed, or this user may not open it), or the lockfile cannot
  // be made, opened or given this process's line (then no lockfile of this
  // process is left): an error names the file and the rule or the system's
  // reason, and no host runs on the installation.
  kRefused,
};

struct ForwardOutcome {
  bool succeeded = false;
  uint32_t processId = 0;
};

class ProcessSingleton {
 public:
  // Time limits of the hand-over, in milliseconds.
  static constexpr uint32_t kForwardBudgetMs = 5000;
  static constexpr uint32_t kAttemptLimitMs = 1000;
  // Pause after a failed attempt, so a refused connection does not spin.
  static constexpr uint32_t kRetryPauseMs = 100;
  static constexpr uint32_t kExitWaitMs = 2000;
  static constexpr uint32_t kRelockTimeoutMs = 1000;

  // directory: where "lockfile" and "lockfile_" live. authorityPath: the PEM
  // certificate of the local API's authority, the only root trusted when
  // calling another instance over https (empty: none, so https calls fail).
  explicit ProcessSingleton(std::string directory, std::string authorityPath = {});
  // When holding the lock: takes the guard, releases the lock (deleting the
  // lockfile), releases the guard.
  ~ProcessSingleton();
  ProcessSingleton(const ProcessSingleton&) = delete;
  ProcessSingleton& operator=(const ProcessSingleton&) = delete;

  // kAcquired when this process may run as the host (holding the lock, or
  // the lockfile could not be read); kRunning when another instance took the
  // arguments or could not be replaced. Writes this process's line
  // "name:pid:port:credential:http(s)" whenever it takes the lock. A lockfile
  // or guard refused for itself (a link, something other than a regular
  // file, another user's file, one with a second name) has its name removed
  // and is taken once more; kRefused, with an error naming the file and the
  // rule, when that fails or this user may not open a file of its own.
  // kRefused too when the lockfile cannot be made or opened (other than a
  // lock held elsewhere) or its line cannot be written, here or after a
  // take-over: the error (also on standard error) names the file and the
  // system's reason, and a lockfile taken is released and removed.
  SingletonOutcome AcquireProcessSingleton(const std::string& applicationName, uint16_t port,
                                           const std::string& credential, bool useHttp,
                                           bool autoKill,
                                           const std::vector<std::string>& arguments);

  // Posts arguments to /kestclient/new-args of the instance at port (as the
  // user "kest" with credential) within kForwardBudgetMs; for a repair
  // process raises its window instead.
  ForwardOutcome ForwardArgumentsToRunningInstance(uint16_t port, const std::string& credential,
                                                   const std::string& scheme, bool isRepair,
                                                   uint32_t processId,
                                                   const std::vector<std::string>& arguments);

  bool HoldsLock() const { return lock_ != nullptr; }
  const std::string& LockfilePath() const { return lockfilePath_; }
  const std::string& GuardPath() const { return guardPath_; }

  // Tests: a shorter hand-over budget.
  void SetForwardBudgetForTesting(uint32_t ms) { forwardBudgetMs_ = ms; }

 private:
  // Ends the process at processId and waits for it (only when it is a
  // killable host), then tries for kRelockTimeoutMs to take the lock.
  void KillAndTakeOver(uint32_t processId);
  // Locks path (waiting for the lock with wait) into *lock. A file refused
  // for itself is replaced as ReplaceRefusedFile says. True also when *lock
  // stays null for a lock held elsewhere or a missing folder; false, with
  // the error logged, when the refused file stays.
  bool TakeLock(const std::string& path, bool wait, std::unique_ptr<LockFile>* lock);
  // Removes the name of the refused entry (only while it still names that
  // entry) and tries once more to lock path. False, with the error logged,
  // when the name cannot be removed or the file at it is refused again; a
  // file of this user that it may not open is left as it is.
  bool ReplaceRefusedFile(const std::string& path, bool wait, const Platform::RefusedFile& refused,
                          std::unique_ptr<LockFile>* lock);
  // Writes line into the held lockfile. On failure reports it and releases
  // the lock, which removes the file; false then.
  bool WriteLine(const std::string& line);
  // The ERROR that ends the start: the lockfile, what fails with it and the
  // system's reason (the last error), in the log and on standard error.
  void ReportUnusableLockfile(const char* what) const;

  const std::string lockfilePath_;
  const std::string guardPath_;
  const std::string authorityPath_;
  uint32_t forwardBudgetMs_ = kForwardBudgetMs;
  std::unique_ptr<LockFile> lock_;  // the held role, or null
};

// A ProcessSingleton that acquired the role, or null (the object is
// destroyed) when acquiring did not return kAcquired.
std::unique_ptr<ProcessSingleton> MakeProcessSingleton(
    const std::string& directory, const std::string& applicationName, uint16_t port,
    const std::string& credential, bool useHttp, bool autoKill,
    const std::vector<std::string>& arguments, const std::string& authorityPath = {});

}  // namespace Kest::Client
