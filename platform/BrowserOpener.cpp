#include "platform/BrowserOpener.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/NativeProcess.h"
#include "platform/UiRecorder.h"
#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

constexpr const char* kOpenerVariable = "KEST_BROWSER_OPENER";
constexpr const char* kDefaultOpener = "xdg-open";
// What the shell's "open" verb returns for a started program: any value
// above 32.
constexpr int kStarted = 42;

std::mutex openerMutex;  // guards openerOverride
std::string openerOverride;

// A name without a slash is looked up on PATH, as a shell would; the first
// executable match wins. Unfound names are returned unchanged.
std::string ResolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

}  // namespace

void SetBrowserOpener(std::string program) {
  std::lock_guard<std::mutex> lock(openerMutex);
  openerOverride = std::move(program);
}

std::string BrowserOpener() {
  {
    std::lock_guard<std::mutex> lock(openerMutex);
    if (!openerOverride.empty()) return openerOverride;
  }
  const char* fromEnvironment = std::getenv(kOpenerVariable);
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  return kDefaultOpener;
}

int OpenUrlInBrowser(std::string_view url) {
  std::string opener = BrowserOpener();
  std::string program = ResolveProgram(opener);
  ProcessRef process = SpawnNativeProcess(program, std::string(), {std::string(url)});
  int result = process != nullptr ? kStarted : static_cast<int>(GetLastError());
  RecordUiItem(UiItem{"browser", "open", {}}
                   .Text("url", std::string(url))
                   .Text("opener", std::move(opener))
                   .Number("result", result));
  return result;
}

}  // namespace Kest::Platform
