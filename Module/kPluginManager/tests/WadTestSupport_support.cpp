/*
 * Writes signed WAD archives byte by byte, without using the reader's own parsing, so tests can
 * compare the two. BuildWad lays out the header, the record table and then the chunk data, and
 * signs the table last. SetRecordField changes a record of a finished archive and signs it again,
 * using the offsets that BuildWad noted down. The two test keys are made on first use and kept for
 * the life of the process.
 */
#include "Module/kPluginManager/tests/WadTestSupport.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "foundation/Crypto.h"

namespace Kest::Client::TestSupport {
namespace {

WadVerificationKey MakeKey() {
  EVP_PKEY* key = EVP_RSA_gen(kWadKeyBits);
  if (key == nullptr) throw std::runtime_error("EVP_RSA_gen failed");
  return WadVerificationKey(key, FreeEvpPkey);
}

// Writes the lowest byte first: 0x0102 with width 4 becomes 02 01 00 00. Bits above the width are
// dropped.
void Store(uint8_t* p, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The record has room for only the first bytes of the SHA-256 digest, so the full digest goes to a
// local buffer first.
void Sha256Prefix(const std::string& bytes, uint8_t* out) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::memcpy(out, digest, kWadDigestPrefixSize);
}

}  // namespace

const WadVerificationKey& TestWadKey() {
  static const WadVerificationKey key = MakeKey();
  return key;
}

// Has a static of its own, so this key differs from the test key.
const WadVerificationKey& OtherWadKey() {
  static const WadVerificationKey key = MakeKey();
  return key;
}

std::string TestWadPublicKeyPem() { return PublicKeyPem(TestWadKey().get()); }

std::string PublicKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // data points into memory owned by the BIO, so the text is copied before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string ZstdCompress(const std::string& content, bool declareSize) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  // The flag decides whether the frame header carries the content size, which is why a context is
  // used and not the one-call ZSTD_compress.
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
  // The bound is the worst case for this size, so even content that does not shrink fits; the
  // string is cut to the real length afterwards.
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const size_t size =
      ZSTD_compress2(context.get(), out.data(), out.size(), content.data(), content.size());
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

WadArchiveBytes BuildWad(const std::vector<WadEntry>& entries, uint8_t major,
                         const WadVerificationKey& key) {
  WadArchiveBytes wad;
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  // The sort is stable so that entries with equal hashes keep the given order, which the duplicate
  // lookup test relies on.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return WadPathHash(entries[a].path) < WadPathHash(entries[b].path);
  });
  const size_t tableEnd = kWadHeaderSize + kWadChunkRecordSize * entries.size();
  // Reserves the whole table before any data is appended, so the data offsets are final as soon as
  // they are taken. With two entries the first chunk starts at kWadHeaderSize + 2 *
  // kWadChunkRecordSize.
  wad.bytes.assign(tableEnd, 0);
  wad.bytes[0] = 'K';
  wad.bytes[1] = 'W';
  wad.bytes[2] = major;
  wad.bytes[3] = 1;
  Store(&wad.bytes[268], entries.size(), 4);
  wad.recordOffsets.resize(entries.size());
  wad.dataOffsets.resize(entries.size());
  wad.stored.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const WadEntry& entry = entries[i];
    wad.stored[i] =
        entry.type == 3 ? ZstdCompress(entry.content, entry.declareSize) : entry.content;
    wad.dataOffsets[i] = wad.bytes.size();
    wad.bytes.insert(wad.bytes.end(), wad.stored[i].begin(), wad.stored[i].end());
  }
  // Records follow hash order while the data stays in the given order. slot is the place in the
  // table and i the caller's entry, so recordOffsets[i] finds the record wherever it was sorted
  // to.
  for (size_t slot = 0; slot < order.size(); ++slot) {
    const size_t i = order[slot];
    const size_t at = kWadHeaderSize + slot * kWadChunkRecordSize;
    wad.recordOffsets[i] = at;
    Store(&wad.bytes[at], WadPathHash(entries[i].path), 8);
    Store(&wad.bytes[at + 8], wad.dataOffsets[i], 4);
    Store(&wad.bytes[at + 12], wad.stored[i].size(), 4);
    Store(&wad.bytes[at + 16], entries[i].content.size(), 4);
    wad.bytes[at + 20] = entries[i].type;
    // The digest covers the bytes as stored, after compression, so a reader can check them before
    // it decompresses.
    Sha256Prefix(wad.stored[i], &wad.bytes[at + 24]);
  }
  wad.Sign(key ? key : TestWadKey());
  return wad;
}

// Signs with the test key whatever key the archive was built with. A changed hash field would not
// move the record, so the table could lose its order.
void WadArchiveBytes::SetRecordField(size_t entry, size_t fieldOffset, uint64_t value,
                                     int width) {
  Store(&bytes[recordOffsets[entry] + fieldOffset], value, width);
  Sign(TestWadKey());
}

void WadArchiveBytes::Sign(const WadVerificationKey& key) {
  // Takes the count from the header and not from the entries, so the signature matches what the
  // header claims. The bytes must hold that many records.
  const size_t count = (bytes.size() >= kWadHeaderSize)
                           ? (bytes[268] | bytes[269] << 8 | bytes[270] << 16 |
                              static_cast<size_t>(bytes[271]) << 24)
                           : 0;
  const uint8_t* table = bytes.data() + kWadHeaderSize;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  // On input the room in the signature field, on output the bytes written; the two must agree
  // because the field has a fixed size.
  size_t length = kWadSignatureSize;
  // With no records the table pointer may lie just past the end of the bytes, so a real byte is
  // passed along with length 0.
  static const uint8_t kNothing = 0;
  if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), &bytes[4], &length, count ? table : &kNothing,
                     count * kWadChunkRecordSize) != 1 ||
      length != kWadSignatureSize) {
    throw std::runtime_error("signing the WAD table failed");
  }
}

}  // namespace Kest::Client::TestSupport
