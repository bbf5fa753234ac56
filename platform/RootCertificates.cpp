/*
 * Keeps one replaceable path behind a mutex and falls back to the built-in one while it is empty.
 */
#include "platform/RootCertificates.h"

#include <mutex>
#include <utility>

namespace Kest::Platform {
namespace {

constexpr const char* kDefaultBundlePath = "/etc/ssl/certs/ca-certificates.crt";

std::mutex g_pathMutex;
std::string g_testPath;  // guarded by g_pathMutex; empty = default

}  // namespace

std::string RootCertificateBundlePath() {
  std::lock_guard lock(g_pathMutex);
  // Returned by value, so the caller's string outlives the lock.
  return g_testPath.empty() ? std::string(kDefaultBundlePath) : g_testPath;
}

void SetRootCertificateBundlePathForTesting(std::string path) {
  std::lock_guard lock(g_pathMutex);
  g_testPath = std::move(path);
}

}  // namespace Kest::Platform
