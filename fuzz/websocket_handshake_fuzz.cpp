// The WebSocket upgrade handshake: the input is read as a request head by the
// parser and the extension negotiation, then fed as a connection, whole and
// byte by byte, to a server that admits everyone and to one that asks for
// the password (host "127.0.0.1:1", Basic credentials of "kest" with
// kFuzzPassword); frames after the head are read as messages.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/WebSocketFuzzHost.h"
#include "remoting/transports/WebSocketHandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Kest::WebSocketUpgradeRequest request;
  if (Kest::ParseWebSocketUpgradeHead(text, request) == 0) {
    if (request.path.size() > size) std::abort();
    Kest::HasWebSocketUpgradeFields(request.headers);
    auto offers = request.headers.find("sec-websocket-extensions");
    if (offers != request.headers.end()) {
      std::vector<Kest::HeaderValueItem> items;
      Kest::ParseHeaderValueList(items, offers->second);
      std::string answer;
      for (const Kest::HeaderValueItem& item : items) {
        Kest::PerMessageDeflateParameters parameters;
        if (Kest::NegotiatePerMessageDeflate(answer, item, parameters) &&
            (parameters.c2sMaxWindowBits < 8 || parameters.c2sMaxWindowBits > 15 ||
             parameters.s2cMaxWindowBits < 8 || parameters.s2cMaxWindowBits > 15)) {
          std::abort();
        }
      }
    }
  }
  if (Kest::WebSocketAcceptKey(text).size() != 28) std::abort();
  for (Kest::RemotingServer* server :
       {&Kest::Fuzz::OpenWebSocketServer(), &Kest::Fuzz::PasswordWebSocketServer()}) {
    Kest::Fuzz::RunWebSocketConnection(*server, text, 0);
    Kest::Fuzz::RunWebSocketConnection(*server, text, 1);
  }
  return 0;
}
