// The splitters: each reads its format's headers and tables, works out the
// regions, then chunks them in file order.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include <lz4.h>

#include "foundation/Crypto.h"
#include "patcher/base/LittleEndian.h"
#include "patcher/rechunk/ArchiveFormats.h"
#include "patcher/rechunk/FileChunker.h"

namespace Kest {
namespace {

using namespace ArchiveFormat;

// One stretch of the file, [start, end) in file offsets, that is chunked on its own, so no chunk
// crosses its edges. An empty region yields no chunks.
struct Region {
  uint64_t start;
  uint64_t end;
};

// Passes the regions to ChunkRange in the given order and stops at the first failure. It neither
// sorts nor checks them, so the splitters must build the list in file order.
MaybeType<Failure, void> ChunkRegions(FileChunker::RangeContext& context, const std::vector<Region>& regions,
                                      const ChunkingParams& params) {
  for (const Region& region : regions) {
    auto chunked = FileChunker::ChunkRange(context, region.start, region.end, params);
    if (chunked.IsFailure()) return chunked;
  }
  return kSuccess;
}

// Reads `size` bytes at `offset` into a new vector.
MaybeType<Failure, std::vector<uint8_t>> ReadBlock(FileChunker::RangeContext& context, uint64_t offset,
                                                   uint32_t size) {
  std::vector<uint8_t> bytes(size);
  auto read = FileChunker::Read(context, bytes.data(), offset, size);
  if (read.IsFailure()) return std::move(read.GetFailure());
  return bytes;
}

// AES-256-ECB without padding, in place.
MaybeType<Failure, void> DecryptPakIndex(std::vector<uint8_t>& index, const uint8_t* key) {
  // Padding is off, so the index size must be a multiple of 16, which SplitPakFile checks before
  // the call. Its 64 MiB cap also keeps the cast to int in range.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
  int written = 0;
  int final = 0;
  if (!cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher.get(), 0) != 1 ||
      EVP_DecryptUpdate(cipher.get(), index.data(), &written, index.data(), static_cast<int>(index.size())) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), index.data() + written, &final) != 1) {
    return std::move(MakeOpenSslFailure().PrependContext("Error decrypting PAK file index"));
  }
  return kSuccess;
}

// The member offsets of a decrypted pak index, in index order.
MaybeType<Failure, std::vector<uint64_t>> ParsePakIndex(const std::vector<uint8_t>& index) {
  // `position` never passes `size`: each check compares the bytes left, `size - position`, with
  // what the next step needs, so the unsigned subtraction can't wrap. Lengths are widened to 64
  // bits before they are added or multiplied, so corrupt 32-bit values can't overflow.
  const uint64_t size = index.size();
  if (size < 4) return Failure("Invalid PAK file index");
  const uint64_t mountLength = LoadLe32(index.data());
  if (size < mountLength + 8) return Failure("Invalid PAK file index");
  const uint32_t count = LoadLe32(index.data() + 4 + mountLength);
  uint64_t position = mountLength + 8;
  std::vector<uint64_t> offsets;
  // A corrupt count must not reserve more than the index can hold.
  offsets.reserve(std::min<uint64_t>(count, (size - position) / kPakMinRecordSize));
  uint32_t record = 0;
  const auto truncated = [&record] { return Failure("Truncated PAK file index record {record}", record); };
  for (; record < count; ++record) {
    if (size - position < 4) return truncated();
    const uint64_t nameLength = LoadLe32(index.data() + position);
    position += 4;
    if (size - position < nameLength + kPakRecordFixedSize) return truncated();
    position += nameLength;
    // The offset is the first of the 48 fixed bytes. The record's sizes are not used, since a
    // member's region ends where the next one starts.
    offsets.push_back(LoadLe64(index.data() + position));
    const uint32_t method = LoadLe32(index.data() + position + kPakRecordMethodOffset);
    position += kPakRecordFixedSize;
    // Block bounds are present only when the method is non-zero. With 3 blocks, 4 + 3 x 16 = 52
    // bytes are stepped over before the trailer.
    if (method != 0) {
      if (size - position < 4) return truncated();
      const uint64_t blocks = LoadLe32(index.data() + position);
      position += 4;
      if (size - position < blocks * kPakBlockBoundsSize) return truncated();
      position += blocks * kPakBlockBoundsSize;
    }
    if (size - position < kPakRecordTrailerSize) return truncated();
    position += kPakRecordTrailerSize;
  }
  return offsets;
}

}  // namespace

// Makes three regions, headers, body and certificate table, each cut into maximum-size pieces
// counted from its own start. With a 10000-byte file, 1024 header bytes, a table at 9000 and a
// maximum of 4096, the chunks are 1024, then 4096 and 3880, then 1000 bytes. A table of another
// length leaves the body's cuts where they were.
MaybeType<Failure, void> FileChunker::SplitPeFile(RangeContext& context, uint64_t start, uint64_t end) {
  const uint64_t fileSize = end;
  uint8_t dos[kPeDosHeaderSize];
  auto read = Read(context, dos, start, sizeof dos);
  if (read.IsFailure()) return read;
  if (LoadLe16(dos) != kPeDosSignature) return Failure("Invalid PE DOS signature");
  const uint32_t lfanew = LoadLe32(dos + kPeLfanewOffset);
  uint8_t nt[kPeNtHeaderReadSize];
  read = Read(context, nt, lfanew, sizeof nt);
  if (read.IsFailure()) return read;
  if (LoadLe32(nt) != kPeNtSignature) return Failure("Invalid PE NT signature");
  const uint16_t magic = LoadLe16(nt + kPeMagicOffset);
  if (magic != kPe32Magic && magic != kPe32PlusMagic) return Failure("Unsupported PE type {type}", uint32_t{magic});
  const bool plus = magic == kPe32PlusMagic;
  const uint32_t rvaCount = LoadLe32(nt + (plus ? kPe32PlusRvaCountOffset : kPe32RvaCountOffset));
  const uint32_t certificate = LoadLe32(nt + (plus ? kPe32PlusCertificateOffset : kPe32CertificateOffset));
  // The entry exists only if the header declares more than 4 directories. Its address is a file
  // offset, not an RVA as in the other directories. Without a table the signature starts at the
  // file's end, which leaves the third region empty.
  const uint64_t signatureOffset =
      rvaCount > kPeCertificateDirectory && certificate != 0 ? uint64_t{certificate} : fileSize;
  const uint32_t headerSize = LoadLe32(nt + kPeSizeOfHeadersOffset);
  if (fileSize < headerSize) return Failure("Invalid PE header size {size}", headerSize);
  if (signatureOffset > fileSize || signatureOffset < headerSize) {
    return Failure("Invalid PE signature offset {offset}", signatureOffset);
  }
  return ChunkRegions(context, {{0, headerSize}, {headerSize, signatureOffset}, {signatureOffset, fileSize}},
                      FixedSizeVariant(params_));
}

// Works from the end of the file: the footer locates the index, and the index gives the member
// offsets. Only these offsets bound the regions, so bytes between two members go with the earlier
// one. The footer is chunked together with the index.
MaybeType<Failure, void> FileChunker::SplitPakFile(RangeContext& context, uint64_t start, uint64_t end) {
  const uint64_t fileSize = end;
  if (fileSize < kPakFooterSize) return Failure("Truncated PAK file of size {size}", fileSize);
  uint8_t footer[kPakFooterSize];
  auto read = Read(context, footer, end - kPakFooterSize, sizeof footer);
  if (read.IsFailure()) return read;
  const uint32_t magic = LoadLe32(footer + 1);
  const uint32_t version = LoadLe32(footer + 5);
  const uint64_t indexOffset = LoadLe64(footer + 9);
  const uint64_t indexSize = LoadLe64(footer + 17);
  if (magic != kPakMagic) return Failure("Invalid PAK file identifier {identifier}", magic);
  if (version < kPakMinVersion || version > kPakMaxVersion) {
    return Failure("Unsupported PAK file version {version}", version);
  }
  // Version 3 has no encryption flag, so byte 0 of its footer is ignored.
  const bool encrypted = version >= kPakFirstEncryptedVersion && footer[0] != 0;
  if (encrypted && keyBytes_.empty()) return Failure("PAK file key wasn't provided");
  // Must come before ReadBlock, which allocates the whole index at once; it also makes the cast to
  // 32 bits lossless.
  if (indexSize > kMaxIndexSize) return Failure("PAK file index too large at {size} bytes", indexSize);
  auto index = ReadBlock(context, indexOffset, static_cast<uint32_t>(indexSize));
  if (index.IsFailure()) return std::move(index.GetFailure());
  if (encrypted) {
    if (keyBytes_.size() < kPakKeySize) return Failure("Invalid PAK {size}-byte key", uint64_t{keyBytes_.size()});
    if (indexSize % kAesBlockSize != 0) return Failure("Invalid PAK file index of size {size}", indexSize);
    auto decrypted = DecryptPakIndex(index.GetValue(), keyBytes_.data());
    if (decrypted.IsFailure()) return decrypted;
    // The footer's hash is that of the decrypted index, so a wrong key shows up here and not as a
    // puzzling parse failure. A damaged index gives the same message.
    std::vector<uint8_t> digest;
    const std::vector<uint8_t>& bytes = index.GetValue();
    Sha1Digest(digest, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (digest.size() != kSha1Size || std::memcmp(digest.data(), footer + 25, kSha1Size) != 0) {
      return Failure("Incorrect PAK file key");
    }
  }
  auto offsets = ParsePakIndex(index.GetValue());
  if (offsets.IsFailure()) return std::move(offsets.GetFailure());
  std::vector<uint64_t>& members = offsets.GetValue();
  // The index may list members in any order. Offsets 500, 0, 500 with the index at 900 give [0,
  // 500), [500, 500), [500, 900) and then the index; the empty region yields no chunk.
  std::sort(members.begin(), members.end());
  std::vector<Region> regions;
  regions.reserve(members.size() + 1);
  for (size_t i = 0; i < members.size(); ++i) {
    regions.push_back({members[i], i + 1 < members.size() ? members[i + 1] : indexOffset});
  }
  regions.push_back({indexOffset, end});
  return ChunkRegions(context, regions, params_);
}

// Makes regions of the header with its table, of each stored chunk and of the gaps between them.
// Entry offsets and sizes are 32-bit values held in 64 bits, so the sums below can't wrap.
MaybeType<Failure, void> FileChunker::SplitWadFile(RangeContext& context, uint64_t start, uint64_t end) {
  const uint64_t fileSize = end;
  uint8_t header[kWadV3HeaderSize];
  // Four bytes are enough to tell the version, which decides the header's length; the header is
  // then read again from its start. The buffer has room for the longer one, version 3.
  auto read = Read(context, header, start, 4);
  if (read.IsFailure()) return read;
  if (header[0] != 'K' || header[1] != 'W') return Failure("Invalid Wad file identifier");
  const uint32_t major = header[2];
  if (major != 2 && major != 3) return Failure("Unsupported Wad file version {version}", major);
  uint64_t tableOffset = kWadV3HeaderSize;
  uint32_t count = 0;
  if (major == 2) {
    read = Read(context, header, start, kWadV2HeaderSize);
    if (read.IsFailure()) return read;
    tableOffset = LoadLe16(header + 96);
    const uint32_t entrySize = LoadLe16(header + 98);
    if (entrySize != kWadEntrySize) return Failure("Invalid Wad file table of contents entry size {size}", entrySize);
    count = LoadLe32(header + 100);
  } else {
    read = Read(context, header, start, kWadV3HeaderSize);
    if (read.IsFailure()) return read;
    count = LoadLe32(header + 268);
  }
  if (count > kMaxWadEntries) return Failure("WAD file table of contents too large at {count} chunks", count);
  const uint64_t tableEnd = tableOffset + uint64_t{kWadEntrySize} * count;
  if (tableEnd > fileSize) return Failure("Truncated Wad file table of contents at offset {offset}", tableOffset);
  auto table = ReadBlock(context, tableOffset, static_cast<uint32_t>(tableEnd - tableOffset));
  if (table.IsFailure()) return std::move(table.GetFailure());

  struct Entry {
    uint64_t id;
    uint64_t offset;
    uint64_t size;
    bool skip;
  };
  std::vector<Entry> entries(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = table.GetValue().data() + uint64_t{kWadEntrySize} * i;
    entries[i] = {LoadLe64(p), LoadLe32(p + 8), LoadLe32(p + 12), p[21] != 0};
  }
  // The table may be in another order than the data. The stable sort keeps entries with equal
  // offsets in table order, so the entry named in a failure is predictable.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
  std::vector<Region> regions;
  regions.reserve(2 * uint64_t{count} + 2);
  // Take a 700-byte version 3 file with two entries, 100 bytes at 400 and 50 at 600. The table
  // ends at 272 + 2 x 32 = 336, and the regions are [0, 336), [336, 400), [400, 500), [500, 600),
  // [600, 650) and [650, 700).
  regions.push_back({0, tableEnd});
  uint64_t position = tableEnd;
  for (const Entry& entry : entries) {
    // Such an entry adds no region and its offset isn't checked; bytes it points to belong to
    // whichever region spans them.
    if (entry.skip || entry.size == 0) continue;
    // `position` is the end of the last region, so this refuses a chunk that overlaps the table or
    // the chunk before it, including a second entry at the same offset.
    if (entry.offset < position) {
      return Failure("Invalid offset {offset} for Wad file chunk {chunkId@hex}", entry.offset, entry.id);
    }
    if (entry.offset > fileSize || entry.offset + entry.size > fileSize) {
      return Failure("Truncated Wad file chunk data for chunk ID {chunkId@hex}", entry.id);
    }
    regions.push_back({position, entry.offset});
    regions.push_back({entry.offset, entry.offset + entry.size});
    position = entry.offset + entry.size;
  }
  regions.push_back({position, fileSize});
  return ChunkRegions(context, regions, params_);
}

// Walks the header, whose fields shift with the lengths of the strings, to find the metadata, then
// makes a region of each block as stored. The metadata are decompressed to learn the block sizes;
// the blocks themselves are not.
MaybeType<Failure, void> FileChunker::SplitUnityFile(RangeContext& context, uint64_t start, uint64_t end) {
  const uint64_t fileSize = end;
  auto signature = ReadUnityString(context, start, end);
  if (signature.IsFailure()) {
    return std::move(signature.GetFailure().PrependContext("Error reading Unity archive signature"));
  }
  if (signature.GetValue() != kUnitySignature) return Failure("Invalid Unity archive signature");
  const uint64_t s = signature.GetValue().size();
  uint8_t field[kUnityHeaderSize];
  auto read = Read(context, field, s + 1, 4);
  if (read.IsFailure()) return std::move(read.GetFailure().PrependContext("Error reading Unity archive version"));
  const uint32_t version = LoadBe32(field);
  if (version > kMaxUnityVersion) return Failure("Unsupported Unity archive version {version}", version);
  auto engine = ReadUnityString(context, s + 5, end);
  if (engine.IsFailure()) {
    return std::move(engine.GetFailure().PrependContext("Error reading Unity archive Unity version"));
  }
  // Each string takes its length plus a NUL. After the 7-byte signature the version is at 8 and
  // the engine string at 12. An engine string of 6 characters puts the generator at 19, and a
  // generator of 8 puts the header at 28 and its end, `h`, at 48.
  const uint64_t generatorOffset = s + 5 + engine.GetValue().size() + 1;
  auto generator = ReadUnityString(context, generatorOffset, end);
  if (generator.IsFailure()) {
    return std::move(generator.GetFailure().PrependContext("Error reading Unity archive generator version"));
  }
  const uint64_t headerOffset = generatorOffset + generator.GetValue().size() + 1;
  read = Read(context, field, headerOffset, kUnityHeaderSize);
  if (read.IsFailure()) return std::move(read.GetFailure().PrependContext("Error reading Unity archive header"));
  const uint64_t h = headerOffset + kUnityHeaderSize;
  const uint32_t compressedSize = LoadBe32(field + 8);
  const uint32_t uncompressedSize = LoadBe32(field + 12);
  const uint32_t flags = LoadBe32(field + 16);
  // Both sizes come from the file and decide allocations, so they are capped first. The cap also
  // keeps them within the int that LZ4 takes.
  for (const uint32_t size : {compressedSize, uncompressedSize}) {
    if (size > kMaxIndexSize) return Failure("Unity archive metadata size too large at {size} bytes", size);
  }
  const bool atEnd = (flags & kUnityMetadataAtEnd) != 0;
  // Metadata said to be larger than the file cannot lie at its end.
  if (atEnd && compressedSize > fileSize) return Failure("Truncated Unity archive");
  const uint64_t metadataOffset = atEnd ? fileSize - compressedSize : h;
  const uint64_t blocksStart = atEnd ? h : h + compressedSize;

  const uint32_t compression = flags & kUnityCompressionMask;
  auto stored = ReadBlock(context, metadataOffset, compression == 0 ? uncompressedSize : compressedSize);
  if (stored.IsFailure()) return std::move(stored.GetFailure().PrependContext("Error reading Unity archive metadata"));
  std::vector<uint8_t> metadata;
  switch (compression) {
    case 0:
      metadata = std::move(stored.GetValue());
      break;
    case 1:
      return Failure("Unsupported non-chunk-based compression {compression} in Unity archive", "LZMA");
    case 4:
      return Failure("Unsupported non-chunk-based compression {compression} in Unity archive", "LZHAM");
    case 2:
    case 3: {
      metadata.resize(uncompressedSize);
      const int decoded =
          LZ4_decompress_safe(reinterpret_cast<const char*>(stored.GetValue().data()),
                              reinterpret_cast<char*>(metadata.data()), static_cast<int>(compressedSize),
                              static_cast<int>(uncompressedSize));
      // A short result is refused too: the rest of `metadata` would still be the zeros from
      // resize, and they would be parsed as table data.
      if (decoded < 0 || static_cast<uint32_t>(decoded) != uncompressedSize) {
        return Failure("Error decompressing Unity archive metadata: LZ4_decompress_safe returned {errorCode}",
                       int32_t{decoded});
      }
      break;
    }
    default:
      return Failure("Unknown Unity archive compression type: {compression}", compression);
  }
  if (metadata.size() < kUnityBlockTableOffset) return Failure("Truncated Unity archive metadata");
  const uint32_t blocks = LoadBe32(metadata.data() + kUnityBlockCountOffset);
  // The product is taken in 64 bits, because a corrupt count could wrap it in 32 bits and pass the
  // check.
  if (metadata.size() < kUnityBlockTableOffset + uint64_t{kUnityBlockSize} * blocks) {
    return Failure("Truncated Unity archive metadata");
  }
  std::vector<Region> regions;
  regions.reserve(uint64_t{blocks} + 3);
  regions.push_back({0, h});
  if (!atEnd) regions.push_back({h, h + compressedSize});
  uint64_t position = blocksStart;
  for (uint32_t i = 0; i < blocks; ++i) {
    // The + 4 steps over the uncompressed size: a region needs the bytes the block takes up in the
    // file.
    const uint64_t size = LoadBe32(metadata.data() + kUnityBlockTableOffset + uint64_t{kUnityBlockSize} * i + 4);
    if (position + size > fileSize) return Failure("Truncated Unity archive");
    regions.push_back({position, position + size});
    position += size;
  }
  // Whatever follows the last block, including metadata stored at the end, so that the regions
  // reach the end of the file.
  if (position < fileSize) regions.push_back({position, fileSize});
  return ChunkRegions(context, regions, params_);
}

}  // namespace Kest
