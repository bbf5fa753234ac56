// VCDIFF delta files (RFC 3284) as the xdelta3 tool writes them.
//
// File header: 0xD6 0xC3 0xC4 0x00, Hdr_Indicator, then [secondary compressor
// id] when VCD_DECOMPRESS, [code table length, code table] when
// VCD_CODETABLE, [application header length, bytes] when VCD_APPHEADER.
// Window: Win_Indicator, [source segment size, source segment position] when
// VCD_SOURCE or VCD_TARGET, length of the delta encoding, target window
// length, Delta_Indicator, lengths of the data, instruction and address
// sections, [Adler-32 of the target window, 4 bytes big-endian] when
// VCD_ADLER32, then the three sections. Numbers are RFC 3284 varints: 7 bits
// a byte, most significant first, the top bit set on every byte but the last.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kest::KUPS::Common::Vcdiff {

inline constexpr uint8_t kMagic[4] = {0xD6, 0xC3, 0xC4, 0x00};

// Hdr_Indicator bits.
inline constexpr uint8_t kHeaderDecompress = 0x01;
inline constexpr uint8_t kHeaderCodeTable = 0x02;
inline constexpr uint8_t kHeaderAppHeader = 0x04;  // xdelta3's addition

// Win_Indicator bits.
inline constexpr uint8_t kWindowSource = 0x01;
inline constexpr uint8_t kWindowTarget = 0x02;
inline constexpr uint8_t kWindowAdler32 = 0x04;  // xdelta3's addition

// Instruction types of the code table.
enum InstructionType : uint8_t { kNoop = 0, kAdd = 1, kRun = 2, kCopy = 3 };

// Address cache sizes of the default code table (RFC 3284 5.1).
inline constexpr int kNearCacheSize = 4;
inline constexpr int kSameCacheSize = 3;
inline constexpr int kSameCacheEntries = kSameCacheSize * 256;
// Copy modes: 0 self, 1 here, 2.. near, then same.
inline constexpr int kModeSelf = 0;
inline constexpr int kModeHere = 1;
inline constexpr int kFirstNearMode = 2;
inline constexpr int kFirstSameMode = kFirstNearMode + kNearCacheSize;

// xdelta3's hard maximum for a target window; a larger one is refused before
// anything is allocated for it.
inline constexpr uint64_t kMaxTargetWindow = 1u << 24;
// A window's three sections together: what a 16 MiB window needs with room
// to spare (data <= target, at most one instruction and one address per
// produced byte or two). Bounds what one window may make us buffer.
inline constexpr uint64_t kMaxWindowSections = 4 * kMaxTargetWindow;
// A varint holds at most 64 bits: ten bytes.
inline constexpr int kMaxVarintBytes = 10;

// Return codes of the decoder, as the engine's callers print them.
inline constexpr int kCodeInternal = -17710;      // a source block could not be read
inline constexpr int kCodeInvalidInput = -17712;  // malformed or unsupported input
inline constexpr int kCodeNoSecondary = -17713;   // a secondary compressor is announced

}  // namespace Kest::KUPS::Common::Vcdiff
