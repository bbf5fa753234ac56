/*
 * Terminates TLS for a server connection and runs another transport on the plaintext inside it.
 * Received ciphertext enters a memory BIO, and each pump pass advances the handshake, decrypts a
 * piece, hands it to the inner transport, encrypts the answer and collects the resulting
 * ciphertext for the socket. The inner transport is made only once decrypted bytes and the
 * negotiated protocol identify it; until then forwarded calls fall back to the base class, do
 * nothing or return an empty result. Init must succeed before data is fed in, and
 * CancelPendingRequests releases the TLS object together with the inner transport.
 */
#include "remoting/transports/SecureSocketTransport.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/Crypto.h"
#include "foundation/Failure.h"
#include "foundation/Logger.h"
#include "remoting/server/OutputBuffer.h"
#include "remoting/server/RemotingServer.h"

namespace Kest {
namespace {

// Plaintext read per pass, through one stack buffer wiped after each pass.
constexpr size_t kPlaintextBufferSize = 4096;
// The receive size asked of the server while the inner transport wants input.
constexpr uint32_t kCiphertextReceiveSize = 17733;
// Octets of the HTTP/2 client preface, which the "h2" probe needs whole.
constexpr size_t kHttp2PrefaceSize = 24;

// Partial writes let SSL_write report progress record by record. The moving-buffer mode is needed
// because plaintextOutput_ is a vector whose storage may have moved by the time a blocked write is
// repeated. Without automatic chains, the intermediates sent are those InitSsl adds. Released
// buffers keep idle connections small.
constexpr long kModes = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                        SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_RELEASE_BUFFERS;
// TLS 1.2 and newer, the server's cipher order.
constexpr uint64_t kSecureOptions =
    SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_CIPHER_SERVER_PREFERENCE;
// TLS 1.0 and newer.
constexpr uint64_t kInsecureOptions = SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE;
// The old ciphers and key sizes of TLS 1.0 and 1.1 need the lowest level.
constexpr const char* kInsecureSecurityLevel = ":@SECLEVEL=0";

// The built-in group's prime, big-endian; the generator is 2.
constexpr uint8_t kDhPrime[256] = {
    0xB1, 0x6C, 0x0B, 0xA4, 0x2E, 0xA6, 0x50, 0xAF, 0x4A, 0x4D, 0xD6, 0x9C,
    0x23, 0xF9, 0xB4, 0x2C, 0xFF, 0x9F, 0xED, 0x8F, 0xEC, 0xE1, 0x96, 0x8C,
    0xDF, 0xA3, 0x3A, 0x4C, 0xCB, 0xFC, 0x84, 0x6E, 0xC5, 0xC7, 0xFB, 0xBF,
    0xD0, 0xC5, 0x24, 0xB4, 0xC2, 0xD7, 0x49, 0xF1, 0x44, 0x9D, 0x3A, 0x72,
    0x68, 0x5F, 0x9E, 0x6D, 0xB1, 0x6E, 0x6E, 0xB2, 0x2A, 0x46, 0xB6, 0x72,
    0xCA, 0xDE, 0x02, 0x6C, 0xAB, 0xF9, 0x14, 0x8D, 0x21, 0x03, 0x7E, 0xAE,
    0x7E, 0x58, 0x2E, 0x71, 0xE2, 0x6E, 0xDB, 0x3D, 0xCB, 0x3A, 0x91, 0x68,
    0x2F, 0x90, 0x9B, 0xA6, 0x79, 0x4A, 0x73, 0xD7, 0xD3, 0xA3, 0xFE, 0xF9,
    0x06, 0x2F, 0x4A, 0x63, 0x85, 0x0C, 0x6B, 0x48, 0x20, 0x5F, 0x00, 0x55,
    0xA7, 0xDC, 0x50, 0xCC, 0x88, 0x66, 0x0E, 0xBF, 0xBE, 0x14, 0x22, 0x9D,
    0xCC, 0x51, 0xA0, 0xE0, 0xF5, 0xAE, 0x7D, 0x1E, 0x0D, 0x49, 0xA9, 0x2D,
    0x1F, 0x0F, 0x9B, 0xF9, 0xDB, 0x30, 0x44, 0x8E, 0x00, 0xC9, 0xB2, 0x3A,
    0xEB, 0xAB, 0xD0, 0xC3, 0x23, 0x54, 0x92, 0x74, 0xB2, 0x4B, 0xF1, 0x30,
    0xDB, 0xAF, 0x2A, 0x94, 0x7C, 0x03, 0x3D, 0x36, 0xE1, 0x83, 0x1D, 0x37,
    0xCA, 0x58, 0x14, 0x6B, 0x9C, 0x57, 0x0A, 0x84, 0xA5, 0x6D, 0xF8, 0xF8,
    0x0B, 0x45, 0x18, 0x4C, 0x84, 0x7F, 0x90, 0xDE, 0xEE, 0x62, 0x6E, 0x7D,
    0xB3, 0x04, 0x5D, 0x6C, 0x3B, 0xAF, 0x07, 0xB8, 0x79, 0x82, 0x74, 0x5C,
    0xF1, 0x53, 0x3B, 0xE1, 0x3C, 0x11, 0x2F, 0xF6, 0xBE, 0x61, 0x98, 0x8E,
    0x8C, 0xC0, 0x2C, 0x15, 0xA6, 0x02, 0x23, 0xC7, 0xAD, 0x00, 0x1C, 0x20,
    0x43, 0xD2, 0xBD, 0xB2, 0x32, 0xC4, 0xD7, 0x9B, 0x51, 0x50, 0x61, 0x04,
    0x6B, 0xC1, 0x3C, 0x3B, 0xE1, 0x8A, 0xCB, 0x39, 0x76, 0xCA, 0xA2, 0xD4,
    0x29, 0x72, 0x44, 0x7F,
};

// A client certificate is asked for but never fails the handshake; its
// verification result is read once the inner transport exists.
int AcceptEveryCertificate(int, X509_STORE_CTX*) { return 1; }

// An empty memory BIO makes the TLS calls report "want read", so these two codes mean waiting for
// the peer's next bytes and not a broken session. Any other code ends the connection.
bool IsRetry(int error) { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }

// Builds a key object holding only domain parameters (prime and generator), with no key pair in
// it. Returns null if any step fails; the caller owns the result.
EVP_PKEY* MakeDhGroup() {
  EVP_PKEY* group = nullptr;
  BIGNUM* prime = BN_bin2bn(kDhPrime, sizeof kDhPrime, nullptr);
  BIGNUM* generator = BN_new();
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  // The builder keeps pointers to the two numbers until OSSL_PARAM_BLD_to_param copies them, so
  // they may be freed only after this chain. The chain stops at the first failure, leaving params
  // null, which the free calls below accept.
  if (prime != nullptr && generator != nullptr && builder != nullptr && context != nullptr &&
      BN_set_word(generator, 2) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, prime) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, generator) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr &&
      EVP_PKEY_fromdata_init(context) == 1) {
    if (EVP_PKEY_fromdata(context, &group, EVP_PKEY_KEY_PARAMETERS, params) != 1) group = nullptr;
  }
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  BN_free(generator);
  BN_free(prime);
  // Errors left in the thread's OpenSSL queue would otherwise distort the next SSL_get_error,
  // which looks at that queue.
  ERR_clear_error();
  return group;
}

// InitSsl passes the warning level when an object cannot be allocated and the error level when the
// configured certificate, key or chain is refused.
void LogSetupFailure(int32_t level, const char* call) {
  LogPrintf(level, kLogDbg | kLogNet,
            "SecureSocketTransport: Failed to initialize secure socket. %s returned: %s", call,
            MakeOpenSslFailure().GetMessage());
}

}  // namespace

// Made once, on first use, with thread-safe static initialisation; a null from a failed attempt is
// kept too. Callers do not own the result and must take their own reference before handing it to a
// call that consumes one.
EVP_PKEY* BuiltinDhGroup() {
  // Lives as long as the process.
  static EVP_PKEY* const group = MakeDhGroup();
  return group;
}

SecureSocketTransport::~SecureSocketTransport() { CancelPendingRequests(); }

// Can be called again on a used transport: the old session is cancelled before the settings and
// state are replaced. On failure the partly built TLS object is released again and false is
// returned.
bool SecureSocketTransport::Init(const SecureSocketTransportSettings& settings,
                                 uint32_t transportId, uint32_t connectionId,
                                 std::string_view peer, RemotingTransport* outer,
                                 RemotingServer* server) {
  CancelPendingRequests();
  settings_ = settings;
  Setup(true, "SSL", transportId, connectionId, peer, outer, server);
  inner_.reset();
  // There is no inner transport yet to name a receive size, so the first passes read up to a full
  // buffer. A start value of 0 would keep any plaintext from being read, and no inner transport
  // would ever be made.
  innerReceiveSize_ = kPlaintextBufferSize;
  innerPollAgain_ = false;
  handshakeDone_ = false;
  inputEnded_ = false;
  innerInputEnded_ = false;
  if (!InitSsl()) {
    CancelPendingRequests();
    return false;
  }
  return true;
}

// Returns false early without freeing ssl_; Init's call to CancelPendingRequests does that.
// Certificates and keys are attached with calls that take their own references, so those in the
// settings stay with their owner.
bool SecureSocketTransport::InitSsl() {
  ssl_ = SSL_new(settings_.context);
  if (ssl_ == nullptr) {
    LogSetupFailure(kLogWarn, "SSL_new");
    return false;
  }
  const std::vector<X509*>& chain = settings_.certificateChain;
  if (chain.empty() || SSL_use_certificate(ssl_, chain.front()) != 1) {
    LogSetupFailure(kLogError, "SSL_use_certificate");
    return false;
  }
  // Must follow the certificate: with one already set, OpenSSL also checks here that the key
  // belongs to it.
  if (SSL_use_PrivateKey(ssl_, settings_.privateKey) != 1) {
    LogSetupFailure(kLogError, "SSL_use_PrivateKey");
    return false;
  }
  // Element 0 is the server's own certificate, set above; the rest are sent as intermediates in
  // their given order.
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl_, chain[i]) != 1) {
      LogSetupFailure(kLogError, "SSL_add1_chain_cert");
      return false;
    }
  }
  if (settings_.verifyClient) {
    SSL_set_verify(ssl_, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, AcceptEveryCertificate);
  }
  SSL_set_mode(ssl_, kModes);
  std::string cipherList = settings_.cipherList;
  if (settings_.insecureVersions) {
    SSL_set_options(ssl_, kInsecureOptions);
    // SSL_set_options only adds options, and a new TLS object starts with the context's version
    // floor, so the floor is lowered explicitly for the old versions.
    SSL_set_min_proto_version(ssl_, TLS1_VERSION);
    cipherList += kInsecureSecurityLevel;
  } else {
    SSL_set_options(ssl_, kSecureOptions);
  }
  // Lists with names this library does not know keep the names it does.
  SSL_set_cipher_list(ssl_, cipherList.c_str());
  SSL_set1_sigalgs_list(ssl_, settings_.signatureAlgorithms.c_str());
  // The results of the two list calls are not checked, so whatever they queued is dropped here to
  // keep it out of later failure messages.
  ERR_clear_error();
  // The extra reference is for the TLS object, which consumes it; the configured or built-in group
  // stays valid for other connections. A missing group does not stop the setup.
  EVP_PKEY* group = settings_.dhParameters != nullptr ? settings_.dhParameters : BuiltinDhGroup();
  if (group != nullptr && EVP_PKEY_up_ref(group) == 1) {
    // The TLS object takes the reference on success only.
    if (SSL_set0_tmp_dh_pkey(ssl_, group) != 1) EVP_PKEY_free(group);
  }
  ERR_clear_error();
  BIO* inbound = BIO_new(BIO_s_mem());
  BIO* outbound = BIO_new(BIO_s_mem());
  if (inbound == nullptr || outbound == nullptr) {
    BIO_free(inbound);
    BIO_free(outbound);
    LogSetupFailure(kLogWarn, "BIO_new");
    return false;
  }
  // The TLS object owns both BIOs from here on, and SSL_free releases them. inbound_ and outbound_
  // are only borrowed pointers, which is why the failure path above must free the BIOs itself and
  // this one must not.
  SSL_set_bio(ssl_, inbound, outbound);
  inbound_ = inbound;
  outbound_ = outbound;
  return true;
}

// Feeds received ciphertext in and pumps until nothing moves or the output bound is reached. A
// call with count 0 is valid and just pumps, which is how held-back output continues after
// pollAgain was set.
void SecureSocketTransport::OnData(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
                                   std::vector<uint8_t>& output, uint32_t& receiveSize,
                                   bool& pollAgain, const uint8_t* bytes, size_t count) {
  bool failed = ssl_ == nullptr;
  if (!failed && count > 0) {
    // BIO_write takes an int, so a larger count is treated as a failed write and not truncated. A
    // short write fails as well, since a gap in the ciphertext would break the record stream.
    const int written =
        count <= static_cast<size_t>(INT_MAX) ? BIO_write(inbound_, bytes, static_cast<int>(count)) : 0;
    if (written <= 0 || static_cast<size_t>(written) != count) {
      LogPrintf(kLogOkay, kLogGen | kLogNet,
                "SecureSocketTransport: Failed to write inbound data. BIO_write returned: %s",
                MakeOpenSslFailure().GetMessage());
      failed = true;
    }
  }
  // With 10000 octets of plaintext waiting and an inner transport that keeps asking for 4096, the
  // passes read 4096, 4096 and 1808. A fourth reads nothing and ends the loop if no plaintext
  // output is left.
  while (!failed) {
    bool readAny = false;
    bool wroteAny = false;
    failed = !PumpPass(newRequests, output, readAny, wroteAny);
    // The inner transport wants no more requests and its whole answer is encrypted, so the
    // connection can stop reading. Checking Unsent() first keeps the tail of a long answer from
    // being cut off.
    if (inner_ != nullptr && !inner_->IsReading() && Unsent() == 0) {
      StopReading();
      break;
    }
    // Past the bound the rest waits in the TLS object and the inner
    // transport until the peer takes what it was sent.
    if (failed || output.size() >= kMaxUnsentOutput) break;
    if (readAny) continue;
    // Another pass only while the waiting output moves: a TLS object that
    // takes nothing now (it waits for a handshake message) is pumped again
    // when bytes arrive.
    if (Unsent() == 0 || !wroteAny) break;
  }
  // An inner transport that asks for 0 pauses the socket too. Otherwise the size is a fixed
  // ciphertext amount, because records do not line up with the plaintext size it asked for.
  receiveSize = innerReceiveSize_ != 0 ? kCiphertextReceiveSize : 0;
  // Plaintext held back by the bound goes out only when pumped again: once
  // the socket has taken the ciphertext, nothing else would ask.
  pollAgain = !failed && (innerPollAgain_ || Unsent() > 0);
  // The buffer is kept while the inner transport streams.
  if (!pollAgain) ResetOutputBuffer(plaintextOutput_);
  // Done last, so ciphertext already moved to output, such as a TLS alert, is still there for the
  // caller to send.
  if (failed) StopReading();
}

// One round of handshake, read, inner transport, write and ciphertext collection. Returns false
// when the connection must end; readAny and wroteAny tell OnData whether another round can achieve
// anything.
bool SecureSocketTransport::PumpPass(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
                                     std::vector<uint8_t>& output, bool& readAny,
                                     bool& wroteAny) {
  bool ok = true;
  if (!handshakeDone_) {
    const int accepted = SSL_accept(ssl_);
    if (accepted == 1) {
      handshakeDone_ = true;
    } else if (!IsRetry(SSL_get_error(ssl_, accepted))) {
      LogPrintf(kLogOkay, kLogDbg | kLogXtr | kLogNet,
                "SecureSocketTransport: Failed to accept SSL connection. SSL_accept returned: %s",
                MakeOpenSslFailure().GetMessage());
      ok = false;
    }
  }
  uint8_t plaintext[kPlaintextBufferSize];
  size_t read = 0;
  // The last SSL_read: 0 or less once the TLS object has no plaintext left.
  int last = 1;
  if (ok && handshakeDone_) {
    // If the inner transport asks for 0, the loop below does not run and last stays 1. Plaintext
    // may then still be waiting in the TLS object, so the end of input is not announced yet.
    const size_t wanted = std::min<size_t>(innerReceiveSize_, sizeof plaintext);
    // One SSL_read yields at most one record's plaintext, so several small records are gathered
    // into one pass.
    while (read < wanted) {
      last = SSL_read(ssl_, plaintext + read, static_cast<int>(wanted - read));
      if (last <= 0) break;
      read += static_cast<size_t>(last);
    }
    if (last < 0 && !IsRetry(SSL_get_error(ssl_, last))) {
      LogPrintf(kLogOkay, kLogGen | kLogNet,
                "RemotingServer: Failed to read from secure socket. SSL_read returned: %s",
                MakeOpenSslFailure().GetMessage());
      ok = false;
    } else if (last == 0) {
      // The peer closed the TLS session (close_notify): what it sent before
      // is still answered.
      ERR_clear_error();
      inputEnded_ = true;
    }
  }
  readAny = read > 0;
  const uint8_t* received = plaintext;
  size_t count = read;
  if (ok && inner_ == nullptr && read > 0) {
    const std::string protocol = NegotiatedProtocol();
    // Plaintext that decided nothing yet is kept, and this pass's joins it.
    if (protocol == "h2" || !earlyPlaintext_.empty()) {
      earlyPlaintext_.insert(earlyPlaintext_.end(), plaintext, plaintext + read);
      received = earlyPlaintext_.data();
      count = earlyPlaintext_.size();
    }
    // An "h2" connection waits for the whole preface: with 10 octets in the first pass nothing is
    // created, and after 20 more the inner transport is probed with all 30. Other protocols are
    // tried at once.
    if (protocol != "h2" || count >= kHttp2PrefaceSize) {
      ok = CreateInnerTransport(received, count, protocol);
      // As on a plain connection, a long first request line may come in
      // several passes: read on while a factory may still take it.
      if (!ok && server_ != nullptr && server_->MayRecogniseLater(received, count, protocol)) {
        // If the early buffer is already in use, received points into it and it holds everything,
        // so only the first undecided pass needs copying. The next pass then appends to it.
        if (earlyPlaintext_.empty()) earlyPlaintext_.assign(received, received + count);
        ok = true;
      }
    }
  }
  // Past the peer's end, with no plaintext left (or no handshake done),
  // nothing more comes: the inner transport hears it with its last bytes;
  // without one the connection ends.
  if (ok && inputEnded_ && !innerInputEnded_ && (!handshakeDone_ || last <= 0)) {
    if (inner_ != nullptr) {
      // Set so that the inner transport is told only once, although inputEnded_ stays true for
      // later passes.
      innerInputEnded_ = true;
      inner_->EndOfInput();
    } else {
      StopReading();
    }
  }
  // Decrypted bytes are always delivered, since they have left the TLS object and cannot be read
  // again. Without any, the inner transport is still called so that it can continue a streamed
  // answer, but only while the output is below its bound.
  if (ok && inner_ != nullptr && (count > 0 || Unsent() + output.size() < kMaxUnsentOutput)) {
    inner_->OnData(newRequests, plaintextOutput_, innerReceiveSize_, innerPollAgain_,
                   count > 0 ? received : nullptr, count);
  }
  OPENSSL_cleanse(plaintext, read);
  // Must come after the inner OnData, because received may point into this buffer. Without an
  // inner transport the bytes are kept for the next probe.
  if (inner_ != nullptr) WipeEarlyPlaintext();
  if (ok && Unsent() > 0) ok = WritePlaintext(output.size(), wroteAny);
  // Runs even when the pass has failed, so that handshake replies and alerts the TLS object
  // produced still reach the peer.
  if (!MoveCiphertext(output)) ok = false;
  return ok;
}

// Adds up the three places an answer can wait: plaintext not yet encrypted, ciphertext still in
// the outbound BIO, and whatever the inner transport holds itself.
size_t SecureSocketTransport::AnswerBytesHeld() const {
  size_t held = Unsent();
  if (outbound_ != nullptr) held += BIO_ctrl_pending(outbound_);
  if (inner_ != nullptr) held += inner_->AnswerBytesHeld();
  return held;
}

size_t SecureSocketTransport::AnswerBytesReserved() const {
  return inner_ != nullptr ? inner_->AnswerBytesReserved() : 0;
}

void SecureSocketTransport::WipeEarlyPlaintext() {
  // Wiped before the swap, since releasing a vector's memory does not clear it.
  OPENSSL_cleanse(earlyPlaintext_.data(), earlyPlaintext_.size());
  std::vector<uint8_t>().swap(earlyPlaintext_);
}

// Encrypts waiting plaintext until it is used up, the TLS object takes no more, or unsent
// ciphertext reaches the bound. unsentCiphertext is what the caller's output already holds.
// Returns true when the TLS object merely has to wait; the rest then stays in place from written_
// onwards.
bool SecureSocketTransport::WritePlaintext(size_t unsentCiphertext, bool& wroteAny) {
  // A configured chunk of 0 counts as 1, as the loop could make no progress with empty writes.
  // With a chunk of 4096, 10000 octets go out as 4096, 4096 and 1808 if the bound allows.
  const size_t record = std::max<uint16_t>(settings_.writeChunk, uint16_t{1});
  // Nothing to write is no failure.
  int written = 1;
  // Records of at most the write chunk; the socket gets them all at once.
  while (Unsent() > 0 && unsentCiphertext + BIO_ctrl_pending(outbound_) < kMaxUnsentOutput) {
    const size_t chunk = std::min(Unsent(), record);
    written = SSL_write(ssl_, plaintextOutput_.data() + written_, static_cast<int>(chunk));
    if (written <= 0) break;
    wroteAny = true;
    written_ += static_cast<size_t>(written);
    // Buffer and offset are reset together, because written_ is a position in this very buffer.
    // Clearing keeps the capacity for the next answer.
    if (written_ == plaintextOutput_.size()) {
      plaintextOutput_.clear();
      written_ = 0;
    }
  }
  if (written > 0) return true;
  if (written < 0 && IsRetry(SSL_get_error(ssl_, written))) return true;
  if (written < 0) {
    LogPrintf(kLogOkay, kLogGen | kLogNet,
              "RemotingServer: Failed to write to secure socket. SSL_write returned: %s",
              MakeOpenSslFailure().GetMessage());
  } else {
    ERR_clear_error();
  }
  return false;
}

// Appends all waiting ciphertext to output, keeping what is already there. If the BIO gives less
// than it announced, output is trimmed to what really arrived, so no zero filler is sent, and the
// pass fails.
bool SecureSocketTransport::MoveCiphertext(std::vector<uint8_t>& output) {
  const size_t pending = BIO_ctrl_pending(outbound_);
  if (pending == 0) return true;
  const size_t at = output.size();
  output.resize(at + pending);
  const int moved = BIO_read(outbound_, output.data() + at, static_cast<int>(pending));
  if (moved < 0 || static_cast<size_t>(moved) < pending) {
    output.resize(at + static_cast<size_t>(std::max(moved, 0)));
    LogPrintf(kLogOkay, kLogGen | kLogNet,
              "SecureSocketTransport: Failed to update secure socket. BIO_read returned: %s",
              MakeOpenSslFailure().GetMessage());
    return false;
  }
  return true;
}

// ALPN is asked first and the older NPN extension only if it chose nothing. The name is not
// NUL-terminated, hence the explicit length. Empty when neither was negotiated.
std::string SecureSocketTransport::NegotiatedProtocol() const {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &name, &length);
  if (length == 0) SSL_get0_next_proto_negotiated(ssl_, &name, &length);
  return std::string(reinterpret_cast<const char*>(name), name != nullptr ? length : 0);
}

// Only chooses and creates the transport; PumpPass delivers the same plaintext to it afterwards.
// False means no server is set or no transport was made for these bytes.
bool SecureSocketTransport::CreateInnerTransport(const uint8_t* plaintext, size_t count,
                                                 const std::string& protocol) {
  if (server_ == nullptr) return false;
  inner_ = server_->CreateTransportForProtocol(plaintext, count, protocol, *this);
  if (inner_ == nullptr) return false;
  SetProtocolName(inner_->ProtocolName() + "+SSL");
  // Needs inner_ to be set, as the identity is handed to the inner transport, and happens before
  // that transport sees its first request bytes.
  AuthenticateClientCertificate();
  return true;
}

// Passes on the first common name and public key of a client certificate that verified. Having
// none, or one that failed verification, is no error: the connection simply continues without this
// authentication.
void SecureSocketTransport::AuthenticateClientCertificate() {
  X509* certificate = SSL_get1_peer_certificate(ssl_);
  if (certificate == nullptr) return;
  // The accepting callback lets the handshake through but leaves the verification error recorded,
  // so it is judged here. The null check has to come first, because the result is also X509_V_OK
  // when the peer sent no certificate.
  if (SSL_get_verify_result(ssl_) == X509_V_OK) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    unsigned char* text = nullptr;
    const int length =
        index >= 0
            ? ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)))
            : -1;
    // Borrowed from the certificate, like the subject name, so both are used before X509_free
    // below. The UTF-8 text is a separate allocation with its own free.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (length >= 1 && key != nullptr) {
      const std::string_view commonName(reinterpret_cast<const char*>(text),
                                        static_cast<size_t>(length));
      // A name with a NUL would stand for a shorter one in C texts.
      if (commonName.find('\0') == std::string_view::npos) {
        inner_->AuthenticateCertificate(commonName, "", key);
      }
    }
    OPENSSL_free(text);
  }
  X509_free(certificate);
  ERR_clear_error();
}

void SecureSocketTransport::SendQueuedEvent(const FiredEvent& event) {
  if (inner_ != nullptr) inner_->SendQueuedEvent(event);
}

// Null while there is no inner transport, since only that one knows the wire format of events.
EventWireBytes SecureSocketTransport::WireBytesOf(const FiredEvent& event) {
  return inner_ != nullptr ? inner_->WireBytesOf(event) : nullptr;
}

void SecureSocketTransport::SendEventBytes(EventWireBytes bytes) {
  if (inner_ != nullptr) inner_->SendEventBytes(std::move(bytes));
}

bool SecureSocketTransport::MakesEventsWhenSent() const {
  return inner_ != nullptr && inner_->MakesEventsWhenSent();
}

size_t SecureSocketTransport::EventBytesPending() const {
  return inner_ != nullptr ? inner_->EventBytesPending() : 0;
}

bool SecureSocketTransport::CompleteRequest(std::unique_ptr<RemotingRequest> request) {
  // Requests only come from the inner transport.
  if (inner_ == nullptr) return RemotingTransport::CompleteRequest(std::move(request));
  return inner_->CompleteRequest(std::move(request));
}

void SecureSocketTransport::ReleaseContext(RemotingRequestContext* context) {
  if (inner_ != nullptr) {
    inner_->ReleaseContext(context);
  } else {
    RemotingTransport::ReleaseContext(context);
  }
}

// Stops both layers: the inner transport takes no further requests, and the base state tells this
// connection's owner the same.
void SecureSocketTransport::StopReading() {
  if (inner_ != nullptr) inner_->StopReading();
  RemotingTransport::StopReading();
}

// Does nothing on a transport that is not open. The inner transport goes first because it was
// created with this object as its outer one. SSL_free also frees the two BIOs, so their pointers
// are cleared with it, and OnData treats a null ssl_ as failure.
void SecureSocketTransport::CancelPendingRequests() {
  if (!IsOpen()) return;
  inner_.reset();
  SSL_free(ssl_);
  ssl_ = nullptr;
  inbound_ = nullptr;
  outbound_ = nullptr;
  std::vector<uint8_t>().swap(plaintextOutput_);
  written_ = 0;
  WipeEarlyPlaintext();
  RemotingTransport::CancelPendingRequests();
}

void SecureSocketTransport::Subscribe(const EventDescription& event,
                                      const SubscriptionOptions& options) {
  if (inner_ != nullptr) inner_->Subscribe(event, options);
}

void SecureSocketTransport::Unsubscribe(const EventDescription& event) {
  if (inner_ != nullptr) inner_->Unsubscribe(event);
}

// False without an inner transport, as there is then no protocol to frame the result in.
bool SecureSocketTransport::SendBytes(RemotingResult& result, std::span<const uint8_t> bytes,
                                      RemotingRequestContext* context) {
  return inner_ != nullptr && inner_->SendBytes(result, bytes, context);
}

bool SecureSocketTransport::SendText(RemotingResult& result, std::string_view text,
                                     RemotingRequestContext* context) {
  return inner_ != nullptr && inner_->SendText(result, text, context);
}

// The octets 22, 3, 1 match after three bytes. In the older form the first two octets are a length
// and are not checked, so 128, 46, 1, 3, 1 matches on octets 2 to 4.
bool SecureSocketTransportFactory::Probe(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr) return false;
  // A TLS handshake record, record versions 3.0 to 3.3.
  if (count > 2 && bytes[0] == 22 && bytes[1] == 3 && bytes[2] < 4) return true;
  // An SSL 2.0-style ClientHello: message type 1, version 2.0 or 3.0 to 3.3.
  return count > 4 && bytes[2] == 1 &&
         ((bytes[3] == 2 && bytes[4] == 0) || (bytes[3] == 3 && bytes[4] <= 3));
}

// True only while one or two octets agree with the start of a handshake record: 22 alone or 22, 3
// is worth waiting for, 22, 5 is not. From three octets on, Probe can decide by itself.
bool SecureSocketTransportFactory::MayMatchLater(const uint8_t* bytes, size_t count) {
  return bytes != nullptr && count >= 1 && count <= 2 && bytes[0] == 22 &&
         (count == 1 || bytes[1] == 3);
}

// Returns null if setup fails or leaves the transport closed, so a caller never receives one
// without a working TLS object.
std::unique_ptr<RemotingTransport> SecureSocketTransportFactory::Create(
    uint32_t transportId, uint32_t connectionId, std::string_view peer, RemotingTransport* outer,
    RemotingServer& server) {
  auto transport = std::make_unique<SecureSocketTransport>();
  if (!transport->Init(settings_, transportId, connectionId, peer, outer, &server) ||
      !transport->IsOpen()) {
    return nullptr;
  }
  return transport;
}

}  // namespace Kest
