/*
 * Turns a fatal signal or a direct call into a crash report on disk. OnFatalSignal fills a
 * MiniDmpCrashInfo and hands it to the sender in g_active; Report asks the callback, and unless
 * that declines, WriteReportFolder writes the folder, the attachments and the log line. The
 * callback runs before the file list is copied, so files it adds through sendAdditionalFile can
 * join the same report. Without a log file path nothing is written.
 */
#include "platform/MiniDmpSender.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/AlternateSignalStack.h"
#include "platform/ExceptionRecord.h"
#include "platform/SignalChain.h"

namespace Kest::Platform {
namespace {

// The order fixes the slots of g_previous: the handler replaced for kSignals[i] is kept at index
// i, where SlotOf finds it again. kSignalCount must match the number of entries.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kSignalCount = 4;
struct sigaction g_previous[kSignalCount];
// Null before the first sender and after the active one is destroyed; a crash is then only
// chained.
std::atomic<MiniDmpSender*> g_active{nullptr};
// Set by the first crash that reports; later ones (another thread, or a fault
// inside the report) only chain on.
std::atomic<bool> g_reporting{false};

int SlotOf(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return 0;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    // No handler is installed for SIGTRAP here; the name serves records passed in through Report
    // or unhandledExceptionHandler.
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

// Loops because write may accept only part of the data. A return of 0 counts as failure, so the
// loop cannot spin without progress.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void CopyFile(const std::string& from, const std::string& to) {
  // O_NOFOLLOW refuses a source whose last path component is a symbolic link.
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return;
  // O_EXCL leaves a file already present under that name untouched; the copy is then skipped.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out >= 0) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !WriteAll(out, buffer, static_cast<size_t>(n))) break;
    }
    close(out);
  }
  close(in);
}

// The mutex, taken without waiting for long: a crash on a thread that holds
// it must not hang the report.
bool TryLockBriefly(std::mutex& mutex) {
  // The bound is a number of attempts, not a time: each failure yields the processor so that a
  // holder on another thread can finish.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (mutex.try_lock()) return true;
    sched_yield();
  }
  return false;
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  MiniDmpSender* sender = g_active.load();
  // The sender is tested first, so a crash without one does not use up the flag. The flag is never
  // cleared: signals produce at most one report per process.
  if (sender != nullptr && !g_reporting.exchange(true)) {
    MiniDmpCrashInfo crash;
    crash.signal = sig;
    const ExceptionRecord exception = ExceptionRecordOfSignal(sig, info, context);
    crash.exceptionCode = exception.code;
    crash.parameterCount = exception.parameterCount;
    crash.parameters[0] = exception.parameters[0];
    crash.parameters[1] = exception.parameters[1];
    crash.exceptionAddress = FaultingInstructionAddress(info, context);
    // For SIGILL and SIGFPE si_addr is the instruction rather than an accessed address, so
    // faultAddress stays 0.
    if (info != nullptr && (sig == SIGSEGV || sig == SIGBUS))
      crash.faultAddress = reinterpret_cast<uint64_t>(info->si_addr);
#if defined(__x86_64__)
    // Bit 1 of the page-fault error code: the access was a write.
    if (context != nullptr && sig == SIGSEGV)
      crash.writeAccess = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#endif
    sender->Report(crash);
  }
  // Runs whether or not a report was made, so the earlier handler still sees the signal.
  ChainToPreviousHandler(g_previous[SlotOf(sig)], sig, info, context);
}

// UTF-16 to UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string MiniDmpTextToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each surrogate carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The extra increment skips the low half, already consumed.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes carry 4 + 6 + 6 bits: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  // SA_ONSTACK lets the handler run after a stack overflow, when the normal stack has no room
  // left.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
}

}  // namespace

MiniDmpSender::MiniDmpSender(const std::u16string& database, const std::u16string& application,
                             const std::u16string& version, const char16_t* appIdentifier,
                             uint32_t flags)
    : database_(MiniDmpTextToUtf8(database)),
      application_(MiniDmpTextToUtf8(application)),
      version_(MiniDmpTextToUtf8(version)),
      flags_(flags) {
  if (appIdentifier != nullptr) identifier_ = MiniDmpTextToUtf8(appIdentifier);
  EnableAlternateSignalStacks();
  EnsureAlternateSignalStack();
  // Installing twice would save OnFatalSignal as its own previous handler, and chaining would then
  // come back to it.
  static std::once_flag once;
  std::call_once(once, InstallSignalHandlers);
  // Published last, once the members are set, because a crash may use the sender from here on.
  g_active.store(this);
}

MiniDmpSender::~MiniDmpSender() {
  MiniDmpSender* self = this;
  // Clears the pointer only if it still names this sender; destroying an older one leaves the
  // newer active. The signal handlers stay installed.
  g_active.compare_exchange_strong(self, nullptr);
}

void MiniDmpSender::setCallback(MiniDmpCallback callback) { callback_.store(callback); }

void MiniDmpSender::setMiniDumpType(uint32_t type) { dumpType_.store(type); }

void MiniDmpSender::setLogFilePath(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  logFilePath_ = MiniDmpTextToUtf8(path);
}

void MiniDmpSender::resetAppIdentifier(const std::u16string& identifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  identifier_ = MiniDmpTextToUtf8(identifier);
}

void MiniDmpSender::sendAdditionalFile(const std::u16string& path) {
  std::string text = MiniDmpTextToUtf8(path);
  // The callback may call this during a crash, so the wait is bounded; if the lock is not
  // obtained, the path is dropped.
  if (!TryLockBriefly(mutex_)) return;
  files_.push_back(std::move(text));
  mutex_.unlock();
}

long MiniDmpSender::unhandledExceptionHandler(const MiniDmpCrashInfo* info) {
  // Bypasses g_reporting, so repeated calls each report. A null record reports nothing, yet the
  // result is still 1.
  if (info != nullptr) Report(*info);
  return 1;
}

std::string MiniDmpSender::LogFilePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logFilePath_;
}

std::string MiniDmpSender::AppIdentifier() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return identifier_;
}

std::vector<std::string> MiniDmpSender::AdditionalFiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_;
}

void MiniDmpSender::Report(const MiniDmpCrashInfo& info) {
  // The callback gets a mutable pointer; its changes stay in this copy and do not reach the
  // written report.
  MiniDmpCrashInfo copy = info;
  bool goOn = true;
  if (MiniDmpCallback callback = callback_.load())
    goOn = callback(kMiniDmpExceptionCode, &copy, nullptr);
  if (goOn) WriteReportFolder(info);
}

void MiniDmpSender::WriteReportFolder(const MiniDmpCrashInfo& info) {
  std::string logFile, identifier;
  std::vector<std::string> files;
  // Copying the lists releases the mutex before the slow file work.
  if (TryLockBriefly(mutex_)) {
    logFile = logFilePath_;
    identifier = identifier_;
    files = files_;
    mutex_.unlock();
  }
  if (logFile.empty()) return;  // nowhere to write
  const size_t slash = logFile.rfind('/');
  // "/var/log/app.log" gives "/var/log", and a bare "app.log" gives the current directory.
  const std::string directory = slash == std::string::npos ? "." : logFile.substr(0, slash);
  const std::string folderName = "crash-" + std::to_string(getpid());
  const std::string folder = directory + "/" + folderName;
  // The result is not checked: a folder left by an earlier report under the same process id is
  // reused.
  mkdir(folder.c_str(), 0700);

  std::string report;
  char line[512];
  snprintf(line, sizeof line,
           "signal: %d (%s)\ncode: %u\nexception code: 0x%08X\naddress: 0x%016llX\n"
           "fault address: 0x%016llX\n",
           info.signal, SignalName(info.signal), kMiniDmpExceptionCode, info.exceptionCode,
           static_cast<unsigned long long>(info.exceptionAddress),
           static_cast<unsigned long long>(info.faultAddress));
  report += line;
  // Appended directly rather than through line, whose 512 bytes would cut long texts.
  report += "database: " + database_ + "\napplication: " + application_ +
            "\nversion: " + version_ + "\n";
  snprintf(line, sizeof line, "flags: 0x%04X\n", flags_);
  report += line;
  report += "identifier: " + identifier + "\n";
  snprintf(line, sizeof line, "dump type: %u\n", dumpType_.load());
  report += line;

  for (size_t i = 0; i < files.size(); ++i) {
    std::string path = files[i];
    for (char& c : path)
      if (c == '\\') c = '/';
    const size_t cut = path.rfind('/');
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (name.empty()) continue;
    // The position keeps equal names apart: "a/x.log" and "b/x.log" become "1-x.log" and
    // "2-x.log". A skipped entry leaves a gap in the numbers.
    name = std::to_string(i + 1) + "-" + name;
    CopyFile(path, folder + "/" + name);
    report += "attachment: " + path + " -> " + name + "\n";
  }

  const std::string reportPath = folder + "/report.txt";
  // O_TRUNC makes a later report into the same folder replace this text.
  const int fd = open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    WriteAll(fd, report.data(), report.size());
    close(fd);
  }

  const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log >= 0) {
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // The folder is named relative to the log file, and the count includes entries skipped for
    // having no name.
    snprintf(line, sizeof line, "%s %s/report.txt: %s at 0x%016llX, %zu attachment(s)\n", stamp,
             folderName.c_str(), SignalName(info.signal),
             static_cast<unsigned long long>(info.exceptionAddress), files.size());
    WriteAll(log, line, strlen(line));
    close(log);
  }
}

}  // namespace Kest::Platform
