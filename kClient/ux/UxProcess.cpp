/*
 * Starts and stops the UX process. Launching first reads the engine library and checks its digest,
 * then looks for the executable and spawns it with an argument list built from the same settings;
 * a missing file, a failed check or a failed spawn is logged and ends the launch. Stopping asks
 * through a callback for the states HideAll and Quit, waits for the exit and otherwise kills the
 * process tree. The functions share no state: the process handle travels from launch to stop
 * through the caller.
 */
#include "kClient/ux/UxProcess.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "foundation/CommandLineOptions.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "kClient/process/HostHelpers.h"
#include "kClient/ux/UxWarmTable.h"

namespace Kest::Client {
namespace {

// "--name=value" for names held without dashes, "name=value" otherwise.
std::string Valued(std::string_view name, std::string_view value) {
  // The 3 extra characters are room for the two dashes and the equals sign.
  std::string argument;
  argument.reserve(name.size() + value.size() + 3);
  if (!name.starts_with("--")) argument += "--";
  argument += name;
  argument += '=';
  argument += value;
  return argument;
}

// A directory given in the settings wins over the lookup. A failed lookup yields an empty string,
// not an error, so callers must not rely on a filled path.
std::string DirectoryOfExecutable(const UxLaunchSettings& settings) {
  if (!settings.executableDirectory.empty()) return settings.executableDirectory;
  char buffer[4096];
  return GetExecutableDirectory(sizeof buffer, buffer) ? std::string(buffer) : std::string();
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Size of the one read buffer of the warming.
constexpr size_t kWarmBufferSize = 2'097'152;

}  // namespace

std::vector<std::string> BuildUxArguments(const UxLaunchSettings& s) {
  std::vector<std::string> arguments;
  arguments = FilterSensitiveArguments(s.unhandledArguments);
  // At most 21 arguments are added below, four of them monitor values, so the list does not grow
  // again.
  arguments.reserve(arguments.size() + 24);
  if (s.useHttp) arguments.emplace_back("--use-http");
  if (s.legacyProductDirectory) {
    arguments.push_back(Valued("kups-product-directory", *s.legacyProductDirectory));
  }
  if (s.ignorePluginVersions) arguments.emplace_back("--ignore-plugin-versions");
  arguments.push_back(Valued("--remoting-auth-token", s.authToken));
  const std::optional<std::string> plusToken = GetOptionValue("--sorvik-plus-token", s.hostArguments);
  // The respawn pair is left out when the host got "--moxa" or a plus token with a value; an empty
  // token value still lets the pair through.
  if (!HasOption("--moxa", s.hostArguments) && !(plusToken && !plusToken->empty())) {
    arguments.push_back(Valued("--respawn-command", s.respawnCommand));
    arguments.push_back(Valued("--respawn-display-name", s.respawnDisplayName));
  }
  arguments.push_back(Valued("--app-port", std::to_string(s.port)));
  arguments.push_back(Valued("--install-directory", s.installDirectory));
  arguments.push_back(Valued("--app-name", s.applicationName));
  arguments.push_back(Valued("--ux-name", s.uxName));
  arguments.push_back(Valued("--ux-helper-name", s.uxHelperName));
  arguments.push_back(Valued("--log-dir", s.logDirectory));
  arguments.push_back(Valued("--bugsplat-name", s.crashReportDatabase));
  if (!s.crashReportPlatformId.empty()) {
    arguments.push_back(Valued("--bugsplat-platform-id", s.crashReportPlatformId));
  }
  if (!s.logFilePath.empty()) arguments.push_back(Valued("--app-log-file-path", s.logFilePath));
  arguments.push_back(Valued("app-pid", std::to_string(s.hostProcessId)));
  // Switched off, the monitor gets just the one flag and no thresholds. Switched on, only values
  // that differ from the defaults listed here are passed: an interval of 5 adds nothing, 8 adds
  // "--mem-mon-interval=8". These defaults therefore have to match what the UX assumes for an
  // absent argument.
  if (!s.memoryMonitorEnabled) {
    arguments.push_back(Valued("mem-mon-enabled", "false"));
  } else {
    const struct {
      const char* name;
      int32_t value;
      int32_t defaultValue;
    } monitor[] = {{"mem-mon-interval", s.memoryMonitorInterval, 5},
                   {"mem-mon-mem-delta", s.memoryDeltaThreshold, 10},
                   {"mem-mon-pf-delta", s.pageFaultDeltaThreshold, 100},
                   {"mem-mon-reg-delta", s.regionCountDeltaThreshold, 10}};
    for (const auto& entry : monitor) {
      if (entry.value != entry.defaultValue) {
        arguments.push_back(Valued(entry.name, std::to_string(entry.value)));
      }
    }
  }
  arguments.emplace_back("--no-proxy-server");
  // Runs last so that it sees every argument, the forwarded ones included. The quotes enclose the
  // name as well as the value: --app-name=My App becomes "--app-name=My App". An argument that
  // already holds a quote is left as it is.
  for (std::string& argument : arguments) {
    if (argument.find(' ') != std::string::npos && argument.find('"') == std::string::npos) {
      argument.insert(argument.begin(), '"');
      argument.push_back('"');
    }
  }
  return arguments;
}

// One SHA-1 runs over all sections in table order, so changing an offset, a length or the order in
// kWarmSections also changes the expected digest. Only the sections are read, not the whole file.
bool WarmFile(const std::string& path) {
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (digest == nullptr || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1) {
    LogPrintf(kLogError, kLogDbg, "Warming %s - could not start the digest", path.c_str());
    return false;
  }
  std::unique_ptr<std::FILE, FileCloser> file(OpenStdioFile(path.c_str(), "rb"));
  if (file == nullptr) {
    LogPrintf(kLogError, kLogDbg, "Warming %s - opening failed because errno %d", path.c_str(),
              errno);
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kWarmBufferSize]);
  uint64_t total = 0;
  for (const WarmSection& section : kWarmSections) {
    const int seek = fseeko(file.get(), static_cast<off_t>(section.offset), SEEK_SET);
    // A failed seek or a short section is logged but does not end the loop; the digest comparison
    // at the end decides the result.
    if (seek != 0) {
      LogPrintf(kLogError, kLogDbg,
                "Warming %s - could not seek to section {%llu, %llu}, fseek returned %d.",
                path.c_str(), static_cast<unsigned long long>(section.offset),
                static_cast<unsigned long long>(section.length), seek);
    }
    uint64_t read = 0;
    // A section larger than the buffer is read in pieces: 5,000,000 bytes take two reads of
    // 2,097,152 and one of 805,696.
    while (read < section.length) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(section.length - read, kWarmBufferSize));
      const size_t got = std::fread(buffer.get(), 1, want, file.get());
      EVP_DigestUpdate(digest.get(), buffer.get(), got);
      read += got;
      // A short read means end of file or an error. Without this break, further reads returning 0
      // would keep the loop running forever.
      if (got < want) break;
    }
    if (read < section.length) {
      LogPrintf(kLogError, kLogDbg, "Warming %s - reading of section {%llu, %llu} only read %llu bytes.",
                path.c_str(), static_cast<unsigned long long>(section.offset),
                static_cast<unsigned long long>(section.length),
                static_cast<unsigned long long>(read));
    }
    total += read;
  }
  file.reset();
  uint8_t value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), value, &length);
  char text[64] = {};
  // SHA-1 gives 20 bytes, hence 40 uppercase digits. The bound keeps room for the terminator that
  // each snprintf writes and the next one overwrites.
  for (unsigned int i = 0; i < length && 2 * i + 2 < sizeof text; ++i) {
    std::snprintf(text + 2 * i, 3, "%02X", value[i]);
  }
  char expected[64] = {};
  for (size_t i = 0; i < kWarmDigestLength; ++i) {
    expected[i] = static_cast<char>(kScrambledWarmDigest[i] ^ WarmDigestKey(i));
  }
  // All 64 bytes are compared, not just the digits, so both arrays must start zeroed and have the
  // same size.
  const bool equal = CRYPTO_memcmp(text, expected, sizeof expected) == 0;
  OPENSSL_cleanse(expected, sizeof expected);
  if (!equal) {
    LogPrintf(kLogError, kLogDbg, "Warming %s - failed due to file corruption", path.c_str());
    return false;
  }
  const double milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // Guards against dividing by an elapsed time of zero. Otherwise 100,000,000 bytes in 50 ms give
  // 2,000,000,000 bytes per second.
  const double perSecond = milliseconds > 0 ? static_cast<double>(total) * 1000.0 / milliseconds : 0;
  LogPrintf(kLogAlways, kLogDbg, "Warmed %s - %s in %.3f milliseconds == %s/s", path.c_str(),
            FormatByteSize(total).c_str(), milliseconds,
            FormatByteSize(static_cast<uint64_t>(perSecond)).c_str());
  return true;
}

// The caller's handle is written only after a successful spawn; every failure returns earlier and
// leaves it untouched.
bool LaunchUxProcess(const UxLaunchSettings& settings, ProcessHandle* process) {
  const std::string directory = DirectoryOfExecutable(settings);
  const std::string library = JoinPath({directory.c_str(), kUxEngineLibraryName});
  LogPrintf(kLogOkay, kLogDbg, "Looking for CEF dll at %s", library.c_str());
  if (!FileExists(library.c_str())) {
    LogPrintf(kLogError, kLogDbg, "Could not find CEF dll.");
    return false;
  }
  if (!WarmFile(library)) {
    LogPrintf(kLogError, kLogDbg, "Could not warm CEF dll.");
    return false;
  }
  const std::string uxFile = settings.uxName + ".exe";
  const std::string executable = JoinPath({directory.c_str(), uxFile.c_str()});
  LogPrintf(kLogOkay, kLogDbg, "Looking for ux process at %s", executable.c_str());
  if (!FileExists(executable.c_str())) {
    LogPrintf(kLogError, kLogDbg, "Could not find UX process.");
    return false;
  }
  LogPrintf(kLogOkay, kLogDbg, "Starting UX process %s.", executable.c_str());
  std::string workingDirectory = settings.workingDirectory;
  // Without a configured directory the UX inherits the host's current one; if that cannot be read
  // either, the empty string is passed on.
  if (workingDirectory.empty()) {
    char buffer[4096];
    if (GetWorkingDirectory(sizeof buffer, buffer)) workingDirectory = buffer;
  }
  SpawnResult spawned = SpawnProcess(executable, workingDirectory, BuildUxArguments(settings));
  if (spawned.IsFailure()) {
    LogPrintf(kLogError, kLogDbg, "Failed to start UX process %s.", executable.c_str());
    return false;
  }
  *process = std::move(*spawned.GetValue());
  return true;
}

void StopUxProcess(ProcessHandle& process, const UxStopContext& context) {
  // The callback is optional; without one the requests are dropped and the rest of the stop runs
  // unchanged.
  const auto request = [&context](const char* state) {
    if (context.requestUxState) context.requestUxState(state);
  };
  // No process exists here, yet both states are still requested, so the effects of the callback
  // happen as in a normal stop. The process handle is not looked at.
  if (context.headless) {
    LogPrintf(kLogOkay, kLogDbg, "The UX process is never launched when running in headless mode.");
    request("HideAll");
    request("Quit");
    return;
  }
  if (process.IsEmpty() || !IsProcessHandleRunning(process)) {
    LogPrintf(kLogOkay, kLogDbg, "The UX process is not running.");
    return;
  }
  LogPrintf(kLogOkay, kLogDbg, "Waiting for the UX to hide.");
  request("HideAll");
  LogPrintf(kLogOkay, kLogDbg, "Waiting for the UX to quit.");
  request("Quit");
  LogPrintf(kLogOkay, kLogDbg, "Waiting for the UX process to stop.");
  const uint32_t timeout = context.waitForever ? 0xFFFFFFFFu : context.graceTimeMs;
  // Any result but a seen exit, not just a timeout, leads on to the kill. With waitForever the
  // grace time is ignored.
  if (WaitForProcessExit(process, timeout) == kProcessWaitExited) {
    LogPrintf(kLogOkay, kLogDbg, "The UX process has stopped.");
    return;
  }
  LogPrintf(kLogOkay, kLogDbg, "Failed to stop UX process gracefully, killing the process instead.");
  // The report goes out before the kill, while the process tree has not yet been touched. A kill
  // that fails is only logged, as the function returns nothing.
  if (context.reportTreeKill) context.reportTreeKill();
  if (!KillProcessTree(process.GetId(), true)) {
    LogPrintf(kLogOkay, kLogDbg, "Failed to kill the UX process.");
  }
}

}  // namespace Kest::Client
