/*
 * Decides whether a plugin file carries an acceptable signature, either inside a PE image or in a
 * separate .p7s file beside an ELF one. The descriptor check maps the file and picks the route by
 * its first bytes; both routes decode a PKCS#7 blob, compare its signer certificates with the
 * known fingerprints, and let OpenSSL verify signature and chain against the store of roots. For
 * PE the signed content is only a digest, so the image is hashed afterwards and compared with it.
 * Failures go through Reporter, which logs one line and yields false. CodeSigningTrust owns the
 * roots and the store and must outlive the checks that use it.
 */
#include "Module/kPluginManager/CodeSigning.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/Crypto.h"
#include "foundation/FatalReport.h"
#include "foundation/Logger.h"
#include "platform/FileMapping.h"
#include "platform/SealedLibrary.h"
#include "platform/Win32Error.h"

namespace Kest::Client {
namespace {

// PE layout (offsets from the start of the NT headers unless noted).
constexpr uint64_t kLfanewOffset = 60;          // in the file
// The 32-bit layout: 4 bytes of signature, 20 of file header and 224 of optional header make 248.
constexpr uint64_t kNtHeadersSize = 248;        // signature, file and optional header
constexpr uint64_t kNumberOfSections = 6;       // u16
constexpr uint64_t kSizeOfOptionalHeader = 20;  // u16
constexpr uint64_t kSizeOfHeaders = 84;         // u32
constexpr uint64_t kCheckSum = 88;              // u32, not hashed
constexpr uint64_t kNumberOfRvaAndSizes = 116;  // u32
// Entry 4 of the data directory, whose 8-byte entries start at 120 in this layout: 120 + 4 * 8 =
// 152.
constexpr uint64_t kCertificateEntry = 152;     // u32 offset, u32 size; not hashed
// The 4-byte signature plus the 20-byte file header; the optional header's length varies, so it is
// read from the file and added.
constexpr uint64_t kSectionHeadersStart = 24;   // + SizeOfOptionalHeader
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint64_t kSizeOfRawData = 16;        // in a section header
constexpr uint64_t kPointerToRawData = 20;     // in a section header
constexpr uint64_t kWinCertificateHeader = 8;  // dwLength, revision, type
constexpr uint64_t kMinCertificateTable = 12;
// The image digest reads the file in pieces of at most this many bytes.
constexpr size_t kHashPiece = 65536;

// One check's messages: "Code signing (<path>): " and the reason.
class Reporter {
 public:
  // Keeps the pointer only, so the path string must outlive the reporter.
  explicit Reporter(const char* path) : path_(path) {}

  // The false result lets a caller log and leave in one statement. The format attribute counts the
  // hidden this as argument 1, which makes the format argument 2. Text longer than the buffer is
  // cut, not overrun.
  bool Fail(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
    char reason[kLogLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    LogPrintf(kLogError, kLogDbg, "Code signing (%s): %s", path_, reason);
    return false;
  }
  // The earliest queued OpenSSL error, as the system says it.
  static std::string OpenSslText() {
    // Reading takes the oldest entry, usually the root cause, and the rest are then dropped so
    // that they cannot turn up in a later message.
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return text;
  }
  static std::string SystemText() {
    char text[512];
    return GetLastErrorText(text, sizeof text);
  }

 private:
  const char* path_;
};

// Builds a little-endian value byte by byte, so neither alignment nor the host's byte order
// matters: 78 56 34 12 gives 0x12345678. With only the first two bytes inside the file the result
// is 0x5678.
uint32_t LoadLe32(const uint8_t* bytes, uint64_t size, uint64_t offset) {
  uint32_t value = 0;
  for (uint64_t i = 0; i < 4; ++i) {
    // Bytes past the end read as zero, as past the end of a mapped page.
    if (offset + i < size) value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

// The shift happens in int and is cast back to 16 bits: bytes 03 01 give 0x0103.
uint16_t LoadLe16(const uint8_t* bytes, uint64_t size, uint64_t offset) {
  uint16_t value = 0;
  for (uint64_t i = 0; i < 2; ++i) {
    if (offset + i < size) value |= static_cast<uint16_t>(bytes[offset + i] << (8 * i));
  }
  return value;
}

struct Pkcs7Deleter {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Deleter>;
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// With noName 1 the result is the dotted number, fit for comparing with an OID constant; with 0 it
// is the long name where OpenSSL knows one. A null object gives empty text, and anything beyond 31
// characters is cut.
std::string ObjectText(const ASN1_OBJECT* object, int noName) {
  char text[32] = {};
  if (object != nullptr) OBJ_obj2txt(text, sizeof text, object, noName);
  return text;
}

// Two lowercase digits for a byte, high half first: 0x0a becomes "0a".
std::string Hex(const uint8_t* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Decodes one DER PKCS#7 SignedData from bytes and checks that only zero
// bytes follow it.
Pkcs7Ptr DecodeSignedData(const Reporter& report, const uint8_t* bytes, uint64_t length) {
  const unsigned char* cursor = bytes;
  // d2i_PKCS7 takes a signed long, so a larger length is clamped instead of turning negative.
  const long limit = static_cast<long>(std::min<uint64_t>(length, LONG_MAX));
  // Decoding moves cursor just past the structure, and the padding loop below starts from there.
  // With a length of 1504 and a structure of 1499 bytes, the last five bytes must be zero.
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &cursor, limit));
  if (!p7) {
    report.Fail("Error deserializing PKCS#7 blob: %s", Reporter::OpenSslText().c_str());
    return nullptr;
  }
  // The other functions reach into p7->d.sign, a union member that is meaningful only for the
  // signed type, so other types have to stop here.
  const int nid = OBJ_obj2nid(p7->type);
  if (nid != NID_pkcs7_signed) {
    report.Fail("Unexpected PKCS#7 data type %d", nid);
    return nullptr;
  }
  for (const uint8_t* p = cursor; p < bytes + length; ++p) {
    if (*p != 0) {
      report.Fail("Invalid PKCS#7 blob padding");
      return nullptr;
    }
  }
  return p7;
}

// Requires every signer listed in the message to use a certificate whose SHA-256 fingerprint is in
// trust.Signers(). This comes on top of the chain check in PKCS7_verify: a certificate issued
// under an accepted root still fails here if it is not listed. It does not check the signature
// itself.
bool CheckSignerCertificates(const Reporter& report, PKCS7* p7, const CodeSigningTrust& trust) {
  STACK_OF(X509)* certificates = p7->d.sign != nullptr ? p7->d.sign->cert : nullptr;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
  if (certificates == nullptr) return report.Fail("No certificates");
  if (signers == nullptr) return report.Fail("No signers");
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
    const PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, i);
    const PKCS7_ISSUER_AND_SERIAL* id = signer->issuer_and_serial;
    if (id == nullptr || id->serial == nullptr || id->issuer == nullptr) {
      return report.Fail("No signer identifier");
    }
    // A signer names its certificate by issuer and serial together, because a serial number is
    // unique only within one issuer. The certificate is looked for among those embedded in the
    // message; found is borrowed from that stack and must not be freed.
    X509* found = nullptr;
    for (int k = 0; k < sk_X509_num(certificates) && found == nullptr; ++k) {
      X509* candidate = sk_X509_value(certificates, k);
      if (ASN1_INTEGER_cmp(X509_get0_serialNumber(candidate), id->serial) == 0 &&
          X509_NAME_cmp(X509_get_issuer_name(candidate), id->issuer) == 0) {
        found = candidate;
      }
    }
    if (found == nullptr) return report.Fail("No signer certificate");
    // The digest covers the whole DER certificate, so a renewed certificate has another
    // fingerprint even when its key is the same, and needs its own entry in the list.
    CertificateFingerprint fingerprint{};
    unsigned int length = 0;
    if (X509_digest(found, EVP_sha256(), fingerprint.data(), &length) != 1 ||
        length != fingerprint.size()) {
      return report.Fail("Error calculating signer certificate fingerprint: %s",
                         Reporter::OpenSslText().c_str());
    }
    const auto& known = trust.Signers();
    if (std::find(known.begin(), known.end(), fingerprint) == known.end()) {
      return report.Fail("Unknown signer certificate");
    }
  }
  return true;
}

// Whether every digest algorithm the SignedData lists can hash, found as
// PKCS7_verify finds it; false after a failure line. PKCS7_verify leaks its
// copy of the content when one cannot (OpenSSL 3.0), so it never sees one.
bool CheckDigestAlgorithms(const Reporter& report, PKCS7* p7) {
  // A missing list is harmless to the loop, since OpenSSL's stack count for null is -1.
  STACK_OF(X509_ALGOR)* algorithms = p7->d.sign != nullptr ? p7->d.sign->md_algs : nullptr;
  for (int i = 0; i < sk_X509_ALGOR_num(algorithms); ++i) {
    const ASN1_OBJECT* object = sk_X509_ALGOR_value(algorithms, i)->algorithm;
    // By the OID's long name, as PKCS7_verify looks it up: a short name can
    // find a digest (RSA-SHA1-2 for 1.3.14.3.2.29) that the long one does not.
    char name[80] = {};
    if (object != nullptr) OBJ_obj2txt(name, sizeof name, object, 0);
    // Failed lookups queue OpenSSL errors even when the fallback then succeeds. The mark lets
    // ERR_pop_to_mark drop just those, so a later failure message does not quote them.
    ERR_set_mark();
    EVP_MD* fetched = name[0] != '\0' ? EVP_MD_fetch(nullptr, name, nullptr) : nullptr;
    // A fetched digest is a reference that has to be released with EVP_MD_free; one from
    // EVP_get_digestbyname belongs to the library. That is why only fetched is freed below, where
    // null is allowed.
    const EVP_MD* digest =
        fetched != nullptr ? fetched : (name[0] != '\0' ? EVP_get_digestbyname(name) : nullptr);
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    // Initialising a context proves that the digest can really be used, which finding its name
    // alone does not.
    const bool usable = digest != nullptr && context &&
                        EVP_DigestInit_ex(context.get(), digest, nullptr) == 1;
    EVP_MD_free(fetched);
    ERR_pop_to_mark();
    if (!usable) {
      return report.Fail("Unsupported digest algorithm: %s", ObjectText(object, 0).c_str());
    }
  }
  return true;
}

// The trust's store of roots; null after a failure line.
X509_STORE* TrustedStore(const Reporter& report, const CodeSigningTrust& trust) {
  // A null store is the signal that setup went wrong earlier; the reason was kept in the trust
  // object and is logged only now, when a check needs the store.
  X509_STORE* store = trust.Store();
  if (store == nullptr) {
    report.Fail("Error adding trusted root certificate to store: %s", trust.StoreError().c_str());
  }
  return store;
}

// What the signature says the image digest is.
struct IndirectData {
  // Points to a digest owned by OpenSSL, so it is not freed here.
  const EVP_MD* digest = nullptr;
  std::vector<uint8_t> expected;
};

// Reads one DER header at *cursor within end; false with an OpenSSL error
// queued when it is malformed or not of the tag asked.
bool ReadHeader(const unsigned char** cursor, const unsigned char* end, int tag, long* length) {
  // On success cursor stands at the first content byte and length is known to fit before end,
  // since ASN1_get_object reports 0x80 for a length that runs over. That lets callers add length
  // to cursor without another bounds check. Bit 0x01 marks an indefinite length, which DER does
  // not allow.
  int foundTag = 0;
  int foundClass = 0;
  const int result = ASN1_get_object(cursor, length, &foundTag, &foundClass, end - *cursor);
  if ((result & 0x80) != 0) return false;
  if (foundTag != tag || foundClass != V_ASN1_UNIVERSAL || (result & 0x01) != 0) {
    ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
    return false;
  }
  return true;
}

// Takes the digest algorithm and the expected image digest out of the signed content. It
// dereferences the contents unchecked, so it may run only after VerifyAuthenticodeData has
// established that they hold a SEQUENCE.
bool ReadSpcIndirectData(const Reporter& report, PKCS7* p7, IndirectData& out) {
  PKCS7* contents = p7->d.sign->contents;
  const std::string type = ObjectText(contents->type, 1);
  if (type != kSpcIndirectDataOid) return report.Fail("Unsupported content type: %s", type.c_str());
  // OpenSSL keeps the SEQUENCE here with its own tag and length, so the first header read below is
  // that of the outer structure.
  const ASN1_STRING* sequence = contents->d.other->value.sequence;
  const unsigned char* cursor = sequence->data;
  const unsigned char* end = cursor + sequence->length;
  long length = 0;
  auto failed = [&] {
    return report.Fail("Error deserializing SpcIndirectDataContent: %s",
                       Reporter::OpenSslText().c_str());
  };
  // SpcIndirectDataContent ::= SEQUENCE { data, messageDigest DigestInfo }
  if (!ReadHeader(&cursor, end, V_ASN1_SEQUENCE, &length)) return failed();
  // Narrows the limit to the outer SEQUENCE, so that inner lengths cannot reach beyond it.
  end = cursor + length;
  // data: SpcAttributeTypeAndOptionalValue, not used.
  if (!ReadHeader(&cursor, end, V_ASN1_SEQUENCE, &length)) return failed();
  cursor += length;
  // DigestInfo ::= SEQUENCE { AlgorithmIdentifier, OCTET STRING }
  if (!ReadHeader(&cursor, end, V_ASN1_SEQUENCE, &length)) return failed();
  const unsigned char* digestEnd = cursor + length;
  std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> algorithm(
      d2i_X509_ALGOR(nullptr, &cursor, digestEnd - cursor), &X509_ALGOR_free);
  if (!algorithm) return failed();
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> digest(
      d2i_ASN1_OCTET_STRING(nullptr, &cursor, digestEnd - cursor), &ASN1_OCTET_STRING_free);
  if (!digest) return failed();
  out.expected.assign(digest->data, digest->data + digest->length);
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm.get());
  const int nid = OBJ_obj2nid(object);
  // Unlike CheckDigestAlgorithms, this goes through the short name of the registered identifier.
  // An unregistered OID yields NID_undef, leaves the digest null and is reported below.
  const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
  out.digest = name != nullptr ? EVP_get_digestbyname(name) : nullptr;
  if (out.digest == nullptr) {
    return report.Fail("Unsupported digest algorithm: %s", ObjectText(object, 0).c_str());
  }
  return true;
}

// The signature over the content of an Authenticode SignedData, checked
// against the trusted store.
bool VerifyAuthenticodeData(const Reporter& report, PKCS7* p7, const CodeSigningTrust& trust,
                            IndirectData& out) {
  // The order matters: signer and digest algorithm checks come before PKCS7_verify, and the digest
  // is read out of the content only once that content has verified.
  if (!CheckSignerCertificates(report, p7, trust)) return false;
  X509_STORE* store = TrustedStore(report, trust);
  if (store == nullptr || !CheckDigestAlgorithms(report, p7)) return false;
  PKCS7* contents = p7->d.sign->contents;
  const ASN1_TYPE* other =
      contents != nullptr && PKCS7_type_is_other(contents) ? contents->d.other : nullptr;
  // The number serves the log line as well: -1 means no usable content, and plain data shows as 4,
  // the OCTET STRING tag. Past the SEQUENCE test, other cannot be null.
  int contentType = other != nullptr ? other->type : -1;
  if (contents != nullptr && PKCS7_type_is_data(contents) && contents->d.data != nullptr) {
    contentType = V_ASN1_OCTET_STRING;
  }
  if (contentType != V_ASN1_SEQUENCE) {
    return report.Fail("Unsupported content type: %d", contentType);
  }
  const ASN1_STRING* sequence = other->value.sequence;
  const unsigned char* cursor = sequence->data;
  long length = 0;
  int tag = 0;
  int cls = 0;
  const int result = ASN1_get_object(&cursor, &length, &tag, &cls, sequence->length);
  if ((result & 0x80) != 0) {
    return report.Fail("Error parsing PKCS#7 SignedData content info: %s",
                       Reporter::OpenSslText().c_str());
  }
  // The signature covers the content without its outer tag and length.
  const long available = sequence->data + sequence->length - cursor;
  // The BIO reads the bytes in place, so p7 must stay alive while it is used. The cast to int
  // cannot lose anything, because available is at most sequence->length, itself an int.
  std::unique_ptr<BIO, BioDeleter> data(
      BIO_new_mem_buf(cursor, static_cast<int>(std::min(length, available))));
  // No extra certificates are passed, so the signer is taken from those inside the message, the
  // same ones CheckSignerCertificates searched.
  if (!data || PKCS7_verify(p7, nullptr, store, data.get(), nullptr, 0) != 1) {
    return report.Fail("Error verifying PKCS#7 signed data: %s", Reporter::OpenSslText().c_str());
  }
  return ReadSpcIndirectData(report, p7, out);
}

// Hashes [offset, offset + length) of the file; ranges outside it fail as
// reads past the end.
bool HashFileRange(const Reporter& report, const SignedFileBytes& file, EVP_MD_CTX* context,
                   uint64_t offset, uint64_t length, std::vector<uint8_t>& buffer) {
  // Comparing length with the remaining space avoids computing offset + length, which could wrap
  // around and appear to fit.
  if (offset > file.size || length > file.size - offset) {
    // No system call failed here, so the error code is set by hand for SystemText to have
    // something to describe.
    Platform::SetLastError(Platform::kErrorHandleEof);
    return report.Fail("Error reading from file: %s", Reporter::SystemText().c_str());
  }
  while (length > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, kHashPiece));
    // The buffer must hold at least kHashPiece bytes; VerifyImageHash allocates it once and reuses
    // it for its ranges.
    if (!file.read(offset, buffer.data(), piece)) {
      return report.Fail("Error reading from file: %s", Reporter::SystemText().c_str());
    }
    EVP_DigestUpdate(context, buffer.data(), piece);
    offset += piece;
    length -= piece;
  }
  return true;
}

// File offsets gathered by VerifyPeSignature. The certificate fields are raw header values until
// CheckCertificateTable has tested them, and VerifyImageHash relies on that test when it subtracts
// certificateSize from the file size.
struct PeHeaders {
  uint64_t nt = 0;
  uint64_t sectionTable = 0;
  uint32_t certificateOffset = 0;
  uint32_t certificateSize = 0;
};

// Recomputes the Authenticode digest: headers without the checksum and the certificate entry, then
// section data in file order, then what lies between the sections and the certificate table. The
// left-out fields change when a file is signed, so hashing them would make the digest disagree
// with the signed one.
bool VerifyImageHash(const Reporter& report, const SignedFileBytes& file, const PeHeaders& headers,
                     const IndirectData& indirect) {
  const uint8_t* bytes = file.data;
  const uint64_t nt = headers.nt;
  const uint64_t sizeOfHeaders = LoadLe32(bytes, file.size, nt + kSizeOfHeaders);
  const uint16_t sectionCount = LoadLe16(bytes, file.size, nt + kNumberOfSections);
  // For a table at 376 and 3 sections the end is 376 + 3 * 40 = 496. The 64-bit product cannot
  // overflow with a 16-bit count.
  const uint64_t tableEnd = headers.sectionTable + uint64_t{sectionCount} * kSectionHeaderSize;
  if (tableEnd > file.size) return report.Fail("Invalid offset %llu", (unsigned long long)tableEnd);

  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), indirect.digest, nullptr) != 1) {
    return report.Fail("Unsupported digest algorithm: %s", EVP_MD_get0_name(indirect.digest));
  }
  std::vector<uint8_t> buffer(kHashPiece);
  auto range = [&](uint64_t begin, uint64_t end) {
    // An end before its start is a range past the end of the file.
    const uint64_t length = end >= begin ? end - begin : UINT64_MAX;
    return HashFileRange(report, file, context.get(), begin, length, buffer);
  };
  // With the NT headers at 128 the ranges are 0 to 216, 220 to 280, and 288 to SizeOfHeaders,
  // skipping the 4-byte checksum and the 8-byte certificate entry. A SizeOfHeaders below 288 makes
  // the last range invalid and fails the check.
  if (!range(0, nt + kCheckSum) || !range(nt + kCheckSum + 4, nt + kCertificateEntry) ||
      !range(nt + kCertificateEntry + 8, sizeOfHeaders)) {
    return false;
  }
  struct Section {
    uint64_t pointer;
    uint64_t size;
  };
  std::vector<Section> sections;
  sections.reserve(sectionCount);
  for (uint64_t i = 0; i < sectionCount; ++i) {
    const uint64_t header = headers.sectionTable + i * kSectionHeaderSize;
    const uint32_t size = LoadLe32(bytes, file.size, header + kSizeOfRawData);
    // Sections without raw data, such as uninitialised data, have no bytes in the file and are
    // left out.
    if (size != 0)
      sections.push_back({LoadLe32(bytes, file.size, header + kPointerToRawData), size});
  }
  // The digest follows the position of the data in the file, not the order of the section table. A
  // stable sort keeps table order for equal pointers, so the result is repeatable.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& a, const Section& b) { return a.pointer < b.pointer; });
  uint64_t sum = sizeOfHeaders;
  for (const Section& section : sections) {
    if (!range(section.pointer, section.pointer + section.size)) return false;
    sum += section.size;
  }
  // For a file of 10000 bytes with a 2000-byte table and a sum of 7500, the last 500 bytes before
  // the table are hashed too. If the sum is too large the subtraction wraps to a huge length,
  // which HashFileRange rejects.
  const uint64_t rest = file.size - headers.certificateSize - sum;
  if (rest != 0 && !HashFileRange(report, file, context.get(), sum, rest, buffer)) return false;

  uint8_t computed[EVP_MAX_MD_SIZE];
  unsigned int computedLength = 0;
  EVP_DigestFinal_ex(context.get(), computed, &computedLength);
  // Lengths are compared first, so memcmp never reads beyond the expected digest, whose size comes
  // from the signature.
  if (computedLength == indirect.expected.size() &&
      std::memcmp(computed, indirect.expected.data(), computedLength) == 0) {
    return true;
  }
  return report.Fail("Invalid PE file hash: %s (expected %s)",
                     Hex(computed, computedLength).c_str(),
                     Hex(indirect.expected.data(), indirect.expected.size()).c_str());
}

// Accepts exactly one certificate entry that fills the table and ends at the end of the file, then
// has its PKCS#7 content verified. On success indirect holds the digest that the image must match.
bool CheckCertificateTable(const Reporter& report, const SignedFileBytes& file,
                           const PeHeaders& headers, const CodeSigningTrust& trust,
                           IndirectData& indirect) {
  const uint64_t offset = headers.certificateOffset;
  const uint64_t size = headers.certificateSize;
  if (offset == 0) return report.Fail("The file is not signed");
  if (size < kMinCertificateTable) return report.Fail("Invalid certificate table size");
  // Together with the location test below, this makes entryLength greater than 12, so taking off
  // the 8-byte header cannot wrap.
  if (offset + kMinCertificateTable >= file.size) {
    return report.Fail("Invalid offset %llu", (unsigned long long)(offset + kMinCertificateTable));
  }
  const uint64_t entryLength = LoadLe32(file.data, file.size, offset);
  // Both lengths must reach the end of the file, hence be equal: offset 8000 in a file of 10000
  // requires 2000 for each. No bytes can then follow the signature without being noticed.
  if (offset + size != file.size || offset + entryLength != file.size) {
    return report.Fail("Invalid certificate table location");
  }
  const Pkcs7Ptr p7 = DecodeSignedData(report, file.data + offset + kWinCertificateHeader,
                                       entryLength - kWinCertificateHeader);
  if (!p7) return false;
  return VerifyAuthenticodeData(report, p7.get(), trust, indirect);
}

}  // namespace

// ---- Trust anchors -----------------------------------------------------

CodeSigningTrust::CodeSigningTrust() : store_(X509_STORE_new()) {
  // A constructor without exceptions cannot report failure, so the text is stored for TrustedStore
  // to log later.
  if (store_ == nullptr) {
    storeError_ = Reporter::OpenSslText();
    if (storeError_.empty()) storeError_ = "out of memory";
    return;
  }
  X509_STORE_set_verify_cb(store_, &AcceptExpiredCertificate);
  // PKCS7_verify falls back to the S/MIME signing purpose for a store that has none set, and a
  // certificate meant only for code signing would not meet it.
  X509_STORE_set_purpose(store_, X509_PURPOSE_ANY);
}

// The store pointer is exchanged for null so that only one object frees it. The source is left
// without roots, and its error text explains a later attempt to use it.
CodeSigningTrust::CodeSigningTrust(CodeSigningTrust&& other) noexcept
    : roots_(std::move(other.roots_)),
      signers_(std::move(other.signers_)),
      store_(std::exchange(other.store_, nullptr)),
      storeError_(std::move(other.storeError_)) {
  other.roots_.clear();
  other.storeError_ = "moved from";
}

CodeSigningTrust& CodeSigningTrust::operator=(CodeSigningTrust&& other) noexcept {
  // Without this test a self-assignment would release the very roots and store it is about to take
  // over.
  if (this != &other) {
    Release();
    roots_ = std::move(other.roots_);
    signers_ = std::move(other.signers_);
    store_ = std::exchange(other.store_, nullptr);
    storeError_ = std::move(other.storeError_);
    other.roots_.clear();
    other.storeError_ = "moved from";
  }
  return *this;
}

CodeSigningTrust::~CodeSigningTrust() { Release(); }

// Leaves the object empty, so running it from move assignment and again from the destructor frees
// nothing twice. The store holds its own references to the certificates, so the order of freeing
// does not matter.
void CodeSigningTrust::Release() {
  for (X509* root : roots_) FreeX509(root);
  roots_.clear();
  if (store_ != nullptr) X509_STORE_free(store_);
  store_ = nullptr;
}

// Takes over the certificate, which Release later passes to FreeX509; the caller must not free it.
// It is kept in roots_ even when the store refuses it. After the first error no further roots are
// added to the store, so the stored text stays that of the original failure.
void CodeSigningTrust::AddRoot(X509* certificate) {
  if (certificate == nullptr) return;
  roots_.push_back(certificate);
  if (store_ != nullptr && storeError_.empty() && X509_STORE_add_cert(store_, certificate) != 1) {
    storeError_ = Reporter::OpenSslText();
    if (storeError_.empty()) storeError_ = "unknown error";
  }
}

// Runs during chain building in PKCS7_verify. Turning just the expiry error into success lets a
// plugin keep loading after its certificate runs out; any other result passes through unchanged,
// including that of a certificate not yet valid.
int AcceptExpiredCertificate(int ok, X509_STORE_CTX* context) {
  return X509_STORE_CTX_get_error(context) == X509_V_ERR_CERT_HAS_EXPIRED ? 1 : ok;
}

// ---- The checks ----------------------------------------------------------

bool VerifyPeSignature(const SignedFileBytes& file, const char* path,
                       const CodeSigningTrust& trust) {
  const Reporter report(path);
  // Error texts are taken from the oldest queued entry, so leftovers of earlier OpenSSL calls on
  // this thread would otherwise be logged as the cause.
  ERR_clear_error();
  // The field is signed. Adding in 64 bits keeps a value near the 32-bit limit from overflowing;
  // at 128 the headers end at 376 and the file must be longer than that.
  const int32_t lfanew = static_cast<int32_t>(LoadLe32(file.data, file.size, kLfanewOffset));
  const int64_t ntEnd = int64_t{lfanew} + static_cast<int64_t>(kNtHeadersSize);
  if (lfanew < 0 || static_cast<uint64_t>(ntEnd) >= file.size) {
    return report.Fail("Invalid offset %llu", static_cast<unsigned long long>(ntEnd));
  }
  PeHeaders headers;
  headers.nt = static_cast<uint64_t>(lfanew);
  // The certificate entry has index 4, so it exists only when the directory has at least five
  // entries.
  if (LoadLe32(file.data, file.size, headers.nt + kNumberOfRvaAndSizes) <= 4) {
    return report.Fail("The file is not signed");
  }
  headers.sectionTable = headers.nt + kSectionHeadersStart +
                         LoadLe16(file.data, file.size, headers.nt + kSizeOfOptionalHeader);
  // Makes sure of room for one section header only; VerifyImageHash checks the whole table once it
  // knows the section count.
  if (headers.sectionTable + kSectionHeaderSize >= file.size) {
    return report.Fail("Invalid offset %llu",
                       (unsigned long long)(headers.sectionTable + kSectionHeaderSize));
  }
  headers.certificateOffset = LoadLe32(file.data, file.size, headers.nt + kCertificateEntry);
  headers.certificateSize = LoadLe32(file.data, file.size, headers.nt + kCertificateEntry + 4);
  IndirectData indirect;
  // The signature has to pass first, because it supplies the digest that the image is compared
  // with.
  return CheckCertificateTable(report, file, headers, trust, indirect) &&
         VerifyImageHash(report, file, headers, indirect);
}

// Verifies a signature kept apart from its content, with the file's bytes fed to PKCS7_verify
// directly. No second hash comparison is needed as for PE, because the signature here covers the
// file itself.
bool VerifyDetachedSignature(const SignedFileBytes& content, const uint8_t* signature,
                             size_t signatureSize, const char* path,
                             const CodeSigningTrust& trust) {
  const Reporter report(path);
  ERR_clear_error();
  const Pkcs7Ptr p7 = DecodeSignedData(report, signature, signatureSize);
  if (!p7) return false;
  if (PKCS7_get_detached(p7.get()) == 0) {
    // A signature carrying its own content would vouch for that, not the file.
    PKCS7* inner = p7->d.sign != nullptr ? p7->d.sign->contents : nullptr;
    return report.Fail("Unsupported content type: %s",
                       ObjectText(inner != nullptr ? inner->type : nullptr, 1).c_str());
  }
  if (!CheckSignerCertificates(report, p7.get(), trust)) return false;
  X509_STORE* store = TrustedStore(report, trust);
  if (store == nullptr || !CheckDigestAlgorithms(report, p7.get())) return false;
  static const uint8_t kEmpty = 0;
  std::unique_ptr<BIO, BioDeleter> data(
      content.size <= static_cast<uint64_t>(INT_MAX)
          ? BIO_new_mem_buf(content.data != nullptr ? content.data : &kEmpty,
                            static_cast<int>(content.size))
          : nullptr);
  if (!data ||
      PKCS7_verify(p7.get(), nullptr, store, data.get(), nullptr, PKCS7_BINARY) != 1) {
    return report.Fail("Error verifying PKCS#7 signed data: %s", Reporter::OpenSslText().c_str());
  }
  return true;
}

// The path serves for messages and for finding the .p7s file; the checked bytes come from the
// descriptor alone. The caller keeps the descriptor open and closes it.
bool VerifyCodeSignature(int descriptor, const char* path, const CodeSigningTrust& trust) {
  const Reporter report(path);
  Platform::ReadOnlyFileMapping mapping;
  if (!mapping.Map(descriptor)) {
    return report.Fail(mapping.failedStep() == Platform::ReadOnlyFileMapping::Step::kSize
                           ? "Error determining file size: %s"
                           : "Error mapping view of file: %s",
                       Reporter::SystemText().c_str());
  }
  SignedFileBytes file;
  file.data = mapping.data();
  file.size = mapping.size();
  // The callback holds the mapping by reference, so file must not be used beyond this function.
  file.read = [&mapping](uint64_t offset, void* buffer, size_t length) {
    return mapping.ReadAt(offset, buffer, length);
  };
  const auto startsWith = [&](const char* magic, size_t length) {
    return file.size >= length && std::memcmp(file.data, magic, length) == 0;
  };
  if (startsWith("MZ", 2)) return VerifyPeSignature(file, path, trust);
  // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
  // the \x7f escape.
  if (!startsWith("\x7f"
                  "ELF",
                  4))
    return report.Fail("The file is not signed");

  // The suffix is appended to the full name, so plugin.so is paired with plugin.so.p7s. If that
  // file cannot be opened, the plugin counts as unsigned.
  const std::string signaturePath = std::string(path) + ".p7s";
  Platform::ReadOnlyFileMapping signature;
  if (!signature.Open(signaturePath.c_str())) return report.Fail("The file is not signed");
  // The size is limited before decoding, so an oversized file is turned away without being parsed.
  if (signature.size() > kMaxDetachedSignatureSize) {
    return report.Fail("Invalid certificate table size");
  }
  return VerifyDetachedSignature(file, signature.data(), signature.size(), path, trust);
}

// Copies first and verifies the copy, so the bytes that passed are the ones the caller receives,
// whatever happens to the original file in between. On success the caller owns the descriptor in
// copy and must close it; on failure copy stays -1.
bool VerifySealedCopy(int descriptor, const char* path, const CodeSigningTrust& trust, int* copy,
                      const std::function<void()>& afterCopy) {
  *copy = -1;
  // The copy is named after the last path component: a/b/c.so gives c.so. Without a slash
  // find_last_of returns npos, and adding 1 wraps to 0, which keeps the whole name.
  const std::string_view whole(path);
  const int sealed = Platform::SealedCopyOf(
      descriptor, std::string(whole.substr(whole.find_last_of('/') + 1)));
  if (sealed < 0) {
    return Reporter(path).Fail("Error reading from file: %s", Reporter::SystemText().c_str());
  }
  // Runs between copying and checking, so a change it makes to the original no longer affects the
  // bytes being verified.
  if (afterCopy) afterCopy();
  // The original path is passed on, so an ELF copy is still matched with the .p7s file beside the
  // original.
  if (!VerifyCodeSignature(sealed, path, trust)) {
    ::close(sealed);
    return false;
  }
  *copy = sealed;
  return true;
}

// Verifies the file open at this moment and closes it again, so the result says nothing about what
// the path names later. A caller that goes on to use the checked bytes needs VerifySealedCopy.
bool VerifyCodeSignature(const char* path, const CodeSigningTrust& trust) {
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    // SystemText reads the platform layer's last error, not errno, so errno has to be carried over
    // first.
    Platform::SetLastErrorFromErrno();
    return Reporter(path).Fail("Error opening file: %s", Reporter::SystemText().c_str());
  }
  const bool verified = VerifyCodeSignature(descriptor, path, trust);
  ::close(descriptor);
  return verified;
}

}  // namespace Kest::Client
