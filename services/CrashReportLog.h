// The crash-time text file: names the exception and describes the user, the
// operating system, the machine's memory and the process's memory and
// handles. Written into the current directory from the fatal-signal
// handler, so every routine here allocates nothing and takes no lock: texts
// go into caller buffers, files through open and write, directories through
// getdents64. Best effort: what cannot be read is left out.
//
// PrepareCrashReportLog, called when the writer is registered (outside any
// signal handler), takes what cannot be read safely later: the time zone
// and the operating-system texts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ExceptionRecord.h"

namespace Kest {

// Longest line appended at once, with its NUL.
inline constexpr size_t kCrashTextLine = 1024;

// A text in a caller's fixed buffer; appending never allocates and stops at
// the capacity (the text stays NUL-terminated).
class CrashText {
 public:
  CrashText(char* buffer, size_t capacity);
  // printf rules; a line past 1023 bytes is cut on a UTF-8 character
  // boundary.
  void Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void AppendV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  const char* c_str() const { return buffer_; }
  size_t size() const { return length_; }

 private:
  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

// The exception code's name without "EXCEPTION_"; "UNKNOWN_ERROR" for codes
// not listed.
const char* GetExceptionCodeName(uint32_t code);

// The executable's file name up to its last "." ("Unknown" when it cannot
// be read), into out (cut to size - 1 bytes).
void GetExecutableBaseName(char* out, size_t size);
// The same for a path: its last component up to its last ".".
void BaseNameOfPath(const char* path, char* out, size_t size);

// Reads the time zone and the operating-system texts for later use in a
// signal handler. Any thread; repeat calls read them again.
void PrepareCrashReportLog();

// The blocks of the file; each appends its lines.
void FormatUserInformation(CrashText& text);
void FormatOsInformation(CrashText& text);
void FormatSystemInformation(CrashText& text);
void FormatProcessMemory(CrashText& text);
void FormatProcessInfo(CrashText& text);

// The process memory and process information blocks as texts (for the
// host's shut-down log).
std::string ProcessMemoryText();
std::string ProcessInfoText();

// Writes "<YYYY-MM-DD_HH-MM-SS>_<base name>.log" into the current directory
// and puts its full path into `path` (cut to pathSize - 1 bytes). Without a
// record the path is empty and nothing is written; a file that cannot be
// created still gives its path.
void WriteCrashReportLog(const Platform::ExceptionRecord* record, char* path, size_t pathSize);

}  // namespace Kest
