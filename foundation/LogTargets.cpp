/*
 * Connects log targets to the log through a table of plain functions that forward to the object
 * behind it. Attach and Detach register and unregister that table; an entry then passes from
 * EntryWrite to Write, which for console targets formats a line and hands it to the concrete
 * target's Output. The mutex is recursive because Write, FormatLine and GetLineTemplate lock it in
 * turn on the same thread.
 */
#include "foundation/LogTargets.h"

#include <cstdio>

#include "platform/DebugOutput.h"

namespace Kest {
namespace {

LogTarget* Self(LogTargetInterface* table) { return LogTarget::FromInterface(table); }

int32_t EntryGetVersion(LogTargetInterface*) { return 1; }
void EntrySetLevel(LogTargetInterface* t, int32_t level) { Self(t)->SetLevel(level); }
int32_t EntryGetLevel(LogTargetInterface* t) { return Self(t)->GetLevel(); }
void EntrySetCategories(LogTargetInterface* t, LogCategory included, LogCategory excluded) {
  Self(t)->SetCategories(included, excluded);
}
LogCategory EntryGetIncluded(LogTargetInterface* t) { return Self(t)->GetIncludedCategories(); }
LogCategory EntryGetExcluded(LogTargetInterface* t) { return Self(t)->GetExcludedCategories(); }
const char* EntryGetName(LogTargetInterface* t) { return Self(t)->GetName(); }
const char* EntryGetLineTemplate(LogTargetInterface* t, const LogEntry* entry) {
  return Self(t)->GetLineTemplate(*entry);
}
void EntryAttach(LogTargetInterface* t) { Self(t)->Attach(); }
void EntryDetach(LogTargetInterface* t) { Self(t)->Detach(); }
bool EntryIsAttached(LogTargetInterface* t) { return Self(t)->IsAttached(); }
bool EntryWrite(LogTargetInterface* t, const LogEntry* entry) { return Self(t)->Write(*entry); }

}  // namespace

LogTarget::LogTarget() {
  interface_.GetVersion = EntryGetVersion;
  interface_.SetLevel = EntrySetLevel;
  interface_.GetLevel = EntryGetLevel;
  interface_.SetCategories = EntrySetCategories;
  interface_.GetIncludedCategories = EntryGetIncluded;
  interface_.GetExcludedCategories = EntryGetExcluded;
  interface_.GetName = EntryGetName;
  interface_.GetLineTemplate = EntryGetLineTemplate;
  interface_.Attach = EntryAttach;
  interface_.Detach = EntryDetach;
  interface_.IsAttached = EntryIsAttached;
  interface_.Write = EntryWrite;
  // Lets a holder of the table find the object it belongs to.
  interface_.target = this;
}

LogTarget::~LogTarget() = default;

void LogTarget::Close() { Detach(); }

const char* LogTarget::GetLineTemplate(const LogEntry&) const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return lineTemplate_.c_str();
}

void LogTarget::Attach() {
  // The exchange lets just one of several concurrent callers through, so the table is registered
  // once per attachment; Detach mirrors this.
  if (attached_.exchange(true)) return;
  AttachLogTarget(&interface_);
}

void LogTarget::Detach() {
  if (!attached_.exchange(false)) return;
  DetachLogTarget(&interface_);
}

void LogTarget::Configure(const LogTargetSettings& settings) {
  // Level and template change while detached, and lock_ is released before Attach. The target ends
  // up attached even if it was not before.
  Detach();
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    level_.store(settings.level);
    lineTemplate_ = settings.lineTemplate;
  }
  Attach();
  SetCategories(settings.included, settings.excluded);
}

void LogTarget::SetCategories(LogCategory included, LogCategory excluded) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Exclusion wins: included 0b0111 with excluded 0b0010 is stored as 0b0101.
  included_.store(included & ~excluded);
  excluded_.store(excluded);
}

void LogTarget::SetLevel(int32_t level) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  level_.store(level);
}

void LogTarget::SetLineTemplate(const std::string& lineTemplate) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  lineTemplate_ = lineTemplate;
}

size_t LogTarget::FormatLine(char* buffer, const LogEntry& entry) const {
  // Held for the whole call so that SetLineTemplate cannot invalidate the pointer from
  // GetLineTemplate during formatting. The buffer must have room for kLogLineSize characters, as
  // its size is not passed.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return FormatLogLine(buffer, kLogLineSize, GetLineTemplate(entry), entry);
}

BaseConsoleLogTarget::~BaseConsoleLogTarget() { Detach(); }

bool BaseConsoleLogTarget::Write(const LogEntry& entry) {
  // Covers formatting and output together, so lines from several threads do not mix within one
  // target.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  char line[kLogLineSize];
  const size_t length = FormatLine(line, entry);
  Output(line, length);
  return true;
}

void StdErrLogTarget::Output(const char* line, size_t length) {
  std::fwrite(line, 1, length, stderr);
}

void StdErrLogTarget::Flush() { std::fflush(stderr); }

void StdOutLogTarget::Output(const char* line, size_t length) {
  std::fwrite(line, 1, length, stdout);
  // Buffered stdout may hold a line back until the buffer fills or Flush runs, which matters when
  // someone follows the output live.
  if (flushEachLine_.load()) std::fflush(stdout);
}

void StdOutLogTarget::Flush() { std::fflush(stdout); }

void DebuggerConsoleLogTarget::Output(const char* line, size_t) {
  // The length is not passed on, so the line must be NUL-terminated.
  Platform::OutputDebugString(line);
}

}  // namespace Kest
