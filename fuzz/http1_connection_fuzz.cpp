// One plain HTTP/1.1 connection through the transport test ground: the
// input is the client's bytes, fed in pieces whose size the first input
// octet picks (the first piece reaches at least past the first "HTTP/", as
// the server reads until a factory knows the bytes). Requests are answered on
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
  const size_t marker = input.find("HTTP/");
  if (marker == std::string_view::npos) return 0;
  const size_t first = split == 0 ? input.size() : std::max(split, marker + 5);
  Testing::TransportPump pump(Server());
  if (!pump.Start(input.substr(0, first))) return 0;
  if (first < input.size()) pump.Feed(input.substr(first), split);
  for (int i = 0; i < 8 && pump.Transport() != nullptr; ++i) {
    pump.CompleteRequests();
    pump.Poll();
    (void)pump.TakeOutput();
  }
  return 0;
}
