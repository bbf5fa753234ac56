/*
 * Keeps one process-wide logger that is created on first need, filters each entry and hands it to
 * the attached targets. A log call makes sure a logger exists, tests the global filters without a
 * lock, formats the message into a stack buffer, then takes the logger's lock and walks the target
 * list. That recursive lock also covers creation, release and changes to the list, so these can
 * call one another on one thread. Category names live in a separate table with its own mutex, and
 * outlast any single logger. Targets come back to the line formatter here to expand their
 * templates.
 */
#include "foundation/Logger.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/EventTracing.h"
#include "foundation/LogTargets.h"
#include "platform/Clock.h"
#include "platform/ModuleFileName.h"
#include "platform/NativeThread.h"

namespace Kest {
namespace {

constexpr const char* kUnknownProgram = "<unknown>";
// For program "tool", thread 0x1A2B, a warning and the message "hi", this gives "tool(00001A2B):
// WARN| hi".
constexpr const char* kConsoleLineTemplate = "#E(#T): #L| #M";
constexpr size_t kProgramPathSize = 1024;

// ---- categories ----

constexpr int kCategorySlots = 64;
constexpr int kBuiltinCategories = 8;

// Slot names packed as three bytes; "???" until registered.
std::atomic<uint32_t> g_categoryNames[kCategorySlots];
// Highest slot in use; slots above it are free.
std::atomic<int> g_highestCategory{kBuiltinCategories - 1};
std::mutex g_registerMutex;  // one registration at a time

// The first character goes into the lowest byte, so "DBG" (0x44, 0x42, 0x47) packs to 0x474244.
// Shorter names leave zero bytes, and characters after the third are ignored, so names that share
// their first three are the same category.
constexpr uint32_t PackName(const char* name) {
  uint32_t packed = 0;
  for (int i = 0; i < 3 && name[i] != 0; ++i)
    packed |= static_cast<uint32_t>(static_cast<unsigned char>(name[i])) << (8 * i);
  return packed;
}

struct CategoryTableInit {
  CategoryTableInit() {
    static constexpr const char* kNames[kBuiltinCategories] = {"DBG", "GEN", "XTR", "PRF",
                                                               "MEM", "DSK", "NET", "TST"};
    for (int i = 0; i < kCategorySlots; ++i)
      g_categoryNames[i].store(PackName(i < kBuiltinCategories ? kNames[i] : "???"));
  }
};

// Code that needs the names goes through here rather than to the array, which holds zeros until
// the static is built. This also lets static initializers elsewhere register categories, whatever
// order they run in.
std::atomic<uint32_t>* CategoryTable() {
  static CategoryTableInit init;  // filled before the first use
  return g_categoryNames;
}

// The event-tracing providers are set up at start with the logging.
const bool g_eventProvidersRegistered = (RegisterEventProviders(), true);

// ---- the logger ----

struct Logger {
  // Borrowed pointers: the logger owns only the three console targets below, and other attached
  // targets belong to whoever made them.
  std::vector<LogTargetInterface*> targets;  // attached tables, in order; guarded by LoggerLock
  char programPath[kProgramPathSize] = {};
  const char* programName = kUnknownProgram;
  std::unique_ptr<StdErrLogTarget> stdErr;
  std::unique_ptr<StdOutLogTarget> stdOut;
  std::unique_ptr<DebuggerConsoleLogTarget> debugger;
};

// The logger's lock lives beside it rather than in it, so that a log call
// racing with the release of the last reference finds either the logger or
// none, never a destroyed one. Never destroyed: logging may happen at exit.
std::recursive_mutex& LoggerLock() {
  // Recursive because creating or destroying the logger attaches or detaches targets, which takes
  // this lock again on the same thread.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

std::atomic<Logger*> g_logger{nullptr};  // written under LoggerLock
// Counted apart from the logger's existence: a log call can create a logger while this is 0, and
// that logger then stays until a later reference is taken and dropped.
std::atomic<int32_t> g_references{0};
// Filters read without the lock before formatting.
std::atomic<int32_t> g_minimumLevel{kLogWarn};
std::atomic<LogCategory> g_excluded{kLogXtr};

void ReadProgramName(Logger& logger) {
  const uint32_t n = Platform::GetModuleFileName(logger.programPath, kProgramPathSize);
  // A path that is missing or fills the buffer leaves the "<unknown>" default in place. Otherwise
  // the name points into programPath, so "/opt/app/tool" gives "tool" without a copy, valid only
  // as long as the logger.
  if (n == 0 || n >= kProgramPathSize) return;
  const char* slash = std::strrchr(logger.programPath, '/');
  logger.programName = slash ? slash + 1 : logger.programPath;
}

void SetUpConsoleTarget(LogTarget& target, LogCategory included, LogCategory excluded,
                        const char* lineTemplate) {
  target.SetLevel(kLogWarn);
  target.SetCategories(included, excluded);
  target.SetLineTemplate(lineTemplate);
}

// Called under LoggerLock.
void DestroyLogger(Logger* logger) {
  // Detaching erases from the logger's list, so the loop walks a copy. g_logger must still be set
  // here, because DetachLogTarget finds the list through it.
  std::vector<LogTargetInterface*> copy = logger->targets;
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) (*it)->Detach(*it);
  logger->targets.clear();
  logger->debugger.reset();
  logger->stdOut.reset();
  logger->stdErr.reset();
  g_logger.store(nullptr, std::memory_order_release);
  delete logger;
}

// Exclusion wins over inclusion, and an entry without categories is judged by level alone. With
// included 0x1 and excluded 0x2, the mask 0x5 passes, 0x3 is refused for its excluded bit, and 0x4
// is refused for having no included bit.
bool Accepts(LogTargetInterface* target, int32_t level, LogCategory categories) {
  if (level < target->GetLevel(target)) return false;
  if (categories == 0) return true;
  if (categories & target->GetExcludedCategories(target)) return false;
  const LogCategory included = target->GetIncludedCategories(target);
  return included == 0 || (categories & included) != 0;
}

// Returns the new end of the text, so calls can be chained. One byte is kept for the NUL, and text
// that doesn't fit is cut.
size_t Append(char* buffer, size_t size, size_t at, const char* text) {
  while (*text && at + 1 < size) buffer[at++] = *text++;
  if (at < size) buffer[at] = 0;
  return at;
}

}  // namespace

bool EnsureDefaultLogger() {
  if (g_logger.load(std::memory_order_acquire) != nullptr) return true;
  std::lock_guard<std::recursive_mutex> lock(LoggerLock());
  // Another thread may have created the logger while this one waited for the lock.
  if (g_logger.load() != nullptr) return true;
  auto* logger = new (std::nothrow) Logger;
  if (logger == nullptr) return false;
  // A new logger starts from the default filters, replacing values set before it was created.
  g_minimumLevel.store(kLogWarn);
  g_excluded.store(kLogXtr);
  logger->stdErr.reset(new (std::nothrow) StdErrLogTarget);
  logger->stdOut.reset(new (std::nothrow) StdOutLogTarget);
  logger->debugger.reset(new (std::nothrow) DebuggerConsoleLogTarget);
  if (logger->stdErr) SetUpConsoleTarget(*logger->stdErr, kLogDbg, kLogGen, kConsoleLineTemplate);
  if (logger->stdOut) SetUpConsoleTarget(*logger->stdOut, kLogGen, kLogDbg, "#M");
  if (logger->debugger) SetUpConsoleTarget(*logger->debugger, kLogDbg, 0, kConsoleLineTemplate);
  ReadProgramName(*logger);
  // Must come before the Attach calls: AttachLogTarget calls EnsureDefaultLogger, which would
  // start building another logger if this one were not yet published.
  g_logger.store(logger, std::memory_order_release);
  // The standard output target is set up but not attached here, so it gets no entries until
  // someone attaches it.
  if (logger->stdErr) logger->stdErr->Attach();
  if (logger->debugger) logger->debugger->Attach();
  return true;
}

void AcquireLogger() {
  EnsureDefaultLogger();
  g_references.fetch_add(1);
}

void ReleaseLogger() {
  const int32_t before = g_references.fetch_sub(1);
  if (before <= 0) {
    g_references.fetch_add(1);  // a release without a reference changes nothing
    return;
  }
  if (before != 1) return;
  std::lock_guard<std::recursive_mutex> lock(LoggerLock());
  // A reference taken meanwhile keeps the logger.
  if (g_references.load() != 0) return;
  Logger* logger = g_logger.load();
  if (logger == nullptr) return;
  DestroyLogger(logger);
}

void SetMinimumLogLevel(int32_t level) {
  // The lock keeps this store from interleaving with EnsureDefaultLogger, which writes the
  // defaults to the same filters.
  std::lock_guard<std::recursive_mutex> lock(LoggerLock());
  g_minimumLevel.store(level);
}

void SetExcludedLogCategories(LogCategory mask) {
  std::lock_guard<std::recursive_mutex> lock(LoggerLock());
  g_excluded.store(mask);
}

int32_t GetMinimumLogLevel() { return g_minimumLevel.load(); }
LogCategory GetExcludedLogCategories() { return g_excluded.load(); }

void LogPrintf(int32_t level, LogCategory categories, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogEntryV(level, categories, format, args);
  va_end(args);
}

void LogV(int32_t level, LogCategory categories, const char* format, va_list args) {
  WriteLogEntryV(level, categories, format, args);
}

void WriteLogEntryV(int32_t level, LogCategory categories, const char* format, va_list args) {
  // Comes before the filter tests because creating the logger resets the filters they read.
  if (!EnsureDefaultLogger()) return;
  if (level < g_minimumLevel.load(std::memory_order_relaxed)) return;
  if (categories & g_excluded.load(std::memory_order_relaxed)) return;
  char message[kLogLineSize];
  // Longer messages are cut by vsnprintf, while a null format or a formatting error still produces
  // an entry, with an empty message.
  if (format == nullptr || std::vsnprintf(message, sizeof message, format, args) < 0)
    message[0] = 0;
  LogEntry entry;
  GetLocalDateTime(&entry.time);
  entry.level = level;
  entry.categories = categories;
  entry.message = message;
  std::lock_guard<std::recursive_mutex> lock(LoggerLock());
  Logger* logger = g_logger.load();
  // The logger may have been released while the message was being formatted without the lock.
  if (logger == nullptr) return;
  // A target's Write must not attach or detach targets: the recursive lock would admit it, and the
  // list would change under this loop.
  for (LogTargetInterface* target : logger->targets)
    if (Accepts(target, level, categories)) target->Write(target, &entry);
}

bool LogTargetAccepts(LogTargetInterface* target, int32_t level, LogCategory categories) {
  return Accepts(target, level, categories);
}

void AttachLogTarget(LogTargetInterface* target) {
  if (!EnsureDefaultLogger()) return;
  std::lock_guard<std::recursive_mutex> lock(LoggerLock());
  // There is no check for duplicates: a table attached twice is listed twice and gets each entry
  // twice.
  if (Logger* logger = g_logger.load()) logger->targets.push_back(target);
}

void DetachLogTarget(LogTargetInterface* target) {
  std::lock_guard<std::recursive_mutex> lock(LoggerLock());
  Logger* logger = g_logger.load();
  if (logger == nullptr) return;
  auto& list = logger->targets;
  list.erase(std::remove(list.begin(), list.end(), target), list.end());
}

size_t CopyAttachedLogTargets(LogTargetInterface** out, size_t capacity) {
  std::lock_guard<std::recursive_mutex> lock(LoggerLock());
  Logger* logger = g_logger.load();
  if (logger == nullptr) return 0;
  const size_t n = std::min(capacity, logger->targets.size());
  std::copy_n(logger->targets.begin(), n, out);
  // The lock ends here, so the caller must make sure the targets outlive its use of the copied
  // pointers.
  return n;
}

const char* GetLogProgramName() {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger ? logger->programName : kUnknownProgram;
}

// The logger keeps ownership, so the pointer is valid only until the logger is destroyed. It is
// also null if the target could not be allocated.
StdErrLogTarget* GetStdErrLogTarget() {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger ? logger->stdErr.get() : nullptr;
}

StdOutLogTarget* GetStdOutLogTarget() {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger ? logger->stdOut.get() : nullptr;
}

DebuggerConsoleLogTarget* GetDebuggerConsoleLogTarget() {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger ? logger->debugger.get() : nullptr;
}

LogCategory RegisterLogCategory(const char* name) {
  if (name == nullptr) return 0;
  std::atomic<uint32_t>* table = CategoryTable();
  const uint32_t packed = PackName(name);
  std::lock_guard<std::mutex> lock(g_registerMutex);
  // Searching and adding under one mutex gives threads that register the same name the same bit.
  // The first name beyond the built-in ones takes slot 8 and gets the mask 0x100.
  const int highest = g_highestCategory.load();
  for (int i = 0; i <= highest; ++i)
    if (table[i].load() == packed) return LogCategory{1} << i;
  if (highest + 1 >= kCategorySlots) return 0;
  table[highest + 1].store(packed);
  g_highestCategory.store(highest + 1);
  return LogCategory{1} << (highest + 1);
}

// The mask 0x3 gives "DBG;GEN" and returns 7; with a 6-byte buffer it becomes "DBG;G" and returns
// 5.
size_t FormatLogCategories(char* buffer, size_t size, LogCategory mask) {
  if (buffer == nullptr || size == 0) return 0;
  std::atomic<uint32_t>* table = CategoryTable();
  buffer[0] = 0;
  size_t length = 0;
  bool first = true;
  for (int i = 0; i < kCategorySlots; ++i) {
    if ((mask & (LogCategory{1} << i)) == 0) continue;
    if (!first) length = Append(buffer, size, length, ";");
    first = false;
    const uint32_t packed = table[i].load();
    const char name[4] = {static_cast<char>(packed & 0xFF), static_cast<char>((packed >> 8) & 0xFF),
                          static_cast<char>((packed >> 16) & 0xFF), 0};
    length = Append(buffer, size, length, name);
  }
  return length;
}

void GetLocalDateTime(DateTime* out) {
  const Platform::CalendarTime now = Platform::GetLocalTime();
  *out = DateTime{now.year, now.month, now.day, now.hour, now.minute, now.second, now.millisecond};
}

size_t FormatLogDateTime(char* buffer, size_t size, const DateTime& t) {
  const int n = std::snprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month,
                              t.day, t.hour, t.minute, t.second, t.millisecond);
  // snprintf returns the length the full text would have had, so it is clamped to what was stored:
  // a 10-byte buffer returns 9.
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), size > 0 ? size - 1 : 0);
}

// Has no milliseconds, so two calls within the same second give the same text.
size_t FormatDateTimeForFileName(char* buffer, size_t size, const DateTime& t) {
  const int n = std::snprintf(buffer, size, "%04d-%02d-%02dT%02d-%02d-%02d", t.year, t.month,
                              t.day, t.hour, t.minute, t.second);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), size > 0 ? size - 1 : 0);
}

const char* LogLevelText(int32_t level) {
  switch (level) {
    case kLogOkay:
      return "  OKAY";
    case kLogWarn:
      return "  WARN";
    case kLogError:
      return " ERROR";
    case kLogAlways:
      return "ALWAYS";
    default:
      return "  ????";
  }
}

size_t FormatLogLine(char* buffer, size_t size, const char* lineTemplate, const LogEntry& entry) {
  if (buffer == nullptr || size == 0) return 0;
  if (size < 3) {
    buffer[0] = size == 2 ? '\n' : 0;
    if (size == 2) buffer[1] = 0;
    return size - 1;
  }
  // Two characters are kept for the final newline and NUL.
  const size_t limit = size - 2;
  // The length never passes limit, which leaves room for the ending: with size 8, "abcdefghij"
  // becomes "abcdef" plus newline and NUL, and 7 is returned.
  size_t length = 0;
  char scratch[320];  // 64 category names of 3 characters and their separators
  auto put = [&](const char* text) {
    while (*text && length < limit) buffer[length++] = *text++;
  };
  for (const char* p = lineTemplate ? lineTemplate : ""; *p && length < limit; ++p) {
    if (*p != '#') {
      buffer[length++] = *p;
      continue;
    }
    const char code = *++p;
    // A lone "#" at the end of the template is dropped. Stopping here also keeps the loop's ++p
    // from stepping past the NUL.
    if (code == 0) break;
    switch (code) {
      case 'D':
        FormatLogDateTime(scratch, sizeof scratch, entry.time);
        put(scratch);
        break;
      case 'E':
        put(GetLogProgramName());
        break;
      case 'G':
        FormatLogCategories(scratch, sizeof scratch, entry.categories);
        put(scratch);
        break;
      case 'H': {
        const float seconds = static_cast<float>(GetElapsedSeconds());
        const int whole = static_cast<int>(seconds);
        // The remainder after whole seconds: 12.5 seconds prints as "000012.500".
        const int millis = static_cast<int>(std::fmod(seconds * 1000.0f, 1000.0f));
        std::snprintf(scratch, sizeof scratch, "%06d.%03d", whole, millis);
        put(scratch);
        break;
      }
      case 'L':
        put(LogLevelText(entry.level));
        break;
      case 'M':
        put(entry.message ? entry.message : "");
        break;
      case 'T':
        std::snprintf(scratch, sizeof scratch, "%08X", Platform::CurrentNativeThreadId());
        put(scratch);
        break;
      default: {
        const char one[2] = {code, 0};
        put(one);
        break;
      }
    }
  }
  // A message that already ends in a newline gets no second one.
  if (length == 0 || buffer[length - 1] != '\n') buffer[length++] = '\n';
  buffer[length] = 0;
  return length;
}

}  // namespace Kest
