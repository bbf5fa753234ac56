// One plain HTTP/1.1 connection through the transport test ground: the
// input is the client's bytes, fed in pieces whose size the first input
// octet picks. As the server loop does, the first bytes grow piece by piece
// while no factory takes them and one may still do so. Requests are answered on
// this thread, pipelined ones one after another; streamed and compressed
// answers are pumped out.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/RestFuzzRoutes.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/transports/tests/TransportPump.h"

namespace {

using namespace Kest;

RemotingServer& Server() {
  static RemotingServer& server = []() -> RemotingServer& {
    HttpTransportSettings settings;
    settings.compressionLevel = 1;
    settings.altSvcProtocols = {"h2"};
    settings.redirects = {{"/f/old", "/f/ping"}};
    return Testing::MakeRestFuzzServer(std::make_unique<HttpTransportFactory>(settings));
  }();
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] == 0 ? 0 : data[0] * 16u;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Testing::TransportPump pump(Server());
  size_t first = split == 0 ? input.size() : std::min(split, input.size());
  while (!pump.Start(input.substr(0, first))) {
    if (first == input.size() ||
        !Server().MayRecogniseLater(reinterpret_cast<const uint8_t*>(input.data()), first)) {
      return 0;
    }
    first = std::min(first + split, input.size());
  }
  if (first < input.size()) pump.Feed(input.substr(first), split);
  for (int i = 0; i < 8 && pump.Transport() != nullptr; ++i) {
    pump.CompleteRequests();
    pump.Poll();
    (void)pump.TakeOutput();
  }
  return 0;
}
