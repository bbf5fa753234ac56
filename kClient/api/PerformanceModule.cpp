#include "kClient/api/PerformanceModule.h"

#include <unistd.h>

#include <mutex>

#include "kClient/api/CoreApiModule.h"
#include "remoting/server/RemotingServer.h"
#include "services/PerformanceEndpoints.h"
#include "services/PerformanceSampler.h"
#include "services/SysInfo.h"

namespace Kest::Client {
namespace {

std::mutex g_startMutex;
bool g_started = false;         // guarded by g_startMutex
bool g_samplingStarted = false;  // guarded by g_startMutex; never reset

}  // namespace

void StartPerformanceModule(RemotingServer* server) {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_started) return;
  if (!g_samplingStarted) StartSystemSurvey(2);
  if (server != nullptr) {
    CoreApiModule::Get().Initialize(*server);
    RegisterPerformanceEndpoints(*server);
  }
  if (!g_samplingStarted) {
    RegisterSampler(&GlobalPerformanceSampler());
    RegisterPerformanceProcess(uint32_t(getpid()));
    g_samplingStarted = true;
  }
  g_started = true;  // not when a step threw: the next call tries again
}

void ResetPerformanceModuleForTesting() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  g_started = false;
}

}  // namespace Kest::Client
