#include "remoting/transports/SecureSocketCredentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace Kest {
namespace {

// The output (standard output and error) and status of one openssl run.
struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun OpenSsl(const std::string& arguments) {
  ToolRun run;
  FILE* pipe = ::popen(("/usr/bin/openssl " + arguments + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t read;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, read);
  run.status = ::pclose(pipe);
  return run;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SecureSocketCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/kest-tls-pair-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    root_ = path;
    folder_ = root_ + "/credentials";
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }
  std::string File(const char* name) const { return folder_ + "/" + name; }

  std::string root_;
  std::string folder_;
};

TEST_F(SecureSocketCredentialsTest, MakesAServerCertificateThatTheAuthorityVerifies) {
  ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
  const ToolRun verify = OpenSsl("verify -CAfile " + File(kTlsAuthorityFileName) + " -purpose sslserver " +
                             File(kTlsCertificateFileName));
  EXPECT_EQ(verify.status, 0) << verify.output;

  const ToolRun text = OpenSsl("x509 -noout -text -in " + File(kTlsCertificateFileName));
  ASSERT_EQ(text.status, 0) << text.output;
  for (const char* field :
       {"Version: 3", "Subject: CN = kclient", "Public-Key: (2048 bit)",
        "Signature Algorithm: sha256WithRSAEncryption", "IP Address:127.0.0.1", "DNS:localhost",
        "TLS Web Server Authentication", "CA:FALSE"}) {
    EXPECT_NE(text.output.find(field), std::string::npos) << field << "\n" << text.output;
  }
  X509Ptr certificate = ReadPemCertificate(File(kTlsCertificateFileName));
  ASSERT_NE(certificate, nullptr);
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                           X509_get0_notAfter(certificate.get())),
            1);
  EXPECT_GE(days, 3650);
  EXPECT_LE(days, 3655);

  // The key matches the certificate, is readable by its owner only, and the
  // authority's key is not kept.
  EvpPkeyPtr key = ReadPemPrivateKey(File(kTlsKeyFileName));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
  struct stat info {};
  ASSERT_EQ(::stat(File(kTlsKeyFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 3u);
}

TEST_F(SecureSocketCredentialsTest, KeepsAnExistingPairAndReplacesAHalfOne) {
  ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
  const std::string certificate = ReadFile(File(kTlsCertificateFileName));
  const std::string key = ReadFile(File(kTlsKeyFileName));
  ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
  EXPECT_EQ(ReadFile(File(kTlsCertificateFileName)), certificate);
  EXPECT_EQ(ReadFile(File(kTlsKeyFileName)), key);

  // A certificate without its key is no pair.
  std::filesystem::remove(File(kTlsKeyFileName));
  ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
  EXPECT_NE(ReadFile(File(kTlsCertificateFileName)), certificate);
  EvpPkeyPtr newKey = ReadPemPrivateKey(File(kTlsKeyFileName));
  X509Ptr newCertificate = ReadPemCertificate(File(kTlsCertificateFileName));
  ASSERT_TRUE(newKey != nullptr && newCertificate != nullptr);
  EXPECT_EQ(X509_check_private_key(newCertificate.get(), newKey.get()), 1);
}

TEST_F(SecureSocketCredentialsTest, FailsWhereTheFolderCannotBeMade) {
  std::ofstream(root_ + "/file") << "x";
  EXPECT_FALSE(GenerateLocalTlsCredentials(root_ + "/file/credentials"));
  EXPECT_EQ(ReadPemCertificate(root_ + "/missing.pem"), nullptr);
  EXPECT_EQ(ReadPemPrivateKey(root_ + "/file"), nullptr);
}

}  // namespace
}  // namespace Kest
