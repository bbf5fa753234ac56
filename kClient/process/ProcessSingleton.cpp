#include "kClient/process/ProcessSingleton.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>

#include "foundation/Clock.h"
#include "foundation/FatalReport.h"
#include "foundation/Format.h"
#include "foundation/LogTargets.h"
#include "foundation/Logger.h"
#include "foundation/Process.h"
#include "foundation/StringUtil.h"
#include "platform/FileDetails.h"
#include "platform/FileSystem.h"
#include "platform/NativeProcess.h"
#include "platform/NativeThread.h"
#include "platform/WindowHelpers.h"
#include "platform/Win32Error.h"
#include "remoting/binding/Registry.h"
#include "remoting/client/RemotingClient.h"
#include "remoting/server/AcceptedDigests.h"
#include "remoting/transports/SecureSocketCredentials.h"

namespace Kest::Client {
namespace {

constexpr const char* kNewArgsPath = "/kestclient/new-args";
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string JoinPath(const std::string& directory, const char* name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The leading decimal digits of text, or nullopt when there are none or
// their value exceeds max.
std::optional<uint64_t> LeadingNumber(std::string_view text, uint64_t max) {
  uint64_t value = 0;
  size_t digits = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// An executable's path without the mark of a replaced file.
std::string_view WithoutDeletedMark(std::string_view path) {
  if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix)) {
    path.remove_suffix(kDeletedSuffix.size());
  }
  return path;
}

std::string ImagePath(uint32_t processId) {
  char buffer[4096];
  if (!GetProcessImagePath(processId, sizeof buffer, buffer)) return {};
  return buffer;
}

// The system text of the calling thread's last error, without its line end.
std::string LastErrorText() {
  char buffer[256];
  std::string text;
  TrimString(GetLastErrorText(buffer, sizeof buffer), text, "\r\n ");
  return text;
}

// Whether the logger's standard-error target already shows ERROR lines of
// category GEN.
bool StdErrShowsErrors() {
  StdErrLogTarget* target = GetStdErrLogTarget();
  return target != nullptr && target->IsAttached() && GetMinimumLogLevel() <= kLogError &&
         (GetExcludedLogCategories() & kLogGen) == 0 &&
         LogTargetAccepts(target->Interface(), kLogError, kLogGen);
}

// One call message whose arguments are the argument texts.
BindingProperty NewArgsMessage(const std::vector<std::string>& arguments) {
  BindingProperty list;
  list.MakeCollection();
  for (const std::string& argument : arguments) list.Append() = argument;
  BindingProperty message;
  message.MakeCollection();
  for (int i = 0; i < 3; ++i) message.Append();
  message.Append() = std::move(list);
  return message;
}

}  // namespace

LockfileEntry ParseLockfileLine(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const size_t colon = text.find(':');
    const std::string_view piece = text.substr(0, colon);
    if (!piece.empty()) pieces.push_back(piece);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  LockfileEntry entry;
  entry.pieceCount = pieces.size();
  if (pieces.size() > 0) entry.name = pieces[0];
  // A pid_t is signed: larger values would name process groups to kill().
  if (pieces.size() > 1) entry.processId = static_cast<uint32_t>(LeadingNumber(pieces[1], INT_MAX).value_or(0));
  if (pieces.size() > 2) entry.port = static_cast<uint16_t>(LeadingNumber(pieces[2], 65535).value_or(0));
  if (pieces.size() > 3) entry.credential = pieces[3];
  if (pieces.size() > 4) entry.scheme = pieces[4];
  return entry;
}

bool IsSameProgramFile(std::string_view a, std::string_view b) {
  a = WithoutDeletedMark(a);
  b = WithoutDeletedMark(b);
  return !a.empty() && a == b;
}

bool IsKillableHostProcess(uint32_t processId) {
  if (processId <= 1 || processId > INT_MAX || processId == Platform::CurrentProcessId()) {
    return false;
  }
  return IsSameProgramFile(ImagePath(Platform::CurrentProcessId()), ImagePath(processId));
}

ProcessSingleton::ProcessSingleton(std::string directory, std::string authorityPath)
    : lockfilePath_(JoinPath(directory, "lockfile")),
      guardPath_(lockfilePath_ + "_"),
      authorityPath_(std::move(authorityPath)) {}

ProcessSingleton::~ProcessSingleton() {
  if (lock_ == nullptr) return;
  // A missing directory never gives a guard; release the lock anyway.
  std::unique_ptr<LockFile> guard = LockFile::TryAcquire(guardPath_, true);
  lock_.reset();
}

const char* DescribeLockfileRefusal(Platform::FileRefusal refusal) {
  switch (refusal) {
    case Platform::FileRefusal::kNone: break;
    case Platform::FileRefusal::kSymbolicLink: return "is a symbolic link";
    case Platform::FileRefusal::kNotRegular: return "is not a regular file";
    case Platform::FileRefusal::kOtherOwner: return "is owned by another user";
    case Platform::FileRefusal::kSecondName: return "has a second name";
    case Platform::FileRefusal::kNoAccess: return "cannot be opened by this user";
  }
  return "";
}

bool ProcessSingleton::WriteLine(const std::string& line) {
  // In place, through the locked file: the lock belongs to this inode, which
  // a rename would unlink, and the path may have been replaced since.
  if (lock_->WriteContents(line)) return true;
  // An empty or cut line would let the next start run beside this one.
  ReportUnusableLockfile("cannot be written");
  lock_.reset();
  return false;
}

void ProcessSingleton::ReportUnusableLockfile(const char* what) const {
  const std::string text =
      Format("Lockfile \"%1\" %2 (%3); the host cannot run on this installation until it can",
             lockfilePath_, what, LastErrorText());
  LogPrintf(kLogError, kLogGen, "%s", text.c_str());
  // The log may sit on the same full disk.
  if (!StdErrShowsErrors()) std::fprintf(stderr, "%s\n", text.c_str());
}

SingletonOutcome ProcessSingleton::AcquireProcessSingleton(
    const std::string& applicationName, uint16_t port, const std::string& credential, bool useHttp,
    bool autoKill, const std::vector<std::string>& arguments) {
  // Held until return, so two starting instances never inspect the lockfile
  // at once. Waits without limit for the lock itself; null when it cannot be
  // opened for no fault of its own (a missing folder), and then the lockfile
  // cannot be either, which ends the start below.
  std::unique_ptr<LockFile> guard;
  if (!TakeLock(guardPath_, true, &guard)) return SingletonOutcome::kRefused;
  const std::string line = Format("%1:%2:%3:%4:%5", applicationName,
                                  Platform::CurrentProcessId(), port, credential,
                                  useHttp ? "http" : "https");
  if (!TakeLock(lockfilePath_, false, &lock_)) return SingletonOutcome::kRefused;
  if (lock_ == nullptr && Platform::GetLastErrno() != EWOULDBLOCK) {
    // Not held elsewhere: the file cannot be made or opened (a read-only or
    // missing folder, no room for its entry).
    ReportUnusableLockfile("cannot be created or opened");
    return SingletonOutcome::kRefused;
  }
  if (lock_ != nullptr) {
    if (!WriteLine(line)) return SingletonOutcome::kRefused;
  } else {
    LogPrintf(kLogOkay, kLogGen, "Did not initially acquire process singleton");
    // A symbolic link or anything but a regular file reads as empty.
    const LockfileEntry entry = ParseLockfileLine(LockFile::ReadContents(lockfilePath_));
    if (entry.pieceCount < 3) {
      LogPrintf(kLogError, kLogGen, "Lockfile contents invalid, length: %u",
                static_cast<unsigned>(entry.pieceCount));
      return SingletonOutcome::kAcquired;
    }
    bool forwarded = false;
    if (!autoKill) {
      const bool isRepair = entry.name.ends_with(kRepairNameSuffix);
      forwarded = ForwardArgumentsToRunningInstance(entry.port, entry.credential, entry.scheme,
                                                    isRepair, entry.processId, arguments)
                      .succeeded;
    }
    if (!forwarded) {
      KillAndTakeOver(entry.processId);
      // The dead host's line would send later starts to a dead port and a
      // pid that may belong to another process by then.
      if (lock_ != nullptr && !WriteLine(line)) return SingletonOutcome::kRefused;
    }
  }
  if (lock_ != nullptr) {
    LogPrintf(kLogOkay, kLogGen, "Acquired process singleton");
    return SingletonOutcome::kAcquired;
  }
  LogPrintf(kLogOkay, kLogGen, "Did not acquire process singleton");
  return SingletonOutcome::kRunning;
}

bool ProcessSingleton::TakeLock(const std::string& path, bool wait,
                                std::unique_ptr<LockFile>* lock) {
  Platform::RefusedFile refused;
  *lock = LockFile::TryAcquire(path, wait, &refused);
  if (*lock != nullptr || refused.rule == Platform::FileRefusal::kNone) return true;
  return ReplaceRefusedFile(path, wait, refused, lock);
}

bool ProcessSingleton::ReplaceRefusedFile(const std::string& path, bool wait,
                                          const Platform::RefusedFile& refused,
                                          std::unique_ptr<LockFile>* lock) {
  const char* rule = DescribeLockfileRefusal(refused.rule);
  if (refused.rule == Platform::FileRefusal::kNoAccess) {
    // The file is this user's own: its rights were set on purpose, and are
    // not the host's to override.
    LogPrintf(kLogError, kLogGen,
              "Lockfile \"%s\" %s (%s); the host cannot run on this installation until it is "
              "removed or this user may read and write it",
              path.c_str(), rule, LastErrorText().c_str());
    return false;
  }
  LogPrintf(kLogWarn, kLogGen, "Lockfile \"%s\" %s: removing that name and acquiring again",
            path.c_str(), rule);
  // unlink(2) removes only this name: a link's target, or the file another
  // name shares, stays as it is. A file that took the name since the refusal
  // is not removed, but taken or refused as any.
  const bool removed = Platform::UnlinkRefusedFile(path, refused);
  if (!removed && Platform::GetLastErrno() != ESTALE && Platform::GetLastErrno() != ENOENT) {
    LogPrintf(kLogError, kLogGen,
              "Lockfile \"%s\" %s and cannot be removed (%s); the host cannot run on this "
              "installation until it is removed",
              path.c_str(), rule, LastErrorText().c_str());
    return false;
  }
  Platform::RefusedFile again;
  *lock = LockFile::TryAcquire(path, wait, &again);
  // A lock held elsewhere is a host that took the new name first.
  if (*lock != nullptr || again.rule == Platform::FileRefusal::kNone) return true;
  // Whatever took the name's place in between is left alone.
  const std::string reason = LastErrorText();
  LogPrintf(kLogError, kLogGen,
            "Lockfile \"%s\" %s; %s, but the new one cannot be acquired (%s; it %s)", path.c_str(),
            rule, removed ? "it was removed" : "another file took that name before it was removed",
            reason.c_str(), DescribeLockfileRefusal(again.rule));
  return false;
}

void ProcessSingleton::KillAndTakeOver(uint32_t processId) {
  LogPrintf(kLogOkay, kLogGen, "Killing other Vantor Client %d", static_cast<int>(processId));
  // Only a process running this program's file is ended: the line may be
  // stale, and its pid reused by anything else.
  if (!IsKillableHostProcess(processId)) {
    LogPrintf(kLogWarn, kLogGen, "Couldn't kill all processes");
  } else {
    if (!KillProcessTree(processId, true)) {
      LogPrintf(kLogWarn, kLogGen, "Couldn't kill all processes");
    }
    const int waited = WaitForProcessExit(processId, kExitWaitMs);
    if (waited != kProcessWaitExited && waited != kProcessWaitNoProcess) {
      LogPrintf(kLogError, kLogGen, "Other Vantor Client didn't exit: %d", waited);
    }
  }
  lock_ = LockFile::AcquireWithTimeout(lockfilePath_, kRelockTimeoutMs);
}

ForwardOutcome ProcessSingleton::ForwardArgumentsToRunningInstance(
    uint16_t port, const std::string& credential, const std::string& scheme, bool isRepair,
    uint32_t processId, const std::vector<std::string>& arguments) {
  ForwardOutcome outcome;
  outcome.processId = processId;
  if (isRepair) {
    if (processId != 0 && IsProcessRunning(processId)) {
      LogPrintf(kLogOkay, kLogGen, "Bringing repair window to foreground");
      Platform::BringProcessWindowToFront(processId);
      outcome.succeeded = true;
    } else {
      LogPrintf(kLogWarn, kLogGen, "Repair process is not running");
    }
    return outcome;
  }

  const std::string origin = Format("%1://127.0.0.1:%2", scheme, port);
  const std::string base = origin + "/";
  LogPrintf(kLogOkay, kLogGen, "Bringing other Vantor Client window at \"%s\" to foreground",
            base.c_str());
  X509Ptr authority;
  if (!authorityPath_.empty()) authority = ReadPemCertificate(authorityPath_);

  BindingRegistry registry;
  int64_t budget = forwardBudgetMs_;
  for (;;) {
    Stopwatch attempt;
    attempt.Start();
    const uint32_t limit = static_cast<uint32_t>(std::min<int64_t>(budget, kAttemptLimitMs));
    RemotingClientOptions options;
    options.connectTimeoutMs = std::max<uint32_t>(limit, 1);
    options.userName = std::string(kHostUserName);
    options.password = credential;
    if (authority != nullptr) options.trustedCertificates.push_back(authority.get());
    options.format = RemotingSerializedFormat::MsgPack;
    RemotingClient client;
    if (client.Connect(base, origin, &registry, options)) {
      LogPrintf(kLogOkay, kLogGen, "Connection to other Vantor Client succeeded");
      Platform::AllowAnyProcessToTakeForeground();
      BindingProperty message = NewArgsMessage(arguments);
      RemotingClientResult result{Failure()};
      client.Call(result, HttpMethod::Post, kNewArgsPath, message, options.connectTimeoutMs);
      if (result.IsFailure()) {
        LogPrintf(kLogError, kLogGen, "Message to other Vantor Client failed: %s",
                  result.GetFailure().GetMessage());
      } else {
        LogPrintf(kLogOkay, kLogGen, "Message to other Vantor Client succeeded");
        outcome.succeeded = true;
      }
    } else {
      LogPrintf(kLogError, kLogGen, "Connection to other Vantor Client failed");
    }
    client.Disconnect();
    if (!outcome.succeeded) {
      const int64_t spent = attempt.ElapsedMilliseconds();
      if (spent < kRetryPauseMs && spent < budget) {
        Platform::SleepMilliseconds(static_cast<uint32_t>(
            std::min<int64_t>(budget - spent, kRetryPauseMs - spent)));
      }
    }
    budget = std::max<int64_t>(0, budget - attempt.ElapsedMilliseconds());
    if (outcome.succeeded) break;
    if (budget == 0) {
      LogPrintf(kLogError, kLogGen, "Ran out of time while attempting to contact other Vantor Client");
      break;
    }
    LogPrintf(kLogOkay, kLogGen, "Reattempting to contact other Vantor Client");
  }
  return outcome;
}

std::unique_ptr<ProcessSingleton> MakeProcessSingleton(
    const std::string& directory, const std::string& applicationName, uint16_t port,
    const std::string& credential, bool useHttp, bool autoKill,
    const std::vector<std::string>& arguments, const std::string& authorityPath) {
  auto singleton = std::make_unique<ProcessSingleton>(directory, authorityPath);
  if (singleton->AcquireProcessSingleton(applicationName, port, credential, useHttp, autoKill,
                                         arguments) != SingletonOutcome::kAcquired) {
    return nullptr;
  }
  return singleton;
}

}  // namespace Kest::Client
