/*
 * Turns log entries into lines of a file and keeps track of the run's current log. A synchronous
 * target formats a line, passes it through its size limit and writes it in the caller's thread.
 * The asynchronous one checks the line against a separate limit and appends it to a shared buffer,
 * which its writer thread swaps out, writes and flushes. Flushing all targets holds the list's
 * lock while taking each target's lock, so opening and closing must touch the list before they
 * take lock_. Closing stops the writer before the stream goes away.
 */
#include "foundation/FileLog.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "foundation/DirectoryListing.h"
#include "foundation/Path.h"
#include "platform/EventWaitFault.h"
#include "platform/NativeProcess.h"
#include "platform/NativeThread.h"

namespace Kest {
namespace {

// Pause after a failed wait before the writer tries again, so that a wait
// that keeps failing does not spin.
constexpr uint32_t kFailedWaitPauseMs = 10;
// Pruning stops after this much work, leaving the rest for a later run.
constexpr uint32_t kPruneBudgetMs = 1000;
constexpr const char* kFileLogLineTemplate = "#H| #L| #M";
// A queue buffer grown beyond this by a burst is released after its pass.
constexpr size_t kKeptBufferBytes = 1 << 20;

// ---- the list of open file targets ----

struct OpenTargets {
  std::mutex lock;
  std::vector<FileLogTarget*> targets;  // guarded by lock
};

// The list is built on first use, so a target opened during static initialisation finds it ready.
OpenTargets& GetOpenTargets() {
  static auto* open = new OpenTargets;  // never destroyed: targets may close at exit
  return *open;
}

void AddOpenTarget(FileLogTarget* target) {
  OpenTargets& open = GetOpenTargets();
  std::lock_guard<std::mutex> lock(open.lock);
  open.targets.push_back(target);
}

// Removing a target that is not listed does nothing. Close relies on this, since it runs before
// the first Open adds the target and again from the destructors.
void RemoveOpenTarget(FileLogTarget* target) {
  OpenTargets& open = GetOpenTargets();
  std::lock_guard<std::mutex> lock(open.lock);
  auto& list = open.targets;
  list.erase(std::remove(list.begin(), list.end(), target), list.end());
}

// ---- the current file log ----

std::mutex g_currentLock;
FileLog* g_currentFileLog = nullptr;  // guarded by g_currentLock

// Only the first occurrence is replaced, and a text without the code stays as it is.
void ReplaceFirst(std::string& text, const char* code, const std::string& with) {
  const size_t at = text.find(code);
  if (at != std::string::npos) text.replace(at, std::strlen(code), with);
}

// With process id 42, "logs\#D_#P_run.log" becomes "logs/", the formatted opening time, then
// "_42_run.log". The first code found anywhere in the template counts, the directory part
// included.
std::string ExpandPath(const std::string& pathTemplate, const DateTime& opened) {
  std::string path = pathTemplate;
  char date[64];
  FormatDateTimeForFileName(date, sizeof date, opened);
  ReplaceFirst(path, "#D", date);
  ReplaceFirst(path, "#P", std::to_string(Platform::CurrentProcessId()));
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

// ---- LogSizeLimit ----

LogSizeLimit::Verdict LogSizeLimit::Admit(size_t length) {
  // Once the limit is reached this branch takes every later line, even one that would be short
  // enough to fit, so nothing follows the notice until Reset.
  if (reached) {
    dropped += length;
    return Verdict::kDrop;
  }
  // The line is counted before the comparison. With a maximum of 100 and 90 bytes written, a
  // 20-byte line brings the count to 110: it is written with the notice, and a following 30-byte
  // line only raises dropped to 30. The notice's own bytes are not counted.
  written += length;
  if (maximum == 0 || written <= maximum) return Verdict::kWrite;
  reached = true;
  return Verdict::kWriteWithNotice;
}

void LogSizeLimit::Reset(uint32_t newMaximum) {
  *this = LogSizeLimit();
  maximum = newMaximum;
}

// ---- FileLogTarget ----

FileLogTarget::~FileLogTarget() { FileLogTarget::Close(); }

// Returns a pointer into path_, so it holds only until the next Open assigns a new path.
// "logs/a.log" gives "a.log", and a path without a separator is returned whole.
const char* FileLogTarget::GetName() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const size_t slash = path_.find_last_of("\\/");
  return path_.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

void FileLogTarget::Open(const LogTargetSettings& settings, const FileLogSettings& fileSettings,
                         const char* initialData, size_t initialLength) {
  // This call is virtual: on an AsyncFileLogger it also ends a running writer and drains its queue
  // into the old file. It must come before AddOpenTarget, because closing takes the target off the
  // list.
  Close();
  AddOpenTarget(this);
  DateTime opened;
  GetLocalDateTime(&opened);
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    SetLevel(settings.level);
    SetLineTemplate(settings.lineTemplate);
    path_ = ExpandPath(fileSettings.pathTemplate, opened);
    unbuffered_ = fileSettings.unbuffered;
    limit_.Reset(fileSettings.maximumSize);
    // A path with a NUL byte would name another file: it does not open.
    file_ = HasEmbeddedNul(path_) ? nullptr : OpenStdioFile(path_.c_str(), "w");
    if (file_ != nullptr && initialData != nullptr && initialLength > 0)
      std::fwrite(initialData, 1, initialLength, file_);
  }
  // Attaching happens outside lock_, because the logger's lock comes before a target's lock in the
  // lock order.
  if (IsOpen()) {
    Attach();
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (initialData == nullptr) {
      char message[96];
      std::snprintf(message, sizeof message, "Logging started at ");
      FormatLogDateTime(message + std::strlen(message), sizeof message - std::strlen(message),
                        opened);
      LogEntry header;
      header.time = opened;
      header.level = kLogAlways;
      header.categories = kLogDbg;
      header.message = message;
      // Write takes lock_ again, which works because the mutex is recursive. The call is virtual
      // too, so an AsyncFileLogger queues the header instead of writing it to this first stream.
      Write(header);
    }
    CloseFile();
    // Mode "w" emptied any earlier file of this name; mode "a" keeps what was just written and
    // puts each later write at the end of the file. The buffering mode has to be set before the
    // new stream's first output.
    file_ = OpenStdioFile(path_.c_str(), "a");
    if (file_ != nullptr && unbuffered_) std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  SetLevel(settings.level);
  SetCategories(settings.included, settings.excluded);
}

bool FileLogTarget::Write(const LogEntry& entry) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  char line[kLogLineSize];
  const size_t length = FormatLine(line, entry);
  // Lines are counted with no file open too.
  const LogSizeLimit::Verdict verdict = limit_.Admit(length);
  if (file_ == nullptr || verdict == LogSizeLimit::Verdict::kDrop) return true;
  WriteToFile(line, length);
  if (verdict == LogSizeLimit::Verdict::kWriteWithNotice) {
    // The notice is formatted into the same buffer as the line just written. The length argument
    // is evaluated before WriteToFile starts, so the buffer already holds the notice when it is
    // read.
    WriteToFile(line, FormatLimitNotice(line, limit_.maximum));
    Flush();
  }
  return true;
}

size_t FileLogTarget::FormatLimitNotice(char* line, uint32_t maximum) const {
  char message[160];
  std::snprintf(message, sizeof message, kMaxLogSizeNotice, static_cast<int>(maximum));
  LogEntry notice;
  GetLocalDateTime(&notice.time);
  notice.level = kLogWarn;
  notice.categories = 0;
  notice.message = message;
  return FormatLine(line, notice);
}

void FileLogTarget::Close() {
  // Must run before lock_ is taken: FlushLogs holds the list's lock while it waits for lock_, so
  // the opposite order could deadlock.
  RemoveOpenTarget(this);
  Detach();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  CloseFile();
}

void FileLogTarget::Flush() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  FlushFile();
}

bool FileLogTarget::IsOpen() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return file_ != nullptr;
}

std::string FileLogTarget::GetPath() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return path_;
}

uint64_t FileLogTarget::GetBytesWritten() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return limit_.written;
}

uint64_t FileLogTarget::GetBytesDropped() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return limit_.dropped;
}

bool FileLogTarget::IsLimitReached() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return limit_.reached;
}

// Takes no lock itself. The writer thread calls it while Close may be holding lock_ and joining
// that thread, so locking here would hang the shutdown.
bool FileLogTarget::WriteToFile(const char* data, size_t length) {
  if (file_ == nullptr) return false;
  // A full disk fails silently; the stream's error state is cleared so that
  // later lines are tried again.
  if (std::fwrite(data, 1, length, file_) == length) return true;
  std::clearerr(file_);
  return false;
}

void FileLogTarget::FlushFile() {
  if (file_ != nullptr && std::fflush(file_) != 0) std::clearerr(file_);
}

void FileLogTarget::CloseFile() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

// ---- AsyncFileLogger ----

AsyncFileLogger::~AsyncFileLogger() { AsyncFileLogger::Close(); }

void AsyncFileLogger::Start(const LogTargetSettings& settings,
                            const FileLogSettings& fileSettings,
                            const AsyncFileLoggerSettings& asyncSettings) {
  flushIntervalMs_.store(asyncSettings.flushIntervalMs);
  queueThreshold_.store(asyncSettings.queueThreshold);
  Close();  // joins an earlier writer before the limit is reset
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    // Reset before Open, because the header entry that Open writes goes through the queue and
    // counts against this limit.
    queuedLimit_.Reset(fileSettings.maximumSize);
  }
  Open(settings, fileSettings);
  // StopWriter leaves the flag set. It has to be cleared before the new thread starts, or that
  // thread would end after its first pass.
  stop_.store(false);
  // Without a writer thread the lines stay queued until Close writes them.
  writer_ = Thread::Start([this] { RunWriter(); }, ThreadName("AsyncFileLogger"));
}

bool AsyncFileLogger::Write(const LogEntry& entry) {
  char line[kLogLineSize];
  const size_t length = FormatLine(line, entry);
  size_t queued = 0;
  bool noticed = false;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    const LogSizeLimit::Verdict verdict = queuedLimit_.Admit(length);
    // A dropped line is neither queued nor added to queuedTotal_, so WaitUntilWritten never waits
    // for it.
    if (verdict == LogSizeLimit::Verdict::kDrop) return true;
    queue_.append(line, length);
    queued = ++queuedLines_;
    if (verdict == LogSizeLimit::Verdict::kWriteWithNotice) {
      // append copies the line, so the buffer can be reused for the notice. Both go in under one
      // hold of queueLock_, so no other thread's line can come between them.
      queue_.append(line, FormatLimitNotice(line, queuedLimit_.maximum));
      queued = ++queuedLines_;
      noticed = true;
    }
    // Raised under the same lock as the append, so the total that WriteQueued reads at its swap
    // covers exactly the lines it took.
    queuedTotal_.fetch_add(noticed ? 2 : 1);
  }
  if (noticed || entry.level >= kLogError || queued >= queueThreshold_.load()) Wake();
  return true;
}

// Counts bytes accepted into the queue, which may not have reached the file yet. The base class's
// limit_ is not fed here, as this class's Write bypasses it.
uint64_t AsyncFileLogger::GetBytesWritten() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return queuedLimit_.written;
}

uint64_t AsyncFileLogger::GetBytesDropped() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return queuedLimit_.dropped;
}

bool AsyncFileLogger::IsLimitReached() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return queuedLimit_.reached;
}

void AsyncFileLogger::Flush() { Wake(); }

bool AsyncFileLogger::WaitUntilWritten(uint32_t timeoutMs) const {
  // The target is fixed at entry, so lines queued later do not prolong the wait. With 40 queued
  // and 37 written it returns once the writer's total reaches 40. A timeout of 0 checks once
  // without sleeping.
  const uint64_t queued = queuedTotal_.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (writtenTotal_.load() < queued) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void AsyncFileLogger::Close() {
  Detach();
  {
    // lock_ stays held while the writer is joined, so nothing on the writer's path may take it. It
    // is released before FileLogTarget::Close, which needs the list's lock first.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    StopWriter();
    // Lines queued after the writer's last pass (or with no writer at all).
    WriteQueued();
  }
  FileLogTarget::Close();
}

size_t AsyncFileLogger::QueuedLineCount() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return queuedLines_;
}

void AsyncFileLogger::StopWriter() {
  if (!writer_) return;
  // The flag is set before the wake, so the pass that follows sees it. The event stays signalled
  // until a wait consumes it, so a wake sent while the writer is busy is not lost.
  stop_.store(true);
  Wake();
  writer_->Join();
  writer_.reset();
}

void AsyncFileLogger::Wake() {
  if (wake_) wake_->Set();
}

uint32_t AsyncFileLogger::WaitForWake(uint32_t milliseconds) {
  // A missing event is reported as a failed wait, so RunWriter pauses and still writes the queue
  // instead of stopping.
  if (!wake_ || Platform::ConsumeEventWaitFailure()) return kWaitFailed;
  return wake_->Wait(milliseconds);
}

bool AsyncFileLogger::WriteQueued() {
  uint64_t through = 0;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    // Swapping keeps the lock short: producers go on filling the other, already emptied buffer
    // while this one is written to disk.
    writing_.swap(queue_);
    queuedLines_ = 0;
    through = queuedTotal_.load();
  }
  if (writing_.empty()) return false;
  WriteToFile(writing_.data(), writing_.size());
  FlushFile();
  // Stored after the flush, and also when writing failed or no file is open; otherwise
  // WaitUntilWritten would sit out its whole timeout for lines that can no longer arrive.
  writtenTotal_.store(through);
  writing_.clear();
  // clear keeps the capacity, so memory is given back by swapping with an empty temporary.
  if (writing_.capacity() > kKeptBufferBytes) std::string().swap(writing_);
  return true;
}

void AsyncFileLogger::RunWriter() {
  using Clock = std::chrono::steady_clock;
  auto remembered = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    // Measures the whole previous round, its wait included. At an interval of 1000 ms, a round cut
    // short after 300 ms is followed by a wait of 700; one that took 1000 or more is followed by a
    // pass without waiting, and the round after that waits nearly the full interval again.
    const int64_t spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - remembered).count();
    const int64_t wait = std::max<int64_t>(0, flushIntervalMs_.load() - spent);
    remembered = now;
    // A failed wait is retried after a pause; the queued lines are written
    // either way, so no line waits for a writer that gave up.
    if (wait >= 1 && WaitForWake(static_cast<uint32_t>(wait)) == kWaitFailed)
      Platform::SleepMilliseconds(kFailedWaitPauseMs);
    WriteQueued();
    // The stop flag is read after the pass, so the pass that Close wakes
    // drains the queue.
    if (stop_.load()) break;
  }
}

// ---- pruning ----

void DeleteOldLogFiles(const std::string& directory, const std::string& pattern,
                       uint32_t keepCount) {
  if (!DirectoryExists(directory.c_str())) return;
  const std::string search = directory + "*" + pattern;
  std::map<int64_t, std::string> byTime;  // oldest first; equal times keep the last listed
  auto listing = ListDirectory(search.c_str(), 0);
  for (; listing && listing->IsValid(); listing->Next()) {
    if (listing->IsDirectory()) continue;
    const std::string path = directory + listing->GetName();
    int64_t time = 0;
    // A file whose write time cannot be read is left out, so it is neither counted nor deleted.
    if (GetFileWriteTime(path.c_str(), time)) byTime[time] = path;
  }
  const auto start = std::chrono::steady_clock::now();
  int64_t remaining = static_cast<int64_t>(byTime.size());
  for (const auto& [time, path] : byTime) {
    // With a keep count of 10 and 12 files of distinct times, three are deleted and nine remain,
    // leaving room for the log about to be created. The signed cast matters for a keep count of 0:
    // the bound becomes -1 and every listed file goes, where unsigned arithmetic would wrap.
    if (remaining <= static_cast<int64_t>(keepCount) - 1) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kPruneBudgetMs)) break;
    ForceDeleteFile(path.c_str());
    // Counted down even when the deletion failed, so a file that cannot be removed does not cost a
    // newer one its place.
    --remaining;
  }
}

// ---- the run's file log ----

FileLog::FileLog(const std::string& directory, const std::string& name, uint32_t keepCount,
                 const std::string& suffix, uint32_t maximumSize) {
  AcquireLogger();
  logger_ = std::make_unique<AsyncFileLogger>();
  // Pruning comes before Start so that the new file is not among the candidates. The pattern has
  // no time or process id, so it matches the logs of earlier runs.
  DeleteOldLogFiles(directory, name + suffix, keepCount);
  LogTargetSettings settings;
  settings.level = kLogOkay;
  settings.lineTemplate = kFileLogLineTemplate;
  FileLogSettings fileSettings;
  fileSettings.pathTemplate = directory + "#D_#P_" + name + suffix;
  fileSettings.unbuffered = false;
  fileSettings.maximumSize = maximumSize;
  logger_->Start(settings, fileSettings, AsyncFileLoggerSettings{});
  std::lock_guard<std::mutex> lock(g_currentLock);
  // Published last, so GetFileLogger cannot hand out a logger that has not been started.
  g_currentFileLog = this;
}

FileLog::~FileLog() {
  {
    std::lock_guard<std::mutex> lock(g_currentLock);
    // A later FileLog may have taken over as the current one, and it must stay registered when
    // this one ends.
    if (g_currentFileLog == this) g_currentFileLog = nullptr;
  }
  // The target is closed, and so detached, while this object still holds its logger reference.
  logger_->Close();
  logger_.reset();
  ReleaseLogger();
}

// The lock covers only the lookup. The caller does not own the logger and must not use it after
// its FileLog is destroyed.
AsyncFileLogger* GetFileLogger() {
  std::lock_guard<std::mutex> lock(g_currentLock);
  return g_currentFileLog ? &g_currentFileLog->GetLogger() : nullptr;
}

std::string GetFileLogPath() {
  std::lock_guard<std::mutex> lock(g_currentLock);
  // The path is copied under g_currentLock, which ~FileLog must take before it closes the logger,
  // so the logger outlives the copy.
  return g_currentFileLog ? g_currentFileLog->GetLogger().GetPath() : std::string();
}

void FlushLogs() {
  OpenTargets& open = GetOpenTargets();
  // Held through all the flushes: a target being closed has to wait in RemoveOpenTarget, so the
  // listed pointers stay valid. Do not call this while holding a target's lock.
  std::lock_guard<std::mutex> lock(open.lock);
  for (FileLogTarget* target : open.targets) target->Flush();
}

std::unique_ptr<FileLog> CreateFileLog(const std::string& directory, const std::string& name,
                                       uint32_t maximumSize) {
  auto log = std::make_unique<FileLog>(directory, name, 10, ".log", maximumSize);
  // These two settings belong to the logger rather than to this file, and ~FileLog does not set
  // them back.
  SetExcludedLogCategories(kLogXtr);
  SetMinimumLogLevel(kLogOkay);
  return log;
}

}  // namespace Kest
