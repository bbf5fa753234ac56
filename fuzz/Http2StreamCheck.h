// What an HTTP/2 stream keeps of its request once it was answered, read
// from the transport's stream table; shared by the connection targets. A
// check that fails aborts.
#pragma once

#include <cstdlib>

#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/SecureSocketTransport.h"

namespace Kest::Testing {

// A stream whose answer went holds nothing of its request; one answered
// from its header block while its client still sends (draining) holds
// nothing of it even while its answer waits: no fields, query, path values,
// body or target.
inline void CheckAnsweredStreams(const Http2Transport& transport) {
  for (const auto& [id, stream] : transport.Streams()) {
    const Http2RequestContext* context = stream.context;
    if (context == nullptr) continue;
    if (stream.phase == kHttp2PhaseSent) std::abort();
    if (stream.draining &&
        (!context->headers.empty() || !context->query.empty() ||
         !context->headerArguments.empty() || !context->pathParameters.empty() ||
         !context->body.empty() || !context->target.empty())) {
      std::abort();
    }
  }
}

// The HTTP/2 transport of a connection, inside TLS or not; null when it is
// another.
inline const Http2Transport* FindHttp2Transport(const RemotingTransport* transport) {
  for (int depth = 0; transport != nullptr && depth < 2; ++depth) {
    if (const auto* http2 = dynamic_cast<const Http2Transport*>(transport)) return http2;
    const auto* secure = dynamic_cast<const SecureSocketTransport*>(transport);
    transport = secure != nullptr ? secure->Inner() : nullptr;
  }
  return nullptr;
}

}  // namespace Kest::Testing
