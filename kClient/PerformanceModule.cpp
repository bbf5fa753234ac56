/*
 * Starts the performance services once per process: the survey first, then endpoints if there is a
 * server, then the sampler and this process's id.
 */
#include "kClient/PerformanceModule.h"

#include <unistd.h>

#include <mutex>

#include "kClient/CoreApiModule.h"
#include "remoting/server/RemotingServer.h"
#include "services/PerformanceEndpoints.h"
#include "services/PerformanceSampler.h"
#include "services/SysInfo.h"

namespace Kest::Client {

void StartPerformanceModule(RemotingServer* server) {
  static std::once_flag once;
  // Later calls do nothing, even with another server.
  std::call_once(once, [server] {
    StartSystemSurvey(2);
    if (server != nullptr) {
      CoreApiModule::Get().Initialize(*server);
      RegisterPerformanceEndpoints(*server);
    }
    RegisterSampler(&GlobalPerformanceSampler());
    RegisterPerformanceProcess(uint32_t(getpid()));
  });
}

}  // namespace Kest::Client
