// The TLS layer of the local API: SecureSocketTransportFactory claims
// connections whose first bytes are a TLS (or SSL 2.0-style) ClientHello, and
// SecureSocketTransport runs the server side of TLS over two memory BIOs. It
// feeds received ciphertext in, drives the handshake, reads plaintext, creates
// the inner transport for the negotiated application protocol, pumps it and
// encrypts what it writes. Requests, events and results belong to the inner
// transport; this one forwards them.
//
// Server thread only. The TLS context is shared read-only by every
// connection; the settings' certificates and keys are borrowed and must
// outlive the factory and its transports.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/server/RemotingTransport.h"

namespace Kest {

inline constexpr const char* kDefaultTlsCipherList =
    "TLS13-AES-128-GCM-SHA256:TLS13-AES-256-GCM-SHA384:TLS13-CHACHA20-POLY1305-SHA256:"
    "ECDHE:DHE:!SHA1";
inline constexpr const char* kDefaultTlsSignatureAlgorithms =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ecdsa_secp256r1_sha256:"
    "ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:ed25519:"
    "ed448:ECDSA+SHA256:DSA+SHA256:RSA+SHA256:ECDSA+SHA384:DSA+SHA384:RSA+SHA384:"
    "ECDSA+SHA512:DSA+SHA512:RSA+SHA512";
// The cipher list of the host's insecure-versions mode.
inline constexpr const char* kInsecureTlsCipherList = "ECDHE:DHE:RSA";

// What every TLS connection is set up with. Pointers are borrowed.
struct SecureSocketTransportSettings {
  SSL_CTX* context = nullptr;
  // The server certificate first; the others are sent as chain certificates.
  std::vector<X509*> certificateChain;
  EVP_PKEY* privateKey = nullptr;
  std::string cipherList = kDefaultTlsCipherList;
  std::string signatureAlgorithms = kDefaultTlsSignatureAlgorithms;
  // A DH group for the DHE ciphers; null: the built-in 2048-bit group.
  EVP_PKEY* dhParameters = nullptr;
  // Most plaintext bytes handed to one SSL_write.
  uint16_t writeChunk = 1400;
  // Ask for a client certificate (never required; read after the handshake).
  bool verifyClient = true;
  // Admit TLS 1.0 and 1.1 (and the ciphers they need).
  bool insecureVersions = false;
};

// The built-in DH group (generator 2, a fixed 2048-bit prime), made once and
// shared; never null unless the library fails. Owned by the process.
EVP_PKEY* BuiltinDhGroup();

class SecureSocketTransport final : public RemotingTransport {
 public:
  SecureSocketTransport() = default;
  ~SecureSocketTransport() override;

  // Set-up as the factory's Create does: false (after logging) when the TLS
  // object cannot be made; the transport is then closed.
  bool Init(const SecureSocketTransportSettings& settings, uint32_t transportId,
            uint32_t connectionId, std::string_view peer, RemotingTransport* outer,
            RemotingServer* server);

  void OnData(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
              std::vector<uint8_t>& output, uint32_t& receiveSize, bool& pollAgain,
              const uint8_t* bytes, size_t count) override;
  void SendQueuedEvent(const FiredEvent& event) override;
  EventWireBytes WireBytesOf(const FiredEvent& event) override;
  void SendEventBytes(EventWireBytes bytes) override;
  bool MakesEventsWhenSent() const override;
  size_t EventBytesPending() const override;
  bool CompleteRequest(std::unique_ptr<RemotingRequest> request) override;
  void ReleaseContext(RemotingRequestContext* context) override;
  void StopReading() override;
  // The socket's end: the plaintext of what arrived before it is still
  // read, then the inner transport hears the end (StopReading before the
  // handshake or the inner transport).
  void EndOfInput() override { inputEnded_ = true; }
  // Deletes the inner transport and the TLS object (with both BIOs).
  void CancelPendingRequests() override;
  void Subscribe(const EventDescription& event, const SubscriptionOptions& options) override;
  void Unsubscribe(const EventDescription& event) override;
  bool SendBytes(RemotingResult& result, std::span<const uint8_t> bytes,
                 RemotingRequestContext* context) override;
  bool SendText(RemotingResult& result, std::string_view text,
                RemotingRequestContext* context) override;
  // Plaintext not yet encrypted, ciphertext not yet handed to the
  // connection, and what the inner transport holds.
  size_t AnswerBytesHeld() const override;
  size_t AnswerBytesReserved() const override;
  uint64_t StreamedAnswerBytes() const override {
    return inner_ != nullptr ? inner_->StreamedAnswerBytes() : 0;
  }
  bool ExpireStalledInput(int64_t now) override {
    return inner_ != nullptr && inner_->ExpireStalledInput(now);
  }
  // The inner transport's: the handshake alone admits nobody.
  bool HasAdmittedRequest() const override {
    return inner_ != nullptr && inner_->HasAdmittedRequest();
  }
  bool HasRefusedRequest() const override {
    return inner_ != nullptr && inner_->HasRefusedRequest();
  }

  // The application transport; null until the first plaintext arrives.
  RemotingTransport* Inner() const { return inner_.get(); }
  bool HandshakeDone() const { return handshakeDone_; }

 private:
  bool InitSsl();
  // One pass of the pump; false when it failed. readAny: plaintext was read.
  // wroteAny: the TLS object took waiting plaintext.
  bool PumpPass(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
                std::vector<uint8_t>& output, bool& readAny, bool& wroteAny);
  // SSL_writes of at most the write chunk each while the ciphertext not yet
  // sent (unsentCiphertext, plus what the TLS object holds) stays under
  // kMaxUnsentOutput; false on failure.
  bool WritePlaintext(size_t unsentCiphertext, bool& wroteAny);
  // Appends the TLS object's output to the connection's.
  bool MoveCiphertext(std::vector<uint8_t>& output);
  // False when no factory of the negotiated protocol takes the plaintext.
  bool CreateInnerTransport(const uint8_t* plaintext, size_t count, const std::string& protocol);
  // Clears and frees the plaintext kept before the inner transport existed.
  void WipeEarlyPlaintext();
  // The protocol ALPN (or NPN) chose; empty for none.
  std::string NegotiatedProtocol() const;
  void AuthenticateClientCertificate();
  size_t Unsent() const { return plaintextOutput_.size() - written_; }

  SecureSocketTransportSettings settings_;
  // Owned; owns both BIOs once they are attached.
  SSL* ssl_ = nullptr;
  // Borrowed from ssl_.
  BIO* inbound_ = nullptr;
  BIO* outbound_ = nullptr;
  std::unique_ptr<RemotingTransport> inner_;
  // What the inner transport asks to receive; 0 once it wants nothing.
  uint32_t innerReceiveSize_ = 4096;
  // The inner transport's last answer to "pump again?". The connection is
  // also pumped again while plaintext waits for the TLS object (Unsent).
  bool innerPollAgain_ = false;
  // What the inner transport wrote; the TLS object has taken written_ bytes.
  std::vector<uint8_t> plaintextOutput_;
  size_t written_ = 0;
  // Plaintext kept until a factory takes it: under "h2" until the 24 octets
  // of the client preface are there to be probed; otherwise while a factory
  // may still recognise it (a long first request line), up to
  // kMaxProtocolProbeBytes.
  std::vector<uint8_t> earlyPlaintext_;
  bool handshakeDone_ = false;
  // The peer ended its side: the socket's end (EndOfInput) or its
  // close_notify. Once the TLS object has no plaintext left, the inner
  // transport is told (innerInputEnded_).
  bool inputEnded_ = false;
  bool innerInputEnded_ = false;
};

class SecureSocketTransportFactory final : public RemotingTransportFactory {
 public:
  explicit SecureSocketTransportFactory(const SecureSocketTransportSettings& settings)
      : settings_(settings) {}

  // None: the factory is reached by probing only.
  std::vector<std::string> ProtocolNames() override { return {}; }
  uint8_t Priority() override { return 60; }
  // A TLS handshake record of versions 3.0 to 3.3, or an SSL 2.0-style
  // ClientHello of version 2.0 or 3.0 to 3.3.
  bool Probe(const uint8_t* bytes, size_t count) override;
  // The start of a TLS record header too short to probe: 0x16, or 0x16 0x03
  // (a first segment of one or two bytes).
  bool MayMatchLater(const uint8_t* bytes, size_t count) override;
  // Null (after logging) when the TLS object cannot be set up.
  std::unique_ptr<RemotingTransport> Create(uint32_t transportId, uint32_t connectionId,
                                            std::string_view peer, RemotingTransport* outer,
                                            RemotingServer& server) override;

  const SecureSocketTransportSettings& Settings() const { return settings_; }

 private:
  SecureSocketTransportSettings settings_;
};

}  // namespace Kest
