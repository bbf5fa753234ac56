// The process-wide logger: levels, category masks, log entries, the table
// through which the logger drives its targets, and the line templates of
// "#" codes that targets turn entries into text with.
//
// Any thread may log. Entries are formatted outside any lock and dispatched
// to the attached targets under the logger's lock, so every target sees all
// entries in one global order.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Kest {

// Levels (signed; an entry below a minimum level is dropped).
enum LogLevel : int32_t {
  kLogOkay = 0,
  kLogWarn = 1,
  kLogError = 2,
  kLogAlways = 3,
};

// A category mask: bit i stands for the name in slot i of the category table.
using LogCategory = uint64_t;
inline constexpr LogCategory kLogDbg = 0x1;
inline constexpr LogCategory kLogGen = 0x2;
inline constexpr LogCategory kLogXtr = 0x4;  // extra verbose; excluded by default
inline constexpr LogCategory kLogPrf = 0x8;
inline constexpr LogCategory kLogMem = 0x10;
inline constexpr LogCategory kLogDsk = 0x20;
inline constexpr LogCategory kLogNet = 0x40;
inline constexpr LogCategory kLogTst = 0x80;

// Size of the message and line buffers, in bytes with the NUL.
inline constexpr size_t kLogLineSize = 4096;

// Local wall-clock time.
struct DateTime {
  int32_t year = 0;
  int32_t month = 0;  // 1-12
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t millisecond = 0;
};

// What a target receives.
struct LogEntry {
  DateTime time;
  int32_t level = kLogOkay;
  LogCategory categories = 0;
  const char* message = "";  // borrowed: valid only during the dispatch
};

// The twelve entries through which the logger drives a target; every target
// embeds one and the logger keeps pointers to these tables. `target` is how
// the entries reach the object that embeds the table.
struct LogTargetInterface {
  int32_t (*GetVersion)(LogTargetInterface* self);
  void (*SetLevel)(LogTargetInterface* self, int32_t level);
  int32_t (*GetLevel)(LogTargetInterface* self);
  void (*SetCategories)(LogTargetInterface* self, LogCategory included, LogCategory excluded);
  LogCategory (*GetIncludedCategories)(LogTargetInterface* self);  // 0 = all
  LogCategory (*GetExcludedCategories)(LogTargetInterface* self);
  const char* (*GetName)(LogTargetInterface* self);
  const char* (*GetLineTemplate)(LogTargetInterface* self, const LogEntry* entry);
  void (*Attach)(LogTargetInterface* self);
  void (*Detach)(LogTargetInterface* self);
  bool (*IsAttached)(LogTargetInterface* self);
  bool (*Write)(LogTargetInterface* self, const LogEntry* entry);
  void* target = nullptr;
};

// Logs one entry: formats `format` (printf rules) once, stamps it with the
// local time and hands it to every attached target whose level and category
// filters accept it. Entries below the minimum level or carrying an excluded
// category cost no formatting. Messages are cut at 4095 characters.
void LogPrintf(int32_t level, LogCategory categories, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogV(int32_t level, LogCategory categories, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void WriteLogEntryV(int32_t level, LogCategory categories, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Creates the logger (with its built-in console targets) when there is none.
// Returns false when it could not be created.
bool EnsureDefaultLogger();

// A reference keeps the logger alive; the first creates it when needed, and
// dropping the last destroys it (a later log call creates a fresh one).
void AcquireLogger();
void ReleaseLogger();

// Entries below `level` are dropped (default kLogWarn).
void SetMinimumLogLevel(int32_t level);
// Entries carrying any of these categories are dropped (default XTR).
void SetExcludedLogCategories(LogCategory mask);
int32_t GetMinimumLogLevel();
LogCategory GetExcludedLogCategories();

// The mask of a three-letter category name, registering it when new; 0 when
// all 64 slots are taken.
LogCategory RegisterLogCategory(const char* name);

// Names of the bits of `mask`, from bit 0 up, joined by ";" ("???" for an
// unregistered slot; empty for 0), cut to the buffer. Returns the length.
size_t FormatLogCategories(char* buffer, size_t size, LogCategory mask);

// The local wall-clock time.
void GetLocalDateTime(DateTime* out);
// "%04d-%02d-%02dT%02d:%02d:%02d.%03d"
size_t FormatLogDateTime(char* buffer, size_t size, const DateTime& time);
// "%04d-%02d-%02dT%02d-%02d-%02d", usable in a file name.
size_t FormatDateTimeForFileName(char* buffer, size_t size, const DateTime& time);

// Expands a line template for an entry: #D time, #E program name, #G
// categories, #H seconds since the process's first timer reading, #L level
// text, #M message, #T thread id; "#" and any other character give that
// character. The line always ends with exactly one newline, even when cut.
// Returns the length of the line.
size_t FormatLogLine(char* buffer, size_t size, const char* lineTemplate, const LogEntry& entry);

// The six-character text of a level ("  OKAY", "  WARN", " ERROR", "ALWAYS").
const char* LogLevelText(int32_t level);

// The file name of the running executable ("<unknown>" without a logger).
const char* GetLogProgramName();

// The logger's list of targets. Attaching appends the table (creating the
// logger when needed); detaching removes every occurrence. Both take the
// logger's lock, which callers must not hold a target's own lock around.
void AttachLogTarget(LogTargetInterface* target);
void DetachLogTarget(LogTargetInterface* target);
// Copies up to `capacity` attached tables under the logger's lock; returns
// how many were copied.
size_t CopyAttachedLogTargets(LogTargetInterface** out, size_t capacity);

// True when a target's level and category filters accept an entry.
bool LogTargetAccepts(LogTargetInterface* target, int32_t level, LogCategory categories);

}  // namespace Kest
