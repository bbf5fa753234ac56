/*
 * Checks the OpenSSL wrappers: turning queued errors into a failure, MD5 and SHA-1 digests,
 * reading DER certificates and keys, and filling certificate stores and root lists. Expected
 * results come from outside the code under test, from the openssl command, the coreutils digest
 * tools or known vectors. The fixture gives each test a temporary folder and an empty OpenSSL
 * error queue, and checks at the end that the queue is empty again. That last check makes draining
 * the queue part of what is tested in all the fixture's tests.
 */
#include "foundation/Crypto.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/Failure.h"
#include "foundation/tests/CapturedLog.h"
#include "platform/RootCertificates.h"

namespace Kest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// These deleters let unique_ptr release the objects through the project's own free functions, also
// when a fatal assertion leaves a test early.
struct X509Free {
  void operator()(X509* c) const { FreeX509(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { FreeEvpPkey(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Returns what the command wrote to standard output, or an empty string if the pipe can't be
// opened. Bytes are appended by count, so zeros in the output survive.
std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Keys and certificates made with the openssl command in a private folder.
class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kest-crypto-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Errors queued on this thread by earlier code would otherwise be blamed on this test when
    // TearDown looks at the queue.
    ERR_clear_error();
  }
  void TearDown() override {
    Platform::SetRootCertificateBundlePathForTesting("");
    EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left behind";
    fs::remove_all(dir_);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  // Runs an openssl command line in the folder; fails the test on error.
  void OpenSsl(const std::string& args) {
    // The command changes directory first, so the arguments can use bare file names. Its error
    // output is discarded; a failure shows through the exit status, and the message then repeats
    // the command.
    std::string command = "cd '" + dir_.string() + "' && openssl " + args + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Writes one P-256 key in three files: ec.pem as the source, ec_pub.der with the public half and
  // ec_priv.der with the private key.
  void MakeEcKey() {
    OpenSsl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
    OpenSsl("pkey -in ec.pem -pubout -outform DER -out ec_pub.der");
    OpenSsl("pkey -in ec.pem -outform DER -out ec_priv.der");
  }

  // Makes a self-signed certificate in PEM and DER form. The name serves both as file name and as
  // common name, so a test can tell from the parsed subject which certificate it got. The option
  // -nodes leaves the key unencrypted, which avoids a passphrase prompt.
  void MakeCertificate(const std::string& name) {
    OpenSsl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
            ".key -subj /CN=" + name + " -days 2 -out " + name + ".pem");
    OpenSsl("x509 -in " + name + ".pem -outform DER -out " + name + ".der");
  }

  fs::path dir_;
};

TEST_F(CryptoTest, FailureFromAnEmptyQueue) {
  // SetUp has emptied the queue, so there is no error to report: the text falls back to "unknown
  // error", the code is 0 and no code property is added.
  Failure failure = MakeOpenSslFailure();
  ASSERT_TRUE(failure.HasMessage());
  EXPECT_STREQ(failure.GetMessage(), "unknown error");
  EXPECT_EQ(failure.code, 0);
  EXPECT_EQ(failure.properties.count("failureCode_int"), 0u);
}

TEST_F(CryptoTest, FailureJoinsEveryQueuedError) {
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  // Only one error is queued at this point, so the last one is also the oldest. Its code has to be
  // taken now, because the next raise adds a newer entry and MakeOpenSslFailure empties the queue.
  unsigned long first = ERR_peek_last_error();
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  Failure failure = MakeOpenSslFailure();
  EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is drained";
  std::string message = failure.GetMessage();
  size_t bar = message.find('|');
  ASSERT_NE(bar, std::string::npos) << message;
  EXPECT_NE(message.find("cert already in hash table"), std::string::npos) << message;
  // The texts are joined oldest first with "|" between them: the first reason stands before the
  // bar, the second after it, and two errors give exactly one bar. The failure's code is that of
  // the oldest error.
  EXPECT_LT(message.find("cert already in hash table"), bar);
  EXPECT_NE(message.find("no start line", bar), std::string::npos) << message;
  EXPECT_EQ(message.find('|', bar + 1), std::string::npos);
  EXPECT_EQ(failure.code, static_cast<int32_t>(first));
  EXPECT_EQ(failure.properties.count("failureCode_int"), 1u);
}

TEST_F(CryptoTest, DigestsMatchTheCoreutilsTools) {
  std::string big;
  // A repeatable byte pattern: for i = 1, 7919 >> 3 is 989, or 0x3DD, and the cast keeps 0xDD. The
  // largest product, about 2.38 billion, still fits in 32 bits.
  for (uint32_t i = 0; i < 300000; ++i) big += static_cast<char>((i * 7919u) >> 3);
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"abc", "abc"},
      {"binary with zeros", std::string("a\0b\0\xff\x80", 6)},
      {"large", big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = Path("data.bin");
    WriteFile(file, c.content);
    // Both tools print the digest in hex followed by the file name, so the first 32 or 40
    // characters are the digest alone.
    std::string md5 = CommandOutput("md5sum '" + file.string() + "'").substr(0, 32);
    std::string sha1 = CommandOutput("sha1sum '" + file.string() + "'").substr(0, 40);

    // MD5 fed in uneven pieces.
    Md5Digest digest;
    ASSERT_TRUE(Md5Init(digest));
    // The pieces grow as 1, 4, 13, 40 and so on, starting at offsets 0, 1, 5 and 18, so they cut
    // across MD5's 64-byte blocks. The minimum shortens the last piece to what is left. For empty
    // content the loop doesn't run, and the digest is finished without an update.
    for (size_t at = 0, step = 1; at < c.content.size(); at += step, step = step * 3 + 1) {
      Md5Update(digest, c.content.data() + at, std::min(step, c.content.size() - at));
    }
    ASSERT_TRUE(Md5Final(digest));
    EXPECT_EQ(digest.context, nullptr);
    EXPECT_EQ(HexEncodeLower(digest.digest), md5);

    Bytes sha;
    Sha1Digest(sha, c.content);
    ASSERT_EQ(sha.size(), 20u);
    EXPECT_EQ(HexEncodeLower(sha), sha1);
  }
}

TEST_F(CryptoTest, Sha1OfAbcIsTheStandardVector) {
  // The vector starts with old bytes to show that the digest replaces the content. Appending would
  // give 23 bytes and a different hex text.
  Bytes sha = {1, 2, 3};
  Sha1Digest(sha, "abc");
  EXPECT_EQ(HexEncodeLower(sha), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(CryptoTest, Md5WithoutLiveContext) {
  Md5Digest digest;
  // An update without a preceding Md5Init has to be harmless, and the final call then reports
  // false. After a real init and no data, the result is the MD5 of empty input.
  Md5Update(digest, "x", 1);
  EXPECT_FALSE(Md5Final(digest));
  ASSERT_TRUE(Md5Init(digest));
  ASSERT_TRUE(Md5Final(digest));
  EXPECT_EQ(HexEncodeLower(digest.digest), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(Md5Final(digest)) << "a second final has nothing to finish";
  Md5Digest abandoned;  // freed by its destructor
  ASSERT_TRUE(Md5Init(abandoned));
}

TEST_F(CryptoTest, HexEncodeLower) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
  // The span limits the input to the first two of the four bytes. The result "00ab" shows that
  // leading zeros are kept, two digits for each byte.
  EXPECT_EQ(HexEncodeLower(std::span(bytes, 2)), "00ab");
  EXPECT_EQ(HexEncodeLower(bytes), "00ab0ff0");
  EXPECT_EQ(HexEncodeLower({}), "");
}

TEST_F(CryptoTest, ReadsDerCertificate) {
  MakeCertificate("leaf");
  Bytes der = ReadFile(Path("leaf.der"));
  CertPtr certificate(ReadDerCertificate(der.data(), der.size()));
  ASSERT_NE(certificate, nullptr);
  char name[64];
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, name,
                            sizeof name);
  EXPECT_STREQ(name, "leaf");
}

TEST_F(CryptoTest, CorruptDerIsRefusedAndErrorsDrained) {
  MakeCertificate("leaf");
  MakeEcKey();
  Bytes cert = ReadFile(Path("leaf.der"));
  Bytes key = ReadFile(Path("ec_pub.der"));
  Bytes privateKey = ReadFile(Path("ec_priv.der"));
  auto truncated = [](Bytes b) { return Bytes(b.begin(), b.begin() + b.size() / 2); };
  // Changes the encoded length so that it no longer agrees with the data. In the P-256 public key,
  // 0x59 becomes 0x5C, which announces 92 bytes of content where 89 follow.
  auto badLength = [](Bytes b) {
    b[1] ^= 0x05;  // the outer SEQUENCE's length byte
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"garbage", {0xde, 0xad, 0xbe, 0xef}},
      {"truncated certificate", truncated(cert)},
      {"certificate with bad length", badLength(cert)},
      {"truncated public key", truncated(key)},
      {"public key with bad length", badLength(key)},
      {"truncated private key", truncated(privateKey)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    // Each input goes through all three readers, whatever kind of data it was cut from, and none
    // may accept it. The log message is looked for only with non-empty input.
    EXPECT_EQ(ReadDerCertificate(c.bytes.data(), c.bytes.size()), nullptr);
    CapturedLog::Line line;
    if (!c.bytes.empty()) {
      ASSERT_TRUE(log.Find("Unable to read DER certificate. d2i_X509 returned: ", &line));
      EXPECT_EQ(line.level, kLogError);
      EXPECT_EQ(line.categories, kLogDbg | kLogNet);
    }
    EXPECT_EQ(ReadDerPublicKey(c.bytes.data(), c.bytes.size()), nullptr);
    EXPECT_EQ(ReadDerPrivateKey(c.bytes.data(), c.bytes.size()), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  EXPECT_EQ(ReadDerCertificate(nullptr, 10), nullptr);
}

// The same reader has to take the general SubjectPublicKeyInfo form, which names its algorithm,
// and the bare PKCS#1 form, which holds just the RSA numbers. The key type is compared as well, so
// accepting the bytes as the wrong kind of key would fail.
TEST_F(CryptoTest, ReadsPublicKeysOfEveryForm) {
  MakeEcKey();
  OpenSsl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem");
  OpenSsl("pkey -in rsa.pem -pubout -outform DER -out rsa_spki.der");
  OpenSsl("rsa -in rsa.pem -RSAPublicKey_out -outform DER -out rsa_pkcs1.der");
  struct Case {
    const char* name;
    const char* file;
    int type;
  } cases[] = {
      {"EC SubjectPublicKeyInfo", "ec_pub.der", EVP_PKEY_EC},
      {"RSA SubjectPublicKeyInfo", "rsa_spki.der", EVP_PKEY_RSA},
      {"RSA PKCS#1", "rsa_pkcs1.der", EVP_PKEY_RSA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes der = ReadFile(Path(c.file));
    KeyPtr key(ReadDerPublicKey(der.data(), der.size()));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.type);
    // The failed attempts before the one that worked leave nothing queued.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(CryptoTest, ReadsPrivateKeysOfAnyType) {
  MakeEcKey();
  OpenSsl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem");
  // The option -traditional writes the RSA-specific PKCS#1 structure instead of the general PKCS#8
  // one.
  OpenSsl("rsa -in rsa.pem -traditional -outform DER -out rsa_traditional.der");
  struct Case {
    const char* file;
    int type;
  } cases[] = {{"ec_priv.der", EVP_PKEY_EC}, {"rsa_traditional.der", EVP_PKEY_RSA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes der = ReadFile(Path(c.file));
    KeyPtr key(ReadDerPrivateKey(der.data(), der.size()));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.type);
  }
}

TEST_F(CryptoTest, AddsCertificateToStoreTwice) {
  MakeCertificate("root");
  Bytes der = ReadFile(Path("root.der"));
  CertPtr certificate(ReadDerCertificate(der.data(), der.size()));
  ASSERT_NE(certificate, nullptr);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_method()),
                                                            SSL_CTX_free);
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(AddCertificateToStore(context.get(), certificate.get()));
  // Adding a certificate that is already present counts as success, yet the store must still hold
  // a single object afterwards.
  EXPECT_TRUE(AddCertificateToStore(context.get(), certificate.get()));
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);

  EXPECT_FALSE(AddCertificateToStore(context.get(), nullptr));
  EXPECT_FALSE(AddCertificateToStore(nullptr, certificate.get()));
  // Setting a null store releases the old one, so the store pointer taken above must not be used
  // from here on. The certificate stays valid, as the test holds its own reference.
  SSL_CTX_set_cert_store(context.get(), nullptr);
  EXPECT_FALSE(AddCertificateToStore(context.get(), certificate.get()));
  // Empties the queue after the refused calls above, so the check at the end speaks only for the
  // logged refusal that follows.
  ERR_clear_error();

  // A refusal by the store is logged with the library's reason.
  CapturedLog log;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> other(SSL_CTX_new(TLS_method()),
                                                          SSL_CTX_free);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(AddCertificateToStore(other.get(), nullptr));
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("Unable to add certificate to SSL context's certificate store. "
                       "X509_STORE_add_cert returned: ",
                       &line));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CryptoTest, ImportsEverySystemRootCertificate) {
  std::string bundle = Platform::RootCertificateBundlePath();
  std::ifstream in(bundle);
  ASSERT_TRUE(in.is_open()) << bundle;
  int blocks = 0;
  // Counts the opening lines of the bundle as an independent measure of how many certificates the
  // import should deliver.
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0) ++blocks;
  }
  ASSERT_GT(blocks, 0);

  // The null entry already in the list accounts for the + 1 in the expected size. It is also
  // passed to FreeX509 in the loop below, which therefore has to accept null.
  std::vector<X509*> roots = {nullptr};  // appended to, not replaced
  ASSERT_TRUE(ImportRootCertificates(roots));
  EXPECT_EQ(roots.size(), static_cast<size_t>(blocks) + 1);
  for (X509* c : roots) FreeX509(c);
}

TEST_F(CryptoTest, ImportSkipsDamagedEntries) {
  MakeCertificate("one");
  MakeCertificate("two");
  Bytes one = ReadFile(Path("one.pem"));
  Bytes two = ReadFile(Path("two.pem"));
  // Each damaged block fails in its own way: well-formed base64 that is no certificate, text that
  // isn't base64, a block of another PEM type, and one without an END line. The certificate "two"
  // comes after the first three, so it is found only if the import carries on past them.
  std::string notDer = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  std::string badBase64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  std::string key = "-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n";
  std::string unterminated = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n";
  WriteFile(Path("bundle.crt"),
            "comment line\n" + std::string(one.begin(), one.end()) + notDer + badBase64 + key +
                std::string(two.begin(), two.end()) + unterminated);
  Platform::SetRootCertificateBundlePathForTesting(Path("bundle.crt").string());

  std::vector<X509*> roots;
  ASSERT_TRUE(ImportRootCertificates(roots));
  // The size must be certain before roots[1] is read. Finding "two" there shows that the file
  // order is kept and that nothing was added for the entries between.
  ASSERT_EQ(roots.size(), 2u);
  char name[64];
  X509_NAME_get_text_by_NID(X509_get_subject_name(roots[1]), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "two");
  // The import hands over ownership, so the caller frees the certificates. Clearing the list then
  // drops the stale pointers before it is used again.
  for (X509* c : roots) FreeX509(c);
  roots.clear();

  // A bundle that can't be opened makes the whole import fail and leaves the list empty, unlike
  // damaged entries, which are merely skipped.
  Platform::SetRootCertificateBundlePathForTesting(Path("missing.crt").string());
  EXPECT_FALSE(ImportRootCertificates(roots));
  EXPECT_TRUE(roots.empty());
}

}  // namespace
}  // namespace Kest
