#include "remoting/transports/SecureSocketCredentials.h"
#include "foundation/tests/FilesTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"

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

// The names in folder, sorted.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether folder holds exactly the three files, the certificate issued by
// the authority and matching the key.
::testing::AssertionResult IsWholeSet(const std::string& folder) {
  const std::vector<std::string> expected = {kTlsAuthorityFileName, kTlsKeyFileName,
                                             kTlsCertificateFileName};
  if (Entries(folder) != expected) {
    std::string names;
    for (const std::string& name : Entries(folder)) names += name + " ";
    return ::testing::AssertionFailure() << "entries: " << names;
  }
  X509Ptr authority = ReadPemCertificate(folder + "/" + kTlsAuthorityFileName);
  X509Ptr certificate = ReadPemCertificate(folder + "/" + kTlsCertificateFileName);
  EvpPkeyPtr key = ReadPemPrivateKey(folder + "/" + kTlsKeyFileName);
  if (authority == nullptr || certificate == nullptr || key == nullptr) {
    return ::testing::AssertionFailure() << "a file does not load";
  }
  if (X509_verify(certificate.get(), X509_get0_pubkey(authority.get())) != 1) {
    return ::testing::AssertionFailure() << "the certificate is not the authority's";
  }
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    return ::testing::AssertionFailure() << "the key is not the certificate's";
  }
  return ::testing::AssertionSuccess();
}

// What a cut or failed run leaves (files of an earlier set, temporary files
// of a dead process) is never taken as a set: the next call makes a whole
// one and sweeps the rest.
TEST_F(SecureSocketCredentialsTest, APartOfASetIsMadeWhole) {
  const std::string pristine = root_ + "/pristine";
  ASSERT_TRUE(GenerateLocalTlsCredentials(pristine));
  const std::string certificateText = ReadFile(pristine + "/" + kTlsCertificateFileName);
  const struct {
    const char* name;
    std::vector<const char*> kept;  // files of the pristine set left in place
    std::vector<const char*> temporary;  // names given a cut certificate
  } cases[] = {
      {"the authority alone", {kTlsAuthorityFileName}, {}},
      {"the authority and the key", {kTlsAuthorityFileName, kTlsKeyFileName}, {}},
      {"the authority, the key and a cut certificate",
       {kTlsAuthorityFileName, kTlsKeyFileName},
       {"server.pem.tmp"}},
      {"the key alone, a dead process's temporary files",
       {kTlsKeyFileName},
       {"ca.pem.4000001.tmp", "server.pem.4000001.tmp"}},
      {"the certificate and the key without the authority",
       {kTlsCertificateFileName, kTlsKeyFileName},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    for (const char* name : c.kept) {
      std::filesystem::copy_file(pristine + "/" + name, File(name));
    }
    for (const char* name : c.temporary) {
      std::ofstream(folder_ + "/" + name) << certificateText.substr(0, 300);
    }
    ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
    EXPECT_TRUE(IsWholeSet(folder_));
    EXPECT_NE(ReadFile(File(kTlsCertificateFileName)), certificateText);
  }

  // A whole set stays as it is; a temporary file beside it goes.
  std::ofstream(folder_ + "/server-key.pem.4000001.tmp") << "cut";
  const std::string certificate = ReadFile(File(kTlsCertificateFileName));
  ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
  EXPECT_TRUE(IsWholeSet(folder_));
  EXPECT_EQ(ReadFile(File(kTlsCertificateFileName)), certificate);
}

// A set whose three files are there but do not load as one (an empty or
// cut file, a key of another set) is made again, with a WARN naming why.
TEST_F(SecureSocketCredentialsTest, ASetThatDoesNotLoadIsMadeAgain) {
  const std::string pristine = root_ + "/pristine";
  const std::string other = root_ + "/other";
  ASSERT_TRUE(GenerateLocalTlsCredentials(pristine));
  ASSERT_TRUE(GenerateLocalTlsCredentials(other));
  const auto text = [](const std::string& folder, const char* name) {
    return ReadFile(folder + "/" + name);
  };
  const struct {
    const char* name;
    const char* file;  // the file given `bytes`
    std::string bytes;
    const char* why;
  } cases[] = {
      {"an empty key", kTlsKeyFileName, "", "server-key.pem does not load"},
      {"a cut key", kTlsKeyFileName, text(pristine, kTlsKeyFileName).substr(0, 200),
       "server-key.pem does not load"},
      {"a cut certificate", kTlsCertificateFileName,
       text(pristine, kTlsCertificateFileName).substr(0, 300), "server.pem does not load"},
      {"an empty authority", kTlsAuthorityFileName, "", "ca.pem does not load"},
      {"the key of another set", kTlsKeyFileName, text(other, kTlsKeyFileName),
       "server-key.pem is not the key of server.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::copy(pristine, folder_);
    std::ofstream(File(c.file), std::ios::trunc) << c.bytes;
    CapturedLog log;
    ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
    EXPECT_TRUE(IsWholeSet(folder_));
    EXPECT_NE(ReadFile(File(kTlsCertificateFileName)), text(pristine, kTlsCertificateFileName));
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find(c.why, &line));
    EXPECT_EQ(line.level, kLogWarn);
  }
}

// A generation that fails, at its first file or after others were written,
// leaves no file of a set (nor of the part of one it found); with room the
// next one makes a whole set.
TEST_F(SecureSocketCredentialsTest, AFailedGenerationLeavesNothing) {
  const std::string pristine = root_ + "/pristine";
  ASSERT_TRUE(GenerateLocalTlsCredentials(pristine));
  const auto size = [&](const char* name) {
    return static_cast<rlim_t>(std::filesystem::file_size(pristine + "/" + name));
  };
  // Room for both certificates, not for the key.
  const rlim_t certificates = std::max(size(kTlsAuthorityFileName), size(kTlsCertificateFileName));
  ASSERT_LT(certificates + 100, size(kTlsKeyFileName));
  const struct {
    const char* name;
    rlim_t limit;
    bool authorityThere;  // the authority of an earlier set alone in the folder
  } cases[] = {
      {"no room for the first file", 0, false},
      {"room for the certificates only", certificates, false},
      {"room for the certificates only, an authority there", certificates, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    if (c.authorityThere) {
      std::filesystem::copy_file(pristine + "/" + kTlsAuthorityFileName, File(kTlsAuthorityFileName));
    }
    bool made = true;
    {
      // Checks wait until the limit is gone: the test's output may go to a file.
      TestSupport::FileSizeLimit full(c.limit);
      made = GenerateLocalTlsCredentials(folder_);
    }
    EXPECT_FALSE(made);
    EXPECT_EQ(Entries(folder_), std::vector<std::string>{});
  }
  ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
  EXPECT_TRUE(IsWholeSet(folder_));
}

// The name of a path in the steps of a generation: its last part, without
// this process's id ("ca.pem.tmp", "credentials").
std::string StepName(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  const std::string pid = "." + std::to_string(::getpid()) + ".";
  const size_t at = name.find(pid);
  if (at != std::string::npos) name.replace(at, pid.size(), ".");
  return name;
}

// Each file of the set reaches the disk under its temporary name before any
// is renamed into place, and the folder is synced after the renames. A
// failure at any step leaves none of the set's files, nor a temporary one.
TEST_F(SecureSocketCredentialsTest, EachStepIsInOrderAndAFailureAtAnyLeavesNothing) {
  const std::vector<std::string> steps = {
      "open credentials",
      "open ca.pem.tmp", "write ca.pem.tmp", "sync ca.pem.tmp", "close ca.pem.tmp",
      "open server.pem.tmp", "write server.pem.tmp", "sync server.pem.tmp",
      "close server.pem.tmp",
      "open server-key.pem.tmp", "write server-key.pem.tmp", "sync server-key.pem.tmp",
      "close server-key.pem.tmp",
      "rename ca.pem.tmp ca.pem", "rename server.pem.tmp server.pem",
      "rename server-key.pem.tmp server-key.pem",
      "sync credentials",
      "close credentials",
  };
  {
    TestSupport::StepFileSystem layer(StepName);
    ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
    EXPECT_EQ(layer.Steps(), steps);
  }
  EXPECT_TRUE(IsWholeSet(folder_));
  // The folder's closing is the last step: the lock ends, nothing is lost.
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    SCOPED_TRACE("failed at " + steps[i]);
    std::filesystem::remove_all(folder_);
    bool made = true;
    CapturedLog log;
    {
      TestSupport::StepFileSystem layer(StepName, steps[i]);
      made = GenerateLocalTlsCredentials(folder_);
      EXPECT_TRUE(layer.Failed());
    }
    EXPECT_FALSE(made);
    EXPECT_EQ(Entries(folder_), std::vector<std::string>{});
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find(std::strerror(EIO), &line));
    EXPECT_EQ(line.level, kLogError);
  }
  ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
  EXPECT_TRUE(IsWholeSet(folder_));
}

// Two makers of one folder take turns, so their files never mix: while
// another process holds the folder, nothing is written.
TEST_F(SecureSocketCredentialsTest, MakersOfOneFolderTakeTurns) {
  std::filesystem::create_directories(folder_);
  const int held = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<bool> done{false};
  bool made = false;
  std::thread maker([&] {
    made = GenerateLocalTlsCredentials(folder_);
    done = true;
  });
  // Longer than a generation takes here: a maker that did not wait would be
  // done, or have files in the folder.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done.load() && Entries(folder_).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(done.load());
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{});
  ::close(held);
  maker.join();
  EXPECT_TRUE(made);
  EXPECT_TRUE(IsWholeSet(folder_));
}

}  // namespace
}  // namespace Kest
