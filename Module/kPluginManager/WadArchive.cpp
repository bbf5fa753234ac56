/*
 * Opens archives indexed by path hash and hands out the content of single chunks as memory
 * streams. Opening takes a file through header, size and signature checks before its table is
 * decoded, so chunks_ only ever holds records the signature covers. Reading a record then goes
 * through a range check, a read under the lock, a digest check over the stored bytes and, for
 * zstd, decompression. Lookups and reads use the table and file size that Open leaves behind, so
 * Open has to succeed first.
 */
#include "Module/kPluginManager/WadArchive.h"

#include <openssl/evp.h>
#include <xxhash.h>
// ZSTD_findDecompressedSize is in zstd's advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "foundation/Crypto.h"
#include "foundation/FileProvider.h"
#include "foundation/Memory.h"

namespace Kest::Client {
namespace {

// Builds the value by shifts, so neither alignment nor the host's byte order matters; the hex
// bytes 10 01 00 00 give 272. Widening each byte first keeps the shift by 24 out of signed int.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t Le64(const uint8_t* p) { return uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32; }

WadChunk DecodeChunk(const uint8_t* record) {
  WadChunk chunk;
  chunk.pathHash = Le64(record);
  chunk.dataOffset = Le32(record + 8);
  chunk.storedSize = Le32(record + 12);
  chunk.size = Le32(record + 16);
  chunk.type = record[20];
  std::memcpy(chunk.digestPrefix, record + 24, kWadDigestPrefixSize);
  return chunk;
}

bool VerifyTable(EVP_PKEY* key, const uint8_t* signature, const std::vector<uint8_t>& table) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return false;
  }
  // EVP_DigestVerify takes no null pointer for an empty table.
  static const uint8_t kNothing = 0;
  const int result = EVP_DigestVerify(context.get(), signature, kWadSignatureSize,
                                      table.empty() ? &kNothing : table.data(), table.size());
  // OpenSSL returns 0 for a mismatch and may return a negative value for an error, so only exactly
  // 1 counts as verified.
  return result == 1;
}

// A block of the program's allocator, freed unless released.
struct BlockDeleter {
  void operator()(void* block) const { FreeMemory(block); }
};
using Block = std::unique_ptr<uint8_t, BlockDeleter>;

Block Allocate(uint64_t size) {
  // One byte at least, so an empty chunk still has a block.
  return Block(static_cast<uint8_t*>(AllocateMemory(std::max<uint64_t>(size, 1))));
}

}  // namespace

uint64_t WadPathHash(std::string_view path) {
  std::string normalised(path);
  for (char& c : normalised) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\') c = '/';
  }
  return XXH64(normalised.data(), normalised.size(), 0);
}

WadVerificationKey LoadWadVerificationKey(const std::string& pemPath) {
  EVP_PKEY* key = ReadPemPublicKey(pemPath);
  if (key == nullptr) return nullptr;
  // The signature field is a fixed 256 bytes, which is what a 2048-bit modulus produces, so a key
  // of another kind or size is freed and refused here.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != kWadKeyBits) {
    FreeEvpPkey(key);
    return nullptr;
  }
  return WadVerificationKey(key, FreeEvpPkey);
}

uint64_t WadArchiveStream::Read(void* destination, uint64_t count, int /*flag*/) {
  if (!stream_) return 0;
  // An element size of 1 makes the result a byte count, which the callers compare with the count
  // they asked for.
  return stream_->Read(destination, 1, count);
}

uint64_t WadArchiveStream::Write(const void* /*source*/, uint64_t /*count*/, int /*flag*/) {
  return 0;
}

uint64_t WadArchiveStream::Tell() {
  if (!stream_) return 0;
  const int64_t position = stream_->Tell();
  return position < 0 ? 0 : static_cast<uint64_t>(position);
}

bool WadArchiveStream::Seek(uint64_t position) {
  return stream_ && stream_->Seek(static_cast<int64_t>(position), kSeekStart) == 0;
}

bool WadArchiveStream::Open(const std::string& path) {
  stream_ = OpenFileThroughProviders(path.c_str(), "rb");
  return stream_ != nullptr;
}

uint64_t WadArchiveStream::FileSize() const {
  if (!stream_) return 0;
  const int64_t size = stream_->GetSize();
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

WadFile::WadFile(WadCorruptionCallback callback) : callback_(std::move(callback)) {}

bool WadFile::Open(const std::string& path, const WadVerificationKey& key) {
  if (!stream_.Open(path)) return false;
  // Failures after the file has been opened leave through here, so neither the stream nor any
  // records stay behind.
  const auto refuse = [this] {
    stream_.Close();
    chunks_.clear();
    return false;
  };
  fileSize_ = stream_.FileSize();
  uint8_t header[kWadHeaderSize];
  // Magic and versions one byte at a time, then the rest of the header.
  for (size_t i = 0; i < 4; ++i) {
    if (stream_.Read(&header[i], 1, 0) != 1) return refuse();
  }
  if (header[0] != kWadMagic[0] || header[1] != kWadMagic[1] ||
      header[2] > kWadMaxMajorVersion) {
    return refuse();
  }
  if (stream_.Read(header + 4, kWadHeaderSize - 4, 0) != kWadHeaderSize - 4) return refuse();
  const uint64_t count = Le32(header + 268);
  // The count is widened to 64 bits, so the product can't overflow even for 2^32 - 1 records.
  // Three records take 96 bytes, and the file must then hold at least 368.
  const uint64_t tableSize = count * kWadChunkRecordSize;
  // The table is sized from the count only once it is known to fit.
  if (kWadHeaderSize + tableSize > fileSize_) return refuse();
  std::vector<uint8_t> table(tableSize);
  if (tableSize != 0 && stream_.Read(table.data(), tableSize, 0) != tableSize) return refuse();
  if (!key || !VerifyTable(key.get(), header + 4, table)) return refuse();
  chunks_.reserve(count);
  for (size_t i = 0; i < count; ++i) chunks_.push_back(DecodeChunk(&table[i * kWadChunkRecordSize]));
  path_ = path;
  return true;
}

const WadChunk* WadFile::FindChunk(uint64_t pathHash) const {
  // The binary search depends on the records being in ascending hash order; nothing in this class
  // sorts them.
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), pathHash,
                             [](const WadChunk& chunk, uint64_t hash) { return chunk.pathHash < hash; });
  if (it == chunks_.end() || it->pathHash != pathHash) return nullptr;
  return &*it;
}

bool WadFile::ReadAt(uint64_t offset, void* destination, uint64_t count) {
  // Written as a subtraction so that offset plus count can't wrap. In a 1000-byte file, offset 900
  // leaves 100 bytes, and a count of 200 is refused.
  if (offset > fileSize_ || count > fileSize_ - offset) return false;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!stream_.Seek(offset)) return false;
  return count == 0 || stream_.Read(destination, count, 0) == count;
}

// A hash that can't be computed is treated like a mismatch, so the callback runs in that case too.
bool WadFile::DigestMatches(const WadChunk& chunk, const void* bytes, size_t count) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const uint8_t kNothing = 0;
  const bool hashed =
      EVP_Digest(count == 0 ? &kNothing : bytes, count, digest, &length, EVP_sha256(), nullptr) == 1;
  if (hashed && std::memcmp(digest, chunk.digestPrefix, kWadDigestPrefixSize) == 0) return true;
  if (callback_) callback_(path_, chunk.pathHash);
  return false;
}

std::unique_ptr<MemoryStream> WadFile::ReadChunk(const WadChunk& chunk) {
  const auto type = static_cast<WadChunkType>(chunk.type);
  if (type == WadChunkType::Stored) {
    // The range is checked before its buffer is allocated.
    if (chunk.dataOffset > fileSize_ || chunk.size > fileSize_ - chunk.dataOffset) return nullptr;
    Block content = Allocate(chunk.size);
    if (!content || !ReadAt(chunk.dataOffset, content.get(), chunk.size)) return nullptr;
    if (!DigestMatches(chunk, content.get(), chunk.size)) return nullptr;
    // release passes the block to the stream; on the earlier returns BlockDeleter frees it.
    return std::make_unique<MemoryStream>(content.release(), chunk.size, true);
  }
  if (type != WadChunkType::ZstdCompressed) return nullptr;
  if (chunk.dataOffset > fileSize_ || chunk.storedSize > fileSize_ - chunk.dataOffset) {
    return nullptr;
  }
  std::vector<uint8_t> stored(chunk.storedSize);
  if (!ReadAt(chunk.dataOffset, stored.data(), stored.size())) return nullptr;
  // The digest covers the compressed bytes, so damaged input is refused before zstd parses it.
  if (!DigestMatches(chunk, stored.data(), stored.size())) return nullptr;
  // Frames that declare their sizes must add up to the record's size; with
  // an undeclared frame the record's size is bounded instead.
  const unsigned long long declared = ZSTD_findDecompressedSize(stored.data(), stored.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return nullptr;
  // Two frames declaring 60 and 40 bytes need a record size of 100. If a frame declares none, the
  // record may claim up to 268435456 bytes, and the check after decompression still has to find
  // exactly that many.
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN ? chunk.size > kWadMaxUndeclaredChunkSize
                                           : declared != chunk.size) {
    return nullptr;
  }
  Block content = Allocate(chunk.size);
  if (!content) return nullptr;
  const size_t written = ZSTD_decompress(content.get(), chunk.size, stored.data(), stored.size());
  // Output shorter than the record's size is refused here, which matters for undeclared frames,
  // whose length isn't known until they are decompressed.
  if (ZSTD_isError(written) || written != chunk.size) return nullptr;
  return std::make_unique<MemoryStream>(content.release(), chunk.size, true);
}

}  // namespace Kest::Client
