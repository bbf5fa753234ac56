// The host's performance module: starts the system survey, puts the
// "/performance/v1/" endpoints and the core API on the server and makes the
// global sampler track this process.
#pragma once

namespace Kest {
class RemotingServer;
}

namespace Kest::Client {

// Once per process, on the main thread, after the app modules started; later
// calls do nothing. Without a server only the survey and the sampling start.
void StartPerformanceModule(RemotingServer* server);

// Tests only: the next start puts the endpoints and the core API on its
// server again; the survey and the sampling, process-wide, stay as they are.
void ResetPerformanceModuleForTesting();

}  // namespace Kest::Client
