// HPACK integers, string literals, the Huffman code and the static table.
#include "remoting/transports/HpackPrimitives.h"

#include <cstring>

namespace Kest {

// The order of the rows is part of the wire format, because peers name a row by its position:
// {":method", "GET"} is index 2 and {":method", "POST"} is index 3. Moving a row changes what
// received indexes mean without an error here, and a dropped row still compiles, leaving a blank
// last entry.
const HpackStaticEntry HpackStaticTable[kHpackStaticEntries] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

// Row n holds the code of octet n, so '0' (48) is {0x0, 5}. The decoder tree, the length count and
// the encoder all read this table: a wrong row can still round-trip locally and yet disagree with
// peers. No code may be the beginning of another, or the tree could not tell them apart.
const HpackHuffmanCode HpackHuffmanCodes[257] = {
    {0x1ff8, 13},     {0x7fffd8, 23},   {0xfffffe2, 28},  {0xfffffe3, 28},  {0xfffffe4, 28},
    {0xfffffe5, 28},  {0xfffffe6, 28},  {0xfffffe7, 28},  {0xfffffe8, 28},  {0xffffea, 24},
    {0x3ffffffc, 30}, {0xfffffe9, 28},  {0xfffffea, 28},  {0x3ffffffd, 30}, {0xfffffeb, 28},
    {0xfffffec, 28},  {0xfffffed, 28},  {0xfffffee, 28},  {0xfffffef, 28},  {0xffffff0, 28},
    {0xffffff1, 28},  {0xffffff2, 28},  {0x3ffffffe, 30}, {0xffffff3, 28},  {0xffffff4, 28},
    {0xffffff5, 28},  {0xffffff6, 28},  {0xffffff7, 28},  {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28},  {0xffffffb, 28},  {0x14, 6},        {0x3f8, 10},      {0x3f9, 10},
    {0xffa, 12},      {0x1ff9, 13},     {0x15, 6},        {0xf8, 8},        {0x7fa, 11},
    {0x3fa, 10},      {0x3fb, 10},      {0xf9, 8},        {0x7fb, 11},      {0xfa, 8},
    {0x16, 6},        {0x17, 6},        {0x18, 6},        {0x0, 5},         {0x1, 5},
    {0x2, 5},         {0x19, 6},        {0x1a, 6},        {0x1b, 6},        {0x1c, 6},
    {0x1d, 6},        {0x1e, 6},        {0x1f, 6},        {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},     {0x20, 6},        {0xffb, 12},      {0x3fc, 10},      {0x1ffa, 13},
    {0x21, 6},        {0x5d, 7},        {0x5e, 7},        {0x5f, 7},        {0x60, 7},
    {0x61, 7},        {0x62, 7},        {0x63, 7},        {0x64, 7},        {0x65, 7},
    {0x66, 7},        {0x67, 7},        {0x68, 7},        {0x69, 7},        {0x6a, 7},
    {0x6b, 7},        {0x6c, 7},        {0x6d, 7},        {0x6e, 7},        {0x6f, 7},
    {0x70, 7},        {0x71, 7},        {0x72, 7},        {0xfc, 8},        {0x73, 7},
    {0xfd, 8},        {0x1ffb, 13},     {0x7fff0, 19},    {0x1ffc, 13},     {0x3ffc, 14},
    {0x22, 6},        {0x7ffd, 15},     {0x3, 5},         {0x23, 6},        {0x4, 5},
    {0x24, 6},        {0x5, 5},         {0x25, 6},        {0x26, 6},        {0x27, 6},
    {0x6, 5},         {0x74, 7},        {0x75, 7},        {0x28, 6},        {0x29, 6},
    {0x2a, 6},        {0x7, 5},         {0x2b, 6},        {0x76, 7},        {0x2c, 6},
    {0x8, 5},         {0x9, 5},         {0x2d, 6},        {0x77, 7},        {0x78, 7},
    {0x79, 7},        {0x7a, 7},        {0x7b, 7},        {0x7ffe, 15},     {0x7fc, 11},
    {0x3ffd, 14},     {0x1ffd, 13},     {0xffffffc, 28},  {0xfffe6, 20},    {0x3fffd2, 22},
    {0xfffe7, 20},    {0xfffe8, 20},    {0x3fffd3, 22},   {0x3fffd4, 22},   {0x3fffd5, 22},
    {0x7fffd9, 23},   {0x3fffd6, 22},   {0x7fffda, 23},   {0x7fffdb, 23},   {0x7fffdc, 23},
    {0x7fffdd, 23},   {0x7fffde, 23},   {0xffffeb, 24},   {0x7fffdf, 23},   {0xffffec, 24},
    {0xffffed, 24},   {0x3fffd7, 22},   {0x7fffe0, 23},   {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},   {0x7fffe3, 23},   {0x7fffe4, 23},   {0x1fffdc, 21},   {0x3fffd8, 22},
    {0x7fffe5, 23},   {0x3fffd9, 22},   {0x7fffe6, 23},   {0x7fffe7, 23},   {0xffffef, 24},
    {0x3fffda, 22},   {0x1fffdd, 21},   {0xfffe9, 20},    {0x3fffdb, 22},   {0x3fffdc, 22},
    {0x7fffe8, 23},   {0x7fffe9, 23},   {0x1fffde, 21},   {0x7fffea, 23},   {0x3fffdd, 22},
    {0x3fffde, 22},   {0xfffff0, 24},   {0x1fffdf, 21},   {0x3fffdf, 22},   {0x7fffeb, 23},
    {0x7fffec, 23},   {0x1fffe0, 21},   {0x1fffe1, 21},   {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},   {0x3fffe1, 22},   {0x7fffee, 23},   {0x7fffef, 23},   {0xfffea, 20},
    {0x3fffe2, 22},   {0x3fffe3, 22},   {0x3fffe4, 22},   {0x7ffff0, 23},   {0x3fffe5, 22},
    {0x3fffe6, 22},   {0x7ffff1, 23},   {0x3ffffe0, 26},  {0x3ffffe1, 26},  {0xfffeb, 20},
    {0x7fff1, 19},    {0x3fffe7, 22},   {0x7ffff2, 23},   {0x3fffe8, 22},   {0x1ffffec, 25},
    {0x3ffffe2, 26},  {0x3ffffe3, 26},  {0x3ffffe4, 26},  {0x7ffffde, 27},  {0x7ffffdf, 27},
    {0x3ffffe5, 26},  {0xfffff1, 24},   {0x1ffffed, 25},  {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26},  {0x7ffffe0, 27},  {0x7ffffe1, 27},  {0x3ffffe7, 26},  {0x7ffffe2, 27},
    {0xfffff2, 24},   {0x1fffe4, 21},   {0x1fffe5, 21},   {0x3ffffe8, 26},  {0x3ffffe9, 26},
    {0xffffffd, 28},  {0x7ffffe3, 27},  {0x7ffffe4, 27},  {0x7ffffe5, 27},  {0xfffec, 20},
    {0xfffff3, 24},   {0xfffed, 20},    {0x1fffe6, 21},   {0x3fffe9, 22},   {0x1fffe7, 21},
    {0x1fffe8, 21},   {0x7ffff3, 23},   {0x3fffea, 22},   {0x3fffeb, 22},   {0x1ffffee, 25},
    {0x1ffffef, 25},  {0xfffff4, 24},   {0xfffff5, 24},   {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26},  {0x7ffffe6, 27},  {0x3ffffec, 26},  {0x3ffffed, 26},  {0x7ffffe7, 27},
    {0x7ffffe8, 27},  {0x7ffffe9, 27},  {0x7ffffea, 27},  {0x7ffffeb, 27},  {0xffffffe, 28},
    {0x7ffffec, 27},  {0x7ffffed, 27},  {0x7ffffee, 27},  {0x7ffffef, 27},  {0x7fffff0, 27},
    {0x3ffffee, 26},  {0x3fffffff, 30},
};

namespace {

// The Huffman decoder walks the code tree four bits at a time: a state is an
// inner node of the tree (0 is the root), and each (state, nibble) entry says
// where the four bits lead and which octet they completed, if any. Codes are
// at least 5 bits long, so a nibble completes at most one.
constexpr uint8_t kEmits = 1;  // `symbol` was completed on the way
constexpr uint8_t kFails = 2;  // the way runs into the end-of-string code
// A full binary tree with 257 leaves (256 octets and the end-of-string code) has 256 inner nodes,
// so the states fit exactly.
constexpr int kInnerNodes = 256;

// `symbol` counts only when kEmits is set, since 0 is itself a valid octet. After kFails, `next`
// is still a valid state number but has no meaning.
struct HuffmanStep {
  uint16_t next;
  uint8_t symbol;
  uint8_t flags;
};

// What ending the input in a state means: at the root or with 1 to 7 one-bits
// since the last 0-bit the rest is padding; 8 or more are not; after a 0-bit
// a code was cut short.
enum class HuffmanEnd : uint8_t { Accept, Padding, Truncated };

// `steps` is indexed by state, then by nibble, high nibble of an octet first. `ends` is looked up
// once, with the state left after the last octet.
struct HuffmanDecoder {
  HuffmanStep steps[kInnerNodes][16];
  HuffmanEnd ends[kInnerNodes];
};

// Works in two passes: first the codes are inserted bit by bit into a tree, then each inner node
// is walked with all 16 nibbles to fill the flat tables.
HuffmanDecoder BuildHuffmanDecoder() {
  // The tree: inner nodes only, children are inner node numbers or leaves
  // (symbol + 512); -1 where a child is missing (the end-of-string path).
  struct Node {
    int child[2] = {-1, -1};
    int depth = 0;
    int ones = 0;  // one-bits at the end of the path to this node
  };
  std::vector<Node> nodes(1);
  // Stops before entry 256, so the end-of-string code gets no leaf and its place in the tree stays
  // -1. That gap is what the second pass turns into kFails.
  for (int symbol = 0; symbol < 256; ++symbol) {
    const HpackHuffmanCode& code = HpackHuffmanCodes[symbol];
    int at = 0;
    // Goes from the highest bit down, the order in which bits arrive. For 'a' (0x3, 5 bits: 00011)
    // the bits 0, 0, 0, 1 lead through inner nodes and the last 1 stores the leaf 512 + 97 = 609.
    for (int bit = code.bits - 1; bit >= 0; --bit) {
      int b = (code.code >> bit) & 1;
      if (bit == 0) {
        nodes[at].child[b] = 512 + symbol;
        break;
      }
      if (nodes[at].child[b] < 0) {
        Node inner;
        inner.depth = nodes[at].depth + 1;
        inner.ones = b != 0 ? nodes[at].ones + 1 : 0;
        nodes.push_back(inner);
        // Nodes are linked by number, not by pointer or reference, because push_back may move the
        // vector's storage.
        nodes[at].child[b] = static_cast<int>(nodes.size()) - 1;
      }
      at = nodes[at].child[b];
    }
  }
  HuffmanDecoder decoder{};
  for (size_t state = 0; state < nodes.size() && state < kInnerNodes; ++state) {
    // The root is tested by its number because its run of one-bits is 0, the same as for a node
    // reached by a 0-bit.
    decoder.ends[state] = state == 0 || (nodes[state].ones >= 1 && nodes[state].ones <= 7)
                              ? HuffmanEnd::Accept
                          : nodes[state].ones == 0 ? HuffmanEnd::Truncated
                                                   : HuffmanEnd::Padding;
    for (int nibble = 0; nibble < 16; ++nibble) {
      HuffmanStep step{};
      int at = static_cast<int>(state);
      // For 'a' followed by padding (0x1F), nibble 0001 goes from the root to an inner node
      // without a symbol. From there nibble 1111 completes 'a' with its first bit, and the other
      // three walk on from the root.
      for (int bit = 3; bit >= 0; --bit) {
        int child = nodes[at].child[(nibble >> bit) & 1];
        if (child < 0) {
          // Overwriting the flags loses no symbol: after one is completed at most three bits of
          // the nibble are left, too few to get from the root to the end of a 30-bit code.
          step.flags = kFails;
          break;
        }
        if (child >= 512) {
          step.symbol = static_cast<uint8_t>(child - 512);
          step.flags |= kEmits;
          // The remaining bits of the nibble already belong to the next code, so the walk restarts
          // at the root.
          at = 0;
        } else {
          at = child;
        }
      }
      step.next = static_cast<uint16_t>(at);
      decoder.steps[state][nibble] = step;
    }
  }
  return decoder;
}

// The tables are built on the first call and shared from then on. C++ makes the initialization of
// a local static safe when several threads arrive at once, and the object is const afterwards.
const HuffmanDecoder& Decoder() {
  static const HuffmanDecoder decoder = BuildHuffmanDecoder();
  return decoder;
}

// Must not be given HpackError::None, whose text is null; the callers check for it first.
Failure ToFailure(HpackError error) { return Failure(HpackErrorText(error)); }

}  // namespace

// The switch has no default, so compilers can warn when a new enumerator lacks a message.
const char* HpackErrorText(HpackError error) {
  switch (error) {
    case HpackError::None:
      return nullptr;
    case HpackError::IntegerTruncated:
      return "Truncated stream while decoding integer";
    case HpackError::IntegerTooLarge:
      return "Encoded integer was too large";
    case HpackError::StringTruncated:
      return "Truncated stream while decoding string";
    case HpackError::HuffmanPadding:
      return "Invalid Huffman-encoded string padding";
    case HpackError::HuffmanTruncated:
      return "Truncated stream while decoding Huffman-encoded string";
  }
  return nullptr;
}

// The cursor advances with each octet read and is not put back on failure; `value` is written only
// on success.
HpackError HpackDecodeInteger(const uint8_t*& cursor, const uint8_t* end, unsigned prefixBits,
                              uint32_t& value) {
  if (cursor == end) return HpackError::IntegerTruncated;
  const uint32_t mask = (1u << prefixBits) - 1;
  uint32_t prefix = *cursor++ & mask;
  // A prefix with all bits set is no value of its own but announces continuation octets. With 7
  // bits, 0x05 is 5, while 0x7F 0x49 is 127 + 73 = 200.
  if (prefix < mask) {
    value = prefix;
    return HpackError::None;
  }
  uint64_t sum = 0;
  for (int count = 0;; ++count) {
    // Tested before the limit, so input that stops right after the fourth continuation octet
    // counts as truncated, and only a fifth octet that is really there counts as too large.
    if (cursor == end) return HpackError::IntegerTruncated;
    if (count == kHpackMaxIntegerContinuations) return HpackError::IntegerTooLarge;
    uint8_t octet = *cursor++;
    // The lowest seven bits come first. In 0x7F 0xAD 0x02 the continuations give 45 + (2 << 7) =
    // 301, and the prefix raises that to 428.
    sum += static_cast<uint64_t>(octet & 0x7F) << (7 * count);
    if ((octet & 0x80) == 0) break;
  }
  sum += prefix;
  if (sum > 0xFFFFFFFFu) return HpackError::IntegerTooLarge;
  value = static_cast<uint32_t>(sum);
  return HpackError::None;
}

// On failure `text` is cut back to the length it had on entry. The coded input must not lie inside
// `text`, because the resize may move its buffer.
HpackError HpackDecodeHuffman(const uint8_t* cursor, size_t count, std::string& text) {
  const HuffmanDecoder& decoder = Decoder();
  // At most 8 octets come out of 5 coded ones; reserve from the checked count.
  size_t start = text.size();
  // The extra octet is needed because each step below stores before it knows whether a symbol was
  // completed. Five coded octets can yield 8 symbols, and the store after the eighth still needs
  // room.
  text.resize(start + count * 8 / 5 + 1);
  char* out = text.data() + start;
  unsigned state = 0;
  for (const uint8_t* end = cursor + count; cursor != end; ++cursor) {
    const HuffmanStep& high = decoder.steps[state][*cursor >> 4];
    *out = static_cast<char>(high.symbol);
    // kEmits has to be 1, as it serves as the pointer increment. Without a completed symbol the
    // pointer stays and the next store overwrites the octet.
    out += high.flags & kEmits;
    const HuffmanStep& low = decoder.steps[high.next][*cursor & 0x0F];
    *out = static_cast<char>(low.symbol);
    out += low.flags & kEmits;
    // One test covers both nibbles. Looking up the low nibble after a failed high one stays within
    // the table, since `next` is an inner node even then.
    if (((high.flags | low.flags) & kFails) != 0) {
      text.resize(start);
      return HpackError::HuffmanPadding;
    }
    state = low.next;
  }
  // Drops the unused part of the reserve, so that only completed symbols remain.
  text.resize(static_cast<size_t>(out - text.data()));
  switch (decoder.ends[state]) {
    case HuffmanEnd::Accept:
      return HpackError::None;
    case HuffmanEnd::Padding:
      text.resize(start);
      return HpackError::HuffmanPadding;
    case HuffmanEnd::Truncated:
      text.resize(start);
      return HpackError::HuffmanTruncated;
  }
  return HpackError::None;
}

HpackError HpackDecodeString(const uint8_t*& cursor, const uint8_t* end, std::string& text) {
  if (cursor == end) return HpackError::StringTruncated;
  // Read before the length is decoded, because that moves the cursor off the octet holding the
  // flag.
  bool huffman = (*cursor & 0x80) != 0;
  uint32_t length = 0;
  HpackError error = HpackDecodeInteger(cursor, end, 7, length);
  if (error != HpackError::None) return error;
  // Compares against the octets left instead of forming cursor + length, which could point beyond
  // the input. It also keeps a huge announced length from causing a large allocation.
  if (static_cast<size_t>(end - cursor) < length) return HpackError::StringTruncated;
  // HpackDecodeHuffman appends, so old content must go first. Failures before this point leave
  // `text` as it was; a Huffman failure after it leaves `text` empty.
  text.clear();
  if (length == 0) return HpackError::None;
  if (huffman) {
    error = HpackDecodeHuffman(cursor, length, text);
    if (error != HpackError::None) return error;
  } else {
    text.assign(reinterpret_cast<const char*>(cursor), length);
  }
  cursor += length;
  return HpackError::None;
}

MaybeType<Failure, uint32_t> HpackReadInteger(const uint8_t*& cursor, const uint8_t* end,
                                              unsigned prefixBits) {
  uint32_t value = 0;
  HpackError error = HpackDecodeInteger(cursor, end, prefixBits, value);
  if (error != HpackError::None) return ToFailure(error);
  return value;
}

// `output` must not be empty, since the prefix is merged into its last octet with OR.
void HpackWriteInteger(std::vector<uint8_t>& output, uint32_t value, unsigned prefixBits) {
  const uint32_t mask = (1u << prefixBits) - 1;
  // A value equal to the mask does not fit the prefix: 127 with 7 bits becomes 0x7F 0x00, as a
  // reader takes a full prefix for the start of continuations.
  if (value < mask) {
    output.back() |= static_cast<uint8_t>(value);
    return;
  }
  output.back() |= static_cast<uint8_t>(mask);
  value -= mask;
  // For 428 with 7 bits, 301 is left: 0xAD carries its low seven bits and the continuation flag,
  // then 0x02 ends the integer. The octet after the loop is written even when it is 0.
  while (value >= 0x80) {
    output.push_back(static_cast<uint8_t>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  output.push_back(static_cast<uint8_t>(value));
}

MaybeType<Failure, std::string> HpackReadString(const uint8_t*& cursor, const uint8_t* end) {
  std::string text;
  HpackError error = HpackDecodeString(cursor, end, text);
  if (error != HpackError::None) return ToFailure(error);
  return text;
}

// Starts from an empty string, so the appending decoder yields just the decoded text.
MaybeType<Failure, std::string> HpackHuffmanDecode(const uint8_t* cursor, size_t count) {
  std::string text;
  HpackError error = HpackDecodeHuffman(cursor, count, text);
  if (error != HpackError::None) return ToFailure(error);
  return text;
}

// Sums the code lengths and rounds up to whole octets: "aaa" takes 15 bits, hence 2 octets. The
// cast to uint8_t matters where char is signed, as octets from 0x80 up would otherwise give
// negative indexes.
size_t HpackHuffmanLength(std::string_view text) {
  size_t bits = 0;
  for (char c : text) bits += HpackHuffmanCodes[static_cast<uint8_t>(c)].bits;
  return (bits + 7) / 8;
}

namespace {

// Appends the codes of `text` (exactly `length` octets, padded with 1-bits).
void AppendHuffmanCodes(std::vector<uint8_t>& output, std::string_view text, size_t length) {
  size_t at = output.size();
  // Grows the vector once and then writes through a raw pointer without bounds checks, so `length`
  // must be what HpackHuffmanLength gives for the same text. `text` must not point into `output`,
  // whose storage may move.
  output.resize(at + length);
  uint8_t* out = output.data() + at;
  uint64_t pending = 0;  // bits not yet written, right-aligned
  unsigned count = 0;    // how many
  for (char c : text) {
    const HpackHuffmanCode& code = HpackHuffmanCodes[static_cast<uint8_t>(c)];
    // At most 7 unwritten bits meet a code of at most 30, so 64 bits are ample. Bits already
    // written stay above them and are cut off by the casts to uint8_t.
    pending = (pending << code.bits) | code.code;
    count += code.bits;
    while (count >= 8) {
      count -= 8;
      *out++ = static_cast<uint8_t>(pending >> count);
    }
  }
  // For "a0" (00011 00000) the loop writes 0x18 and leaves two 0-bits, which become 0x3F with six
  // 1-bits of padding. When the codes end on an octet boundary, `out` is already past the last
  // octet and must not be written.
  if (count > 0) {
    *out = static_cast<uint8_t>((pending << (8 - count)) | (0xFFu >> count));
  }
}

void AppendRaw(std::vector<uint8_t>& output, std::string_view text) {
  // This octet, with the Huffman flag clear, must exist before HpackWriteInteger merges the length
  // into it.
  output.push_back(0x00);
  HpackWriteInteger(output, static_cast<uint32_t>(text.size()), 7);
  output.insert(output.end(), text.begin(), text.end());
}

}  // namespace

// Uses the Huffman form even where raw would be shorter; HpackWriteString is the one that chooses.
// An empty text gives the single octet 0x80.
void HpackHuffmanEncode(std::vector<uint8_t>& output, std::string_view text) {
  size_t length = HpackHuffmanLength(text);
  output.push_back(0x80);
  HpackWriteInteger(output, static_cast<uint32_t>(length), 7);
  AppendHuffmanCodes(output, text, length);
}

namespace {

// Counts the octets HpackWriteInteger would append plus the prefix octet, so the two must change
// together. With 7 bits, 126 takes 1 octet, 127 to 254 take 2 and 255 takes 3.
size_t IntegerLength(size_t value, unsigned prefixBits) {
  const size_t mask = (size_t{1} << prefixBits) - 1;
  if (value < mask) return 1;
  size_t length = 2;
  for (value -= mask; value >= 0x80; value >>= 7) ++length;
  return length;
}

}  // namespace

void HpackWriteString(std::vector<uint8_t>& output, std::string_view text) {
  // The shortest code still fills one octet after padding, so a single octet cannot gain and the
  // measuring is skipped.
  if (text.size() > 1) {
    size_t coded = HpackHuffmanLength(text);
    // Compares whole literals, length field included, and a tie goes to raw. "aa" needs 1 + 2
    // octets either way and stays raw; "aaa" needs 1 + 2 against 1 + 3 and is coded.
    if (IntegerLength(coded, 7) + coded < IntegerLength(text.size(), 7) + text.size()) {
      output.push_back(0x80);
      HpackWriteInteger(output, static_cast<uint32_t>(coded), 7);
      // Passes on the length measured above, where HpackHuffmanEncode would go through the text to
      // measure it again.
      AppendHuffmanCodes(output, text, coded);
      return;
    }
  }
  AppendRaw(output, text);
}

}  // namespace Kest
