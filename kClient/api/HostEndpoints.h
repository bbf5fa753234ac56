// The host's own endpoints on the local API: the run-information getters
// and the one table of the host's 45 REST endpoints, registered in order
// with their types and events. Rows whose behaviour comes with a later
// change are registered with their final arguments and result type and
// answer 501 "Not implemented" until their handlers replace them.
//
// Registration runs on the main thread before the server thread starts; the
// getters run on the main thread as jobs of their owners.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kClient/core/HostApiTypes.h"
#include "remoting/server/RemotingServer.h"

namespace Kest::Client {

class CookieJar;
class RegionLocaleControl;
class RunInformation;
class UxSupervisor;

// What the getters answer; filled by the application before registration
// and fixed for the run (the crash-report identifier excepted).
class HostRunInformation {
 public:
  // GET /kestclient/app-port: the port, 0 when none is set.
  uint16_t GetAppPort() const { return port.value_or(0); }
  // GET /kestclient/auth-token.
  std::string GetAuthToken() const { return authToken; }
  // GET /kestclient/v1/bugsplat/platform-id.
  std::string GetPlatformId() const { return crashReportAppId; }
  // GET /kestclient/command-line-args.
  std::vector<std::string> GetCommandLineArgs() const { return arguments; }
  // GET /kestclient/machine-id.
  std::string GetMachineId() const { return machineIdentity; }
  // GET /kestclient/app-name.
  std::string GetAppName() const { return applicationName; }
  // GET /system/v1/builds.
  BuildInfo GetBuilds() const { return buildInfo; }

  std::optional<uint16_t> port;
  std::string authToken;
  std::vector<std::string> arguments;
  std::string machineIdentity;
  std::string applicationName;
  std::string crashReportAppId;
  BuildInfo buildInfo;
  // The region and locale rows' handlers; null leaves them answering 501.
  RegionLocaleControl* regionLocale = nullptr;
  // The UX and process control rows' handlers; null leaves them answering 501.
  UxSupervisor* ux = nullptr;
  // The new-args, platform-id, auth-token, trace, zoom-scale and affinity
  // rows' handlers; null leaves them answering 501 (GET platform-id then
  // answers crashReportAppId).
  RunInformation* run = nullptr;
};

// The status and text of a row whose handler is not there yet.
inline constexpr int32_t kNotImplementedStatus = 501;
inline constexpr const char* kNotImplementedText = "Not implemented";

// Rows 1 and 2, answered by jar (which outlives the server's functions);
// 501 without one.
void RegisterCookieJarEndpoints(RemotingServer& server, CookieJar* jar = nullptr);
// The host's types and events, rows 3 to 45 with the types each needs
// just before it, the zoom-scale and affinity topics, then NotifyChanged.
// info must outlive the server's functions.
void RegisterHostEndpoints(RemotingServer& server, HostRunInformation& info);

}  // namespace Kest::Client
