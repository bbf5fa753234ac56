/*
 * Checks signature verification of PE images and of libraries with a detached .p7s file, using
 * fixtures generated once for the suite. Many cases copy a fixture, change a few bytes at known
 * header offsets and compare the single log line a refusal leaves, so the wording of those lines
 * is part of what is tested. Where byte edits don't suffice, a helper builds Authenticode-shaped
 * signatures with OpenSSL. One test compares verdicts with osslsigncode and openssl, and the last
 * covers loading the trust settings.
 */
#include "Module/kPluginManager/CodeSigning.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "foundation/Crypto.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "remoting/binding/BindingProperty.h"

namespace Kest::Client {
namespace {

using Bytes = std::string;

// DER of the SHA-1 OID (1.3.14.3.2.26); its last byte at offset 6.
const Bytes kSha1Oid("\x06\x05\x2b\x0e\x03\x02\x1a", 7);

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are written out before a
  // check opens the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

uint32_t Le32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  // memcpy copes with unaligned offsets but keeps the host's byte order, so these helpers suit
  // little-endian machines. The caller ensures that at + 4 lies within the bytes.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void SetLe32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void SetLe16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// The fixtures, made once for the suite by make_signing_fixtures.sh.
class CodeSigningTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The script's outcome is kept in made_, and SetUp turns a
  // failure into a failure of each test.
  static void SetUpTestSuite() {
    dir_ = new Kest::TestSupport::TempDir();
    const std::string command = std::string("timeout 120 ") + KEST_SOURCE_DIR +
                                "/Module/kPluginManager/tests/make_signing_fixtures.sh " +
                                dir_->path() + " >/dev/null 2>&1";
    made_ = std::system(command.c_str()) == 0;
    std::ifstream list(dir_->path() + "/fingerprints.txt");
    std::string who, hex;
    while (list >> who >> hex) fingerprints_[who] = hex;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made_) << "the fixtures were not made"; }

  static std::string Path(const std::string& name) { return dir_->path() + "/" + name; }

  // Roots from root.pem; signers one, two and expired (not unlisted), or an
  // empty list of signers.
  static CodeSigningTrust Trust(bool withRoot = true, bool withSigners = true) {
    BindingProperty system;
    if (withRoot) system["plugins"]["code_signing_roots"] = "root.pem";
    BindingProperty& signers = system["plugins"]["code_signing_signers"];
    // Makes the setting present even when no signer is added, so withSigners = false means an
    // empty list and not an absent one.
    signers.MakeCollection();
    if (withSigners) {
      signers[0] = fingerprints_["one"];
      signers[1] = fingerprints_["two"];
      signers[2] = fingerprints_["expired"];
    }
    CodeSigningTrust trust;
    EXPECT_TRUE(LoadCodeSigningTrust(system, dir_->path(), trust));
    return trust;
  }

  // Checks path; the one line logged, "" when accepted.
  static std::string Check(const std::string& path, const CodeSigningTrust& trust) {
    CapturedLog log;
    const bool ok = VerifyCodeSignature(path.c_str(), trust);
    const auto lines = log.Lines();
    EXPECT_EQ(lines.size(), ok ? 0u : 1u);
    // Leaves before lines[0] is touched when there is none, so a silent refusal shows up as a
    // readable mismatch.
    if (ok || lines.empty()) return ok ? "" : "refused without a line";
    EXPECT_EQ(lines[0].level, kLogError);
    EXPECT_EQ(lines[0].categories, kLogDbg);
    const std::string prefix = "Code signing (" + path + "): ";
    EXPECT_EQ(lines[0].message.compare(0, prefix.size(), prefix), 0) << lines[0].message;
    return lines[0].message.substr(prefix.size());
  }

  // A copy of name changed by edit, checked.
  template <typename Edit>
  static std::string CheckVariant(const std::string& name, Edit edit) {
    // The fixture itself stays untouched; the next variant of the same name overwrites the copy.
    // An edit that uses ASSERT macros has to return void.
    Bytes bytes = ReadAll(Path(name));
    edit(bytes);
    const std::string path = Path("variant-" + name);
    WriteAll(path, bytes);
    return Check(path, Trust());
  }

  static Kest::TestSupport::TempDir* dir_;
  static bool made_;
  static std::map<std::string, std::string> fingerprints_;
};

Kest::TestSupport::TempDir* CodeSigningTest::dir_ = nullptr;
bool CodeSigningTest::made_ = false;
std::map<std::string, std::string> CodeSigningTest::fingerprints_;

// A PE file keeps the offset of its NT headers at byte 60; the other header offsets in these tests
// are counted from there.
size_t NtOf(const Bytes& b) { return Le32(b, 60); }
// In a 32-bit (PE32) image the optional header starts 24 bytes into the NT headers and its data
// directories 96 bytes further. The certificate entry is number 4, counted from 0, at 8 bytes
// each: 24 + 96 + 4 * 8 = 152. Its size follows at 156.
size_t CertificateOffset(const Bytes& b) { return Le32(b, NtOf(b) + 152); }

TEST_F(CodeSigningTest, SignedPeFilesAccepted) {
  for (const char* name : {"signed-one.dll", "signed-two.dll", "signed-expired.dll",
                           "signed-sha1.dll", "signed-unordered.dll", "signed-emptysection.dll"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Check(Path(name), Trust()), "");
  }
  // Fields outside the digest.
  EXPECT_EQ(CheckVariant("signed-one.dll", [](Bytes& b) { SetLe32(b, NtOf(b) + 88, 0x1234); }), "");
  // Stored little-endian, the low half sets the entry's revision to 0x0001 and the high half its
  // type to 0xFFFF.
  EXPECT_EQ(CheckVariant("signed-one.dll",
                         [](Bytes& b) { SetLe32(b, CertificateOffset(b) + 4, 0xFFFF0001); }),
            "");
  // Zero padding after the signature.
  EXPECT_EQ(CheckVariant("signed-one.dll",
                         [](Bytes& b) {
                           const size_t table = CertificateOffset(b);
                           b.append(8, '\0');
                           // The directory's size and the entry's own length grow together by the
                           // 8 appended bytes, so the entry still fills the table and the table
                           // still ends the file.
                           SetLe32(b, NtOf(b) + 156, Le32(b, NtOf(b) + 156) + 8);
                           SetLe32(b, table, Le32(b, table) + 8);
                         }),
            "");
}

TEST_F(CodeSigningTest, BrokenPeFilesRefused) {
  // 64 hex digits are the 32 bytes of a SHA-256. The digests depend on the generated fixtures, so
  // only their shape is matched.
  const std::regex hashLine("Invalid PE file hash: [0-9a-f]{64} \\(expected [0-9a-f]{64}\\)");
  EXPECT_EQ(Check(Path("plugin.dll"), Trust()), "The file is not signed");
  EXPECT_EQ(Check(Path("signed-unlisted.dll"), Trust()), "Unknown signer certificate");
  // PE32 keeps its number of data directories at 24 + 92 = 116. With 4 of them only entries 0 to 3
  // exist, so the image counts as unsigned although the signature bytes are still there.
  EXPECT_EQ(CheckVariant("signed-one.dll", [](Bytes& b) { SetLe32(b, NtOf(b) + 116, 4); }),
            "The file is not signed");
  EXPECT_EQ(CheckVariant("signed-one.dll", [](Bytes& b) { b += "x"; }),
            "Invalid certificate table location");
  EXPECT_EQ(CheckVariant("signed-one.dll",
                         [](Bytes& b) {  // a second entry behind the first
                           const size_t table = CertificateOffset(b);
                           const uint32_t length = Le32(b, table);
                           b.append(b.substr(table, length));
                           // The doubled size reaches the end of the file again, so it is the
                           // second entry itself that gets refused.
                           SetLe32(b, NtOf(b) + 156, 2 * length);
                         }),
            "Invalid certificate table location");
  EXPECT_EQ(CheckVariant("signed-one.dll",
                         [](Bytes& b) {
                           const size_t table = CertificateOffset(b);
                           b.append(8, '\0');
                           // The same growth as in the accepted padding case, except that the last
                           // byte isn't zero.
                           b.back() = 1;
                           SetLe32(b, NtOf(b) + 156, Le32(b, NtOf(b) + 156) + 8);
                           SetLe32(b, table, Le32(b, table) + 8);
                         }),
            "Invalid PKCS#7 blob padding");
  const std::string changed = CheckVariant("signed-one.dll", [](Bytes& b) {
    // The section table follows the optional header, whose size is at byte 20. PE32's usual 224
    // fits in one byte but would be negative as a signed char, hence the cast. A section's file
    // offset sits 20 bytes into its header.
    const size_t table = NtOf(b) + 24 + static_cast<uint8_t>(b[NtOf(b) + 20]);
    b[Le32(b, table + 20) + 16] ^= 0x5A;  // a byte of the first section
  });
  EXPECT_TRUE(std::regex_match(changed, hashLine)) << changed;
  // PE32's NT headers take 4 + 20 + 224 = 248 bytes, and the line names the offset at which they
  // would end.
  EXPECT_EQ(CheckVariant("signed-one.dll",
                         [](Bytes& b) { SetLe32(b, 60, static_cast<uint32_t>(b.size())); }),
            "Invalid offset " + std::to_string(ReadAll(Path("signed-one.dll")).size() + 248));
  // The offset is taken as signed: 0x80000000 is -2147483648, adding 248 gives -2147483400, and as
  // an unsigned 64-bit number that prints as 18446744071562068216.
  EXPECT_EQ(CheckVariant("signed-one.dll", [](Bytes& b) { SetLe32(b, 60, 0x80000000u); }),
            "Invalid offset " +
                std::to_string(static_cast<unsigned long long>(int64_t{INT32_MIN} + 248)));
  // An 11-byte table would not end the file either, so this line also shows that the size is
  // checked before the location.
  EXPECT_EQ(CheckVariant("signed-one.dll", [](Bytes& b) { SetLe32(b, NtOf(b) + 156, 11); }),
            "Invalid certificate table size");
}

TEST_F(CodeSigningTest, PeSizesAndSectionsOutsideTheFile) {
  // Every cut of the first 4 KiB gives one line and reads nothing outside.
  const Bytes whole = ReadAll(Path("signed-one.dll"));
  const CodeSigningTrust trust = Trust();
  for (size_t size = 0; size <= 4096 && size < whole.size(); ++size) {
    // An exact-size heap copy, so ASan sees any read past the cut.
    const std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    std::memcpy(bytes.get(), whole.data(), size);
    SignedFileBytes file;
    file.data = bytes.get();
    file.size = size;
    // Serves the same buffer as data. The length is compared with what remains after offset, so
    // large values can't wrap past the check.
    file.read = [&file](uint64_t offset, void* buffer, size_t length) {
      if (offset > file.size || length > file.size - offset) return false;
      std::memcpy(buffer, file.data + offset, length);
      return true;
    };
    CapturedLog log;
    EXPECT_FALSE(VerifyPeSignature(file, "cut.dll", trust)) << size;
    EXPECT_EQ(log.Lines().size(), 1u) << size;
  }
  // The same cuts as files, a few of them.
  for (size_t size : {size_t{2}, size_t{63}, size_t{64}, size_t{400}, whole.size() - 1}) {
    WriteAll(Path("cut.dll"), whole.substr(0, size));
    EXPECT_NE(Check(Path("cut.dll"), trust), "") << size;
  }
  const auto sectionsEdit = [](uint16_t count) {
    return [count](Bytes& b) { SetLe16(b, NtOf(b) + 6, count); };
  };
  // 10000 section headers of 40 bytes each would take 400000 bytes. rfind from position 0 is a
  // prefix test: it returns 0 only when the line starts with the text.
  EXPECT_EQ(CheckVariant("signed-one.dll", sectionsEdit(10000)).rfind("Invalid offset ", 0), 0u);
  EXPECT_EQ(CheckVariant("signed-one.dll",
                         [](Bytes& b) {  // SizeOfHeaders of 0xFFFFFFFF
                           // This value and the section offset below are refused when a read
                           // fails, not by the offset check, hence the different line.
                           SetLe32(b, NtOf(b) + 84, 0xFFFFFFFF);
                         })
                .rfind("Error reading from file: ", 0),
            0u);
  EXPECT_EQ(CheckVariant("signed-one.dll",
                         [](Bytes& b) {  // a section past the end
                           const size_t table =
                               NtOf(b) + 24 + static_cast<uint8_t>(b[NtOf(b) + 20]);
                           SetLe32(b, table + 20, 0xFFFFFF00);
                         })
                .rfind("Error reading from file: ", 0),
            0u);
}

TEST_F(CodeSigningTest, DetachedElfSignatures) {
  for (const char* name : {"lib-one.so", "lib-two.so", "lib-expired.so"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Check(Path(name), Trust()), "");
  }
  EXPECT_EQ(Check(Path("lib-unlisted.so"), Trust()), "Unknown signer certificate");
  EXPECT_EQ(Check(Path("plugin.so"), Trust()), "The file is not signed");
  // The OID in the line is PKCS#7's plain data type, so the refusal names the content type it
  // found.
  EXPECT_EQ(Check(Path("lib-nodetach.so"), Trust()),
            "Unsupported content type: 1.2.840.113549.1.7.1");
  // Signer one is listed, but without a root the signature can't be verified: a listing does not
  // replace the root. The row with an empty list of signers below shows the reverse.
  EXPECT_EQ(
      Check(Path("lib-one.so"), Trust(false)).rfind("Error verifying PKCS#7 signed data: ", 0), 0u);

  const Bytes library = ReadAll(Path("lib-one.so"));
  const Bytes signature = ReadAll(Path("lib-one.so.p7s"));
  // The SignedData's list of digest algorithms (the first SHA-256 OID) names
  // one nobody knows.
  Bytes unknownDigest = signature;
  const Bytes sha256Oid("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
  const size_t oid = unknownDigest.find(sha256Oid);
  ASSERT_NE(oid, Bytes::npos);
  // The OID is a tag, a length and 9 content bytes, so index 10 is its last number: 0x01 becomes
  // 0x7f, and the dotted form ends in 127. The length is unchanged, so the DER still parses.
  unknownDigest[oid + 10] = '\x7f';
  // A SHA-1 signature whose list of digest algorithms says sha1WithRSA
  // (1.3.14.3.2.29), a name only the short spelling finds.
  Bytes sha1WithRsa = ReadAll(Path("lib-sha1.so.p7s"));
  const size_t sha1 = sha1WithRsa.find(kSha1Oid);
  ASSERT_NE(sha1, Bytes::npos);
  sha1WithRsa[sha1 + 6] = '\x1d';
  struct Case {
    const char* name;
    Bytes library;
    Bytes signature;
    std::string line;  // a prefix; "" accepted
    bool withSigners = true;
  } cases[] = {
      {"changed byte", library.substr(0, 100) + "\x01" + library.substr(101), signature,
       "Error verifying PKCS#7 signed data: "},
      {"garbage signature", library, "garbage", "Error deserializing PKCS#7 blob: "},
      {"trailing zeros", library, signature + Bytes(16, '\0'), ""},
      {"trailing junk", library, signature + Bytes("\0\0x", 3), "Invalid PKCS#7 blob padding"},
      {"oversized signature", library, signature + Bytes(kMaxDetachedSignatureSize, '\0'),
       "Invalid certificate table size"},
      {"unknown digest algorithm", library, unknownDigest,
       "Unsupported digest algorithm: 2.16.840.1.101.3.4.2.127"},
      {"sha1WithRSA as a digest algorithm", library, sha1WithRsa,
       "Unsupported digest algorithm: sha1WithRSA"},
      // A trusted root alone admits nobody.
      {"empty list of signers", library, signature, "Unknown signer certificate", false},
  };
  // Trailing zeros alone are accepted, but only within the size limit: the oversized row appends
  // kMaxDetachedSignatureSize of them and is refused for its size.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("case.so");
    WriteAll(path, c.library);
    WriteAll(path + ".p7s", c.signature);
    const std::string line = Check(path, Trust(true, c.withSigners));
    // An empty prefix would match every line, so acceptance is compared exactly.
    if (c.line.empty()) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
    }
  }
}

// DER of SpcIndirectDataContent whose digest names algorithm (a dotted OID).
Bytes IndirectDataDer(const char* algorithm) {
  const auto object = [](const char* dotted) {
    // The 1 makes OBJ_txt2obj accept dotted numbers only. Because der starts null, i2d_ASN1_OBJECT
    // allocates the buffer, which is freed once copied.
    ASN1_OBJECT* made = OBJ_txt2obj(dotted, 1);
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_OBJECT(made, &der);
    Bytes bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    ASN1_OBJECT_free(made);
    return bytes;
  };
  const auto wrap = [](char tag, const Bytes& content) {
    // DER's short form holds lengths up to 127 in one byte. The longest content here is the
    // SHA-256 case, with 16 bytes of data and 51 of digest info, 67 in all.
    return Bytes(1, tag) + static_cast<char>(content.size()) + content;  // short lengths only
  };
  const Bytes data = wrap(0x30, object("1.3.6.1.4.1.311.2.1.15") + wrap(0x30, ""));
  // 32 bytes of 0x11 stand in the digest's place, so a check that gets as far as comparing them
  // ends in a hash mismatch.
  const Bytes digestInfo = wrap(0x30, wrap(0x30, object(algorithm) + Bytes("\x05\x00", 2)) +
                                          wrap(0x04, Bytes(32, '\x11')));
  return wrap(0x30, data + digestInfo);
}

// plugin.dll with an Authenticode-shaped signature by signer "one" over
// content (the DER of a SpcIndirectDataContent); "" when OpenSSL refused.
Bytes SignAuthenticodeContent(const Bytes& dll, const std::string& dir, const Bytes& content) {
  BIO* certificateFile = BIO_new_file((dir + "/one.pem").c_str(), "rb");
  BIO* keyFile = BIO_new_file((dir + "/one.key").c_str(), "rb");
  X509* certificate = PEM_read_bio_X509(certificateFile, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyFile, nullptr, nullptr, nullptr);
  BIO_free(certificateFile);
  BIO_free(keyFile);
  Bytes signature;
  PKCS7* p7 = PKCS7_new();
  PKCS7* inner = PKCS7_new();
  if (certificate != nullptr && key != nullptr && PKCS7_set_type(p7, NID_pkcs7_signed) == 1) {
    PKCS7_SIGNER_INFO* signer = PKCS7_add_signature(p7, certificate, key, EVP_sha256());
    PKCS7_add_certificate(p7, certificate);
    ASN1_OBJECT* type = OBJ_txt2obj(kSpcIndirectDataOid, 1);
    // The attribute gets a copy because inner->type takes the original; the object freed next is
    // the one PKCS7_new had put there.
    PKCS7_add_signed_attribute(signer, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_dup(type));
    ASN1_OBJECT_free(inner->type);
    inner->type = type;
    ASN1_STRING* sequence = ASN1_STRING_new();
    ASN1_STRING_set(sequence, content.data(), static_cast<int>(content.size()));
    inner->d.other = ASN1_TYPE_new();
    ASN1_TYPE_set(inner->d.other, V_ASN1_SEQUENCE, sequence);
    BIO* data = PKCS7_dataInit(p7, nullptr);
    // Two bytes are right only while the content has a single length byte, that is, while it is
    // shorter than 128 bytes.
    const size_t header = 2;  // the outer tag and short length are not signed
    BIO_write(data, content.data() + header, static_cast<int>(content.size() - header));
    // On success p7 takes over inner, which is nulled so that the PKCS7_free below does nothing to
    // it; on failure inner is still owned here and is freed there.
    if (PKCS7_dataFinal(p7, data) == 1 && PKCS7_set_content(p7, inner) == 1) {
      inner = nullptr;  // owned by p7 now
      unsigned char* der = nullptr;
      const int length = i2d_PKCS7(p7, &der);
      if (length > 0) signature.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
      OPENSSL_free(der);
    }
    BIO_free_all(data);
  }
  PKCS7_free(inner);
  PKCS7_free(p7);
  EVP_PKEY_free(key);
  X509_free(certificate);
  if (signature.empty()) return "";
  Bytes signed_ = dll;
  while (signed_.size() % 8 != 0) signed_ += '\0';
  // The image has been padded to a multiple of 8, so the certificate table starts aligned.
  const size_t table = signed_.size();
  Bytes entry(8, '\0');
  entry += signature;
  while (entry.size() % 8 != 0) entry += '\0';
  // The entry's length includes its 8-byte header and the padding: a signature of 1001 bytes makes
  // 1009, padded to 1016. The revision and type after it mark a version 2.0 entry holding PKCS#7
  // signed data.
  SetLe32(entry, 0, static_cast<uint32_t>(entry.size()));
  SetLe16(entry, 4, 0x0200);
  SetLe16(entry, 6, 0x0002);
  signed_ += entry;
  SetLe32(signed_, NtOf(signed_) + 152, static_cast<uint32_t>(table));
  SetLe32(signed_, NtOf(signed_) + 156, static_cast<uint32_t>(entry.size()));
  return signed_;
}

TEST_F(CodeSigningTest, UnknownDigestAlgorithm) {
  const Bytes dll = ReadAll(Path("plugin.dll"));
  const Bytes unknown = SignAuthenticodeContent(dll, dir_->path(), IndirectDataDer("1.2.3.4.5"));
  ASSERT_FALSE(unknown.empty());
  WriteAll(Path("unknown-digest.dll"), unknown);
  // The digest bytes are wrong as well, so this line shows that the algorithm is judged before the
  // digest is compared.
  EXPECT_EQ(Check(Path("unknown-digest.dll"), Trust()), "Unsupported digest algorithm: 1.2.3.4.5");
  // The same construction with SHA-256 gets as far as the image digest.
  const Bytes known = SignAuthenticodeContent(dll, dir_->path(),
                                              IndirectDataDer("2.16.840.1.101.3.4.2.1"));
  WriteAll(Path("wrong-digest.dll"), known);
  EXPECT_EQ(Check(Path("wrong-digest.dll"), Trust()).rfind("Invalid PE file hash: ", 0), 0u);
  // The SignedData's own list of digest algorithms (its first SHA-256 OID)
  // names one nobody knows, as in the detached signatures' row.
  EXPECT_EQ(CheckVariant("signed-one.dll",
                         [](Bytes& b) {
                           const Bytes sha256Oid("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
                           // The search starts at the certificate table, so the same bytes
                           // occurring earlier in the image can't be patched by mistake and change
                           // its hash.
                           const size_t oid = b.find(sha256Oid, CertificateOffset(b));
                           ASSERT_NE(oid, Bytes::npos);
                           b[oid + 10] = '\x7f';
                         }),
            "Unsupported digest algorithm: 2.16.840.1.101.3.4.2.127");
  // A SHA-1 image whose list says sha1WithRSA (1.3.14.3.2.29), a name only
  // the short spelling finds.
  EXPECT_EQ(CheckVariant("signed-sha1.dll",
                         [](Bytes& b) {
                           const size_t oid = b.find(kSha1Oid, CertificateOffset(b));
                           ASSERT_NE(oid, Bytes::npos);
                           b[oid + 6] = '\x1d';
                         }),
            "Unsupported digest algorithm: sha1WithRSA");
}

// True when command exits 0 (its output is dropped).
bool Runs(const std::string& command) {
  // A command that is missing or runs out of time also gives false, so a row that should be
  // accepted then fails the comparison.
  return std::system(("timeout 60 " + command + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(CodeSigningTest, VerdictsAgreeWithReferenceTools) {
  const CodeSigningTrust trust = Trust();
  const std::string root = Path("root.pem");
  Bytes changed = ReadAll(Path("signed-one.dll"));
  const size_t table = NtOf(changed) + 24 + static_cast<uint8_t>(changed[NtOf(changed) + 20]);
  changed[Le32(changed, table + 20) + 16] ^= 0x5A;
  WriteAll(Path("changed.dll"), changed);
  WriteAll(Path("appended.dll"), ReadAll(Path("signed-one.dll")) + "appended");
  for (const char* name :
       {"signed-one.dll", "signed-two.dll", "signed-sha1.dll", "signed-unordered.dll",
        "signed-emptysection.dll", "plugin.dll", "changed.dll", "appended.dll"}) {
    SCOPED_TRACE(name);
    CapturedLog quiet;
    EXPECT_EQ(VerifyCodeSignature(Path(name).c_str(), trust),
              Runs("osslsigncode verify -CAfile " + root + " -in " + Path(name)));
  }
  Bytes library = ReadAll(Path("lib-one.so"));
  library[200] ^= 1;
  WriteAll(Path("changed.so"), library);
  // The signature is copied unchanged, which leaves the flipped bit in the library as the only
  // reason for a refusal.
  WriteAll(Path("changed.so.p7s"), ReadAll(Path("lib-one.so.p7s")));
  for (const char* name : {"lib-one.so", "lib-two.so", "changed.so"}) {
    SCOPED_TRACE(name);
    CapturedLog quiet;
    EXPECT_EQ(VerifyCodeSignature(Path(name).c_str(), trust),
              Runs("openssl cms -verify -binary -inform DER -in " + Path(name) + ".p7s -content " +
                   Path(name) + " -CAfile " + root + " -purpose any -out /dev/null"));
  }
}

TEST_F(CodeSigningTest, OtherFilesAndDescriptors) {
  EXPECT_EQ(Check(Path("fingerprints.txt"), Trust()), "The file is not signed");
  // The file doesn't exist until the next line creates it, so the order separates a file that
  // can't be opened from one that is merely empty.
  EXPECT_EQ(Check(Path("empty"), Trust()).rfind("Error opening file: ", 0), 0u);
  WriteAll(Path("empty"), "");
  EXPECT_EQ(Check(Path("empty"), Trust()), "The file is not signed");
  // The descriptor form checks the file the caller holds open.
  const int descriptor = ::open(Path("signed-two.dll").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  // No test writes a file called held.dll, so success shows that the bytes come from the
  // descriptor and not from the name.
  EXPECT_TRUE(VerifyCodeSignature(descriptor, "held.dll", Trust()));
  ::close(descriptor);
  // No anchors at all: nothing passes.
  CapturedLog log;
  EXPECT_FALSE(VerifyCodeSignature(Path("signed-one.dll").c_str(), CodeSigningTrust()));
}

TEST_F(CodeSigningTest, TrustSettings) {
  struct Case {
    const char* name;
    const char* roots;   // null: absent
    const char* signer;  // null: absent
    bool ok;
    // The counts are compared only when loading succeeds; the zeros in the refusing rows are not
    // read.
    size_t rootCount;
    size_t signerCount;
  } cases[] = {
      {"none", nullptr, nullptr, true, 0, 0},
      {"relative roots", "root.pem", nullptr, true, 1, 0},
      {"absolute roots", "/etc/ssl/certs/ca-certificates.crt", nullptr, false, 0, 0},
      {"escaping roots", "../x/root.pem", nullptr, false, 0, 0},
      {"missing roots", "none.pem", nullptr, false, 0, 0},
      {"one signer text", nullptr, "AB", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingProperty system;
    system["other"] = true;
    if (c.roots != nullptr) system["plugins"]["code_signing_roots"] = c.roots;
    if (c.signer != nullptr) system["plugins"]["code_signing_signers"] = c.signer;
    CodeSigningTrust trust;
    CapturedLog log;
    EXPECT_EQ(LoadCodeSigningTrust(system, dir_->path(), trust), c.ok);
    EXPECT_EQ(log.Lines().size(), c.ok ? 0u : 1u);
    if (c.ok) {
      EXPECT_EQ(trust.Roots().size(), c.rootCount);
      EXPECT_EQ(trust.Signers().size(), c.signerCount);
    }
  }
  BindingProperty system;
  std::string upper = fingerprints_["one"];
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Gives the signer as one text instead of a list, and in capitals; both are accepted and yield
  // one signer.
  system["plugins"]["code_signing_signers"] = upper;
  CodeSigningTrust trust;
  ASSERT_TRUE(LoadCodeSigningTrust(system, dir_->path(), trust));
  ASSERT_EQ(trust.Signers().size(), 1u);
}

}  // namespace
}  // namespace Kest::Client
