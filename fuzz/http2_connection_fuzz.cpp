// One HTTP/2 connection through the transport test ground: the client
// preface, then the input as the client's bytes, fed in pieces whose size
// the first input octet picks. Requests are answered on this thread; the
// answers go out through the connection's windows. With the first octet odd
// the client reads: the output is taken after each round. Each input runs
// twice: as it is, then with the host's answer budget already spent by
// another holder; after each run the budget is back where it started.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/RestFuzzRoutes.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/tests/TransportPump.h"

namespace {

using namespace Kest;

RemotingServer& Server() {
  static RemotingServer& server = []() -> RemotingServer& {
    Http2TransportOptions options;
    options.maxConcurrentStreams = 64;
    // Inputs are short: a small receive buffer brings the buffered body and
    // header list bounds (the buffer's size) within their reach.
    options.receiveBufferSize = 1024;
    options.altSvcProtocols = {"h2"};
    return Testing::MakeRestFuzzServer(std::make_unique<Http2TransportFactory>(options));
  }();
  return server;
}

void RunConnection(const uint8_t* data, size_t size) {
  const size_t split = data[0] == 0 ? 0 : data[0] * 16u;
  const bool reads = (data[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Testing::TransportPump pump(Server());
  if (!pump.Start(kHttp2ClientPreface)) std::abort();
  pump.Feed(input, split);
  // Enough rounds for requests held back to go out as answers leave.
  for (int i = 0; i < 16 && pump.Transport() != nullptr; ++i) {
    pump.CompleteRequests();
    pump.Poll();
    if (reads) (void)pump.TakeOutput();
  }
  (void)pump.TakeOutput();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  AnswerBudget& budget = Server().HeldAnswers();
  const size_t start = budget.Counted();
  RunConnection(data, size);
  if (budget.Counted() != start) std::abort();
  // Other connections hold the whole budget: this one gets fewer requests
  // out, and what it reported is given back all the same.
  size_t other = 0;
  budget.Report(other, kHostAnswerBudget);
  if (!budget.CountedPastBudget()) std::abort();
  RunConnection(data, size);
  budget.Report(other, 0);
  if (budget.Counted() != start) std::abort();
  return 0;
}
