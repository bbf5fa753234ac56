// How this run of the host was started and the diagnostics and presentation
// values the UX and plugins share: adding and removing auth tokens (trusted
// in-process callers only), the arguments of a second start, the scheduler
// trace, the crash-reporter platform identifier, the zoom scale and the
// runtime affinity. Changes are fired as resource events.
//
// The endpoint handlers run one at a time on the main thread; the token set
// has its own mutex (the request gate reads it on the server thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/server/RemotingRequest.h"

namespace Kest {
class RemotingServer;
struct RemotingRequestContext;
}  // namespace Kest

namespace Kest::Client {

inline constexpr const char* kNewArgsResourcePath = "/kestclient/new-args";
inline constexpr const char* kPlatformIdResourcePath = "/kestclient/v1/bugsplat/platform-id";
inline constexpr const char* kZoomScaleResourcePath = "/kestclient/zoom-scale";
inline constexpr const char* kAffinityResourcePath = "/kestclient/affinity";

struct RunInformationSettings {
  // The crash-report application identifier set by the start-up sequence.
  std::string crashReportAppIdentifier;
  // new-args brings the UX forward (through showUx).
  bool launchUx = false;
  // The process's own command line after the program name, read for
  // "--parent-client" (GetCommandLineArgsUtf8 by default).
  std::vector<std::string> processArguments;
  // What POST ux-show does; may be empty.
  std::function<void()> showUx;
  // Hands the crash reporter its application identifier; may be empty.
  std::function<void(const std::string&)> setCrashReporterAppIdentifier;
  // The token set the request gate reads: each puts in or takes out one
  // derived password and tells whether that changed the set, decided under
  // the set's lock. Required.
  std::function<bool(const std::string& derived)> insertToken;
  std::function<bool(const std::string& derived)> eraseToken;
};

class RunInformation {
 public:
  // server derives the passwords and fires the events.
  RunInformation(RemotingServer& server, RunInformationSettings settings);
  RunInformation(const RunInformation&) = delete;
  RunInformation& operator=(const RunInformation&) = delete;

  // PUT and DELETE v1/auth-tokens/{authToken}: only for calls made in
  // process (a context without a transport); any other caller gets 403
  // "External requests are unauthorized." and the set stays as it is. 409
  // "AuthToken already exists." / 404 "AuthToken not found.".
  RemotingResult AddAuthToken(RemotingRequestContext* context, const std::string& authToken);
  RemotingResult RemoveAuthToken(RemotingRequestContext* context, const std::string& authToken);

  // POST new-args: logs "Processing %u new args", shows the UX when the
  // launch-UX setting is on, fires the list on "/kestclient/new-args".
  void TakeNewArguments(const std::vector<std::string>& args);

  // The settings, for hooks installed after construction (showUx, the crash
  // reporter's setter).
  RunInformationSettings& Settings() { return settings_; }

  // GET trace: 404 "Tracing not enabled" (no scheduler trace is written).
  static RemotingResult GetTrace();

  // GET and PUT v1/bugsplat/platform-id: the identifier is the given one
  // joined by "_" with a non-empty "--parent-client" value; it goes to the
  // crash reporter and is fired.
  const std::string& GetPlatformId() const { return platformId_; }
  void SetPlatformId(const std::string& platformId);

  // GET and POST zoom-scale: -1.0 until a value is posted.
  double GetZoomScale() const { return zoomScale_; }
  void SetZoomScale(double newZoomScale);

  // GET, POST and DELETE affinity: {"currentAffinity": text}.
  BindingProperty GetAffinity() const;
  void SetAffinity(const std::string& newAffinity);
  void DeleteAffinity();

 private:
  RemotingServer& server_;
  RunInformationSettings settings_;
  std::string platformId_;  // main thread
  double zoomScale_ = -1.0;  // main thread
  std::string affinity_;     // main thread
};

}  // namespace Kest::Client
