// The report a guarded thread body writes to the log when a fault or an
// exception escapes it. Any thread may build and log one.
#pragma once

#include <cstdint>
#include <string>

namespace Kest {

// The code of an exception thrown by the language run time.
inline constexpr uint32_t kCppExceptionCode = 0xE06D7363u;

// One exception: its code (a Windows exception code; faults are mapped to
// them), the address of the faulting instruction (0 when unknown) and an
// optional borrowed nested record.
struct ExceptionRecord {
  uint32_t code = 0;
  uint64_t address = 0;
  const ExceptionRecord* nested = nullptr;
};

// "Structured exception encountered\nException Information:\n", the record's
// description ("C++ exception at address: %08X" or "ExceptionCode: %08X,
// ExceptionAddress: %08X"), "\nNested exception:\n" and the description of
// each nested record, and "\nExtra information:\n" with `extra` when given.
std::string FormatStructuredExceptionReport(const ExceptionRecord& record, const char* extra);

// Logs the report at ERROR in category DBG.
void LogStructuredExceptionReport(const ExceptionRecord& record, const char* extra);
// The legacy patcher's name for LogStructuredExceptionReport.
inline void LogStructuredException(const ExceptionRecord& record, const char* extra) {
  LogStructuredExceptionReport(record, extra);
}

}  // namespace Kest
