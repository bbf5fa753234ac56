// Client certificates over a real socket: a started server in this process
// that asks for a certificate, and a TLS client presenting one issued by an
// authority in the context's store.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "remoting/transports/SecureSocketTransport.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

// Runs the command through the shell with its output discarded, so only a zero exit status counts
// as success. The shell splits the arguments, so paths in them must hold no spaces or special
// characters.
bool OpenSsl(const std::string& arguments) {
  return std::system(("/usr/bin/openssl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// A blocking TLS client over a socket; reads wait at most 5 s.
class SocketTlsClient {
 public:
  ~SocketTlsClient() { Testing::CloseTlsClient(ssl_, context_, socket_); }

  // An empty certificate path means the client presents none, and the key is then ignored.
  // OpenSSL's client default does not verify the peer, so the locally generated server certificate
  // needs no trust here. On an early failure the handles made so far stay in the fields for the
  // destructor.
  bool Connect(uint16_t port, const std::string& certificate, const std::string& key) {
    socket_ = Testing::ConnectToLoopback(port, 5);
    if (socket_ < 0) return false;
    context_ = SSL_CTX_new(TLS_client_method());
    if (!certificate.empty() &&
        (SSL_CTX_use_certificate_file(context_, certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
         SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1)) {
      return false;
    }
    ssl_ = SSL_new(context_);
    // ALPN entries carry a length prefix: 8 for the eight characters of http/1.1, nine bytes in
    // all. Offering only this protocol matters because the server is also set up for h2, which Get
    // cannot parse.
    const std::string alpn("\x08http/1.1");
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned int>(alpn.size()));
    SSL_set_fd(ssl_, socket_);
    return SSL_connect(ssl_) == 1;
  }

  // Sends a GET and returns the status of its answer (0: none).
  int Get(const std::string& path, const std::string& authorization = "") {
    std::string request = "GET " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    if (!authorization.empty()) request += "authorization: " + authorization + "\r\n";
    request += "\r\n";
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return 0;
    size_t head;
    // One read may end inside the headers, so reading goes on until the blank line is in the
    // buffer.
    while ((head = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    const size_t lengthAt = buffer_.find("content-length: ");
    // A match past the header block belongs to the body, so an answer without its own lowercase
    // content-length header counts as none.
    if (lengthAt == std::string::npos || lengthAt > head) return 0;
    // Skips the 4 bytes of the blank line and the 16 characters of the header name. With head at
    // 60 and a length of 5, the answer ends at 69.
    const size_t total = head + 4 + std::stoul(buffer_.substr(lengthAt + 16));
    while (buffer_.size() < total) {
      if (!Fill()) return 0;
    }
    // "HTTP/1.1 " takes 9 characters, so the three status digits start at offset 9.
    const int status = std::stoi(buffer_.substr(9, 3));
    // Drops just this answer, so the next Get on the connection starts parsing at its own status
    // line.
    buffer_.erase(0, total);
    return status;
  }

 private:
  bool Fill() { return Testing::ReadTlsInto(ssl_, buffer_, 16384); }

  int socket_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

class ClientCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char path[] = "/tmp/kest-tls-client-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    folder_ = path;
    ASSERT_TRUE(GenerateLocalTlsCredentials(folder_ + "/server"));
    // An authority of client certificates and two clients it issued.
    ASSERT_TRUE(OpenSsl("req -x509 -newkey rsa:2048 -nodes -keyout " + File("ca.key") +
                        " -out " + File("ca.pem") + " -days 2 -subj /CN=Clients" +
                        " -addext basicConstraints=critical,CA:TRUE" +
                        " -addext keyUsage=keyCertSign"));
    // Both requests carry the subject CN=kest; "stranger" is only a file name. The two
    // certificates therefore share name and issuer and differ in their key.
    for (const char* name : {"kest", "stranger"}) {
      const std::string base = File(name);
      ASSERT_TRUE(OpenSsl("req -newkey rsa:2048 -nodes -keyout " + base + ".key -out " + base +
                          ".csr -subj /CN=kest"));
      ASSERT_TRUE(OpenSsl("x509 -req -in " + base + ".csr -CA " + File("ca.pem") + " -CAkey " +
                          File("ca.key") + " -CAcreateserial -days 2 -out " + base + ".pem"));
    }
    // A certificate for "kest" that no trusted authority issued.
    ASSERT_TRUE(OpenSsl("req -x509 -key " + File("kest.key") + " -out " + File("self.pem") +
                        " -days 2 -subj /CN=kest"));
    StartServer();
  }

  void TearDown() override {
    // The server is still null when SetUp failed before StartServer created it.
    if (server_ != nullptr) server_->Stop(false);
    server_.reset();
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  std::string File(const std::string& name) const { return folder_ + "/" + name; }

  // Needs the files SetUp made. The authority goes into the crypto context's store before the
  // transport is given that context.
  void StartServer() {
    certificate_ = ReadPemCertificate(folder_ + "/server/" + kTlsCertificateFileName);
    key_ = ReadPemPrivateKey(folder_ + "/server/" + kTlsKeyFileName);
    X509Ptr authority = ReadPemCertificate(File("ca.pem"));
    X509Ptr client = ReadPemCertificate(File("kest.pem"));
    ASSERT_TRUE(certificate_ && key_ && authority && client);
    ASSERT_TRUE(crypto_.Initialize({"h2", "http/1.1"}));
    ASSERT_TRUE(AddCertificateToStore(crypto_.Context(), authority.get()));

    server_ = std::make_unique<RemotingServer>();
    // Port 0 lets the system pick a free port, which is read back after Start.
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0));
    // Handlers run on the server thread; each answers at once.
    server_->SetRequestCallback(
        [](RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
          if (request != nullptr) server.ProcessRequest(std::move(request));
        });
    RemotingAuthSettings auth;
    auth.routePrivilege = 127;
    auth.digestName = "sha256";
    auth.iterations = 1;
    auth.cryptoProvider = &crypto_;
    RemotingUser user;
    user.privilege = 127;
    user.salt.assign(16, 3);
    // Registers the key of kest.pem alone. The pointer is borrowed from the certificate, which
    // must be alive during this call.
    user.publicKeys = {RemotingPublicKey::Share(X509_get0_pubkey(client.get()))};
    auth.users["kest"] = user;
    server_->SetAuthSettings(auth);
    server_->InitializeRegistry();
    Testing::AddTestEndpoints(*server_);
    SecureSocketTransportSettings tls;
    tls.context = crypto_.Context();
    // These raw pointers refer to objects held by the fixture, which outlive the server.
    tls.certificateChain = {certificate_.get()};
    tls.privateKey = key_.get();
    tls.verifyClient = true;
    server_->AddTransportFactory(std::make_unique<SecureSocketTransportFactory>(tls));
    HttpTransportSettings http;
    http.allowedOrigins = {"https://127.0.0.1:1"};
    server_->AddTransportFactory(std::make_unique<HttpTransportFactory>(http));
    ASSERT_TRUE(server_->Start({}));
    sockaddr_in address{};
    server_->GetBoundAddress(address);
    port_ = ntohs(address.sin_port);
  }

  std::string folder_;
  X509Ptr certificate_;
  EvpPkeyPtr key_;
  OpenSslCryptoProvider crypto_;
  std::unique_ptr<RemotingServer> server_;
  uint16_t port_ = 0;
};

TEST_F(ClientCertificateTest, ARegisteredKeyAuthenticatesTheConnection) {
  SocketTlsClient client;
  ASSERT_TRUE(client.Connect(port_, File("kest.pem"), File("kest.key")));
  EXPECT_EQ(client.Get("/t/ping"), 200);
  // The second request reuses the connection, so the certificate must count beyond the first one.
  EXPECT_EQ(client.Get("/t/ping"), 200);
  // Presented credentials are checked as such, and they are wrong.
  EXPECT_EQ(client.Get("/t/ping", "Basic " + Base64Encode(std::string_view("kest:wrong"))), 401);
}

// Each case must complete the handshake and then get 401, so the refusal comes as an HTTP answer,
// not a dropped connection.
TEST_F(ClientCertificateTest, OtherCertificatesAuthenticateNobody) {
  struct Case {
    const char* name;
    const char* certificate;
    const char* key;
  } cases[] = {
      {"none", "", ""},
      {"same name, key not registered", "stranger.pem", "stranger.key"},
      {"registered key, issuer not trusted", "self.pem", "kest.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketTlsClient client;
    // File of an empty name would give the folder path, which Connect would try to load, so empty
    // stays empty.
    const std::string certificate = *c.certificate ? File(c.certificate) : "";
    ASSERT_TRUE(client.Connect(port_, certificate, *c.key ? File(c.key) : ""));
    EXPECT_EQ(client.Get("/t/ping"), 401);
  }
}

}  // namespace
}  // namespace Kest
