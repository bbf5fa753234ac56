// WebSocket connections through the transport test ground, for fuzz
// targets: two servers that are never started, filed connections (so the
// upgrade's credentials are checked as for a socket) and requests answered
// on this thread. Messages are bounded at kFuzzMaxMessage bytes, and one
// past it that gets to dispatch is a crash. One server admits everyone; the
// other asks for the password as the host does, behind the host's request
// gate (the host "127.0.0.1:1" and Basic credentials of "kest" with
// kFuzzPassword). Both carry the REST fuzz routes, which messages call
// through dispatch. After each connection the host's answer budget is back
// where it started.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/StringUtil.h"
#include "fuzz/RestFuzzRoutes.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/transports/WebSocketTransport.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest::Fuzz {

// The largest message the servers take, whole or inflated: small, so that
// inputs reach it (make_deflate_seeds.py has it as MAX_MESSAGE).
inline constexpr uint32_t kFuzzMaxMessage = 1024;

inline WebSocketTransportSettings FuzzWebSocketSettings() {
  WebSocketTransportSettings settings;
  settings.secureOnly = false;
  settings.allowedOrigins = {"https://127.0.0.1:1"};
  settings.maxMessageSize = kFuzzMaxMessage;
  // No message past the bound gets to dispatch.
  settings.messageInterceptor = [](WebSocketMessage&, WebSocketMessageContext& context) {
    if (context.message.size() > kFuzzMaxMessage) std::abort();
  };
  return settings;
}

inline RemotingServer& OpenWebSocketServer() {
  static RemotingServer& server = Testing::MakeRestFuzzServer(
      std::make_unique<RemotingServerWebSocketTransportFactory>(FuzzWebSocketSettings()));
  return server;
}

inline RemotingServer& PasswordWebSocketServer() {
  static RemotingServer& server = []() -> RemotingServer& {
    WebSocketTransportSettings settings = FuzzWebSocketSettings();
    settings.upgradeGate = Testing::FuzzRequestGate();
    RemotingServer& made = Testing::MakeRestFuzzServer(
        std::make_unique<RemotingServerWebSocketTransportFactory>(settings));
    Testing::AskForPassword(made);
    return made;
  }();
  return server;
}

// How many first bytes the server's loop creates the transport from when
// they arrive one by one: up to the end of the version field its probe
// looks for within the first 1024 bytes; all of them when it is not there.
inline size_t UpgradeRecognisedAt(std::string_view bytes) {
  constexpr std::string_view kField = "sec-websocket-version";
  std::string head(bytes.substr(0, 1024));
  ToLowerInPlace(head);
  const size_t at = head.find(kField);
  return at == std::string::npos ? bytes.size() : at + kField.size();
}

// One connection, as the server's loop reads it: the first bytes (a first
// read, or when bytes come in pieces those up to where the upgrade is
// recognised) create
// the transport; the rest goes in in pieces of at most split (0: as many
// as the receive size takes), the requests of each piece run and the
// output is read; then rounds without bytes let held answers go.
inline void RunWebSocketConnection(RemotingServer& server, std::string_view bytes, size_t split) {
  AnswerBudget& budget = server.HeldAnswers();
  const size_t start = budget.Counted();
  {
    Testing::TransportPump pump(server);
    const size_t first = split == 0 ? std::min<size_t>(bytes.size(), pump.ReceiveSize())
                                     : UpgradeRecognisedAt(bytes);
    if (!pump.Start(bytes.substr(0, first))) return;
    bytes.remove_prefix(first);
    for (;;) {
      pump.CompleteRequests();
      (void)pump.TakeOutput();
      RemotingTransport* transport = pump.Transport();
      if (bytes.empty() || transport == nullptr || !transport->IsReading() ||
          pump.ReceiveSize() == 0) {
        break;
      }
      const size_t piece = std::min<size_t>(
          {split == 0 ? bytes.size() : split, bytes.size(), size_t{pump.ReceiveSize()}});
      pump.Feed(bytes.substr(0, piece));
      bytes.remove_prefix(piece);
    }
    for (int i = 0; i < 4 && pump.Transport() != nullptr; ++i) {
      pump.Poll();
      pump.CompleteRequests();
      (void)pump.TakeOutput();
    }
  }
  if (budget.Counted() != start) std::abort();
}

}  // namespace Kest::Fuzz
