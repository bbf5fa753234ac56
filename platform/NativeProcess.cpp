#include "platform/NativeProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/Win32Error.h"

extern char** environ;

namespace Kest::Platform {

// What is known of one spawned child. Guarded by the registry mutex.
struct ChildRecord {
  pid_t pid = 0;
  bool reaped = false;
  int status = 0;               // waitpid status once reaped
  bool terminatedByUs = false;  // TerminateNativeProcess sent the kill
};

class NativeProcess {
 public:
  ~NativeProcess() {
    if (pidfd >= 0) close(pidfd);
  }
  pid_t pid = 0;
  int pidfd = -1;
  std::shared_ptr<ChildRecord> child;  // null for processes we did not spawn
};

namespace {

// Direct system calls: the C library's declarations of these lack C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

// Children spawned and not yet reaped.
std::mutex g_registryMutex;
std::map<pid_t, std::shared_ptr<ChildRecord>>& Registry() {
  static auto* registry = new std::map<pid_t, std::shared_ptr<ChildRecord>>;
  return *registry;
}

// Collects the status of `child` if it has ended. Registry mutex held.
void TryReapLocked(ChildRecord& child) {
  if (child.reaped) return;
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(child.pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == child.pid || (rc < 0 && errno == ECHILD)) {
    // ECHILD: someone else reaped it; nothing more can be learned.
    child.reaped = true;
    child.status = rc == child.pid ? status : 0;
    Registry().erase(child.pid);
  }
}

// Reaps the ended children no handle refers to. A held child is left to its
// handles: reaped here, its id could be reused while a holder still addresses
// it. Registry mutex held; handles are made only under it, so a count of one
// (the registry's own) cannot grow meanwhile.
void ReapUnheldLocked() {
  auto& registry = Registry();
  for (auto it = registry.begin(); it != registry.end();) {
    const bool held = it->second.use_count() > 1;
    // A copy keeps the record alive while reaping erases the registry's own.
    const std::shared_ptr<ChildRecord> record = it->second;
    ++it;
    if (!held) TryReapLocked(*record);
  }
}

// Signals the child starts with at their default action (posix_spawn's
// SETSIGDEF set).
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGCHLD, SIGINT,  SIGTERM,
                                     SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2};

// posix_spawn with the child in its own process group, the signals above at
// their defaults and none blocked. 0 or an errno value.
int PosixSpawn(const std::string& path, const std::string& workingDirectory, char* const* argv,
               pid_t* pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kDefaultedSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  // The child gets only 0-2: descriptors opened without O_CLOEXEC (by
  // libraries too) are not its business.
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Closes the descriptors first to last (inclusive). Async-signal-safe.
void CloseDescriptors(unsigned first, unsigned last) {
  if (first > last) return;
  if (close_range(first, last, 0) == 0 || errno != ENOSYS) return;
  // Kernels before 5.9: one at a time, up to the highest number this process
  // may open.
  rlimit files{};
  const rlim_t bound = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 65536;
  const auto end = static_cast<unsigned>(
      std::min<rlim_t>({bound, static_cast<rlim_t>(last) + 1, rlim_t{UINT_MAX}}));
  for (unsigned fd = first; fd < end; ++fd) close(static_cast<int>(fd));
}

// Ends a forked child whose set-up failed, with errno sent to the parent.
[[noreturn]] void FailForkedChild(int errorPipe) {
  const int error = errno;
  (void)!write(errorPipe, &error, sizeof error);
  _exit(127);
}

// The child's side of ForkSpawn: the set-up PosixSpawn asks for, then the
// file size limit, the descriptors above 2 closed, then exec. Only system
// calls: the parent has other threads.
[[noreturn]] void RunForkedChild(const char* path, char* const* argv,
                                 const std::string& workingDirectory, const rlimit& fileSize,
                                 int errorPipe) {
  // Every signal is blocked (since before the fork). No handler of this
  // program may run in the child once they are let through.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)
      sigaction(sig, &byDefault, nullptr);
  }
  for (int sig : kDefaultedSignals) sigaction(sig, &byDefault, nullptr);
  if (setpgid(0, 0) != 0) FailForkedChild(errorPipe);
  if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0)
    FailForkedChild(errorPipe);
  // A write past the limit then fails (EFBIG) instead of ending the program.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  rlimit current{};
  if (sigaction(SIGXFSZ, &ignore, nullptr) != 0 || getrlimit(RLIMIT_FSIZE, &current) != 0)
    FailForkedChild(errorPipe);
  const rlimit lowered{std::min(current.rlim_cur, fileSize.rlim_cur),
                       std::min(current.rlim_max, fileSize.rlim_max)};
  if (setrlimit(RLIMIT_FSIZE, &lowered) != 0) FailForkedChild(errorPipe);
  // The child gets only 0-2, and the error pipe until the exec closes it.
  const unsigned pipeEnd = static_cast<unsigned>(errorPipe);
  if (pipeEnd >= 3) {
    CloseDescriptors(3, pipeEnd - 1);
    CloseDescriptors(pipeEnd + 1, UINT_MAX);
  } else {
    CloseDescriptors(3, UINT_MAX);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(path, argv, environ);
  FailForkedChild(errorPipe);
}

// Spawns as PosixSpawn does, under `limits`, which posix_spawn cannot set:
// they are in force before the program's first instruction. 0 or an errno
// value (also one of a failed exec, read back through a close-on-exec pipe).
int ForkSpawn(const std::string& path, const std::string& workingDirectory, char* const* argv,
              const SpawnLimits& limits, pid_t* pid) {
  const rlimit fileSize{static_cast<rlim_t>(limits.maxFileSize),
                        static_cast<rlim_t>(limits.maxFileSize)};
  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return errno;
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t child = fork();
  if (child == 0) {
    close(errorPipe[0]);
    RunForkedChild(path.c_str(), argv, workingDirectory, fileSize, errorPipe[1]);
  }
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  close(errorPipe[1]);
  if (child < 0) {
    close(errorPipe[0]);
    return forkError;
  }
  int childError = 0;
  ssize_t got;
  do {
    got = read(errorPipe[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  close(errorPipe[0]);
  if (got != static_cast<ssize_t>(sizeof childError)) {
    *pid = child;  // the pipe closed at the exec
    return 0;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return childError;
}

std::string AbsoluteExecutable(const std::string& executable) {
  if (executable.empty() || executable[0] == '/') return executable;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return executable;
  std::string path = cwd;
  if (path.back() != '/') path += '/';
  return path + executable;
}

// Reads /proc/<pid>/stat; fills parent and start time (clock ticks after boot).
bool ReadStat(uint32_t pid, uint32_t* parent, unsigned long long* startTicks) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  FILE* file = fopen(path, "re");
  if (file == nullptr) return false;
  char buffer[1024];
  size_t n = fread(buffer, 1, sizeof buffer - 1, file);
  fclose(file);
  buffer[n] = '\0';
  // The command name in parentheses may hold blanks and ')': skip to the last one.
  char* close = strrchr(buffer, ')');
  if (close == nullptr) return false;
  char state = 0;
  unsigned ppid = 0;
  unsigned long long start = 0;
  // Fields after the name: state(3) ppid(4) ... starttime(22).
  int got = sscanf(close + 1,
                   " %c %u %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                   &state, &ppid, &start);
  if (got != 3) return false;
  if (parent != nullptr) *parent = ppid;
  if (startTicks != nullptr) *startTicks = start;
  return true;
}

uint64_t BootTimeMs() {
  static const uint64_t bootMs = [] {
    uint64_t result = 0;
    FILE* file = fopen("/proc/stat", "re");
    if (file == nullptr) return result;
    char line[256];
    while (fgets(line, sizeof line, file) != nullptr) {
      unsigned long long seconds = 0;
      if (sscanf(line, "btime %llu", &seconds) == 1) {
        result = seconds * 1000;
        break;
      }
    }
    fclose(file);
    return result;
  }();
  return bootMs;
}

}  // namespace

ProcessRef SpawnNativeProcess(const std::string& executable, const std::string& workingDirectory,
                              const std::vector<std::string>& arguments,
                              const SpawnLimits& limits) {
  std::string path = AbsoluteExecutable(executable);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::lock_guard<std::mutex> lock(g_registryMutex);
  ReapUnheldLocked();
  pid_t pid = 0;
  const int rc = limits.maxFileSize == SpawnLimits::kNoFileSizeLimit
                     ? PosixSpawn(path, workingDirectory, argv.data(), &pid)
                     : ForkSpawn(path, workingDirectory, argv.data(), limits, &pid);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return nullptr;
  }
  auto record = std::make_shared<ChildRecord>();
  record->pid = pid;
  Registry()[pid] = record;
  auto process = std::make_shared<NativeProcess>();
  process->pid = pid;
  process->child = record;
  // The child is not reaped yet, so its id cannot have been reused.
  process->pidfd = PidfdOpen(pid);
  return process;
}

ProcessRef OpenNativeProcess(uint32_t processId) {
  if (processId == 0 || processId > static_cast<uint32_t>(INT_MAX)) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_registryMutex);
  ReapUnheldLocked();
  int fd = PidfdOpen(static_cast<pid_t>(processId));
  if (fd < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  auto process = std::make_shared<NativeProcess>();
  process->pid = static_cast<pid_t>(processId);
  process->pidfd = fd;
  auto it = Registry().find(process->pid);
  if (it != Registry().end()) process->child = it->second;
  return process;
}

uint32_t NativeProcessId(const NativeProcess& process) { return static_cast<uint32_t>(process.pid); }

ProcessWaitResult WaitNativeProcess(NativeProcess& process, uint32_t timeoutMs) {
  if (process.child) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    TryReapLocked(*process.child);
    if (process.child->reaped) return ProcessWaitResult::kExited;
  }
  if (process.pidfd < 0) {
    SetLastError(kErrorInvalidHandle);
    return ProcessWaitResult::kFailed;
  }
  using Clock = std::chrono::steady_clock;
  const bool unlimited = timeoutMs == 0xFFFFFFFFu;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int waitMs = -1;
    if (!unlimited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = left > 0 ? static_cast<int>(left < INT_MAX ? left : INT_MAX) : 0;
    }
    pollfd pfd{process.pidfd, POLLIN, 0};
    int rc = poll(&pfd, 1, waitMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      SetLastErrorFromErrno();
      return ProcessWaitResult::kFailed;
    }
    if (rc > 0) break;
    if (!unlimited && Clock::now() >= deadline) return ProcessWaitResult::kTimedOut;
  }
  if (process.child) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    TryReapLocked(*process.child);
  }
  return ProcessWaitResult::kExited;
}

ProcessExitState NativeProcessExitCode(NativeProcess& process, int32_t* code) {
  if (process.child) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    ChildRecord& child = *process.child;
    TryReapLocked(child);
    if (!child.reaped) return ProcessExitState::kRunning;
    if (WIFEXITED(child.status)) {
      *code = WEXITSTATUS(child.status);
    } else if (WIFSIGNALED(child.status)) {
      int sig = WTERMSIG(child.status);
      *code = (child.terminatedByUs && sig == SIGKILL) ? 0 : 128 + sig;
    } else {
      *code = 0;
    }
    return ProcessExitState::kExited;
  }
  if (WaitNativeProcess(process, 0) == ProcessWaitResult::kTimedOut) return ProcessExitState::kRunning;
  return ProcessExitState::kUnknown;
}

bool TerminateNativeProcess(NativeProcess& process) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  if (process.child) {
    if (process.child->reaped) {
      SetLastError(kErrorAccessDenied);  // as for a process that has already ended
      return false;
    }
    process.child->terminatedByUs = true;
  }
  int rc = process.pidfd >= 0 ? PidfdSendSignal(process.pidfd, SIGKILL)
                              : kill(process.pid, SIGKILL);
  if (rc != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool ReadProcessImagePath(uint32_t processId, std::string* path) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%u/exe", processId);
  char buffer[PATH_MAX];
  ssize_t n = readlink(link, buffer, sizeof buffer);
  if (n <= 0) {
    SetLastErrorFromErrno();
    return false;
  }
  path->assign(buffer, static_cast<size_t>(n));
  return true;
}

uint64_t ProcessCreationTimeMs(uint32_t processId) {
  unsigned long long ticks = 0;
  if (!ReadStat(processId, nullptr, &ticks)) return 0;
  uint64_t boot = BootTimeMs();
  if (boot == 0) return 0;
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return boot + ticks * 1000 / static_cast<uint64_t>(hz);
}

bool ListProcesses(std::vector<ProcessEntry>* entries) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) {
    SetLastErrorFromErrno();
    return false;
  }
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    unsigned long pid = strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == 0) continue;
    uint32_t parent = 0;
    // A process that ended since the directory was read is left out.
    if (!ReadStat(static_cast<uint32_t>(pid), &parent, nullptr)) continue;
    entries->push_back({static_cast<uint32_t>(pid), parent});
  }
  closedir(dir);
  return true;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

namespace {
ProcessTableSource g_systemTable;
std::atomic<ProcessTableSource*> g_processTable{&g_systemTable};
}  // namespace

ProcessTableSource& GetProcessTableSource() { return *g_processTable.load(); }

void SetProcessTableSource(ProcessTableSource* source) {
  g_processTable.store(source != nullptr ? source : &g_systemTable);
}

}  // namespace Kest::Platform
