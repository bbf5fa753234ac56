/*
 * Builds the report as one string, outermost record first, and passes it to the error log. The
 * records are only read, so a caller must keep the nested chain alive until the call returns.
 */
#include "foundation/StructuredExceptionReport.h"

#include <cinttypes>
#include <cstdio>

#include "foundation/internal/ErrorLog.h"

namespace Kest {
namespace {

// Nested records come from our own code; a bound keeps a cycle from looping.
constexpr int kMaxNestedRecords = 16;

void AppendDescription(std::string& out, const ExceptionRecord& record) {
  // The longest text is 59 characters: 15 and 20 of labels, 8 code digits and 16 address digits.
  // The 08 is a minimum width, so addresses above 32 bits print in full.
  char text[96];
  if (record.code == kCppExceptionCode) {
    snprintf(text, sizeof text, "C++ exception at address: %08" PRIX64, record.address);
  } else {
    snprintf(text, sizeof text, "ExceptionCode: %08" PRIX32 ", ExceptionAddress: %08" PRIX64,
             record.code, record.address);
  }
  out += text;
}

}  // namespace

std::string FormatStructuredExceptionReport(const ExceptionRecord& record, const char* extra) {
  std::string out = "Structured exception encountered\nException Information:\n";
  AppendDescription(out, record);
  const ExceptionRecord* nested = record.nested;
  // The bound counts nested records alone, so a report holds at most 17 descriptions; deeper
  // records are dropped without a mark.
  for (int depth = 0; nested != nullptr && depth < kMaxNestedRecords; ++depth) {
    out += "\nNested exception:\n";
    AppendDescription(out, *nested);
    nested = nested->nested;
  }
  if (extra != nullptr) {
    out += "\nExtra information:\n";
    out += extra;
  }
  return out;
}

void LogStructuredExceptionReport(const ExceptionRecord& record, const char* extra) {
  internal::LogErrorText(FormatStructuredExceptionReport(record, extra).c_str());
}

}  // namespace Kest
