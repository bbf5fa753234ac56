// A WebSocket transport over a server that is never started, for fuzz
// targets: bytes go in through OnData, requests are answered unrun.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "remoting/server/RemotingServer.h"
#include "remoting/transports/WebSocketTransport.h"

namespace Kest::Fuzz {

struct WebSocketFuzzHost {
  WebSocketFuzzHost() {
    server.SetAdmitWithoutSettings(true);
    server.InitializeRegistry();
    WebSocketTransportSettings settings;
    settings.secureOnly = false;
    settings.allowedOrigins = {"https://127.0.0.1:1"};
    factory = std::make_unique<RemotingServerWebSocketTransportFactory>(settings);
    factory->RegisterBuiltins(server);
  }

  // Feeds bytes in pieces of at most split (and the receive size asked for).
  void Feed(const uint8_t* data, size_t size, size_t split) {
    std::unique_ptr<RemotingTransport> transport =
        factory->Create(1, 1, "127.0.0.1:50000", nullptr, server);
    if (transport == nullptr) return;
    std::vector<uint8_t> output;
    uint32_t receiveSize = 4096;
    bool pollAgain = false;
    size_t offset = 0;
    do {
      const size_t piece =
          std::min({split == 0 ? size : split, size - offset, size_t{receiveSize}});
      std::vector<std::unique_ptr<RemotingRequest>> requests;
      transport->OnData(requests, output, receiveSize, pollAgain, data + offset, piece);
      offset += piece;
      for (auto& request : requests) transport->CompleteRequest(std::move(request));
      output.clear();
    } while (offset < size && transport->IsReading() && receiveSize > 0);
  }

  RemotingServer server;
  std::unique_ptr<RemotingServerWebSocketTransportFactory> factory;
};

// One host for the process (it is never started or stopped).
inline WebSocketFuzzHost& FuzzHost() {
  static WebSocketFuzzHost* const host = new WebSocketFuzzHost();
  return *host;
}

}  // namespace Kest::Fuzz
