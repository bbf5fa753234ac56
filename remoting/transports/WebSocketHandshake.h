// The parts of the WebSocket upgrade handshake that need no transport: the
// request head's parser, the permessage-deflate negotiation, the accept key
// and the HTTP/1.1 answer writer. The transport runs them in order
// (RemotingServerWebSocketTransport::PerformHandshake). Stateless; any
// thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "net/HttpFields.h"

namespace Kest {

// Heads longer than this (with their "\r\n\r\n") are refused.
inline constexpr size_t kWebSocketMaxHeadSize = 4095;
inline constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct WebSocketUpgradeRequest {
  // The target without scheme and authority, cut at "?", URL-decoded.
  std::string path;
  HttpFieldMap headers;
};

// Reads a head (the bytes before "\r\n\r\n"): the request line must be
// "GET <target> HTTP/1.1" and every header line must hold ":". 0 when it
// is, else 400.
int32_t ParseWebSocketUpgradeHead(std::string_view head, WebSocketUpgradeRequest& request);

// "host", "upgrade" (websocket in any case), "connection" (listing
// upgrade), "sec-websocket-key" and "sec-websocket-version" are there.
bool HasWebSocketUpgradeFields(const HttpFieldMap& headers);

// Negotiated permessage-deflate parameters.
struct PerMessageDeflateParameters {
  bool negotiated = false;
  bool s2cContextTakeover = true;
  bool c2sContextTakeover = true;
  int32_t s2cMaxWindowBits = 15;
  int32_t c2sMaxWindowBits = 15;
};

// Accepts an offer whose parameters are all of the s2c_/c2s_ forms:
// records them and appends the extension's answer to answer (after ", "
// when it is not empty). False (nothing recorded) when it declines.
bool NegotiatePerMessageDeflate(std::string& answer, const HeaderValueItem& offer,
                                PerMessageDeflateParameters& parameters);

// Base64 of the SHA-1 of key and the WebSocket GUID.
std::string WebSocketAcceptKey(std::string_view key);

// "HTTP/1.1 <code> <reason>\r\n", each line and "\r\n", then "\r\n".
void WriteHttpResponse(std::vector<uint8_t>& output, int32_t status, std::string_view reason,
                       std::initializer_list<std::string_view> lines);
// WriteHttpResponse with the single line "Content-Length: 0".
void WriteHttpError(std::vector<uint8_t>& output, int32_t status, std::string_view reason);

}  // namespace Kest
