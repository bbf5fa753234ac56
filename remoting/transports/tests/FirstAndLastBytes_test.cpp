// A connection's first and last bytes, over sockets on 127.0.0.1 to a
// started server with TLS and plain HTTP/1.1: a ClientHello whose first
// segments are a byte or two is taken once it can be recognised; requests a
// peer sent whole before it ended its side (a FIN, a TLS close_notify) are
// answered in order, then the server closes; one cut short is not answered,
// a streamed body cut short among them. Requests run on threads of their
// own, as the host's jobs do, so that the end arrives while one is out; the
// server thread sleeps meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remoting/server/CryptoProvider.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/transports/SecureSocketTransport.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

// Longest real wait for an answer or the server's end.
constexpr int kWaitSeconds = 5;
// Time for the server to read one piece before the next is sent, or the
// peer's end while a request is out.
constexpr auto kLoopTurn = std::chrono::milliseconds(150);

const std::string kPause = "GET /t/pause HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kPing = "GET /t/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// Answered by the transport itself (404), without a request that runs.
const std::string kUnknown = "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// Small socket buffers, and an answer far larger than what the sockets of
// both ends then hold.
constexpr int kSmallReceiveBuffer = 16384;
constexpr size_t kLargeAnswer = size_t{4} << 20;
// How long the upload endpoint waits for the rest of a body.
constexpr auto kUploadPatience = std::chrono::seconds(3);

// Nanoseconds the thread ran on a CPU so far; -1 when not known.
int64_t ThreadCpuNs(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/schedstat");
  int64_t ran = -1;
  stat >> ran;
  return stat ? ran : -1;
}

// A client on a blocking socket whose waits are bounded by the socket's
// time-outs, plain or TLS ("http/1.1" by ALPN).
class Client {
 public:
  ~Client() { Testing::CloseTlsClient(ssl_, context_, socket_); }

  // Connects; over TLS, the ClientHello goes out in pieces of the given
  // sizes (the rest last), kLoopTurn apart, then the handshake ends.
  bool Connect(uint16_t port, bool tls, const std::vector<size_t>& helloPieces = {},
               int receiveBuffer = 0) {
    socket_ = Testing::ConnectToLoopback(port, kWaitSeconds, receiveBuffer);
    if (socket_ < 0) return false;
    const int one = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!tls) return true;
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    static const unsigned char kAlpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl_, kAlpn, sizeof kAlpn - 1);
    SSL_set_fd(ssl_, socket_);
    if (!helloPieces.empty()) {
      // The ClientHello is made into memory, then sent piece by piece;
      // nothing of the reply is read before.
      SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
      const int hello = SSL_connect(ssl_);
      if (hello == 1 || SSL_get_error(ssl_, hello) != SSL_ERROR_WANT_READ) return false;
      BIO* made = SSL_get_wbio(ssl_);
      std::string bytes(BIO_ctrl_pending(made), '\0');
      if (BIO_read(made, bytes.data(), static_cast<int>(bytes.size())) !=
          static_cast<int>(bytes.size())) {
        return false;
      }
      size_t at = 0;
      for (size_t piece : helloPieces) {
        if (!SendRaw(bytes.substr(at, piece))) return false;
        at += piece;
        std::this_thread::sleep_for(kLoopTurn);
      }
      if (!SendRaw(bytes.substr(at))) return false;
      SSL_set_fd(ssl_, socket_);
    }
    return SSL_connect(ssl_) == 1;
  }

  bool Send(const std::string& bytes) {
    if (ssl_ == nullptr) return SendRaw(bytes);
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }

  bool SendRaw(const std::string& bytes) {
    return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Ends this side: a close_notify (TLS) and a FIN, as asked.
  void EndSending(bool closeNotify, bool fin) {
    if (ssl_ != nullptr && closeNotify) SSL_shutdown(ssl_);
    if (fin) ::shutdown(socket_, SHUT_WR);
  }

  // Reads until the server ends the connection; false when it did not
  // within the socket's time-out. What came is in Received().
  bool ReadToEnd() {
    while (Read()) {
    }
    // An end with or without the server's close_notify; a time-out of the
    // socket is none.
    const bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
    ERR_clear_error();
    return !timedOut;
  }

  // Reads until count answers came; false at the end or a time-out first.
  bool ReadAnswers(size_t count);

  // Reads one answer with a pause after each read (a TLS record or 16 KiB
  // at a time); false at the end or a time-out first.
  bool ReadAnswerSlowly(std::chrono::milliseconds pause) {
    size_t whole = std::string::npos;
    while (received_.size() < whole) {
      if (!Read()) return false;
      std::this_thread::sleep_for(pause);
      const size_t head = received_.find("\r\n\r\n");
      const size_t length = received_.find("content-length: ");
      if (whole == std::string::npos && head != std::string::npos &&
          length != std::string::npos && length < head) {
        whole = head + 4 + std::stoul(received_.substr(length + 16, 20));
      }
    }
    return true;
  }

  const std::string& Received() const { return received_; }

 private:
  // Appends what one read gives; false at the end or on a failure (errno
  // tells a time-out).
  bool Read() {
    char bytes[16384];
    errno = 0;
    const ssize_t read = ssl_ != nullptr ? SSL_read(ssl_, bytes, sizeof bytes)
                                         : ::recv(socket_, bytes, sizeof bytes, 0);
    if (read <= 0) return false;
    received_.append(bytes, static_cast<size_t>(read));
    return true;
  }

  int socket_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string received_;
};

// The status line's start and the body without blanks and line ends of
// each answer in text, in order.
std::vector<std::string> Answers(const std::string& text) {
  std::vector<std::string> answers;
  size_t at = 0;
  for (;;) {
    const size_t head = text.find("\r\n\r\n", at);
    if (head == std::string::npos) return answers;
    const size_t length = text.find("content-length: ", at);
    if (length == std::string::npos || length > head) return answers;
    const size_t size = std::stoul(text.substr(length + 16));
    std::string answer = text.substr(at, 13);
    for (char c : text.substr(head + 4, size)) {
      if (c != ' ' && c != '\r' && c != '\n') answer += c;
    }
    answers.push_back(std::move(answer));
    at = head + 4 + size;
  }
}

bool Client::ReadAnswers(size_t count) {
  while (Answers(received_).size() < count) {
    if (!Read()) return false;
  }
  return true;
}

class FirstAndLastBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client whose connection the server closed fails its writes rather
    // than the process.
    std::signal(SIGPIPE, SIG_IGN);
    Testing::TlsTestCredentials& tlsFiles = Testing::TlsTestCredentials::Get();
    ASSERT_TRUE(tlsFiles.certificate && tlsFiles.key);
    ASSERT_TRUE(crypto_.Initialize({"http/1.1"}));
    server_ = std::make_unique<RemotingServer>();
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0));
    // Authorization is not under test here.
    server_->SetAdmitWithoutSettings(true);
    server_->SetRequestCallback(
        [this](RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
          if (request == nullptr) return;
          serverThread_ = ::gettid();
          std::lock_guard lock(jobsMutex_);
          jobs_.emplace_back([&server, raw = request.release()] {
            server.ProcessRequest(std::unique_ptr<RemotingRequest>(raw));
          });
        });
    server_->InitializeRegistry();
    Testing::AddTestEndpoints(*server_);
    Testing::AddPauseEndpoint(*server_, pauses_, released_);
    Testing::AddTextAnswer(*server_, "GetTLarge", "/t/large", kLargeAnswer, 'l');
    // Counts the bytes of a streamed body; gives up on a body still open
    // after kUploadPatience.
    Testing::AddUploadCounter(*server_, kUploadPatience);
    SecureSocketTransportSettings tls;
    tls.context = crypto_.Context();
    tls.certificateChain = {tlsFiles.certificate.get()};
    tls.privateKey = tlsFiles.key.get();
    server_->AddTransportFactory(std::make_unique<SecureSocketTransportFactory>(tls));
    server_->AddTransportFactory(std::make_unique<HttpTransportFactory>(HttpTransportSettings{}));
    ASSERT_TRUE(server_->Start({}));
    sockaddr_in address{};
    server_->GetBoundAddress(address);
    port_ = ntohs(address.sin_port);
  }

  void TearDown() override {
    released_ = INT_MAX;
    if (server_ != nullptr) server_->Stop(false);
    std::lock_guard lock(jobsMutex_);
    for (std::thread& job : jobs_) job.join();
    server_.reset();
  }

  // Waits (bounded) until the nth call of /t/pause runs.
  bool WaitForPause(int n) {
    for (int wait = 0; wait < 500 && pauses_ < n; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pauses_ >= n;
  }

  OpenSslCryptoProvider crypto_;
  std::unique_ptr<RemotingServer> server_;
  uint16_t port_ = 0;
  std::atomic<int> pauses_{0};
  std::atomic<int> released_{0};
  // The server thread, as the request callback saw it.
  std::atomic<pid_t> serverThread_{0};
  std::mutex jobsMutex_;
  std::vector<std::thread> jobs_;
};

// A ClientHello whose first segments are one or two bytes, a prefix of a TLS
// record header, is kept until it can be recognised; first bytes that
// cannot start one close the connection at once.
TEST_F(FirstAndLastBytesTest, AClientHelloThatStartsInPiecesOfAByteIsRecognised) {
  struct Split {
    const char* name;
    std::vector<size_t> pieces;
  };
  const Split splits[] = {
      {"a byte, a byte, the rest", {1, 1}},
      {"a byte, the rest", {1}},
      {"two bytes, the rest", {2}},
  };
  for (const Split& split : splits) {
    SCOPED_TRACE(split.name);
    Client client;
    ASSERT_TRUE(client.Connect(port_, true, split.pieces));
    ASSERT_TRUE(client.Send(kPing));
    EXPECT_TRUE(client.ReadAnswers(1));
    EXPECT_EQ(Answers(client.Received()),
              std::vector<std::string>{"HTTP/1.1 200 {\"pong\":true}"});
  }
  struct Start {
    const char* name;
    std::string bytes;
  };
  const Start starts[] = {
      {"a record type that is not a handshake", "\x17"},
      {"a handshake record of major version 2", std::string("\x16\x02", 2)},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    Client client;
    ASSERT_TRUE(client.Connect(port_, false));
    ASSERT_TRUE(client.SendRaw(start.bytes));
    EXPECT_TRUE(client.ReadToEnd());
    EXPECT_EQ(client.Received(), "");
  }
}

// A peer that sends requests and ends its side at once (as "nc -N" does):
// every request it sent whole is answered in order, the first while the end
// arrives, more than one pump's share of them too, then the server ends the
// connection; a request cut short by the end is not answered, nor a
// streamed body left open by it. While the first request runs past the
// end, the server thread sleeps rather than read the ended socket again
// and again.
TEST_F(FirstAndLastBytesTest, RequestsSentBeforeThePeerEndsAreAnswered) {
  struct Case {
    const char* name;
    bool tls;
    bool closeNotify;
    bool fin;
    // Sent after the whole requests.
    std::string tail;
    // Of them, requests answered 404 by the transport (the rest are cut).
    size_t unknown = 0;
  };
  const std::string cutBody =
      "POST /t/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n[1,";
  const std::string cutStream =
      "POST /t/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n[1,";
  // More than the transport takes in one pump (16).
  std::string unknowns;
  for (int i = 0; i < 20; ++i) unknowns += kUnknown;
  const Case cases[] = {
      {"plain, FIN", false, false, true, ""},
      {"plain, FIN after a head cut short", false, false, true, "GET /t/ping HTTP/1.1\r\nHo"},
      {"plain, FIN after a body cut short", false, false, true, cutBody},
      {"plain, FIN after a streamed body cut short", false, false, true, cutStream},
      {"plain, FIN after 20 pipelined requests", false, false, true, unknowns, 20},
      {"TLS, FIN", true, false, true, ""},
      {"TLS, close_notify and FIN", true, true, true, ""},
      {"TLS, close_notify alone", true, true, false, ""},
      {"TLS, close_notify and FIN after a body cut short", true, true, true, cutBody},
      {"TLS, FIN after a streamed body cut short", true, false, true, cutStream},
      {"TLS, FIN after 20 pipelined requests", true, false, true, unknowns, 20},
  };
  int pauses = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.Connect(port_, c.tls));
    ASSERT_TRUE(client.Send(kPause + kPing + c.tail));
    client.EndSending(c.closeNotify, c.fin);
    ASSERT_TRUE(WaitForPause(++pauses));
    // The end is read while the paused request is out; the server thread
    // has nothing else to do meanwhile.
    std::this_thread::sleep_for(kLoopTurn);
    const int64_t ranBefore = ThreadCpuNs(serverThread_);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2 * kLoopTurn);
    const int64_t ran = ThreadCpuNs(serverThread_) - ranBefore;
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_GE(ranBefore, 0);
    EXPECT_LT(ran, std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count() / 10)
        << "the server thread ran " << ran / 1000000 << " ms while it had nothing to do";
    released_ = pauses;
    const auto released = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.ReadToEnd());
    // Not after a streamed body's reader gave up waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - released, kUploadPatience * 2 / 3);
    const std::vector<std::string> answers = Answers(client.Received());
    EXPECT_EQ(answers.size(), 2 + c.unknown) << "answers";
    EXPECT_EQ(std::vector<std::string>(answers.begin(), answers.begin() + std::min<size_t>(
                                                                      answers.size(), 2)),
              (std::vector<std::string>{"HTTP/1.1 200 {\"paused\":true}",
                                        "HTTP/1.1 200 {\"pong\":true}"}))
        << client.Received().substr(0, 400);
    for (size_t i = 2; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].substr(0, 13), "HTTP/1.1 404 ") << i;
    }
  }
}

// A peer that asks for an answer larger than the sockets hold, ends its side
// and reads slowly: the answer goes out at the pace the peer takes it, as
// for a peer that did not end (each transport's first row), then the server
// ends the connection.
TEST_F(FirstAndLastBytesTest, ALargeAnswerReadSlowlyAfterThePeerEndsGoesAtThePeersPace) {
  struct Case {
    const char* name;
    bool tls;
    bool closeNotify;
    bool fin;
  };
  const Case cases[] = {
      {"plain, no end", false, false, false},
      {"plain, FIN", false, false, true},
      {"TLS, no end", true, false, false},
      {"TLS, FIN", true, false, true},
      {"TLS, close_notify and FIN", true, true, true},
  };
  const std::string large = "GET /t/large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Small on the server's end too: the answer leaves the host in many
  // writes, each when the socket takes more.
  ASSERT_TRUE(Testing::SetSendBufferOfNewConnections(*server_, kSmallReceiveBuffer));
  std::chrono::steady_clock::duration withoutEnd{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.Connect(port_, c.tls, {}, kSmallReceiveBuffer));
    ASSERT_TRUE(client.Send(large));
    client.EndSending(c.closeNotify, c.fin);
    const auto start = std::chrono::steady_clock::now();
    // Some 300 reads of at most 16 KiB, a millisecond apart.
    ASSERT_TRUE(client.ReadAnswerSlowly(std::chrono::milliseconds(1)));
    const auto took = std::chrono::steady_clock::now() - start;
    if (!c.fin && !c.closeNotify) {
      withoutEnd = took;
    } else {
      // An answer that went out a socket's worth at a time per poll of the
      // server would take many times as long.
      EXPECT_LT(took, 2 * withoutEnd + std::chrono::seconds(2))
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms vs "
          << std::chrono::duration_cast<std::chrono::milliseconds>(withoutEnd).count()
          << " ms without the end";
      EXPECT_TRUE(client.ReadToEnd());
    }
    const std::string& received = client.Received();
    EXPECT_EQ(received.substr(0, 13), "HTTP/1.1 200 ");
    EXPECT_EQ(received.size() - (received.find("\r\n\r\n") + 4), kLargeAnswer);
  }
}

}  // namespace
}  // namespace Kest
