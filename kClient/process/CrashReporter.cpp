#include "kClient/process/CrashReporter.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/FatalReport.h"
#include "foundation/FileLog.h"
#include "foundation/LogTargets.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "foundation/TextCodec.h"
#include "platform/FatalSignal.h"
#include "services/CrashReportLog.h"

namespace Kest::Client {
namespace {

// The longest path a caller may name; longer ones are refused.
constexpr size_t kMaxCallerPathBytes = 4096;
// How long a crash waits for the run log's writer; the report goes either way.
constexpr uint32_t kCrashLogWriteWaitMs = 2000;

struct Attachment {
  std::string path;
  // The canonical logs folder a caller's path must lie in at crash time;
  // empty for the process's own files.
  std::string confinedTo;
};

struct Provider {
  uint32_t id = 0;
  CrashContextProvider write;
};

// Process-wide state: changed on the main thread during start-up and by the
// main-thread endpoint handlers, read by the callback at crash time.
struct CrashReporterState {
  bool initialised = false;
  std::unique_ptr<Platform::MiniDmpSender> sender;
  std::vector<Attachment> attachments;
  size_t callerLogs = 0;  // attachments a caller named, at most kMaxCallerCrashLogs
  std::vector<Provider> providers;
  uint32_t providerCounter = 0;
  std::mutex mutex;  // guards the two lists against the rare endpoint call
};

CrashReporterState& State() {
  static auto* state = new CrashReporterState;  // lives until exit, used at crash time
  return *state;
}

std::string Slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

bool Within(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// At crash time: the path is, now, a regular file (not a link) whose real
// location lies inside the folder.
bool StillAttachable(const Attachment& attachment) {
  const std::string path = Slashes(attachment.path);
  if (attachment.confinedTo.empty()) return access(path.c_str(), F_OK) == 0;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return Within(Canonical(path), attachment.confinedTo);
}

void FlushAllTargets() {
  LogTargetInterface* targets[64];
  const size_t count = CopyAttachedLogTargets(targets, 64);
  for (size_t i = 0; i < count; ++i) LogTarget::FromInterface(targets[i])->Flush();
}


}  // namespace

void FlushAttachedLogTargets() { FlushAllTargets(); }

void InitCrashReporter(const std::string& database, const std::string& application,
                       const std::string& version, uint32_t mode) {
  CrashReporterState& state = State();
  if (state.initialised) return;
  if ((mode & kCrashReporterBreakpointHandler) != 0)
    Platform::AddVectoredExceptionHandler(0, BreakpointExceptionHandler);
  uint32_t flags = kCrashReporterFlags;
  if ((mode & kCrashReporterLoud) == 0) flags |= kCrashReporterQuietFlag;
  state.sender = std::make_unique<Platform::MiniDmpSender>(
      Utf8ToUtf16(database.c_str()), Utf8ToUtf16(application.c_str()),
      Utf8ToUtf16(version.c_str()), nullptr, flags);
  state.sender->setCallback(CrashReportCallback);
  state.sender->setMiniDumpType((mode & kCrashReporterFullDump) != 0 ? 64 : 0);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.attachments.clear();
    state.callerLogs = 0;
  }
  PrepareCrashReportLog();
  AddCrashContextProvider(WriteCrashReportLog);
  state.initialised = true;
}

void SetCrashReporterLogDirectory(const std::string& directory) {
  if (Platform::MiniDmpSender* sender = State().sender.get()) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    sender->setLogFilePath(Utf8ToUtf16((path + "bugsplat.txt").c_str()));
  }
}

void SetCrashReporterAppIdentifier(const std::string& identifier) {
  if (Platform::MiniDmpSender* sender = State().sender.get())
    sender->resetAppIdentifier(Utf8ToUtf16(identifier.c_str()));
}

void AddCrashReportAttachment(const std::string& path) {
  CrashReporterState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.attachments.push_back({path, {}});
}

bool IsAcceptableCallerLogPath(const std::string& path, const std::string& logsFolder) {
  if (path.empty() || path.size() > kMaxCallerPathBytes) return false;
  if (HasEmbeddedNul(path) || logsFolder.empty()) return false;
  const std::string normal = Slashes(path);
  if (normal.front() != '/') return false;
  std::vector<std::string> parts;
  SplitPathComponents(normal.c_str(), parts);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return false;
  const std::string folder = Slashes(logsFolder);
  if (Within(normal, folder)) return true;
  // The folder may be reached through a link (a temporary folder, say).
  const std::string canonical = Canonical(folder);
  return !canonical.empty() && Within(normal, canonical);
}

CallerCrashLog AddCrashReportLogFromCaller(const std::string& path,
                                           const std::string& logsFolder) {
  if (!IsAcceptableCallerLogPath(path, logsFolder)) return CallerCrashLog::kRefusedPath;
  std::string canonical = Canonical(Slashes(logsFolder));
  if (canonical.empty()) return CallerCrashLog::kRefusedPath;
  CrashReporterState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.callerLogs >= kMaxCallerCrashLogs) return CallerCrashLog::kTooMany;
  ++state.callerLogs;
  state.attachments.push_back({path, std::move(canonical)});
  return CallerCrashLog::kStored;
}

uint32_t AddCrashContextProvider(CrashContextProvider provider) {
  CrashReporterState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  const uint32_t id = ++state.providerCounter;
  state.providers.push_back({id, std::move(provider)});
  return id;
}

bool CrashReportCallback(uint32_t code, void* value, void*) {
  FlushAllTargets();
  if (code != Platform::kMiniDmpExceptionCode) return false;
  CrashReporterState& state = State();
  // The crash may have come while the main thread held the lock: go on
  // without it rather than wait.
  const bool locked = state.mutex.try_lock();
  for (const Provider& provider : state.providers) {
    std::string path = provider.write ? provider.write(value, std::string()) : std::string();
    if (!path.empty()) state.attachments.push_back({std::move(path), {}});
  }
  // The run's log goes with the report: give its writer a moment to write
  // what is queued, the fatal report's line and those before it.
  FlushLogs();
  if (AsyncFileLogger* log = GetFileLogger()) log->WaitUntilWritten(kCrashLogWriteWaitMs);
  for (const Attachment& attachment : state.attachments) {
    if (!StillAttachable(attachment)) continue;
    std::string path = attachment.path;
    for (char& c : path)
      if (c == '/') c = '\\';
    if (state.sender) state.sender->sendAdditionalFile(Utf8ToUtf16(path.c_str()));
  }
  if (locked) state.mutex.unlock();
  return true;
}

int32_t BreakpointExceptionHandler(Platform::ExceptionPointers* pointers) {
  if (pointers != nullptr && pointers->exceptionCode == Platform::kExceptionBreakpoint)
    FatalAssertionFailure(kBreakpointReportId);
  return Platform::kExceptionContinueSearch;
}

std::string WriteCrashReportLog(void* value, const std::string& /*outputPath*/) {
  const auto* info = static_cast<const Platform::MiniDmpCrashInfo*>(value);
  if (info == nullptr) return {};
  Platform::ExceptionRecord record;
  record.code = info->exceptionCode;
  record.parameterCount = info->parameterCount;
  record.parameters[0] = info->parameters[0];
  record.parameters[1] = info->parameters[1];
  // Written during a crash: no allocation until the path is handed back.
  static char path[4096];
  Kest::WriteCrashReportLog(&record, path, sizeof path);
  return path;
}

Platform::MiniDmpSender* GetCrashReporter() { return State().sender.get(); }

std::vector<std::string> GetCrashReportAttachments() {
  CrashReporterState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::vector<std::string> paths;
  for (const Attachment& attachment : state.attachments) paths.push_back(attachment.path);
  return paths;
}

}  // namespace Kest::Client
