// HPACK building blocks: prefixed integers, string literals with and without
// Huffman coding, and the static table. Readers work on a byte cursor over
// contiguous input; writers append to a byte vector. Nothing here knows about
// frames or streams. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Failure.h"

namespace Kest {

// One header field and an ordered header list (duplicates stay in order).
using HpackHeader = std::pair<std::string, std::string>;
using HpackHeaderList = std::vector<HpackHeader>;

// Continuation octets an integer may carry; a fifth one is refused (4 x 7
// bits already exceed the 32-bit results this decoder produces).
constexpr int kHpackMaxIntegerContinuations = 4;
// Each table entry costs its name, its value and this many octets (RFC 7541
// section 4.1).
constexpr uint32_t kHpackEntryOverhead = 32;
// Entries of the static table (RFC 7541 Appendix A); dynamic indexes follow.
constexpr uint32_t kHpackStaticEntries = 61;

// The static table: index i is HpackStaticTable[i - 1].
struct HpackStaticEntry {
  std::string_view name;
  std::string_view value;
};
extern const HpackStaticEntry HpackStaticTable[kHpackStaticEntries];

// One code of the Huffman table (RFC 7541 Appendix B), right-aligned.
struct HpackHuffmanCode {
  uint32_t code;
  uint8_t bits;
};
// Codes of the octets 0 to 255; entry 256 is the end-of-string code.
extern const HpackHuffmanCode HpackHuffmanCodes[257];

// Why a primitive read failed; None when it did not. The decoder keeps these
// until it has to make a Failure, so a good block builds none.
enum class HpackError : uint8_t {
  None,
  IntegerTruncated,
  IntegerTooLarge,
  StringTruncated,
  HuffmanPadding,
  HuffmanTruncated,
};

// The failure message of an error ("Truncated stream while decoding integer",
// ...); null for None.
const char* HpackErrorText(HpackError error);

// Status forms of the readers below: the result goes to `value` or `text`
// (`text` is replaced), the cursor moves as the readers below say.
HpackError HpackDecodeInteger(const uint8_t*& cursor, const uint8_t* end, unsigned prefixBits,
                              uint32_t& value);
HpackError HpackDecodeString(const uint8_t*& cursor, const uint8_t* end, std::string& text);
// Appends the decoded octets to `text`.
HpackError HpackDecodeHuffman(const uint8_t* cursor, size_t count, std::string& text);

// Reads an integer with an N-bit prefix (N 4 to 7) and moves the cursor past
// it. Fails with "Truncated stream while decoding integer" at the end of
// input and "Encoded integer was too large" after four continuation octets or
// above 4294967295.
MaybeType<Failure, uint32_t> HpackReadInteger(const uint8_t*& cursor, const uint8_t* end,
                                              unsigned prefixBits);

// Appends `value` with an N-bit prefix. The last octet of `output` already
// holds the representation's pattern bits with its low N bits clear.
void HpackWriteInteger(std::vector<uint8_t>& output, uint32_t value, unsigned prefixBits);

// Reads a string literal (raw or Huffman-coded). Fails with "Truncated stream
// while decoding string" when the input ends before the string does; integer
// and Huffman failures pass through. The cursor moves past the string only on
// success; after a failure it may stand past the length.
MaybeType<Failure, std::string> HpackReadString(const uint8_t*& cursor, const uint8_t* end);

// Appends a string literal: raw for texts of 0 or 1 octet and wherever the
// Huffman form is not shorter, Huffman-coded otherwise.
void HpackWriteString(std::vector<uint8_t>& output, std::string_view text);

// Decodes `count` Huffman-coded octets. Fails with "Invalid Huffman-encoded
// string padding" on the end-of-string code or on 8 or more padding bits, and
// with "Truncated stream while decoding Huffman-encoded string" when the input
// ends inside a code after a 0-bit.
MaybeType<Failure, std::string> HpackHuffmanDecode(const uint8_t* cursor, size_t count);

// The octet count of `text` Huffman-coded (padding included).
size_t HpackHuffmanLength(std::string_view text);

// Appends `text` as a Huffman-coded string literal (flag, length, codes; the
// last octet filled with 1-bits).
void HpackHuffmanEncode(std::vector<uint8_t>& output, std::string_view text);

}  // namespace Kest
