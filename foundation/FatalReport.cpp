#include "foundation/FatalReport.h"

#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/LogTargets.h"
#include "foundation/Logger.h"
#include "foundation/internal/ErrorLog.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

constexpr char kNoErrorText[] = "Failed to get error text";

bool Given(const char* text) { return text != nullptr && text[0] != '\0'; }

void CopyText(char* buffer, size_t size, const char* text) {
  if (buffer == nullptr || size == 0) return;
  size_t n = strlen(text);
  if (n >= size) n = size - 1;
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// Texts for the name-resolution codes, which have no errno behind them.
const char* ResolverErrorText(uint32_t code) {
  switch (code) {
    case Platform::kWsaHostNotFound: return gai_strerror(EAI_NONAME);
    case Platform::kWsaTryAgain: return gai_strerror(EAI_AGAIN);
    case Platform::kWsaNoRecovery: return gai_strerror(EAI_FAIL);
    case Platform::kWsaNoData: return gai_strerror(EAI_NODATA);
    default: return nullptr;
  }
}

// True when the logger's standard-error target has shown an ERROR entry of
// category DBG.
bool StdErrShowedTheReport() {
  StdErrLogTarget* target = GetStdErrLogTarget();
  return target != nullptr && target->IsAttached() && GetMinimumLogLevel() <= kLogError &&
         (GetExcludedLogCategories() & kLogDbg) == 0 &&
         LogTargetAccepts(target->Interface(), kLogError, kLogDbg);
}

}  // namespace

void FormatAssertionMessage(std::string& out, const char* expression, const char* file, int line,
                            const char* function, const char* description) {
  out = "Assertion failed!\n\n";
  if (Given(file)) {
    out += "File: ";
    out += file;
    out += "\n";
  }
  if (line != 0) {
    out += "Line: ";
    out += std::to_string(line);
    out += "\n\n";
  }
  if (Given(function)) {
    out += "Function: ";
    out += function;
    out += "\n\n";
  }
  if (Given(expression)) {
    out += "Expression: ";
    out += expression;
  }
  if (Given(description)) {
    out += "\n\nDescription: ";
    out += description;
  }
}

void ReportAssertionFailure(const char* expression, const char* description, const char* file,
                            int line, const char* function) {
  std::string report;
  FormatAssertionMessage(report, expression, file, line, function, description);
  internal::LogErrorText(report.c_str());
}

bool AssertFailed(const char* expression) {
  ReportAssertionFailure(expression, nullptr, nullptr, 0, nullptr);
  return false;
}

// The write to address 0 is the point: the null check must not intercept it.
__attribute__((no_sanitize("null"))) void FatalAssertionFailure(const char* identifier,
                                                              const char* description) {
  std::string report;
  FormatAssertionMessage(report, identifier, nullptr, 0, nullptr, description);
  internal::LogErrorText(report.c_str());
  // No clean-up runs after this point and the log may not reach its file:
  // standard error gets the report too, unless the logger just put it there.
  if (!StdErrShowedTheReport()) fprintf(stderr, "%s\n", report.c_str());
  // The access fault is the crash reporter's trigger; the value written is
  // the last error so that the dump shows it.
  volatile uint32_t* volatile nowhere = nullptr;
  *nowhere = Platform::GetLastError();
  abort();
}

namespace {

// The text of `code`, from its resolver text or from `err`, the errno behind it.
char* SystemErrorText(uint32_t code, int err, char* buffer, size_t size) {
  const char* text = nullptr;
  char system[256];
  if (code == Platform::kErrorSuccess) {
    text = strerror_r(0, system, sizeof system);
  } else if (const char* resolver = ResolverErrorText(code)) {
    text = resolver;
  } else if (err != 0) {
    text = strerror_r(err, system, sizeof system);
  }
  if (text == nullptr) {
    CopyText(buffer, size, kNoErrorText);
    return buffer;
  }
  std::string line = text;
  line += "\n";
  CopyText(buffer, size, line.c_str());
  return buffer;
}

}  // namespace

char* GetSystemErrorText(uint32_t code, char* buffer, size_t size) {
  return SystemErrorText(code, Platform::ErrnoFromWin32Error(code), buffer, size);
}

char* GetLastErrorText(char* buffer, size_t size) {
  const uint32_t code = Platform::GetLastError();
  const int err = Platform::GetLastErrno();
  return SystemErrorText(code, err != 0 ? err : Platform::ErrnoFromWin32Error(code), buffer, size);
}

}  // namespace Kest
