/*
 * Runs the client end of a WebSocket connection, plain or over TLS, and on top of it exchanges
 * whole messages in JSON, YAML or MessagePack. Received bytes go from Read into the ring, from
 * there through ProcessIncoming as frames into message_, and DecodeMessage turns the finished
 * message into a result. Outgoing frames, pongs and close frames share writeBuffer_, which Flush
 * sends piece by piece. Prepare has to run before Connect, because it creates the ring and stores
 * the options that the TLS setup and the handshake use. The upper class drives all this from Open,
 * Send and Receive, and tells an ordinary wait from a failure by whether the socket is still open.
 */
#include "remoting/client/ClientWebSocketTransport.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "foundation/Base64.h"
#include "foundation/Clock.h"
#include "foundation/Crypto.h"
#include "foundation/FatalReport.h"
#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/StringUtil.h"
#include "foundation/TextCodec.h"
#include "platform/Win32Error.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/ReaderLimits.h"
#include "remoting/binding/YamlReader.h"
#include "remoting/binding/YamlWriter.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/transports/WebSocketHandshake.h"

namespace Kest {

namespace {

constexpr LogCategory kNetDbg = kLogDbg | kLogNet;
constexpr uint32_t kReadChunk = 1024;
// Applies to each single Flush or Read of the handshake, not to the handshake as a whole, so a
// server that answers in small pieces gets a new wait for each piece.
constexpr int32_t kHandshakeWaitMs = 5000;
// A peer that pings faster than it reads our pongs would grow the output
// without bound; past this much unsent output pings go unanswered (a pong
// may answer only the latest ping anyway).
constexpr size_t kMaxPendingPongOutput = 1 << 20;

// The remainder lies in 0..2^31-2 and zero becomes 1. That makes each seed a valid nonzero state
// for std::minstd_rand, whose modulus is 2^31-1.
uint32_t SeedFromSystem() {
  std::random_device device;
  const uint32_t seed = device() % 0x7FFFFFFFu;
  return seed == 0 ? 1 : seed;
}

// Wraps around after 2^32 ms, about 49.7 days, so times from here must be compared by signed
// difference, as Receive does. The step through uint64_t matters: converting a double that is too
// large straight to uint32_t is undefined, while narrowing an integer just drops the high bits.
uint32_t NowMs() { return static_cast<uint32_t>(static_cast<uint64_t>(GetElapsedMilliseconds())); }

// Codes outside these ranges make ProcessIncoming answer 1002 instead of echoing them. For example
// 1005 and 1006, which the WebSocket standard reserves for local reporting and bars from the wire,
// fall between the first two ranges.
bool IsAcceptableCloseCode(uint32_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

// Takes the response head without its closing blank line. The expected subprotocol must be given
// in lower case, since only the server's value is lowered before the comparison.
bool CheckWebSocketUpgradeAnswer(std::string_view head, std::string_view expectedAccept,
                                 std::string_view subprotocol) {
  const std::vector<std::string> lines = SplitString(head, "\r\n");
  // The status line and the three required headers (upgrade, connection and accept) make four
  // lines at the least.
  if (lines.size() < 4) return false;
  if (lines[0] != "HTTP/1.1 101 Switching Protocols") return false;
  std::string upgrade;
  std::string connection;
  std::string accept;
  std::string protocol;
  // Header names are matched without regard to case, and lines without a colon and space are
  // passed over. When a header is repeated, the last value wins, because each match overwrites the
  // earlier one.
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t separator = lines[i].find(": ");
    if (separator == std::string::npos) continue;
    const std::string name = ToLowerCopy(std::string_view(lines[i]).substr(0, separator));
    std::string value = lines[i].substr(separator + 2);
    if (name == "upgrade") {
      upgrade = std::move(value);
    } else if (name == "connection") {
      connection = std::move(value);
    } else if (name == "sec-websocket-accept") {
      accept = std::move(value);
    } else if (name == "sec-websocket-protocol") {
      protocol = std::move(value);
    }
  }
  if (ToLowerCopy(upgrade) != "websocket") return false;
  if (ToLowerCopy(connection) != "upgrade") return false;
  // Compared exactly, unlike the two tokens above, because the accept value is Base64 and there
  // the case of a letter carries data.
  if (accept != expectedAccept) return false;
  if (!subprotocol.empty() && ToLowerCopy(protocol) != subprotocol) return false;
  return true;
}

ClientWebSocketTransport::ClientWebSocketTransport() {
  // Starting limit only. PerformHandshake configures the codec again with maxMessageSize once the
  // server has accepted the upgrade.
  codec_.Configure(65536, false, false);
  codec_.Seed(SeedFromSystem());
}

ClientWebSocketTransport::~ClientWebSocketTransport() { ClientWebSocketTransport::Close(); }

// May be called repeatedly, since each resource is checked and then cleared. SSL_set_fd attaches
// the descriptor without handing over ownership, so SSL_free leaves it open and CloseSocket still
// has to close it.
void ClientWebSocketTransport::Close() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (context_ != nullptr) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
  CloseSocket();
  ring_.reset();
  DropMessage();
}

// Overwrites the descriptor without closing it, so an earlier connection must be closed first, as
// Open does through Disconnect.
void ClientWebSocketTransport::Prepare(const RemotingClientOptions& options) {
  options_ = options;
  socket_ = -1;
  DropMessage();
  // The 14 extra bytes equal the longest WebSocket frame header: 2 fixed bytes, 8 of extended
  // length and 4 of mask. With a maximum of 65536 the ring holds 65550 bytes, so a frame with the
  // largest payload fits whole.
  ring_ = std::make_unique<RingBuffer>(static_cast<uint32_t>(options.maxMessageSize) + 14u);
}

// Has to run right after the failed call, before anything else can change errno.
void ClientWebSocketTransport::SetSocketError() {
  Platform::SetLastError(Platform::WsaErrorFromErrno(errno));
}

void ClientWebSocketTransport::LogOpenSslError() {
  if (ERR_peek_error() == 0) return;
  const Failure failure = MakeOpenSslFailure();
  LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: OpenSSL error: %s",
            failure.GetMessage());
}

// The socket goes to the given address; the URL supplies the scheme, the TLS host name and the
// request. When a later step fails, the socket and any TLS objects stay in place, so the caller
// has to call Close, as Open does.
bool ClientWebSocketTransport::Connect(const sockaddr_in& address, const std::string& url,
                                       const std::string& origin) {
  socket_ = RemotingClientTransport::ConnectSocket(address, options_.connectTimeoutMs);
  if (socket_ == -1) return false;
  std::string scheme;
  std::string host;
  std::string path;
  int port = 0;
  if (!SplitUrl(url, scheme, host, port, path)) return false;
  secure_ = scheme == "https" || scheme == "wss";
  if (secure_ && !SetupTls(host, options_.connectTimeoutMs)) return false;
  return PerformHandshake(url, origin);
}

bool ClientWebSocketTransport::SetupTls(const std::string& host, uint32_t timeoutMs) {
  // Zero means no limit here, which the wait functions express as -1.
  const int32_t waitMs = timeoutMs == 0 ? -1 : static_cast<int32_t>(timeoutMs);
  // OpenSSL keeps its errors in a per-thread queue. Entries left by earlier work would otherwise
  // be logged as the cause of a failure here.
  ERR_clear_error();
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) {
    LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: Couldn't create SSL_CTX.");
    LogOpenSslError();
    return false;
  }
  SSL_CTX_set_options(context_, SSL_OP_NO_SSLv3);
  SSL_CTX_set_verify(context_, options_.verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  for (X509* certificate : options_.trustedCertificates) {
    if (!AddCertificateToStore(context_, certificate)) return false;
  }
  ssl_ = SSL_new(context_);
  if (ssl_ == nullptr) {
    LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: Couldn't create SSL.");
    LogOpenSslError();
    return false;
  }
  X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl_);
  if (parameters == nullptr) {
    LogPrintf(kLogError, kNetDbg,
              "ClientWebSocketTransport: Couldn't get the verification parameter.");
    return false;
  }
  // A failure here is logged but does not stop the connection; the handshake then goes on without
  // the server name.
  if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
    LogPrintf(kLogError, kNetDbg,
              "ClientWebSocketTransport: Failed to set the TLS-extension-0 (SNI) host name!");
  }
  X509_VERIFY_PARAM_set_hostflags(parameters, 0);
  // A host that parses as a dotted IPv4 literal is checked against the certificate's IP entries,
  // any other as a host name. A mismatch ends the handshake only while verifyPeer is on, because
  // with SSL_VERIFY_NONE OpenSSL carries on whatever the check finds.
  if (options_.verifyHost) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
      if (X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size()) != 1) {
        LogPrintf(kLogError, kNetDbg,
                  "ClientWebSocketTransport: Couldn't set the verification hostname.");
        return false;
      }
    } else if (X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str()) != 1) {
      LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: Couldn't set the verification IP.");
      return false;
    }
  }
  if (SSL_set_fd(ssl_, socket_) != 1) {
    LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: Couldn't set the socket.");
    LogOpenSslError();
    return false;
  }
  // Lets SSL_write return once part of the data is out. Flush depends on this to move writeStart_
  // forward by what was really sent.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE);
  // A negative result often means just that the handshake needs the socket to become readable or
  // writable. HandleSslError does that waiting, and each round gets the full waitMs again.
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(ssl_);
    if (result == 1) return true;
    if (result == 0) {
      LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: Connect failed because %d.",
                SSL_get_error(ssl_, result));
      return false;
    }
    if (HandleSslError(result, waitMs) != kSslRetry) return false;
  }
}

// Must follow the failed SSL call directly, with the error queue cleared before that call, because
// SSL_get_error looks at both the return value and the queue. Only kSslRetry tells the caller to
// repeat the call.
int ClientWebSocketTransport::HandleSslError(int ret, int32_t timeoutMs) {
  const int error = SSL_get_error(ssl_, ret);
  switch (error) {
    case SSL_ERROR_NONE:
      return kSslNoError;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: {
      // The direction of the wait comes from OpenSSL and not from the caller's operation: a TLS
      // read may need to write first, and the other way round.
      const bool reading = error == SSL_ERROR_WANT_READ;
      const int ready = WaitForSocket(timeoutMs, reading, !reading, false);
      if (ready == kWaitTimedOut) {
        LogPrintf(kLogError, kNetDbg,
                  reading ? "ClientWebSocketTransport: Select timed out waiting to read in %u ms."
                          : "ClientWebSocketTransport: Select timed out waiting to write in %u ms.",
                  static_cast<uint32_t>(timeoutMs));
        return kSslTimedOut;
      }
      if ((ready & (reading ? kWaitReadable : kWaitWritable)) != 0 && ready != kWaitFailed) {
        return kSslRetry;
      }
      LogPrintf(kLogError, kNetDbg,
                reading ? "ClientWebSocketTransport: Select failed waiting to read."
                        : "ClientWebSocketTransport: Select failed waiting to write.");
      return kSslFailed;
    }
    case SSL_ERROR_SSL:
      LogOpenSslError();
      return kSslFailed;
    case SSL_ERROR_WANT_X509_LOOKUP:
      LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: SSL_ERROR_WANT_X509_LOOKUP");
      return kSslFailed;
    case SSL_ERROR_SYSCALL: {
      // Copied at once, since the logging calls below may overwrite errno before it is reported.
      const int err = errno;
      if (ERR_peek_error() != 0) {
        LogOpenSslError();
        return kSslFailed;
      }
      if (ret == 0) {
        LogPrintf(kLogError, kNetDbg,
                  "ClientWebSocketTransport: SSL_ERROR_SYSCALL - An EOF was observed that "
                  "violates the protocol.");
      } else if (ret == -1) {
        LogPrintf(kLogError, kNetDbg,
                  "ClientWebSocketTransport: SSL_ERROR_SYSCALL - The underlying BIO reported an "
                  "I/O error.");
      } else {
        LogPrintf(kLogError, kNetDbg,
                  "ClientWebSocketTransport: SSL_ERROR_SYSCALL - Unknown error %d.", ret);
      }
      if (err != 0) {
        Platform::SetLastError(Platform::WsaErrorFromErrno(err));
        const uint32_t code = Platform::GetLastError();
        char text[256];
        LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: SSL_ERROR_SYSCALL - errno is %d: %s",
                  code, GetSystemErrorText(code, text, sizeof text));
      }
      return kSslFailed;
    }
    case SSL_ERROR_ZERO_RETURN:
      LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: SSL_ERROR_ZERO_RETURN");
      return kSslFailed;
    case SSL_ERROR_WANT_CONNECT:
      LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: SSL_ERROR_WANT_CONNECT");
      return kSslFailed;
    case SSL_ERROR_WANT_ACCEPT:
      LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: SSL_ERROR_WANT_ACCEPT");
      return kSslFailed;
    default:
      LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: Connect failed because %d.", error);
      return kSslFailed;
  }
}

// Returns kWaitTimedOut, kWaitFailed or a set of ready bits. A negative timeout waits without
// limit and zero only looks at the current state. A poll error other than an interruption also
// closes the socket, so callers may find it gone afterwards.
int ClientWebSocketTransport::WaitForSocket(int32_t timeoutMs, bool read, bool write, bool error) {
  if (socket_ == -1) return kWaitFailed;
  pollfd entry{socket_, 0, 0};
  if (read) entry.events |= POLLIN;
  if (write) entry.events |= POLLOUT;
  int32_t left = timeoutMs;
  for (;;) {
    const double start = GetElapsedMilliseconds();
    entry.revents = 0;
    const int ready = ::poll(&entry, 1, left < 0 ? -1 : left);
    if (ready == 0) return kWaitTimedOut;
    if (ready > 0) {
      int bits = 0;
      // A hang-up or error wakes readers and writers alike: their next call
      // reports it.
      const short failed = POLLERR | POLLHUP | POLLNVAL;
      if ((entry.revents & POLLIN) != 0 || (read && (entry.revents & failed) != 0)) {
        bits |= kWaitReadable;
      }
      if ((entry.revents & POLLOUT) != 0 || (write && (entry.revents & failed) != 0)) {
        bits |= kWaitWritable;
      }
      if (error && (entry.revents & failed) != 0) bits |= kWaitError;
      return bits;
    }
    if (errno == EINTR) {
      CountInterrupted();
      if (left < 0) continue;
      // An interrupted wait continues with the time that remains. With 500 ms asked and a signal
      // after 120.7 ms, the fraction is cut off and 380 ms are left; without the subtraction,
      // repeated signals could stretch the wait without end.
      const double elapsed = GetElapsedMilliseconds() - start;
      left -= static_cast<int32_t>(elapsed);
      if (left <= 0) return kWaitTimedOut;
      continue;
    }
    SetSocketError();
    LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: Error. select returned: %d",
              Platform::GetLastError());
    CloseSocket();
    return kWaitFailed;
  }
}

// Returns false so that callers can close the socket and report failure in one statement.
bool ClientWebSocketTransport::CloseAfterError() {
  LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: Closing socket due to previous error.");
  CloseSocket();
  return false;
}

// Repeats one SSL read or write until it moves bytes, times out or fails. Returns the byte count,
// 0 with timedOut set, or -1, the same contract as MovePlain, so Read and Flush treat both alike.
// zeroText must hold one %d for the SSL error code.
template <typename Call>
int ClientWebSocketTransport::MoveSecure(Call call, const char* zeroText, int32_t timeoutMs,
                                         bool& timedOut) {
  for (;;) {
    ERR_clear_error();
    const int result = call();
    if (result > 0) return result;
    if (result == 0) {
      LogPrintf(kLogError, kNetDbg, zeroText, SSL_get_error(ssl_, result));
      return -1;
    }
    const int action = HandleSslError(result, timeoutMs);
    if (action == kSslTimedOut) {
      timedOut = true;
      return 0;
    }
    if (action != kSslRetry) return -1;
  }
}

// The counterpart of MoveSecure for a bare socket. It does no waiting of its own, since Read and
// Flush have already polled, and a call broken by a signal is simply repeated.
template <typename Call>
int ClientWebSocketTransport::MovePlain(Call call, const char* failureText, bool& timedOut) {
  for (;;) {
    const ssize_t result = call();
    if (result > 0) return static_cast<int>(result);
    if (result < 0 && errno == EINTR) {
      CountInterrupted();
      continue;
    }
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Ready a moment ago: nothing moved this time.
      timedOut = true;
      return 0;
    }
    if (result < 0) {
      SetSocketError();
    } else {
      // A result of zero sets no errno; on recv it means the peer closed its side. Clearing the
      // last error keeps an old code out of the log line.
      Platform::SetLastError(0);
    }
    LogPrintf(kLogError, kNetDbg, failureText, Platform::GetLastError());
    return -1;
  }
}

// Moves at most one chunk into the ring. True means the connection still works, not that data
// arrived: on a timeout it is also true, with timedOut set. On false the socket has been closed.
bool ClientWebSocketTransport::Read(bool& timedOut, int32_t timeoutMs) {
  timedOut = false;
  if (socket_ == -1 || ring_ == nullptr) return CloseAfterError();
  // Bytes that OpenSSL has already decrypted no longer show up in poll, so waiting on the socket
  // could stall although data is at hand.
  if (ssl_ == nullptr || SSL_pending(ssl_) <= 0) {
    const int ready = WaitForSocket(timeoutMs, true, false, false);
    if (ready == kWaitTimedOut) {
      timedOut = true;
      return true;
    }
    if ((ready & kWaitReadable) == 0 || ready == kWaitFailed) return CloseAfterError();
  }
  uint8_t buffer[kReadChunk];
  // Bounded by the free space in the ring, so that everything received can be stored.
  const uint32_t want = std::min(kReadChunk, ring_->GetWritableSize());
  const int got =
      ssl_ != nullptr
          ? MoveSecure([&] { return SSL_read(ssl_, buffer, static_cast<int>(want)); },
                       "ClientWebSocketTransport: SSL read failed because %d.", timeoutMs, timedOut)
          : MovePlain([&] { return ::recv(socket_, buffer, want, 0); },
                      "ClientWebSocketTransport: Error receiving data. recv returned: %d",
                      timedOut);
  if (got < 0) return CloseAfterError();
  ring_->Write(buffer, static_cast<uint32_t>(got));
  ++reads_;
  bytesRead_ += static_cast<uint64_t>(got);
  return true;
}

// Sends one piece of the pending output, perhaps not all of it; a caller that needs everything out
// has to loop, as PerformHandshake does. A timeout returns true and leaves the data queued, while
// a failure closes the socket.
bool ClientWebSocketTransport::Flush(bool& timedOut, int32_t timeoutMs) {
  timedOut = false;
  if (socket_ == -1) return CloseAfterError();
  const int ready = WaitForSocket(timeoutMs, false, true, false);
  if (ready == kWaitTimedOut) {
    timedOut = true;
    return true;
  }
  if ((ready & kWaitWritable) == 0 || ready == kWaitFailed) return CloseAfterError();
  const uint8_t* data = writeBuffer_.data() + writeStart_;
  // SSL_write takes its length as an int, so larger output is cut to the largest int and the rest
  // waits for the next call.
  const size_t size = std::min<size_t>(PendingOutputSize(), 0x7FFFFFFF);
  const int sent =
      ssl_ != nullptr
          ? MoveSecure([&] { return SSL_write(ssl_, data, static_cast<int>(size)); },
                       "ClientWebSocketTransport: SSL write failed because %d.", timeoutMs,
                       timedOut)
          : MovePlain([&] { return ::send(socket_, data, size, MSG_NOSIGNAL); },
                      "ClientWebSocketTransport: Error sending data. send returned: %d", timedOut);
  if (sent < 0) return CloseAfterError();
  writeStart_ += static_cast<size_t>(sent);
  if (writeStart_ == writeBuffer_.size()) {
    // Swapping with an empty vector gives the memory back, while clear() would keep the capacity
    // of the largest burst.
    std::vector<uint8_t>().swap(writeBuffer_);
    writeStart_ = 0;
  } else if (writeStart_ * 2 >= writeBuffer_.size()) {
    // Drop the sent front only once it is most of the buffer.
    writeBuffer_.erase(writeBuffer_.begin(),
                       writeBuffer_.begin() + static_cast<ptrdiff_t>(writeStart_));
    writeStart_ = 0;
  }
  ++writes_;
  bytesWritten_ += static_cast<uint64_t>(sent);
  return true;
}

// Does nothing when already closed, so the statistics appear once per connection. The TLS objects
// stay until Close; Read and Flush test socket_ before using them.
void ClientWebSocketTransport::CloseSocket() {
  if (socket_ == -1) return;
  ::close(socket_);
  socket_ = -1;
  const auto average = [](uint64_t total, uint64_t count) { return count == 0 ? 0 : total / count; };
  LogPrintf(kLogOkay, kLogGen | kLogNet, "ClientWebSocketTransport: Statistics at socket close:");
  LogPrintf(kLogOkay, kLogGen | kLogNet,
            "Reads - Count : %llu   Total Bytes: %llu   Average Bytes: %llu",
            static_cast<unsigned long long>(reads_), static_cast<unsigned long long>(bytesRead_),
            static_cast<unsigned long long>(average(bytesRead_, reads_)));
  LogPrintf(kLogOkay, kLogGen | kLogNet,
            "Writes - Count : %llu   Total Bytes: %llu   Average Bytes: %llu",
            static_cast<unsigned long long>(writes_),
            static_cast<unsigned long long>(bytesWritten_),
            static_cast<unsigned long long>(average(bytesWritten_, writes_)));
  LogPrintf(kLogOkay, kLogGen | kLogNet, "EINTRs: %llu",
            static_cast<unsigned long long>(interrupted_));
  // Reset so that the next connection on this object counts from zero.
  reads_ = bytesRead_ = writes_ = bytesWritten_ = interrupted_ = 0;
}

// Sends the upgrade request and reads the answer through the same Flush and Read that later carry
// frames. With a secure URL, SetupTls must have finished before, since both choose TLS by ssl_.
bool ClientWebSocketTransport::PerformHandshake(const std::string& url, const std::string& origin) {
  std::minstd_rand generator(SeedFromSystem());
  std::uniform_int_distribution<uint32_t> draw;
  uint8_t keyBytes[16];
  for (int i = 0; i < 4; ++i) {
    const uint32_t value = draw(generator);
    // Four 32-bit draws fill the 16 bytes, lowest byte first: 0x11223344 is stored as 44 33 22 11.
    // The standard asks for a 16-byte nonce, which Base64 turns into 24 characters.
    for (int b = 0; b < 4; ++b) keyBytes[i * 4 + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  const std::string key = Base64Encode(keyBytes, sizeof keyBytes);
  const std::string expected = WebSocketAcceptKey(key);

  std::string scheme;
  std::string host;
  std::string path;
  int port = 0;
  if (!SplitUrl(url, scheme, host, port, path)) {
    LogPrintf(kLogError, kNetDbg,
              "ClientWebSocketTransport: before handshake, failed to split uri: %s", url.c_str());
    return false;
  }
  std::string authorization;
  if (!options_.userName.empty()) {
    authorization = Format("Authorization: Basic %1\r\n",
                           Base64Encode(Format("%1:%2", options_.userName, options_.password)));
  }
  std::string protocol;
  if (!options_.subprotocol.empty()) {
    protocol = Format("Sec-WebSocket-Protocol: %1\r\n", options_.subprotocol);
  }
  // The slash before the path is part of the template. The protocol and authorization parts are
  // each either empty or a full line with its own line end, so the final line break forms the
  // closing blank line in every case.
  const std::string request = Format(
      "GET /%1 HTTP/1.1\r\nHost: %2:%3\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: %4\r\nOrigin: %5\r\nSec-WebSocket-Version: 13\r\n%6%7\r\n",
      path, host, port, key, origin, protocol, authorization);
  writeBuffer_.insert(writeBuffer_.end(), request.begin(), request.end());
  bool timedOut = false;
  // Flush empties writeBuffer_ once the last byte is out, which is what ends this loop.
  while (!writeBuffer_.empty()) {
    if (!Flush(timedOut, kHandshakeWaitMs) || timedOut) {
      LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: failed to send a handshake greeting");
      return false;
    }
  }

  char head[kWebSocketMaxHeadSize + 1];
  uint32_t peeked = 0;
  size_t end = std::string_view::npos;
  bool ok = false;
  for (;;) {
    if (!Read(timedOut, kHandshakeWaitMs) || timedOut) break;
    // Peeking leaves the bytes in the ring, so each round searches the whole head again and finds
    // a blank line that was split between two reads.
    peeked = ring_->Peek(head, static_cast<uint32_t>(kWebSocketMaxHeadSize));
    end = std::string_view(head, peeked).find("\r\n\r\n");
    if (end != std::string_view::npos) {
      ok = true;
      break;
    }
    if (peeked >= kWebSocketMaxHeadSize) break;
  }
  if (ok) {
    // Removes the head and its four end bytes and nothing more. The server may send its first
    // frames right behind the head, and these must stay in the ring for ProcessIncoming.
    ring_->Skip(static_cast<uint32_t>(end + 4));
    ok = CheckWebSocketUpgradeAnswer(std::string_view(head, end), expected, options_.subprotocol);
  }
  if (!ok) {
    LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: failed handshake, server response: %s",
              std::string(head, peeked).c_str());
    if (timedOut) {
      LogPrintf(kLogError, kNetDbg,
                "ClientWebSocketTransport: Timed out while trying to perform handshake.");
    }
    return false;
  }
  codec_.Configure(static_cast<uint32_t>(options_.maxMessageSize), false, false);
  return true;
}

// Takes frames from the ring until a message is complete, no further frame can be read or the
// connection must end. False alone is no error: when ReadFrame sets no close code the socket stays
// open, and Receive then goes on to read more bytes.
bool ClientWebSocketTransport::ProcessIncoming(bool& messageComplete) {
  messageComplete = false;
  if (ring_ == nullptr) return false;
  bool ok = true;
  WebSocketFrame frame;
  while (ok && !messageComplete) {
    uint32_t closeCode = 0;
    if (!codec_.ReadFrame(*ring_, frame, closeCode)) {
      if (closeCode != 0) CloseWithCode(closeCode);
      messageComplete = false;
      return false;
    }
    switch (frame.opcode) {
      case kWebSocketContinuation:
      case kWebSocketText:
      case kWebSocketBinary:
        if (!AppendFramePayload(frame)) return false;
        break;
      case kWebSocketClose: {
        ok = false;
        // Serves close frames as well as pings, whatever its name says; a close frame that fails
        // this test is answered with 1002.
        if (!WebSocketFrameCodec::IsAnswerablePing(frame)) {
          CloseWithCode(1002);
        } else if (frame.payload.empty()) {
          CloseWithCode(1000);
        } else if (frame.payload.size() == 1) {
          CloseWithCode(1002);
        } else {
          // The code comes high byte first: 03 E8 gives 3 * 256 + 232 = 1000. The rest of the
          // payload is the reason, which must be valid UTF-8. A lone byte cannot hold a code and
          // was turned away above.
          const uint32_t code = (static_cast<uint32_t>(frame.payload[0]) << 8) | frame.payload[1];
          if (IsAcceptableCloseCode(code) &&
              IsValidUtf8(reinterpret_cast<const char*>(frame.payload.data()) + 2,
                          frame.payload.size() - 2)) {
            CloseWithCode(code);
            ok = true;
          } else {
            CloseWithCode(1002);
          }
        }
        break;
      }
      case kWebSocketPing:
        if (WebSocketFrameCodec::IsAnswerablePing(frame)) {
          if (PendingOutputSize() > kMaxPendingPongOutput) break;
          const std::vector<uint8_t> pong =
              codec_.BuildControlFrame(frame.payload.data(), frame.payload.size(), kWebSocketPong);
          // Only queued here; Receive flushes pending output before it waits for more input.
          writeBuffer_.insert(writeBuffer_.end(), pong.begin(), pong.end());
        } else {
          CloseWithCode(1002);
        }
        break;
      case kWebSocketPong:
        break;
      default:
        CloseWithCode(1002);
        break;
    }
    // Control frames have opcodes from 8 up and may come between the fragments of a message. For a
    // text frame without fin, a ping and a continuation with fin, only the third completes the
    // message.
    messageComplete = frame.fin && frame.opcode < 8;
  }
  return ok;
}

bool ClientWebSocketTransport::AppendFramePayload(const WebSocketFrame& frame) {
  const uint64_t limit = options_.maxAssembledSize;
  const uint64_t held = message_.size();
  // Subtracting instead of adding avoids overflow, and the first test keeps the subtraction from
  // going below zero. With a limit of 100 and 80 held, a payload of 21 exceeds the 20 left and
  // closes with 1009.
  if (held > limit || limit - held < frame.payload.size()) {
    DropMessage();
    CloseWithCode(1009);
    return false;
  }
  const size_t needed = message_.size() + frame.payload.size();
  if (message_.capacity() < needed) {
    // Doubling, but never past the bound: a fresh string takes exactly the
    // capacity asked (reserve on a grown one may double past it).
    std::string grown;
    // With capacity 600, 700 needed and a limit of 1000, doubling gives 1200 and the bound cuts it
    // to 1000. The check above ensures that needed is within the limit, so the cut cannot make the
    // buffer too small.
    grown.reserve(static_cast<size_t>(
        std::min<uint64_t>(std::max<uint64_t>(message_.capacity() * 2, needed), limit)));
    grown.append(message_);
    message_.swap(grown);
  }
  message_.append(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
  return true;
}

// Swapping releases the storage; clear() would hold on to the capacity of a large message.
void ClientWebSocketTransport::DropMessage() { std::string().swap(message_); }

// Only queues the frames in writeBuffer_; the caller has to Flush. Text is checked first because
// the WebSocket standard requires text messages to be valid UTF-8.
void ClientWebSocketTransport::SendMessage(const uint8_t* data, size_t size, bool isText) {
  if (isText && !IsValidUtf8(reinterpret_cast<const char*>(data), size)) {
    LogPrintf(kLogError, kNetDbg,
              "Dropping outbound WebSocket text message because it contains invalid UTF-8 "
              "characters: %s",
              std::string(reinterpret_cast<const char*>(data), size).c_str());
    return;
  }
  codec_.WriteFrames(writeBuffer_, isText ? kWebSocketText : kWebSocketBinary, false, data, size);
}

void ClientWebSocketTransport::CloseWithCode(uint32_t code) {
  if (code == 1000) {
    LogPrintf(kLogAlways, kNetDbg, "ClientWebSocketTransport: Closing connection normally.");
  } else if (code == 1001) {
    LogPrintf(kLogWarn, kNetDbg, "ClientWebSocketTransport: Connection going away.");
  } else {
    LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: Closing connection because: %s",
              WebSocketCloseCodeText(code).c_str());
  }
  // High byte first, as ProcessIncoming reads it: 1009 is 0x03F1 and goes out as 03 F1.
  const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  const std::vector<uint8_t> frame = codec_.BuildControlFrame(payload, 2, kWebSocketClose);
  writeBuffer_.insert(writeBuffer_.end(), frame.begin(), frame.end());
  // One flush without waiting, so the peer learns the code.
  if (socket_ != -1) {
    bool timedOut = false;
    Flush(timedOut, 0);
  }
  // If the flush failed it has already closed the socket, and this call then does nothing.
  CloseSocket();
}

std::string ClientWebSocketTransport::TakeMessage() {
  std::string message;
  // Leaves message_ empty, so the first frame of the next message starts a new one.
  message.swap(message_);
  return message;
}

// The client transport.

RemotingClientWebSocketTransport::~RemotingClientWebSocketTransport() {
  RemotingClientWebSocketTransport::Disconnect();
}

void RemotingClientWebSocketTransport::Disconnect() {
  socket_.Close();
  connected_ = false;
}

// Returns with either a finished handshake or everything closed again. The registry is kept for
// later Send calls, so it must stay valid as long as messages are sent.
bool RemotingClientWebSocketTransport::Open(const RemotingClientOptions& options,
                                            const sockaddr_in& address, const std::string& url,
                                            const std::string& origin, BindingRegistry* registry) {
  Disconnect();
  registry_ = registry;
  format_ = options.format;
  maxTreeBytes_ = options.maxTreeBytes;
  connected_ = true;
  // The format name is appended directly to the URL, so url must already end with whatever has to
  // stand before it.
  const std::string socketUrl =
      url + std::string(SerializedFormatToName(static_cast<int32_t>(options.format)));
  socket_.Prepare(options);
  if (!socket_.Connect(address, socketUrl, origin)) {
    socket_.Close();
    Disconnect();
    return false;
  }
  return true;
}

// JSON and YAML go out as text messages, everything else as binary MessagePack. True means that
// nothing failed, not that all bytes have left: the flush does not wait, and what remains goes out
// with a later Send or Receive.
bool RemotingClientWebSocketTransport::Send(const BindingProperty& message) {
  if (!connected_) return false;
  switch (format_) {
    case RemotingSerializedFormat::JSON: {
      const std::string text = WriteJson(message, registry_, "\r\n");
      socket_.SendMessage(reinterpret_cast<const uint8_t*>(text.data()), text.size(), true);
      break;
    }
    case RemotingSerializedFormat::YAML: {
      const std::string text = WriteYaml(message, registry_, "\r\n", false);
      socket_.SendMessage(reinterpret_cast<const uint8_t*>(text.data()), text.size(), true);
      break;
    }
    default: {
      const std::vector<uint8_t> bytes = WriteMessagePack(message, registry_, false);
      socket_.SendMessage(bytes.data(), bytes.size(), false);
      break;
    }
  }
  bool timedOut = false;
  const bool sent = socket_.Flush(timedOut, 0);
  // A failed Flush closes only the socket; Disconnect also frees the TLS objects and clears
  // connected_.
  if (!socket_.IsOpen()) Disconnect();
  return sent;
}

// On a parse failure the result carries a message, which makes Receive disconnect. The peer is
// told 1009 when the content exceeded the tree bound and 1003 for any other failure.
void RemotingClientWebSocketTransport::DecodeMessage(RemotingClientResult& result) {
  const std::string bytes = socket_.TakeMessage();
  BindingResult parsed;
  switch (format_) {
    case RemotingSerializedFormat::JSON:
      parsed = ParseJson(bytes, maxTreeBytes_);
      break;
    case RemotingSerializedFormat::YAML:
      parsed = ParseYaml(bytes, maxTreeBytes_);
      break;
    default: {
      uint32_t consumed = 0;
      ParseMessagePack(parsed, consumed, reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<uint32_t>(bytes.size()), maxTreeBytes_);
      break;
    }
  }
  if (parsed.Succeeded()) {
    result = std::move(parsed.value);
    return;
  }
  const std::string& reason = parsed.GetErrorMessage();
  const bool tooLarge = IsTreeBoundFailure(reason);
  if (tooLarge) {
    LogPrintf(kLogError, kNetDbg, "ClientWebSocketTransport: Message dropped, closing 1009: %s",
              reason.c_str());
  }
  result = Failure(0, "");
  result.GetFailure().message = FailureMessage(reason);
  socket_.CloseWithCode(tooLarge ? 1009 : 1003);
}

// Ends in one of three ways: a decoded message, a failure with text after which the connection is
// closed, or a failure without text when the time ran out. Callers can tell a timeout from an
// error by whether the failure has a message.
void RemotingClientWebSocketTransport::Receive(RemotingClientResult& result, int32_t timeoutMs) {
  if (!connected_) {
    result = Failure("Disconnected");
    return;
  }
  // For a timeout of -1 this value has no meaning, and both places that use the deadline test for
  // -1 first.
  const uint32_t deadline = NowMs() + static_cast<uint32_t>(timeoutMs);
  for (;;) {
    bool complete = false;
    const bool processed = socket_.ProcessIncoming(complete);
    // ProcessIncoming also returns false when it merely lacks bytes, so only a closed socket makes
    // this an error.
    if (processed || socket_.IsOpen()) {
      if (complete) {
        DecodeMessage(result);
      } else {
        // A failure without a message marks that nothing has arrived yet; the checks below let it
        // pass and the loop goes on.
        result = Failure();
      }
    } else {
      result = Failure("Error reading message");
    }
    if (!result.IsFailure()) return;
    if (result.GetFailure().HasMessage()) {
      Disconnect();
      return;
    }
    bool timedOut = false;
    // Sends queued pongs and leftovers of earlier sends without waiting. If the socket takes
    // nothing now, the output stays queued and reading continues.
    if (socket_.HasPendingOutput() && !socket_.Flush(timedOut, 0)) {
      Disconnect();
      result = Failure("Error sending data");
      return;
    }
    int32_t wait = -1;
    if (timeoutMs != -1) {
      // The signed difference stays right when the clock wraps: with now at 0xFFFFFFF0 and 100 ms
      // asked, the deadline is 0x54, and subtracting still gives 100.
      const int32_t left = static_cast<int32_t>(deadline - NowMs());
      wait = left > 0 ? left : 0;
    }
    if (!socket_.Read(timedOut, wait)) {
      Disconnect();
      result = Failure("Error receiving data");
      return;
    }
    // Tested after the read, so even a timeout of 0 handles what is in the ring and tries one
    // read. Bytes that arrive in this last round stay in the ring for the next call.
    if (timeoutMs != -1 && static_cast<int32_t>(deadline - NowMs()) <= 0) break;
  }
  result = Failure();
}

}  // namespace Kest
