// HttpClient over TLS: trust through extra CA certificates, server
// certificate checks, client certificates, the collected certificate chain
// and the ALPN choice. Peers: `openssl s_server -WWW` and a python3-h2 server.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "foundation/tests/CapturedLog.h"
#include "net/HttpClient.h"
#include "services/tests/HttpClientPeers.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
using Testing::BackgroundPeer;
using Testing::ScratchFolder;

// The caller owns the result and releases it with X509_free. Null stands for a file that cannot be
// opened as well as for one without a readable PEM certificate. Only the first certificate of the
// file is read.
X509* LoadCertificate(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return certificate;
}

// Null on the same failures as LoadCertificate; the caller releases the key with EVP_PKEY_free. No
// password callback is given, so an encrypted key would make OpenSSL ask for a password on the
// terminal.
EVP_PKEY* LoadKey(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return key;
}

// The buffer starts zeroed, so a subject without a common name gives an empty string. Names beyond
// 255 characters are cut to leave room for the terminator.
std::string SubjectName(X509* certificate) {
  char text[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text,
                            sizeof text);
  return text;
}

// The certificates, written once for the whole suite.
class HttpClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder();
    const std::string command = "/usr/bin/python3 '" + Testing::ScriptPath("make_certs.py") +
                                "' '" + folder_->Path() + "'";
    // A failed assertion leaves this function at once with root_ still null, which is the state
    // SetUp refuses.
    ASSERT_EQ(std::system(command.c_str()), 0);
    // s_server -WWW serves files below its working directory, so the file has to lie in the folder
    // that StartServer hands to the peer. The temporary stream closes at the end of the statement,
    // which puts the text on disk before a server starts.
    std::ofstream(folder_->File("index.txt")) << "served";
    root_ = LoadCertificate(folder_->File("root.pem"));
    client_ = LoadCertificate(folder_->File("client.pem"));
    clientKey_ = LoadKey(folder_->File("client.key"));
  }
  static void TearDownTestSuite() {
    // Both free functions and delete accept null, so this also works after a set-up that stopped
    // halfway.
    X509_free(root_);
    X509_free(client_);
    EVP_PKEY_free(clientKey_);
    delete folder_;
  }

  void SetUp() override { ASSERT_NE(root_, nullptr); }

  // `openssl s_server -WWW` with a server certificate (stem.pem, stem.key)
  // and the chain after it; extra arguments follow.
  std::unique_ptr<BackgroundPeer> StartServer(const std::string& stem,
                                              std::vector<std::string> extra = {}) {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // price is that the port must be read from the server's output below.
    std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0",
                                     "-cert", folder_->File(stem + ".pem"), "-key",
                                     folder_->File(stem + ".key"), "-cert_chain",
                                     folder_->File("chain.pem"), "-WWW"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<BackgroundPeer>(args, folder_->Path());
    // Waiting for this line also makes sure that the server listens before the first Fetch
    // connects.
    const std::string accept = server->WaitForLine("ACCEPT ", 10000);
    port_ = accept.substr(accept.rfind(':') + 1);
    return server;
  }

  // Builds a client for this one fetch, so a test can change its options between two calls and
  // have the new values take effect. The client is destroyed on return, after the response has
  // been taken out of the future.
  HttpClient::Response Fetch(const HttpClient::Options& options, const std::string& host = "127.0.0.1") {
    HttpClient client(options);
    return Fetch(client, host);
  }
  HttpClient::Response Fetch(HttpClient& client, const std::string& host = "127.0.0.1") {
    HttpClient::Request request;
    request.method = "GET";
    // port_ must be set by now, either by StartServer or by the test itself.
    request.url = "https://" + host + ":" + port_ + "/index.txt";
    auto sent = client.Send(std::move(request));
    // Ends the whole test program, because get() below would otherwise block without limit.
    if (sent.response.wait_for(15s) != std::future_status::ready) std::abort();
    return sent.response.get();
  }

  // Static because the certificates are shared by the suite, while port_ belongs to the fixture
  // object that googletest creates anew for each test.
  static ScratchFolder* folder_;
  static X509* root_;
  static X509* client_;
  static EVP_PKEY* clientKey_;
  std::string port_;
};

ScratchFolder* HttpClientTlsTest::folder_ = nullptr;
X509* HttpClientTlsTest::root_ = nullptr;
X509* HttpClientTlsTest::client_ = nullptr;
EVP_PKEY* HttpClientTlsTest::clientKey_ = nullptr;

TEST_F(HttpClientTlsTest, TrustComesFromTheExtraCaCertificates) {
  CapturedLog log;
  auto server = StartServer("leaf");
  HttpClient::Options options;
  const auto untrusted = Fetch(options);
  EXPECT_FALSE(untrusted.ok);
  // libcurl's code 60 means that the peer's certificate could not be verified.
  EXPECT_EQ(untrusted.curlCode, 60);

  // The root is listed twice on purpose: a duplicate must neither break trust nor log the warning
  // searched for below.
  options.extraCaCertificates = {root_, root_};
  const auto trusted = Fetch(options);
  EXPECT_TRUE(trusted.ok) << trusted.error;
  EXPECT_EQ(trusted.body, "served");
  // libcurl leaves this time at zero when no TLS handshake was completed.
  EXPECT_GT(trusted.appConnectTime, 0.0);
  CapturedLog::Line line;
  EXPECT_FALSE(log.Find("Unable to add certificate", &line)) << line.message;

  HttpClient::Options unchecked;
  unchecked.verifyPeer = false;
  EXPECT_TRUE(Fetch(unchecked).ok);

  // A bundle in place of the system's: trusted when it holds the root; one
  // that cannot be read fails every handshake, extra certificates or not.
  HttpClient::Options bundled;
  bundled.caBundlePath = folder_->File("root.pem");
  const auto fromBundle = Fetch(bundled);
  EXPECT_TRUE(fromBundle.ok) << fromBundle.error;
  bundled.caBundlePath = folder_->File("no-such-bundle.pem");
  // The extra root alone was enough for this server above, so the failure can only come from the
  // unreadable path. Code 77 is libcurl's problem with reading the CA file.
  bundled.extraCaCertificates = {root_};
  const auto unreadable = Fetch(bundled);
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.curlCode, 77);
}

TEST_F(HttpClientTlsTest, BundleReplacedBetweenRequestsOfOneClientChangesTheVerdict) {
  // A second authority, which signed nothing the server sends.
  const std::string command = "/usr/bin/openssl req -x509 -newkey ec -pkeyopt "
                              "ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Other -keyout '" +
                              folder_->File("other-ca.key") + "' -out '" +
                              folder_->File("other-ca.pem") + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto server = StartServer("leaf");
  HttpClient::Options options;
  options.caBundlePath = folder_->File("bundle.pem");
  // The client is built before bundle.pem exists; the loop puts the file in place ahead of each
  // fetch.
  HttpClient client(options);
  const struct {
    const char* authority;
    // Going back to the wrong authority matters: a connection or a trust store kept from the
    // second step would let the third one succeed.
    bool trusted;
  } steps[] = {{"other-ca.pem", false}, {"root.pem", true}, {"other-ca.pem", false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.authority);
    // Copying to a temporary name and renaming swaps the bundle in one step, so the client's path
    // never names a half-written file.
    std::filesystem::copy_file(folder_->File(step.authority), folder_->File("bundle.tmp"),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(folder_->File("bundle.tmp"), folder_->File("bundle.pem"));
    const auto response = Fetch(client);
    EXPECT_EQ(response.ok, step.trusted) << response.error;
    if (!step.trusted) {
      EXPECT_EQ(response.curlCode, 60);
    }
  }
}

TEST_F(HttpClientTlsTest, HttpsNeverRedirectsToHttp) {
  Testing::HttpStub secure({"--tls", folder_->File("leaf-chain.pem"), folder_->File("leaf.key")});
  // Exists to record requests: the test ends by checking that none of the redirects reached it.
  Testing::HttpStub plain;
  HttpClient::Options options;
  options.extraCaCertificates = {root_};
  HttpClient client(options);
  struct Case {
    const char* name;
    std::string location;
    bool ok;
  };
  const Case cases[] = {
      {"https to https", secure.Url("/status/200"), true},
      {"https to http", plain.Url("/downgraded"), false},
      {"https to http, upper-case scheme", "HTTP://127.0.0.1:" + std::to_string(plain.Port()) +
                                                "/downgraded",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient::Request request;
    request.method = "GET";
    request.url = secure.Url("/redirect-to?location=" + c.location);
    auto sent = client.Send(std::move(request));
    if (sent.response.wait_for(15s) != std::future_status::ready) std::abort();
    const HttpClient::Response response = sent.response.get();
    EXPECT_EQ(response.ok, c.ok) << response.error;
    if (!c.ok) {
      // Code 23 is libcurl's write error, which it reports when a callback stops a transfer. The
      // status stays 302 because the redirect was received but not followed.
      EXPECT_EQ(response.curlCode, 23);
      EXPECT_EQ(response.error, "Refused redirect from https to http");
      EXPECT_EQ(response.status, 302);
    }
  }
  EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(HttpClientTlsTest, WrongHostAndExpiredCertificatesFailVerification) {
  for (const char* stem : {"other", "expired"}) {
    SCOPED_TRACE(stem);
    auto server = StartServer(stem);
    HttpClient::Options options;
    // The root is trusted here, so an unknown issuer cannot be the reason for the refusal.
    options.extraCaCertificates = {root_};
    const auto refused = Fetch(options);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.curlCode, 60);
    EXPECT_FALSE(refused.error.empty());
    options.verifyPeer = false;
    // libcurl has separate switches for the certificate and for the host name; verifyPeer = false
    // has to lift both for the wrong host to pass.
    EXPECT_TRUE(Fetch(options).ok);
  }
}

TEST_F(HttpClientTlsTest, ClientCertificateSatisfiesAServerThatDemandsOne) {
  // With the capital V, s_server requires a client certificate instead of merely asking for one,
  // and checks it against the root.
  auto server = StartServer("leaf", {"-Verify", "1", "-CAfile", folder_->File("root.pem")});
  HttpClient::Options options;
  options.extraCaCertificates = {root_};
  const auto anonymous = Fetch(options);
  EXPECT_FALSE(anonymous.ok);
  // No exact code is expected: under TLS 1.3 a client can finish its handshake before the server's
  // refusal arrives, so the error can surface at different points.
  EXPECT_NE(anonymous.curlCode, 0);

  // The fixture keeps ownership of both and frees them in TearDownTestSuite, after the clients of
  // the tests are gone.
  options.clientCertificate = client_;
  options.clientKey = clientKey_;
  const auto identified = Fetch(options);
  EXPECT_TRUE(identified.ok) << identified.error;
  EXPECT_EQ(identified.body, "served");
}

TEST_F(HttpClientTlsTest, CertificateInfoCollectsTheChainInLibcurlsOrder) {
  auto server = StartServer("leaf");
  HttpClient::Options options;
  options.extraCaCertificates = {root_};
  options.certificateInfo = true;
  const auto response = Fetch(options);
  ASSERT_TRUE(response.ok) << response.error;
  // A fatal check, since the lines below index the vector. The order runs from the server's own
  // certificate up to the root.
  ASSERT_EQ(response.certificates.size(), 3u);
  EXPECT_EQ(SubjectName(response.certificates[0].get()), "127.0.0.1");
  EXPECT_EQ(SubjectName(response.certificates[1].get()), "Kest Test Intermediate");
  EXPECT_EQ(SubjectName(response.certificates[2].get()), "Kest Test Root");

  options.certificateInfo = false;
  EXPECT_TRUE(Fetch(options).certificates.empty());
}

TEST_F(HttpClientTlsTest, CertificateInfoKeepsThePeersCertificatesOfAFailedVerification) {
  auto server = StartServer("leaf");
  HttpClient::Options options;
  // No extra CA is set, so verification fails, yet the certificates must still be there to show
  // what was refused.
  options.certificateInfo = true;
  const auto refused = Fetch(options);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.curlCode, 60);
  ASSERT_FALSE(refused.certificates.empty());
  EXPECT_EQ(SubjectName(refused.certificates[0].get()), "127.0.0.1");

  options.certificateInfo = false;
  EXPECT_TRUE(Fetch(options).certificates.empty());
}

TEST_F(HttpClientTlsTest, PreferHttp2ChoosesTheAlpnProtocol) {
  BackgroundPeer server({"/usr/bin/python3", Testing::ScriptPath("h2_stub.py"),
                         folder_->File("leaf-chain.pem"), folder_->File("leaf.key")});
  // This test starts its own peer, so it fills port_ itself for Fetch.
  port_ = server.WaitForLine("PORT ", 10000);
  HttpClient::Options options;
  options.extraCaCertificates = {root_};
  const auto h2 = Fetch(options);
  EXPECT_TRUE(h2.ok) << h2.error;
  // The stub answers with the protocol name, so the body and the ALPN line have to agree.
  EXPECT_EQ(h2.body, "h2");
  EXPECT_EQ(server.WaitForLine("ALPN ", 5000), "h2");

  options.preferHttp2 = false;
  // Verification stays on, so the leaf certificate has to cover "localhost" as well as 127.0.0.1.
  const auto http1 = Fetch(options, "localhost");
  EXPECT_TRUE(http1.ok) << http1.error;
  EXPECT_EQ(http1.body, "http/1.1");
  // Three lines are the port and one ALPN line for each of the two connections. The search then
  // covers all lines, because the first ALPN line still says h2.
  server.WaitFor([](const std::vector<std::string>& lines) { return lines.size() >= 3; }, 5000);
  EXPECT_THAT(server.Lines(), ::testing::Contains("ALPN http/1.1"));
}

}  // namespace
}  // namespace Kest
