// The process's crash reporting: one crash-reporter instance (the SDK's
// MiniDmpSender, a stand-in on Linux), the files attached to every report,
// the providers that write more files at crash time, the callback that
// gathers them, and the breakpoint handler that turns a breakpoint into a
// fatal report.
//
// InitCrashReporter, SetCrashReporterLogDirectory and the attachment calls
// run on the main thread; the callback runs on the crashing thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/MiniDmpSender.h"
#include "platform/VectoredExceptionHandler.h"

namespace Kest::Client {

// InitCrashReporter mode bits.
inline constexpr uint32_t kCrashReporterLoud = 1;                // else the quiet flag 0x0001
inline constexpr uint32_t kCrashReporterBreakpointHandler = 2;  // install the breakpoint handler
inline constexpr uint32_t kCrashReporterFullDump = 4;            // mini-dump type 64

// The SDK flags passed by every start; 0x0001 (quiet) is added without the
// loud bit.
inline constexpr uint32_t kCrashReporterFlags = 0x6016;
inline constexpr uint32_t kCrashReporterQuietFlag = 0x0001;

// The identifier of the fatal report raised for a breakpoint.
inline constexpr const char* kBreakpointReportId = "ALE-438431B3";

// A crash-context provider: (the crash record as the callback received it,
// an output path, empty) -> the path of the file it wrote, or empty.
using CrashContextProvider = std::function<std::string(void* value, const std::string& outputPath)>;

// Flushes every attached log target (before the process ends without
// tear-down).
void FlushAttachedLogTargets();

// Creates the instance (once per process; later calls change nothing).
void InitCrashReporter(const std::string& database, const std::string& application,
                       const std::string& version, uint32_t mode);
// With an instance, sets the SDK's own log file to directory/bugsplat.txt.
void SetCrashReporterLogDirectory(const std::string& directory);
// With an instance, resets the SDK's application identifier.
void SetCrashReporterAppIdentifier(const std::string& identifier);
// Appends a path to the attachments (no check: the process's own files).
void AddCrashReportAttachment(const std::string& path);

// The paths callers of the local API may add to the crash report: a report
// carries the host's logs and a few of its callers'; each path (at most
// 4 KiB) is kept until exit.
inline constexpr size_t kMaxCallerCrashLogs = 64;

enum class CallerCrashLog { kStored, kRefusedPath, kTooMany };

// The crash-report log endpoint's form of AddCrashReportAttachment, for paths
// named by a caller of the local API: only an absolute path without ".."
// lying under logsFolder is stored (a file not yet written and a repeated
// path are kept), and only while fewer than kMaxCallerCrashLogs were; at
// crash time such a path is attached only when it is then a regular file
// inside that folder. Anything else stores nothing.
CallerCrashLog AddCrashReportLogFromCaller(const std::string& path, const std::string& logsFolder);
// The check of AddCrashReportLogFromCaller on its own.
bool IsAcceptableCallerLogPath(const std::string& path, const std::string& logsFolder);

// Registers a provider; returns its id (ids start at 1).
uint32_t AddCrashContextProvider(CrashContextProvider provider);

// The SDK callback: flushes the logs; for code 80 runs the providers, then
// hands every existing attachment to the SDK ("/" turned into "\").
bool CrashReportCallback(uint32_t code, void* value, void* ignored);
// The breakpoint handler: a breakpoint becomes the fatal report
// "ALE-438431B3"; any other code continues the search.
int32_t BreakpointExceptionHandler(Platform::ExceptionPointers* pointers);

// The system-information crash-context provider: writes the crash-time text
// file (services/CrashReportLog.h) for the crash record (value: a
// MiniDmpCrashInfo) into the current directory; returns its path, empty
// without a record. The output path is not used.
std::string WriteCrashReportLog(void* value, const std::string& outputPath);

// Observers (tests and diagnostics).
Platform::MiniDmpSender* GetCrashReporter();
std::vector<std::string> GetCrashReportAttachments();

}  // namespace Kest::Client
