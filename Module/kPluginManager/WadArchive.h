// WAD archives: signed packs of files named only by the 64-bit hash of their
// path. `WadFile` holds one open archive: its chunk table, checked against
// the table signature when it is opened, and the archive file, from which a
// chunk is read whole, checked against its digest prefix and decompressed.
//
// Layout (little-endian, offsets from the start of the file):
//     0  2   magic "KW"
//     2  1   major version (0..3 accepted)     3  1  minor version (any)
//     4  256 RSA-2048 PKCS #1 v1.5 SHA-256 signature over the chunk table
//   260  8   not interpreted
//   268  4   chunk count
//   272  32 x count chunk records, ascending by path hash:
//          0 u64 path hash   8 u32 data offset   12 u32 stored size
//         16 u32 content size   20 u8 type (0 stored, 3 zstd)   21 3 unused
//         24 8 first bytes of the SHA-256 of the stored bytes
//
// Threads: Open runs before the WadFile is shared; FindChunk and ReadChunk
// may then run on any thread.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Stream.h"

namespace Kest::Client {

inline constexpr char kWadMagic[2] = {'K', 'W'};
inline constexpr uint8_t kWadMaxMajorVersion = 3;
inline constexpr size_t kWadSignatureSize = 256;
inline constexpr size_t kWadHeaderSize = 272;
inline constexpr size_t kWadChunkRecordSize = 32;
inline constexpr size_t kWadDigestPrefixSize = 8;
// The verification key is RSA with a 256-byte modulus (the signature field).
inline constexpr int kWadKeyBits = 2048;
// A zstd chunk whose frames do not all declare their content size is
// decompressed into a buffer of its recorded size; larger records are
// refused rather than allocated. No asset comes near this.
inline constexpr uint64_t kWadMaxUndeclaredChunkSize = 256ull << 20;

enum class WadChunkType : uint8_t { Stored = 0, ZstdCompressed = 3 };

// One record of the chunk table.
struct WadChunk {
  uint64_t pathHash = 0;
  uint32_t dataOffset = 0;
  uint32_t storedSize = 0;  // bytes at dataOffset of a zstd chunk
  uint32_t size = 0;        // content bytes (also the stored bytes of a Stored chunk)
  uint8_t type = 0;         // a WadChunkType, or an unreadable value
  uint8_t digestPrefix[kWadDigestPrefixSize] = {};
};

// The name of a chunk: XXH64 (seed 0) of the path with A-Z made small and
// "\" made "/". Nothing else is normalised.
uint64_t WadPathHash(std::string_view path);

// Called with the archive's path and the chunk's path hash when a chunk's
// stored bytes do not match its digest prefix.
using WadCorruptionCallback = std::function<void(const std::string& archivePath, uint64_t pathHash)>;

// The public key archives are verified with; shared by the WadFiles opened
// with it.
using WadVerificationKey = std::shared_ptr<EVP_PKEY>;

// Reads a PEM SubjectPublicKeyInfo file holding an RSA-2048 key; null when
// the file cannot be read or holds another kind of key.
WadVerificationKey LoadWadVerificationKey(const std::string& pemPath);

// The archive file, opened through the file providers in mode "rb".
class WadArchiveStream final : public RawStream {
 public:
  uint64_t Read(void* destination, uint64_t count, int flag) override;
  // Writes nothing.
  uint64_t Write(const void* source, uint64_t count, int flag) override;
  void Flush() override {}
  uint64_t Tell() override;
  bool Seek(uint64_t position) override;
  // Always 0; FileSize tells the size.
  uint64_t Size() override { return 0; }

  // Releases any stream held, then opens path; true when a stream is held.
  bool Open(const std::string& path);
  void Close() { stream_.reset(); }
  bool IsOpen() const { return stream_ != nullptr; }
  // The opened stream's size in bytes; 0 when nothing is open.
  uint64_t FileSize() const;

 private:
  std::unique_ptr<Stream> stream_;
};

class WadFile {
 public:
  // callback may be empty.
  explicit WadFile(WadCorruptionCallback callback);
  WadFile(const WadFile&) = delete;
  WadFile& operator=(const WadFile&) = delete;

  // Opens the archive at path, reads its header and table and verifies the
  // table signature with key. False for: no file, a short header, a wrong
  // magic, a major version above 3, a table that does not fit in the file,
  // a signature that does not verify, or no key. Called once; on false the
  // WadFile holds nothing and is discarded.
  bool Open(const std::string& path, const WadVerificationKey& key);

  // The first record whose hash equals pathHash, or null.
  const WadChunk* FindChunk(uint64_t pathHash) const;

  // The chunk's content as an owned stream, or null for: a type other than
  // 0 and 3, bytes outside the file or a short read, a digest mismatch (the
  // callback is called once), a zstd error or a content size other than
  // the record's.
  std::unique_ptr<MemoryStream> ReadChunk(const WadChunk& chunk);

  const std::string& Path() const { return path_; }
  const std::vector<WadChunk>& Chunks() const { return chunks_; }

 private:
  // Reads count bytes at offset under the lock; false on a range outside
  // the file or a short read.
  bool ReadAt(uint64_t offset, void* destination, uint64_t count);
  bool DigestMatches(const WadChunk& chunk, const void* bytes, size_t count);

  std::recursive_mutex lock_;  // one seek-and-read of stream_ at a time
  WadArchiveStream stream_;    // open from a successful Open on
  uint64_t fileSize_ = 0;      // bytes of the archive file, set by Open
  std::vector<WadChunk> chunks_;  // fixed after Open
  std::string path_;              // the mount path; set by a successful Open
  WadCorruptionCallback callback_;
};

}  // namespace Kest::Client
