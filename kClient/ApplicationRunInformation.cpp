// The Application's process singleton, run information and cookie jar.
#include "kClient/Application.h"

namespace Kest::Client {

// Only stores the path and installs the two seams; nothing is acquired yet. The path is read when
// the acquire seam runs, so call this before that.
void Application::UseProcessSingleton(std::string authorityPath) {
  singletonAuthorityPath_ = std::move(authorityPath);
  seams_.AcquireProcessSingleton = [](Application& app) { return app.AcquireHostSingleton(); };
  seams_.ReleaseProcessSingleton = [](Application& app) { app.ReleaseHostSingleton(); };
}

SingletonOutcome Application::AcquireHostSingleton() {
  // Held locally until the outcome is known: on anything but kAcquired the new object is destroyed
  // on return and singleton_ keeps its former value.
  auto singleton =
      std::make_unique<ProcessSingleton>(options_.installRoot, singletonAuthorityPath_);
  const SingletonOutcome outcome = singleton->AcquireProcessSingleton(
      options_.applicationName, port_.value_or(0), localCredential_, options_.useHttp, autoKill_,
      options_.arguments);
  if (outcome == SingletonOutcome::kAcquired) singleton_ = std::move(singleton);
  return outcome;
}

void Application::ReleaseHostSingleton() { singleton_.reset(); }

bool Application::InsertAuthToken(const std::string& derivedPassword) {
  // An empty password gives false just as a duplicate does, so the caller in RunInformation
  // answers both with 409.
  if (derivedPassword.empty()) return false;
  std::lock_guard<std::mutex> lock(authTokenMutex_);
  return authTokens_.insert(derivedPassword).second;
}

bool Application::EraseAuthToken(const std::string& derivedPassword) {
  std::lock_guard<std::mutex> lock(authTokenMutex_);
  return authTokens_.erase(derivedPassword) != 0;
}

// Built on first use and then reused, so options changed after that call no longer reach its
// settings. The token lambdas capture this and depend on the Application staying alive.
RunInformation& Application::GetRunInformation() {
  if (runInformation_ == nullptr) {
    RunInformationSettings settings;
    settings.crashReportAppIdentifier = options_.crashReportApplicationId;
    settings.launchUx = options_.launchUx;
    settings.insertToken = [this](const std::string& derived) { return InsertAuthToken(derived); };
    settings.eraseToken = [this](const std::string& derived) { return EraseAuthToken(derived); };
    runInformation_ = std::make_unique<RunInformation>(server_, std::move(settings));
  }
  return *runInformation_;
}

// The new jar is built before the old one is destroyed, and references from earlier calls then
// dangle.
CookieJar& Application::ResetCookieJar() {
  cookieJar_ = std::make_unique<CookieJar>(server_);
  return *cookieJar_;
}

}  // namespace Kest::Client
