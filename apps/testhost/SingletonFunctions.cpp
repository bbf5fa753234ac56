// Where a second start of the program hands its arguments over, as the host
// answers it: POST /kestclient/new-args logs "Processing %u new args" and
// keeps the list, which GET /test/v1/last-new-args returns.
#include <mutex>
#include <string>
#include <vector>

#include "apps/testhost/TestFunctions.h"
#include "foundation/Logger.h"

namespace Kest {
namespace {

struct ReceivedArguments {
  std::mutex mutex;
  std::vector<std::string> last;  // guarded by mutex
};

ReceivedArguments& Received() {
  static ReceivedArguments* received = new ReceivedArguments;
  return *received;
}

}  // namespace

void RegisterSingletonFunctions(RemotingServer& server) {
  AddTestRoute(server, HttpMethod::Post, "/kestclient/new-args",
               [](RemotingRequestContext*, const std::vector<std::string>& args) {
                 LogPrintf(kLogOkay, kLogGen, "Processing %u new args",
                           static_cast<unsigned>(args.size()));
                 std::lock_guard<std::mutex> lock(Received().mutex);
                 Received().last = args;
                 return RemotingResult();
               })
      .BodyParameter("args", "The arguments of the second start")
      .Description("Takes the arguments of a second start of the program.");
  AddTestRoute(server, HttpMethod::Get, "/test/v1/last-new-args", [](RemotingRequestContext*) {
    RemotingResult result;
    result.status.value.MakeCollection();
    std::lock_guard<std::mutex> lock(Received().mutex);
    for (const std::string& arg : Received().last) result.status.value.Append() = arg;
    return result;
  }).Description("The arguments last posted to /kestclient/new-args.");
}

}  // namespace Kest
