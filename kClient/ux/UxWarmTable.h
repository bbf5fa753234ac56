// The sections of the UX's browser engine library that are read ahead of each
// UX start (so they sit in the file cache when the UX maps them), and the
// scrambling of the digest they must have. The build computes that digest
// with the ux-warm-digest tool and stores it scrambled.
//
// Constants only; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Kest::Client {

struct WarmSection {
  uint64_t offset;
  uint64_t length;
};

// Byte ranges of the engine build this client ships, read in this order.
// Together 44,617,728 bytes, ending at kWarmFileEnd.
inline constexpr std::array<WarmSection, 37> kWarmSections = {{
    {0x10000, 0x22b000},   {0x24e000, 0x31000},   {0x292000, 0x13b000},
    {0x456000, 0x7d000},   {0x4eb000, 0x105000},  {0x62f000, 0x26000},
    {0x6eb000, 0x45000},   {0x7a2000, 0x12e000},  {0x8e2000, 0x13a000},
    {0xa1f000, 0x52000},   {0xa75000, 0x8e000},   {0xb5e000, 0xe8000},
    {0xc57000, 0x278000},  {0xeda000, 0x1a7000},  {0x1140000, 0x335000},
    {0x14f7000, 0x217000}, {0x1725000, 0x62000},  {0x1798000, 0x8e000},
    {0x184c000, 0x15a000}, {0x19b4000, 0x17000},  {0x19d2000, 0x9a000},
    {0x1b53000, 0x3ca000}, {0x1f2b000, 0x1c7000}, {0x212d000, 0x158000},
    {0x229b000, 0x45000},  {0x22f3000, 0x6000},   {0x2367000, 0x1bb000},
    {0x2549000, 0x218000}, {0x27d9000, 0x3e5000}, {0x2c01000, 0x8b000},
    {0x2ca9000, 0x47000},  {0x2d15000, 0x40000},  {0x2da0000, 0x185000},
    {0x2f2e000, 0x2e000},  {0x2f6c000, 0x22c000}, {0x319f000, 0x90000},
    {0x3296000, 0x6000},
}};

inline constexpr uint64_t kWarmFileEnd = 0x329c000;

constexpr uint64_t WarmSectionsTotal() {
  uint64_t total = 0;
  for (const WarmSection& section : kWarmSections) total += section.length;
  return total;
}
static_assert(WarmSectionsTotal() == 44'617'728);

constexpr bool WarmSectionsAscend() {
  uint64_t end = 0;
  for (const WarmSection& section : kWarmSections) {
    if (section.offset < end || section.length == 0) return false;
    end = section.offset + section.length;
  }
  return end == kWarmFileEnd;
}
static_assert(WarmSectionsAscend());

// The digest's text: 40 upper-case hex digits.
inline constexpr size_t kWarmDigestLength = 40;

// The reversible scramble of the stored digest text: byte i is XORed with
// this key (applying it twice gives the text back).
constexpr uint8_t WarmDigestKey(size_t i) {
  return static_cast<uint8_t>(0xA7u ^ (i * 29u + 11u));
}

// The scrambled digest text, generated at build time.
extern const std::array<uint8_t, kWarmDigestLength> kScrambledWarmDigest;

}  // namespace Kest::Client
