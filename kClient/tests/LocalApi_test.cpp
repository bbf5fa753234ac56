// The local API set-up: binding, the installation's TLS pair, the files
// system.yaml names, and the failures that end the run.
#include "kClient/api/LocalApi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "kClient/tests/HeldPort.h"
#include "remoting/server/AcceptedDigests.h"

namespace Kest::Client {
namespace {

class LocalApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/kest-localapi-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    root_ = folder;
    settings_.installRoot = root_;
  }
  void TearDown() override {
    server_.Stop(false);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void WriteFile(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + name).parent_path());
    std::ofstream(root_ + "/" + name) << text;
  }

  bool Found(const std::string& text) {
    CapturedLog::Line line;
    return log_.Find(text, &line);
  }

  // Socket, registry and server, as the run does them.
  bool BringUp(const std::string& token = "t0ken") {
    if (!api_.InitRemotingSocket(settings_, {})) return false;
    server_.InitializeRegistry();
    return api_.InitRemotingServer(token, {});
  }

  std::string root_;
  CapturedLog log_;
  RemotingServer server_;
  std::shared_ptr<AcceptedDigestSet> tokens_ = std::make_shared<AcceptedDigestSet>();
  LocalApi api_{server_, MakeHostCredentialValidator(tokens_),
                [this](std::string derived) { tokens_->Add(derived); }};
  LocalApiSettings settings_;
};

TEST_F(LocalApiTest, FilesComeFromSystemSettingsWithDefaults) {
  BindingProperty system;
  LocalApiFiles files = ReadLocalApiFiles(system);
  EXPECT_EQ(files.certificateFile, "localapi/server.pem");
  EXPECT_EQ(files.privateKeyFile, "localapi/server-key.pem");
  EXPECT_EQ(files.caFile, "localapi/ca.pem");

  system["local_api"]["certificate_file"] = "tls/cert.pem";
  system["local_api"]["ca_file"] = uint64_t{3};
  files = ReadLocalApiFiles(system);
  EXPECT_EQ(files.certificateFile, "tls/cert.pem");
  EXPECT_EQ(files.privateKeyFile, "localapi/server-key.pem");
  EXPECT_EQ(files.caFile, "localapi/ca.pem");
}

TEST_F(LocalApiTest, BindsAChosenPortGeneratesThePairAndStarts) {
  ASSERT_TRUE(BringUp("t0ken"));
  EXPECT_NE(api_.Port(), 0);
  EXPECT_EQ(api_.OriginUrl(), "https://127.0.0.1:" + std::to_string(api_.Port()));
  EXPECT_TRUE(server_.IsRunning());
  EXPECT_TRUE(std::filesystem::exists(root_ + "/localapi/server.pem"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/localapi/ca.pem"));
  EXPECT_NE(api_.AuthorityCertificate(), nullptr);
  // The derived token is what the validator accepts.
  EXPECT_TRUE(tokens_->Contains(api_.DeriveToken("t0ken")));
  EXPECT_FALSE(tokens_->Contains(api_.DeriveToken("other")));
  EXPECT_EQ(tokens_->Size(), 1u);
  ASSERT_NE(server_.AuthSettings(), nullptr);
  EXPECT_EQ(server_.AuthSettings()->iterations, 1);
  EXPECT_EQ(server_.AuthSettings()->trustLocalConnections, 0);
}

TEST_F(LocalApiTest, UseHttpChangesTheScheme) {
  settings_.useHttp = true;
  ASSERT_TRUE(api_.InitRemotingSocket(settings_, {}));
  EXPECT_EQ(api_.Scheme(), "http");
  EXPECT_EQ(api_.OriginUrl(), "http://127.0.0.1:" + std::to_string(api_.Port()));
}

TEST_F(LocalApiTest, APortInUseFailsTheSocketStep) {
  Testing::HeldPort held;
  ASSERT_NE(held.Port(), 0);
  const uint16_t port = held.Port();

  settings_.port = port;
  EXPECT_FALSE(api_.InitRemotingSocket(settings_, {}));
  EXPECT_TRUE(Found("Failed to bind remoting server at 127.0.0.1:" + std::to_string(port)));
}

// Files that system.yaml names elsewhere are never made again: one that
// cannot be read fails the server step.
TEST_F(LocalApiTest, UnreadableFilesFailTheServerStep) {
  struct Row {
    const char* name;
    const char* certificateText;  // null: the generated one
    const char* keyText;
    std::string certificateFile;
    std::string keyFile;
    const char* expected;
  };
  const std::string key = "localapi/server-key.pem";
  const Row rows[] = {
      {"certificate not PEM", "junk", nullptr, "named/server.pem", key,
       "Unable to read DER certificate. d2i_X509 returned: "},
      {"key not PEM", nullptr, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "localapi/server.pem", "named/server-key.pem",
       "Unable to read DER private key. d2i_AutoPrivateKey returned: "},
      {"certificate outside the root", nullptr, nullptr, "../server.pem", key,
       "Unable to read DER certificate. d2i_X509 returned: path outside the install root: "
       "../server.pem"},
      {"absolute certificate path", nullptr, nullptr, "/etc/passwd", key,
       "Unable to read DER certificate. d2i_X509 returned: path outside the install root"},
  };
  // One pair, copied for each row.
  ASSERT_TRUE(GenerateLocalTlsCredentials(root_ + "/pristine"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::copy(root_ + "/pristine", root_ + "/localapi");
    if (row.certificateText != nullptr) WriteFile(row.certificateFile, row.certificateText);
    if (row.keyText != nullptr) WriteFile(row.keyFile, row.keyText);
    RemotingServer server;
    LocalApi api(server, MakeHostCredentialValidator(tokens_),
                 [this](std::string derived) { tokens_->Add(derived); });
    settings_.files.certificateFile = row.certificateFile;
    settings_.files.privateKeyFile = row.keyFile;
    ASSERT_TRUE(api.InitRemotingSocket(settings_, {}));
    server.InitializeRegistry();
    EXPECT_FALSE(api.InitRemotingServer("t", {}));
    EXPECT_TRUE(Found(row.expected));
    // Nothing was installed: not even the token.
    EXPECT_FALSE(tokens_->Contains(api.DeriveToken("t")));
    std::filesystem::remove_all(root_ + "/localapi");
    std::filesystem::remove_all(root_ + "/named");
  }
}

// The installation's own set that does not load (a file cut or emptied) is
// made again, and the server starts.
TEST_F(LocalApiTest, AnOwnSetThatDoesNotLoadIsMadeAgain) {
  ASSERT_TRUE(GenerateLocalTlsCredentials(root_ + "/localapi"));
  WriteFile("localapi/server.pem", "junk");
  ASSERT_TRUE(BringUp());
  std::ifstream after(root_ + "/localapi/server.pem");
  EXPECT_NE(std::string((std::istreambuf_iterator<char>(after)), {}), "junk");
}

TEST_F(LocalApiTest, AnExistingPairIsKept) {
  ASSERT_TRUE(GenerateLocalTlsCredentials(root_ + "/localapi"));
  std::ifstream before(root_ + "/localapi/server.pem");
  const std::string text((std::istreambuf_iterator<char>(before)), {});
  ASSERT_TRUE(BringUp());
  std::ifstream after(root_ + "/localapi/server.pem");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), text);
}

// The installation's own set is made whole when a cut run left part of it;
// files that system settings name are the user's, and are never replaced.
TEST_F(LocalApiTest, APartOfTheDefaultSetIsReplacedButNamedFilesAreLeft) {
  ASSERT_TRUE(GenerateLocalTlsCredentials(root_ + "/pristine"));
  const struct {
    const char* name;
    LocalApiFiles files;
    const char* placed;  // the pristine authority, copied to this name
    bool starts;
  } cases[] = {
      {"the default authority alone", {}, "localapi/ca.pem", true},
      {"a named authority alone", {"tls/cert.pem", "tls/key.pem", "tls/ca.pem"}, "tls/ca.pem",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ + "/localapi");
    std::filesystem::remove_all(root_ + "/tls");
    const std::string placed = root_ + "/" + c.placed;
    std::filesystem::create_directories(std::filesystem::path(placed).parent_path());
    std::filesystem::copy_file(root_ + "/pristine/ca.pem", placed);
    settings_.files = c.files;
    RemotingServer server;
    LocalApi api(server, MakeHostCredentialValidator(tokens_),
                 [this](std::string derived) { tokens_->Add(derived); });
    ASSERT_TRUE(api.InitRemotingSocket(settings_, {}));
    server.InitializeRegistry();
    EXPECT_EQ(api.InitRemotingServer("t", {}), c.starts);
    EXPECT_EQ(std::filesystem::exists(root_ + "/localapi/server.pem"), c.starts);
    EXPECT_EQ(std::filesystem::exists(placed), true);
    server.Stop(false);
  }
}

}  // namespace
}  // namespace Kest::Client
