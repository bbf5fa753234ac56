/*
 * Answers a request for elevation from the KEST_ELEVATION environment variable and keeps a list of
 * the requests made. The request is stored before the answer is chosen, so declined and failed
 * ones are listed too.
 */
#include "platform/Elevation.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

constexpr int kStarted = 42;  // any value above 32 means started

std::mutex g_lock;
std::vector<ElevationRequest> g_requests;  // guarded by g_lock

}  // namespace

int ShellExecuteRunas(const std::string& imagePath, const std::string& parameters) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_requests.push_back({imagePath, parameters});
  }
  // Unset and unrecognised values both fall through to the refusal at the end; the comparison is
  // case-sensitive.
  const char* answer = std::getenv("KEST_ELEVATION");
  if (answer != nullptr && std::strcmp(answer, "accept") == 0) return kStarted;
  if (answer != nullptr && std::strcmp(answer, "fail") == 0) return kErrorFileNotFound;
  // The user declined the prompt.
  return kErrorAccessDenied;
}

std::vector<ElevationRequest> RecordedElevationRequests() {
  std::lock_guard<std::mutex> lock(g_lock);
  // The copy is made while the lock is held, so later requests do not change the caller's list.
  return g_requests;
}

void ClearRecordedElevationRequests() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_requests.clear();
}

}  // namespace Kest::Platform
