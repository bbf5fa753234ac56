// Turning requests of the local API into scheduler jobs: every request the
// server hands to the host runs as a job whose owner is the first segment of
// its path (REST) or none (named calls), attributed to the caller the
// request names in "x-kest-source" or to "external".
//
// Called on the server thread; it only queues.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Kest {
class RemotingServer;
struct RemotingRequest;
}  // namespace Kest

namespace Kest::Client {

class AppScheduler;

struct RemotingRequestJob {
  std::string owner;   // empty: the job runs as "unspecified"
  std::string caller;  // "external", or the "x-kest-source" header's value
  std::string name;    // "%1 %2" with method and path, or the function's name
};

// The header through which a local caller names itself.
inline constexpr const char* kRequestSourceHeader = "x-kest-source";

RemotingRequestJob DescribeRemotingRequest(const RemotingRequest& request);

// Queues server.ProcessRequest(request) as the request's job (due now, not
// inline). A request that has nothing to run, or that the scheduler does not
// queue or drops unrun, is answered with the server's rejection instead, so
// every request gets an answer (kHostStoppingMessage when a stop dropped it
// or the scheduler is stopping). Returns the job id, 0 when not queued.
int32_t QueueRemotingRequest(AppScheduler& scheduler, RemotingServer& server,
                             std::unique_ptr<RemotingRequest> request);

}  // namespace Kest::Client
