// Layouts and limits of the files the splitters understand. Fields are
// read with explicit loads: little-endian, except UnityFS (big-endian).
//
// PE image (type 3): "MZ" at 0, e_lfanew (u32) at 60; at e_lfanew "PE\0\0",
// the optional header at +24 (magic 0x10B PE32 or 0x20B PE32+), offsets
// below relative to e_lfanew.
//
// Pak archive (type 1), versions 3 to 5: a 45-byte footer at the end
//   0 u8 index-encrypted flag (versions 4 and up), 1 u32 magic, 5 u32
//   version, 9 u64 index offset, 17 u64 index size, 25 SHA-1 of the
//   (decrypted) index.
// The index: u32 mount-point length L, L bytes, u32 entry count, then per
// entry: u32 name length N, N bytes, u64 offset, u64 stored size, u64 size,
// u32 compression method, 20-byte hash, [u32 block count B, 16 x B bytes
// when the method is non-zero], u8 flags, u32 block size.
//
// WAD archive (type 2): "KW", major, minor. Version 2: 104-byte header with
// the table offset (u16) at 96, the entry size (u16, 32) at 98, the entry
// count (u32) at 100. Version 3: 272-byte header, the count (u32) at 268,
// the table at 272. Entries of 32 bytes: u64 id at 0, u32 data offset at 8,
// u32 stored size at 12, skip byte at 21.
//
// UnityFS bundle (type 6): "UnityFS\0", u32 format version, engine version
// and generator strings (NUL-terminated), then u64 total size, u32
// compressed and u32 uncompressed metadata size, u32 flags. The metadata
// hold the u32 block count at 16 and 10 bytes per block from 20: u32
// uncompressed size, u32 compressed size, u16 flags.
#pragma once

#include <cstdint>

namespace Kest::ArchiveFormat {

inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint64_t LoadBe64(const uint8_t* p) { return uint64_t{LoadBe32(p)} << 32 | LoadBe32(p + 4); }

// PE
inline constexpr uint32_t kPeDosHeaderSize = 64;
inline constexpr uint16_t kPeDosSignature = 0x5A4D;  // "MZ"
inline constexpr uint32_t kPeLfanewOffset = 60;
inline constexpr uint32_t kPeNtHeaderReadSize = 264;
inline constexpr uint32_t kPeNtSignature = 0x00004550;  // "PE\0\0"
inline constexpr uint32_t kPeMagicOffset = 24;
inline constexpr uint16_t kPe32Magic = 0x10B;
inline constexpr uint16_t kPe32PlusMagic = 0x20B;
inline constexpr uint32_t kPeSizeOfHeadersOffset = 84;
inline constexpr uint32_t kPe32RvaCountOffset = 116;
inline constexpr uint32_t kPe32CertificateOffset = 152;
inline constexpr uint32_t kPe32PlusRvaCountOffset = 132;
inline constexpr uint32_t kPe32PlusCertificateOffset = 168;
// The certificate table is data directory 4.
inline constexpr uint32_t kPeCertificateDirectory = 4;

// Pak
inline constexpr uint32_t kPakFooterSize = 45;
inline constexpr uint32_t kPakMagic = 0x5A6F12E1;
inline constexpr uint32_t kPakMinVersion = 3;
inline constexpr uint32_t kPakMaxVersion = 5;
inline constexpr uint32_t kPakFirstEncryptedVersion = 4;
// Indexes (and UnityFS metadata) are held in memory: 64 MiB at most.
inline constexpr uint64_t kMaxIndexSize = 0x4000000;
inline constexpr uint32_t kPakKeySize = 32;  // AES-256
inline constexpr uint32_t kAesBlockSize = 16;
inline constexpr uint32_t kSha1Size = 20;
// A record without compression blocks and with an empty name: the name
// length, 48 fixed bytes, the flags byte and the block size.
inline constexpr uint32_t kPakMinRecordSize = 4 + 48 + 5;
inline constexpr uint32_t kPakRecordFixedSize = 48;
inline constexpr uint32_t kPakRecordMethodOffset = 24;  // within the 48 fixed bytes
inline constexpr uint32_t kPakBlockBoundsSize = 16;
inline constexpr uint32_t kPakRecordTrailerSize = 5;

// WAD
inline constexpr uint32_t kWadV2HeaderSize = 104;
inline constexpr uint32_t kWadV3HeaderSize = 272;
inline constexpr uint32_t kWadEntrySize = 32;
inline constexpr uint32_t kMaxWadEntries = 0x200000;

// UnityFS
inline constexpr char kUnitySignature[] = "UnityFS";
inline constexpr uint32_t kMaxUnityVersion = 6;
inline constexpr uint32_t kUnityStringPiece = 64;
inline constexpr uint32_t kUnityHeaderSize = 20;
inline constexpr uint32_t kUnityMetadataAtEnd = 0x80;
inline constexpr uint32_t kUnityCompressionMask = 0x3F;
inline constexpr uint32_t kUnityBlockTableOffset = 20;
inline constexpr uint32_t kUnityBlockCountOffset = 16;
inline constexpr uint32_t kUnityBlockSize = 10;

}  // namespace Kest::ArchiveFormat
