// The test host over HTTPS as outside peers see it: openssl s_client, curl
// and sslscan against a host serving a pair made with the openssl command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::ProcessRun;
using Testing::ReadWholeFile;
using Testing::RunProcess;
using Testing::TestHost;

constexpr const char* kToken = "tls-end-to-end-token";
// Longer than the 20 s that curl gets through --max-time, so a stuck transfer ends with curl's own
// exit status before the process is given up on.
constexpr int kPeerTimeoutMs = 30000;

// A test authority, a server pair for 127.0.0.1 signed by it, and a second
// key that matches nothing; made once with the openssl command.
class Pair {
 public:
  // Built on the first call and shared by every test of the process, since generating RSA keys is
  // slow; the folder goes when the process exits. Callers check ok first, because a failed step
  // leaves files absent.
  static const Pair& Get() {
    static Pair pair;
    return pair;
  }
  std::string File(const char* name) const { return folder_ + "/" + name; }
  bool ok = false;

 private:
  Pair() {
    char path[] = "/tmp/kest-tls-e2e-XXXXXX";
    if (::mkdtemp(path) == nullptr) return;
    folder_ = path;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // openssl reads it. curl matches the address in its URL against the IP entry here, so the
    // common name of the request below need not match.
    std::ofstream(File("server.ext")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                         "extendedKeyUsage=serverAuth\n";
    // The order matters: signing needs the authority's key and certificate from the first step and
    // the request from the second. -nodes leaves the keys without a passphrase, so nothing has to
    // prompt for one. other.key depends on no other step.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", File("ca.key"), "-out",
         File("ca.pem"), "-days", "2", "-subj", "/CN=Test Authority", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", File("server.key"), "-out",
         File("server.csr"), "-subj", "/CN=kclient"},
        {"x509", "-req", "-in", File("server.csr"), "-CA", File("ca.pem"), "-CAkey",
         File("ca.key"), "-CAcreateserial", "-out", File("server.pem"), "-days", "2", "-extfile",
         File("server.ext")},
        {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
         File("other.key")},
    };
    // The first failure ends the construction with ok still false, which SetUp turns into a failed
    // assertion in each test.
    for (const auto& step : steps) {
      std::vector<std::string> args = {"/usr/bin/openssl"};
      args.insert(args.end(), step.begin(), step.end());
      if (RunProcess(args, 60000).status != 0) return;
    }
    ok = true;
  }
  ~Pair() {
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  std::string folder_;
};

class TlsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Pair::Get().ok);
    char folder[] = "/tmp/kest-tls-host-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    errorLog_ = folder_ + "/host-stderr.txt";
    host_.SetErrorOutput(errorLog_);
  }

  void TearDown() override {
    // A clean exit: no leak, no stuck thread.
    if (started_) {
      EXPECT_EQ(host_.Stop(), 0) << HostLog();
    }
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  // key names a file in the folder of Pair; passing other.key gives the host a certificate and a
  // key that do not belong together.
  void StartHost(std::vector<std::string> options = {}, const char* key = "server.key") {
    options.push_back(std::string("--token=") + kToken);
    options.push_back("--tls-cert=" + Pair::Get().File("server.pem"));
    options.push_back("--tls-key=" + Pair::Get().File(key));
    ASSERT_TRUE(host_.Start(options));
    started_ = true;
  }

  // Meaningful only after StartHost, since the port is 0 until the host has printed it.
  std::string Address() const { return "127.0.0.1:" + std::to_string(host_.Port()); }
  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://" + Address() + path;
  }

  // openssl s_client with the given options; its input ends at once.
  ProcessRun SClient(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"/usr/bin/openssl", "s_client", "-connect", Address()};
    args.insert(args.end(), options.begin(), options.end());
    return RunProcess(args, kPeerTimeoutMs);
  }

  // curl over HTTP/1.1 trusting the test authority, with the host's user.
  ProcessRun Curl(std::vector<std::string> options) {
    // The credentials are part of every call, so a test that needs a request without them runs
    // curl through RunProcess itself.
    std::vector<std::string> args = {"/usr/bin/curl", "-sS", "--http1.1", "--max-time", "20",
                                     "--cacert", Pair::Get().File("ca.pem"), "-u",
                                     std::string("kest:") + kToken};
    args.insert(args.end(), options.begin(), options.end());
    return RunProcess(args, kPeerTimeoutMs);
  }

  std::string HostLog() const { return ReadWholeFile(errorLog_); }

  // True once the host's log holds text (a log line may come a little late).
  bool HostLogged(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The host is still writing, so the whole file is read again on each round, every 20 ms until
    // the 5 s are over.
    while (HostLog().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  TestHost host_;
  // Set only once Start has succeeded. Stop returns -1 when there is no process, so without this
  // flag a test that failed earlier would report a second, misleading failure in TearDown.
  bool started_ = false;
  std::string folder_;
  std::string errorLog_;
};

TEST_F(TlsEndToEnd, NegotiatesApplicationProtocolsInTheServersOrder) {
  StartHost();
  // The first client lists http/1.1 before h2 and still gets h2, which shows that the server's
  // order decides. Alert 120 is no_application_protocol: a list with nothing in common ends the
  // handshake, while a client sending no list is served. NPN is tried with TLS 1.2 because TLS 1.3
  // does not have it.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* shown;
  } cases[] = {
      {"h2 preferred", {"-alpn", "http/1.1,h2"}, "ALPN protocol: h2"},
      {"http/1.1 only", {"-alpn", "http/1.1"}, "ALPN protocol: http/1.1"},
      {"unknown protocol", {"-alpn", "foo"}, "alert number 120"},
      {"no ALPN", {}, "No ALPN negotiated"},
      {"NPN", {"-tls1_2", "-nextprotoneg", "http/1.1"}, "Next protocol: (1) http/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessRun run = SClient(c.options);
    EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
  }
  // The handshake that offered only foo is the one that fails in accept and leaves this text.
  EXPECT_TRUE(HostLogged(
      "SecureSocketTransport: Failed to accept SSL connection. SSL_accept returned: "))
      << HostLog();
}

TEST_F(TlsEndToEnd, ServesRequestsInsideTls) {
  StartHost();
  ProcessRun run = Curl({"-w", "%{http_code}", Url("https", "/test/v1/ping")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"pong\": true"), std::string::npos) << run.output;
  // -w writes the status straight after the body, so the last three characters are the code.
  EXPECT_EQ(run.output.substr(run.output.size() - 3), "200") << run.output;

  run = Curl({Url("https", "/test/v1/transport")});
  EXPECT_NE(run.output.find("\"transport\": \"HTTP+SSL\""), std::string::npos) << run.output;
  // The same port serves plain HTTP.
  run = Curl({Url("http", "/test/v1/transport")});
  // The closing quote is part of the match; without it the text would also be found in HTTP+SSL.
  EXPECT_NE(run.output.find("\"transport\": \"HTTP\""), std::string::npos) << run.output;
  // Without credentials inside TLS: refused as in plain.
  run = RunProcess({"/usr/bin/curl", "-sS", "--http1.1", "-o", "/dev/null", "-w", "%{http_code}",
                    "--cacert", Pair::Get().File("ca.pem"), Url("https", "/test/v1/ping")},
                   kPeerTimeoutMs);
  // The body goes to /dev/null, which leaves the status as the whole output.
  EXPECT_EQ(run.output, "401");
}

TEST_F(TlsEndToEnd, LargeBodiesPassIntact) {
  StartHost();
  const std::string https = folder_ + "/https.bin";
  const std::string plain = folder_ + "/plain.bin";
  const std::string path = "/test/v1/stream?size=8388608";
  ASSERT_EQ(Curl({"-o", https, Url("https", path)}).status, 0);
  ASSERT_EQ(Curl({"-o", plain, Url("http", path)}).status, 0);
  const ProcessRun sums = RunProcess({"/usr/bin/sha256sum", https, plain}, kPeerTimeoutMs);
  ASSERT_EQ(sums.status, 0) << sums.output;
  // sha256sum prints one line per file, starting with 64 hex digits, so the second sum begins
  // right after the first newline.
  const size_t second = sums.output.find('\n') + 1;
  EXPECT_EQ(sums.output.substr(0, 64), sums.output.substr(second, 64)) << sums.output;
  // Equal sums alone would also pass if both downloads were cut at the same place; the size rules
  // that out.
  EXPECT_EQ(std::filesystem::file_size(https), 8388608u);

  std::string text(60 * 1024, 'x');
  // Steps of 7 through 26 letters give a, h, o, v, c and so on, reaching every letter before
  // repeating, so lost or moved blocks show up. Letters need no JSON escaping, which lets the echo
  // be compared byte for byte with the file.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  const std::string body = folder_ + "/body.json";
  std::ofstream(body) << "\"" << text << "\"";
  const ProcessRun echo = Curl({"-H", "content-type: application/json", "-H",
                                "accept: application/json", "--data-binary", "@" + body,
                                Url("https", "/test/v1/echo")});
  EXPECT_EQ(echo.status, 0);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of 60 KiB.
  EXPECT_TRUE(echo.output == ReadWholeFile(body)) << echo.output.size();
}

// An answer several times the connection's output bound, not streamed:
// whole over TLS with either protocol inside, and over plain HTTP.
TEST_F(TlsEndToEnd, LargeAnswersCompleteOverEveryProtocol) {
  StartHost();
  constexpr size_t kSize = 5000000;
  std::string expected(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) expected[i] = static_cast<char>('a' + i % 26);
  // Plain HTTP/2 needs prior knowledge because without TLS there is no ALPN to choose it; with
  // --http2 alone curl would start in HTTP/1.1 and ask for an upgrade.
  const struct {
    const char* name;
    const char* scheme;
    const char* protocol;
  } cases[] = {
      {"plain HTTP/1.1", "http", "--http1.1"},
      {"plain HTTP/2", "http", "--http2-prior-knowledge"},
      {"TLS HTTP/1.1", "https", "--http1.1"},
      {"TLS HTTP/2", "https", "--http2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = folder_ + "/answer.txt";
    const ProcessRun run = RunProcess(
        {"/usr/bin/curl", "-sS", c.protocol, "--max-time", "20", "--cacert",
         Pair::Get().File("ca.pem"), "-u", std::string("kest:") + kToken, "-o", answer, "-w",
         "%{http_code} %{http_version}",
         Url(c.scheme, "/test/v1/bytes?size=" + std::to_string(kSize))},
        kPeerTimeoutMs);
    EXPECT_EQ(run.status, 0) << run.output;
    // Character 6 of the option is the digit after --http, so --http1.1 expects "200 1" and both
    // HTTP/2 options expect "200 2". This catches a silent fall back to the other protocol.
    EXPECT_EQ(run.output.substr(0, 5), std::string("200 ") + (c.protocol[6] == '2' ? '2' : '1'))
        << run.output;
    const std::string text = ReadWholeFile(answer);
    EXPECT_TRUE(text == expected) << text.size() << " of " << kSize << " bytes";
  }
}

TEST_F(TlsEndToEnd, OnlyTls12AndNewerByDefault) {
  StartHost();
  for (const char* version : {"-tls1", "-tls1_1"}) {
    SCOPED_TRACE(version);
    // Security level 0 lets the openssl client itself offer these old versions. At a stricter
    // level it could give up before sending anything, and the host's refusal would not be tested.
    const ProcessRun run = SClient({version, "-cipher", "DEFAULT:@SECLEVEL=0"});
    EXPECT_NE(run.output.find("alert protocol version"), std::string::npos) << run.output;
  }
  // sslscan opens many connections to probe each version, hence the longer limit. The runs of
  // spaces in the lines below are its column padding and must match exactly.
  const ProcessRun scan =
      RunProcess({"/usr/bin/sslscan", "--no-colour", "--no-cipher-details", Address()}, 120000);
  ASSERT_EQ(scan.status, 0) << scan.output;
  for (const char* line : {"SSLv3     disabled", "TLSv1.0   disabled", "TLSv1.1   disabled",
                           "TLSv1.2   enabled", "TLSv1.3   enabled"}) {
    EXPECT_NE(scan.output.find(line), std::string::npos) << line << "\n" << scan.output;
  }
  // The DHE key exchange carries the built-in 2048-bit prime (length 0x0100,
  // then its first bytes).
  const ProcessRun dhe = SClient({"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384", "-msg"});
  // This suite exists only up to TLS 1.2, so the version is fixed. -msg dumps the handshake
  // messages in hex, which is the text the next check searches.
  EXPECT_NE(dhe.output.find("Cipher is DHE-RSA-AES256-GCM-SHA384"), std::string::npos)
      << dhe.output;
  EXPECT_NE(dhe.output.find("01 00 b1 6c 0b a4 2e a6 50 af"), std::string::npos) << dhe.output;
}

TEST_F(TlsEndToEnd, InsecureVersionsAdmitTls10) {
  StartHost({"--insecure-tls-versions"});
  // The client needs the same lowered security level as in the refusal test; here the handshake
  // has to complete, shown by a suite that TLS 1.0 can use.
  const ProcessRun run = SClient({"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  EXPECT_NE(run.output.find("Cipher is ECDHE-RSA-AES256-SHA"), std::string::npos) << run.output;
}

TEST_F(TlsEndToEnd, SecureOnlyAcceptsInsideTlsWhatItRefusesInPlain) {
  StartHost({"--secure-only"});
  // curl exits with 52 when the server closes without sending a byte, so the plain request is
  // dropped rather than answered with an HTTP status; a refused connection would give 7.
  EXPECT_EQ(Curl({Url("http", "/test/v1/ping")}).status, 52);
  const ProcessRun run = Curl({Url("https", "/test/v1/ping")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"pong\": true"), std::string::npos) << run.output;
}

TEST_F(TlsEndToEnd, AKeyThatDoesNotMatchGivesNoTlsConnection) {
  StartHost({}, "other.key");
  const ProcessRun run = SClient({});
  // OpenSSL names TLS 1.3 suites with a leading TLS, while a handshake that failed is shown as
  // "Cipher is (NONE)".
  EXPECT_EQ(run.output.find("Cipher is TLS"), std::string::npos) << run.output;
  EXPECT_TRUE(HostLogged("SecureSocketTransport: Failed to initialize secure socket. "
                         "SSL_use_PrivateKey returned: "))
      << HostLog();
  // Plain HTTP still works.
  EXPECT_EQ(Curl({Url("http", "/test/v1/ping")}).status, 0);
}

TEST_F(TlsEndToEnd, AbandonedAndBrokenHandshakesLeaveTheHostServing) {
  StartHost();
  // The first bytes of a TLS 1.2 ClientHello record.
  const std::string start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(host_.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Cut short, or followed by a record that is not a handshake.
    std::string bytes = start.substr(0, 3 + static_cast<size_t>(i) % (start.size() - 2));
    // Even rounds send a prefix of 3 to 11 bytes: the length is 3 + i % 9, so round 0 sends 3,
    // round 8 sends 11 and round 10 sends 4. Odd rounds replace it with the whole start and 600
    // filler bytes, more than the 512 its record header announces, so the host gets a full record
    // with a broken body instead of waiting for more.
    if (i % 2 == 1) bytes = start + std::string(600, '\x17');
    // With MSG_NOSIGNAL a connection the host has already closed makes send fail, and the
    // assertion reports it; otherwise SIGPIPE could end the whole test process.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // A complete handshake and request after the 1000 broken ones shows that they have not used up
  // the host's connections.
  const ProcessRun run = Curl({Url("https", "/test/v1/ping")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(HostLogged(
      "SecureSocketTransport: Failed to accept SSL connection. SSL_accept returned: "));
}

}  // namespace
}  // namespace Kest
