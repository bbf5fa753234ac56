// The bottom of the remoting client: the connection options, the URL
// splitter, the result type of received messages and the abstract client
// transport with its non-blocking TCP connect.
//
// A transport is used by one thread at a time (the owning client serialises
// all use under its lock).
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Failure.h"
#include "remoting/binding/BindingProperty.h"
#include "remoting/server/AnswerBudget.h"
#include "remoting/server/RemotingFormats.h"

namespace Kest {

class BindingRegistry;

// A received message, or a failure: the empty failure (code 0, no message)
// means nothing arrived in time; one with a message means the connection
// failed.
using RemotingClientResult = MaybeType<Failure, BindingProperty>;

struct RemotingClientOptions {
  // The default of maxAssembledSize: as large as an answer the HTTP client
  // keeps, so an event split into frames fits.
  static constexpr uint64_t kDefaultMaxAssembledSize = 64 * 1024 * 1024;
  // The default of maxTreeBytes: as large as the host's queue of fired
  // events takes (kHostFiredEventBytes), where an event it relays goes.
  static constexpr size_t kDefaultMaxTreeBytes = kHostFiredEventBytes;

  // Largest frame payload accepted and sent; its low 32 bits plus 14 size
  // the receive buffer.
  uint64_t maxMessageSize = 65536;
  // Largest message gathered from its frames; a peer that sends more is
  // closed with 1009 and what was gathered is dropped.
  uint64_t maxAssembledSize = kDefaultMaxAssembledSize;
  // Largest tree a message is decoded into (BindingProperty::TreeBytes): a
  // message whose tree would pass it is dropped as it is decoded and the
  // connection closed with 1009. RemotingClient holds the events queued
  // until its next Poll to it too.
  size_t maxTreeBytes = kDefaultMaxTreeBytes;
  // Empty: no subprotocol is requested.
  std::string subprotocol;
  // The TCP connect and each wait of the TLS handshake; 0: no limit.
  uint32_t connectTimeoutMs = 0;
  // Empty: no Authorization header.
  std::string userName;
  std::string password;
  // The only certificates trusted, borrowed (they must outlive the
  // connection set-up).
  std::vector<X509*> trustedCertificates;
  bool verifyPeer = true;
  bool verifyHost = true;
  RemotingSerializedFormat format = RemotingSerializedFormat::MsgPack;
};

// Splits "scheme://host[:port][/path]". The path (without its leading '/')
// is written only when the URL has one; the port of a URL without one comes
// from the scheme (http and ws 80, https and wss 443). False for a missing
// scheme, an empty host or port text, or an unknown scheme without a port.
bool SplitUrl(std::string_view url, std::string& scheme, std::string& host, int& port,
              std::string& path);

class RemotingClientTransport {
 public:
  RemotingClientTransport() = default;
  RemotingClientTransport(const RemotingClientTransport&) = delete;
  RemotingClientTransport& operator=(const RemotingClientTransport&) = delete;
  virtual ~RemotingClientTransport() = default;

  virtual bool Send(const BindingProperty& message) = 0;
  // timeoutMs -1 waits without limit, 0 only looks at what is there.
  virtual void Receive(RemotingClientResult& result, int32_t timeoutMs) = 0;
  virtual void Disconnect() { connected_ = false; }

  bool IsConnected() const { return connected_; }
  BindingRegistry* Registry() const { return registry_; }
  RemotingSerializedFormat Format() const { return format_; }

  // Non-blocking TCP connect, waiting at most timeoutMs (0: no limit). The
  // connected socket stays non-blocking; -1 on failure (logged, with the
  // thread's last error set).
  static int ConnectSocket(const sockaddr_in& address, uint32_t timeoutMs);

 protected:
  BindingRegistry* registry_ = nullptr;
  RemotingSerializedFormat format_ = RemotingSerializedFormat::MsgPack;
  // What a message received is decoded within (RemotingClientOptions).
  size_t maxTreeBytes_ = RemotingClientOptions::kDefaultMaxTreeBytes;
  bool connected_ = false;
};

}  // namespace Kest
