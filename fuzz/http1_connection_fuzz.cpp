// One plain HTTP/1.1 connection through the transport test ground: the
// input is the client's bytes, fed in pieces whose size the first input
// octet picks. As the server loop does, the first bytes grow piece by piece
// while no factory takes them and one may still do so. Requests are answered on
// this thread, pipelined ones one after another; streamed and compressed
// answers are pumped out. Each input runs against a server that admits
// everyone, then against a host that asks for the password (Basic
// credentials of "kest" with kFuzzPassword, the host "127.0.0.1:1") with
// the requests' trees past their bound while the input arrives: every
// request is held back, and the head of each is judged for access while it
// waits. The gate then opens and the held requests go. After each run the
// pool of request trees holds what it held before.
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

RemotingServer& PasswordServer() {
  static RemotingServer& server = []() -> RemotingServer& {
    HttpTransportSettings settings;
    settings.preRouteHook = Testing::FuzzRequestGate();
    RemotingServer& made =
        Testing::MakeRestFuzzServer(std::make_unique<HttpTransportFactory>(settings));
    Testing::AskForPassword(made);
    return made;
  }();
  return server;
}

// treesHeld: the pool of request trees is past its bound until the input
// is in.
void RunConnection(RemotingServer& server, const uint8_t* data, size_t size, bool treesHeld) {
  const size_t split = data[0] == 0 ? 0 : data[0] * 16u;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  RequestTreePool& trees = *server.RequestTrees();
  const size_t held = trees.Held();
  {
    Testing::TransportPump pump(server);
    if (treesHeld) trees.TakeAnyway(kHostRequestBytes);
    size_t first = split == 0 ? input.size() : std::min(split, input.size());
    bool started = true;
    while (!pump.Start(input.substr(0, first))) {
      if (first == input.size() ||
          !server.MayRecogniseLater(reinterpret_cast<const uint8_t*>(input.data()), first)) {
        started = false;
        break;
      }
      first = std::min(first + split, input.size());
    }
    if (started && first < input.size()) pump.Feed(input.substr(first), split);
    if (treesHeld) trees.Give(kHostRequestBytes);
    for (int i = 0; started && i < 8 && pump.Transport() != nullptr; ++i) {
      pump.CompleteRequests();
      pump.Poll();
      (void)pump.TakeOutput();
    }
  }
  // Requests still held give their trees back as the connection goes.
  if (trees.Held() != held) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  RunConnection(Server(), data, size, false);
  RunConnection(PasswordServer(), data, size, true);
  return 0;
}
