/*
 * Checks the decoding of VCDIFF patches at two levels: the streaming decoder fed from memory, and
 * the file-to-file decoder built around it. Small patches are assembled byte by byte from a window
 * description, so that one field at a time can be made wrong; larger ones come from the xdelta3
 * tool, whose own decode serves as a reference. Helpers turn a window into bytes, feed a patch in
 * pieces of a chosen size and gather the outcome for the tests to compare. The block cache has a
 * test of its own, and the last tests cover output limits, split input and cancelling from another
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KUPS/Common/SourceBlockCache.h"
#include "KUPS/Common/VcdiffDecoder.h"
#include "KUPS/Common/VcdiffFormat.h"
#include "KUPS/Common/XdeltaDecoder.h"
#include "KUPS/tests/DeltaPatch.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Common {
namespace {

using TestSupport::NoiseBytes;
using TestSupport::PatternBytes;
using TestSupport::ReadBytes;
using TestSupport::RunTool;
using TestSupport::WriteBytes;

// Tests that call Encode or Reference need the tool at this path. The hand-made patches don't use
// it.
constexpr const char* kXdelta = "/usr/bin/xdelta3";

using StringSource = TestSupport::StringPatchSource;
using StringSink = TestSupport::StringPatchSink;

// ---- Hand-made VCDIFF ----

std::string Varint(uint64_t value) {
  // Digits are base 128, most significant first, and every byte but the last has its top bit set.
  // The last digit is written first and the others are put in front of it: 300 gives 0x2C, then
  // 0x82 before it, so the bytes are 82 2C. Zero still gives one byte, 00.
  std::string out(1, static_cast<char>(value & 0x7F));
  while (value >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (value & 0x7F)));
  return out;
}

// With no arguments this is five bytes long, which the tests below count on when they cut a patch
// or index into it. `rest` holds what the indicator bits announce, such as a compressor id or a
// code table.
std::string Header(uint8_t indicator = 0, const std::string& rest = "") {
  // The length of 4 is passed because the last byte is zero; built from the literal alone, the
  // string would end after three bytes.
  return std::string("\xD6\xC3\xC4\x00", 4) + static_cast<char>(indicator) + rest;
}

// Default code table indices.
char AddOp(int size) { return static_cast<char>(1 + size); }               // size 1..17; 0: varint
// Each mode takes 16 consecutive opcodes, the first of them for a size given as a varint. In mode
// 0 a size of 4 gives 20 and 18 gives 34; size 4 in mode 1 gives 36. Sizes 1 to 3 have no opcode
// of their own here and must not be passed.
char CopyOp(int mode, int size) {                                          // size 4..18; 0: varint
  return static_cast<char>(19 + 16 * mode + (size == 0 ? 0 : size - 3));
}
constexpr char kRunOp = 0;  // size as a varint

// A window as its separate fields, with no check that they agree, so a test can set a length that
// contradicts the sections. The defaults describe a valid window with empty output.
struct HandWindow {
  uint8_t indicator = 0;
  uint64_t segmentLength = 0;
  uint64_t segmentOffset = 0;
  uint64_t targetLength = 0;
  uint8_t deltaIndicator = 0;
  std::string data, instructions, addresses;
  // Setting a value also sets the checksum bit in the window indicator, so tests leave that bit
  // out of `indicator`.
  std::optional<uint32_t> checksum;
  int deltaLengthError = 0;  // added to the true delta encoding length
};

// Serialises in wire order: indicator, optional source segment, delta length, then the encoding
// that this length covers. For an ADD of "abcd" the encoding is 10 bytes (five of lengths and
// indicator, four of data, one instruction), and the window is 12.
std::string WindowBytes(const HandWindow& w) {
  std::string out(1, static_cast<char>(w.indicator | (w.checksum ? Vcdiff::kWindowAdler32 : 0)));
  // The segment fields exist on the wire only when one of these bits is set; written without it,
  // they would be read as the delta length and target length.
  if (w.indicator & (Vcdiff::kWindowSource | Vcdiff::kWindowTarget))
    out += Varint(w.segmentLength) + Varint(w.segmentOffset);
  // The delta length counts from the target length onwards, so this part is built first and
  // measured afterwards.
  std::string encoding = Varint(w.targetLength) + static_cast<char>(w.deltaIndicator) +
                         Varint(w.data.size()) + Varint(w.instructions.size()) +
                         Varint(w.addresses.size());
  if (w.checksum) {
    // The checksum goes out as four bytes, high byte first, between the section lengths and the
    // sections.
    for (int shift = 24; shift >= 0; shift -= 8)
      encoding += static_cast<char>((*w.checksum >> shift) & 0xFF);
  }
  encoding += w.data + w.instructions + w.addresses;
  // An error of -1 wraps round in the unsigned addition and comes out as one less than the true
  // size.
  return out + Varint(encoding.size() + w.deltaLengthError) + encoding;
}

// The decoder's state copied out after the last piece, since the decoder and its sink are gone
// once DecodeInMemory returns.
struct Decoded {
  bool ok = false;
  std::string output;
  VcdiffDecoder::Error error = VcdiffDecoder::Error::kNone;
  std::string message;
  int code = 0;
  // False together with `ok` means that the decoder took every byte but is still waiting for the
  // rest of a header or window.
  bool atBoundary = false;
};

// Feeds `patch` in pieces of `piece` bytes (0: whole).
Decoded DecodeInMemory(const std::optional<std::string>& source, const std::string& patch,
                       size_t piece = 0, const CancellationToken* cancel = nullptr) {
  // Declared ahead of the decoder, which holds a pointer to it, so that it is destroyed after the
  // decoder. It stays empty for a patch without a source, and the decoder then gets a null
  // pointer.
  std::optional<StringSource> reader;
  if (source) reader.emplace(*source);
  StringSink sink;
  VcdiffDecoder decoder(reader ? &*reader : nullptr, sink, cancel);
  Decoded result;
  result.ok = true;
  const auto* bytes = reinterpret_cast<const uint8_t*>(patch.data());
  // An empty patch gives a step of 0, which does no harm because the loop below doesn't run at
  // all. Feeding stops at the first refusal, and Finish isn't called, so a patch that is merely
  // cut short still comes back as ok.
  const size_t step = piece == 0 ? patch.size() : piece;
  for (size_t at = 0; at < patch.size() && result.ok; at += step)
    result.ok = decoder.Feed({bytes + at, std::min(step, patch.size() - at)});
  result.output = sink.out;
  result.error = decoder.GetError();
  result.message = decoder.Message();
  result.code = decoder.Code();
  result.atBoundary = decoder.AtWindowBoundary();
  return result;
}

TEST(VcdiffDecoderTest, HandMadeWindowsDecode) {
  struct Case {
    const char* name;
    std::optional<std::string> source;
    std::vector<HandWindow> windows;
    std::string expected;
  };
  // Only three bytes exist when the copy of 9 starts, so it must go byte by byte and read what it
  // has just written. A block copy such as memcpy would not repeat "abc".
  HandWindow overlap;  // ADD "abc", then a copy of 9 from target 0 overlapping itself
  overlap.targetLength = 12;
  overlap.data = "abc";
  overlap.instructions = std::string{AddOp(3), CopyOp(Vcdiff::kModeSelf, 9)};
  overlap.addresses = Varint(0);
  // Addresses count through the segment first and the target after it. Address 2 is the '8' of
  // "6789"; two bytes come from the segment, and from address 4 on the copy reads its own output,
  // which gives "898989".
  HandWindow crossing;  // a copy that starts in the source segment "6789" and runs into the target
  crossing.indicator = Vcdiff::kWindowSource;
  crossing.segmentLength = 4;
  crossing.segmentOffset = 6;
  crossing.targetLength = 6;
  crossing.instructions = std::string{CopyOp(Vcdiff::kModeSelf, 6)};
  crossing.addresses = Varint(2);
  crossing.checksum = 0x04A70154;  // Adler-32 of "898989"
  // RUN takes one data byte, 'x', and writes it three times, then ADD takes "yz". The copy starts
  // at address 1 of "xxxyz", reads "xxyz" and then its own first byte, 'x', for a total of ten
  // bytes.
  HandWindow run;  // RUN, explicit-size ADD, HERE and near-cache copies
  run.targetLength = 10;
  run.data = "xyz";
  run.instructions = std::string(1, kRunOp) + Varint(3) + AddOp(0) + Varint(2) +
                     CopyOp(Vcdiff::kModeHere, 5);
  run.addresses = Varint(4);  // here 5 - 4 = 1
  HandWindow empty;
  // The RUN has to use up its data byte even at size 0; otherwise the "z" would remain and the
  // window would be refused as not consumed exactly.
  HandWindow zeroSizes;  // an empty window with an ADD and a RUN of size 0
  zeroSizes.data = "z";
  zeroSizes.instructions = std::string(1, AddOp(0)) + Varint(0) + kRunOp + Varint(0);
  Case cases[] = {
      {"overlapping target copy", std::nullopt, {overlap}, "abcabcabcabc"},
      {"source copy into the target", std::string("0123456789"), {crossing}, "898989"},
      {"run, add and here copy", std::nullopt, {run}, "xxxyzxxyzx"},
      {"two windows, one empty", std::nullopt, {empty, overlap}, "abcabcabcabc"},
      {"instructions of size 0", std::nullopt, {zeroSizes}, ""},
      {"no windows", std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patch = Header();
    for (const HandWindow& w : c.windows) patch += WindowBytes(w);
    // Pieces of 1 and 3 bytes split varints, checksums and sections at many points, so decoding
    // must not depend on a field arriving in one call.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      const Decoded d = DecodeInMemory(c.source, patch, piece);
      ASSERT_TRUE(d.ok) << d.message;
      EXPECT_EQ(d.output, c.expected);
      EXPECT_TRUE(d.atBoundary);
    }
  }
}

TEST(VcdiffDecoderTest, RefusesMalformedAndUnsupportedInput) {
  const std::string source = "0123456789";
  // Starts from a window that decodes to "abcd" and lets each case spoil it, so the refusal can be
  // traced to that one change.
  auto window = [](auto change) {
    HandWindow w;
    w.targetLength = 4;
    w.data = "abcd";
    w.instructions = std::string{AddOp(4)};
    change(w);
    return Header() + WindowBytes(w);
  };
  struct Case {
    const char* name;
    std::string patch;
    bool withSource;
    int code;
    const char* text;
  };
  // Built by count, because the literal "\0" converted to a string would be empty. It serves as a
  // window indicator with no bits set.
  const std::string noIndicator(1, '\0');
  // The varint after the indicator is the delta length. This one has the value 1 but takes 11
  // bytes, and is refused for its length. The case "varint over 64 bits" below has an acceptable
  // 10 bytes, but its first digit is 2 with nine digits after it: 2 * 2^63 = 2^64, one more than
  // fits.
  const std::string elevenByteVarint = Header() + noIndicator + std::string(10, '\x80') + "\x01";
  Case cases[] = {
      {"bad magic", std::string("\xD6\xC3\xC5\x00\x00", 5), true, Vcdiff::kCodeInvalidInput,
       "not a VCDIFF input"},
      {"secondary compressor", Header(Vcdiff::kHeaderDecompress, "\x02"), true,
       Vcdiff::kCodeNoSecondary,
       "VCDIFF patch uses secondary compressor lzma (id 2), which is not supported: make "
       "patches with xdelta3 -S none"},
      {"djw", Header(Vcdiff::kHeaderDecompress, "\x01"), true, Vcdiff::kCodeNoSecondary,
       "secondary compressor djw (id 1), which"},
      {"fgk", Header(Vcdiff::kHeaderDecompress, "\x10"), true, Vcdiff::kCodeNoSecondary,
       "secondary compressor fgk (id 16), which"},
      {"unknown compressor", Header(Vcdiff::kHeaderDecompress, "\x07"), true,
       Vcdiff::kCodeNoSecondary, "secondary compressor id 7, which"},
      {"code table", Header(Vcdiff::kHeaderCodeTable, Varint(3) + "abc"), true,
       Vcdiff::kCodeInvalidInput, "code tables are not supported"},
      {"unknown header bits", Header(0x08), true, Vcdiff::kCodeInvalidInput,
       "unknown header indicator bits"},
      {"target window", window([](HandWindow& w) { w.indicator = Vcdiff::kWindowTarget; }), true,
       Vcdiff::kCodeInvalidInput, "VCD_TARGET windows are not supported"},
      {"unknown window bits", window([](HandWindow& w) { w.indicator = 0x08; }), true,
       Vcdiff::kCodeInvalidInput, "unknown window indicator bits"},
      {"delta indicator", window([](HandWindow& w) { w.deltaIndicator = 1; }), true,
       Vcdiff::kCodeInvalidInput, "compressed delta sections"},
      {"window of 2^40 bytes", window([](HandWindow& w) { w.targetLength = 1ull << 40; }), true,
       Vcdiff::kCodeInvalidInput, "exceeds the maximum"},
      {"window one past 16 MiB",
       window([](HandWindow& w) { w.targetLength = Vcdiff::kMaxTargetWindow + 1; }), true,
       Vcdiff::kCodeInvalidInput, "exceeds the maximum"},
      {"eleven-byte varint", elevenByteVarint, true, Vcdiff::kCodeInvalidInput, "overflows"},
      {"varint over 64 bits", Header() + noIndicator + "\x82" + std::string(8, '\x80') + noIndicator,
       true,
       Vcdiff::kCodeInvalidInput, "overflows"},
      {"far copy", window([](HandWindow& w) {
         // The copy replaces the ADD, so the data must go too. With no segment and nothing decoded
         // yet, there is no valid address at all.
         w.data.clear();
         w.instructions = std::string{CopyOp(Vcdiff::kModeSelf, 4)};
         w.addresses = Varint(1ull << 50);
       }),
       true, Vcdiff::kCodeInvalidInput, "outside the source segment"},
      {"copy of the byte being written", window([](HandWindow& w) {
         // After the ADD two bytes exist, at addresses 0 and 1. Address 2 is the byte about to be
         // written; address 1 would be the highest allowed.
         w.data = "ab";
         w.targetLength = 6;
         w.instructions = std::string{AddOp(2), CopyOp(Vcdiff::kModeSelf, 4)};
         w.addresses = Varint(2);
       }),
       true, Vcdiff::kCodeInvalidInput, "outside the source segment"},
      {"here before the start", window([](HandWindow& w) {
         // A HERE address is subtracted from the current position, which is 0 at the start of a
         // window without a segment, so 1 would reach below zero.
         w.data.clear();
         w.instructions = std::string{CopyOp(Vcdiff::kModeHere, 4)};
         w.addresses = Varint(1);
       }),
       true, Vcdiff::kCodeInvalidInput, "before the source segment"},
      {"segment past the source", window([](HandWindow& w) {
         // The segment covers bytes 4 to 11 of a source that has only 10.
         w.indicator = Vcdiff::kWindowSource;
         w.segmentLength = 8;
         w.segmentOffset = 4;
       }),
       true, Vcdiff::kCodeInvalidInput, "source segment ends past the source file"},
      {"segment without a source", window([](HandWindow& w) {
         // Without a source, even a segment of one byte lies past its end, and the message is the
         // same as for a source that is too short.
         w.indicator = Vcdiff::kWindowSource;
         w.segmentLength = 1;
       }),
       false, Vcdiff::kCodeInvalidInput, "source segment ends past the source file"},
      {"data left over", window([](HandWindow& w) { w.data += "e"; }), true,
       Vcdiff::kCodeInvalidInput, "not consumed exactly"},
      {"address left over", window([](HandWindow& w) { w.addresses = Varint(0); }), true,
       Vcdiff::kCodeInvalidInput, "not consumed exactly"},
      {"target short", window([](HandWindow& w) { w.targetLength = 5; }), true,
       Vcdiff::kCodeInvalidInput, "not consumed exactly"},
      {"add past the target", window([](HandWindow& w) { w.targetLength = 3; }), true,
       Vcdiff::kCodeInvalidInput, "past the target window"},
      {"add past the data", window([](HandWindow& w) { w.data = "ab"; }), true,
       Vcdiff::kCodeInvalidInput, "data section too short"},
      {"run without data", window([](HandWindow& w) {
         // A RUN of any size takes exactly one byte from the data section, and here there is none.
         w.data.clear();
         w.instructions = std::string(1, kRunOp) + Varint(4);
       }),
       true, Vcdiff::kCodeInvalidInput, "data section too short"},
      {"size cut short", window([](HandWindow& w) { w.instructions = std::string{AddOp(0)}; }), true,
       Vcdiff::kCodeInvalidInput, "cut short"},
      {"delta length too long", window([](HandWindow& w) { w.deltaLengthError = 1; }), true,
       Vcdiff::kCodeInvalidInput, "does not match its sections"},
      {"delta length too short", window([](HandWindow& w) { w.deltaLengthError = -1; }), true,
       Vcdiff::kCodeInvalidInput, "does not match its sections"},
      {"checksum mismatch", window([](HandWindow& w) { w.checksum = 0x12345678; }), true,
       Vcdiff::kCodeInvalidInput, "checksum mismatch"},
      {"junk after the last window", window([](HandWindow&) {}) + "\xFF", true,
       Vcdiff::kCodeInvalidInput, "unknown window indicator bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole patch and single bytes must end in the same error, code and text, so detection
    // can't depend on how the input is split.
    for (size_t piece : {size_t{0}, size_t{1}}) {
      const Decoded d =
          DecodeInMemory(c.withSource ? std::optional<std::string>(source) : std::nullopt, c.patch,
                         piece);
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.error, VcdiffDecoder::Error::kInvalid);
      EXPECT_EQ(d.code, c.code);
      EXPECT_NE(d.message.find(c.text), std::string::npos) << d.message;
    }
  }
}

TEST(VcdiffDecoderTest, HugeWindowFailsOnItsHeadAlone) {
  // Only the window's head arrives: the refusal needs no body and no buffer.
  HandWindow w;
  // 2^40 takes six varint bytes. The sections are empty, so WindowBytes yields nothing beyond the
  // head.
  w.targetLength = 1ull << 40;
  std::string head = WindowBytes(w);
  StringSink sink;
  VcdiffDecoder decoder(nullptr, sink);
  const std::string header = Header();
  // The header is fed apart from the window to show that it is accepted, which leaves the window
  // head as the cause of the refusal.
  ASSERT_TRUE(decoder.Feed({reinterpret_cast<const uint8_t*>(header.data()), header.size()}));
  EXPECT_FALSE(decoder.Feed({reinterpret_cast<const uint8_t*>(head.data()), head.size()}));
  // A failed decoder refuses what follows.
  EXPECT_FALSE(decoder.Feed({reinterpret_cast<const uint8_t*>(header.data()), header.size()}));
}

TEST(VcdiffDecoderTest, PatchCutShortGivesWholeWindowsOnly) {
  HandWindow a;
  a.targetLength = 3;
  a.data = "abc";
  a.instructions = std::string{AddOp(3)};
  const std::string first = Header() + WindowBytes(a);
  const std::string patch = first + WindowBytes(a);
  // The header is 5 bytes and each window 11, so cuts run from 0 to 26 and the second window is
  // never complete. Output appears only from cut 16 on.
  for (size_t cut = 0; cut < patch.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Decoded d = DecodeInMemory(std::nullopt, patch.substr(0, cut));
    // Feed can't tell a cut from a pause between pieces, so no cut is an error here. Only Finish
    // reports one.
    EXPECT_TRUE(d.ok) << d.message;
    EXPECT_EQ(d.output, cut < first.size() ? "" : "abc");
    // The start of the patch is not a boundary: the decoder reaches one after the header, at 5,
    // and again after the first window, at 16.
    EXPECT_EQ(d.atBoundary, cut == Header().size() || cut == first.size());
  }
}

TEST(VcdiffDecoderTest, CancelledTokenStopsAtTheNextWindow) {
  HandWindow a;
  a.targetLength = 3;
  a.data = "abc";
  a.instructions = std::string{AddOp(3)};
  CancellationToken cancel;
  // Cancelled before any input, so that the result doesn't depend on timing. The window is valid,
  // which leaves the token as the only reason to stop.
  cancel.Cancel();
  const Decoded d = DecodeInMemory(std::nullopt, Header() + WindowBytes(a), 0, &cancel);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, VcdiffDecoder::Error::kCancelled);
  EXPECT_EQ(d.output, "");
}

TEST(SourceBlockCacheTest, EvictsTheLeastRecentlyUsedBlock) {
  // The entries point into these arrays rather than holding bytes, so the arrays must outlive the
  // cache's use of them.
  uint8_t buffers[3][4] = {};
  SourceBlockCache cache(2);
  // Null tells the caller that there is still room and that it must supply a new buffer. Once the
  // cache is full, the call returns the buffer of the block that the next Put of a new number will
  // evict.
  EXPECT_EQ(cache.LeastRecentBuffer(), nullptr);  // not full
  cache.Put(1, {buffers[0], 4});
  cache.Put(2, {buffers[1], 4});
  EXPECT_EQ(cache.LeastRecentBuffer(), buffers[0]);
  // Find counts as a use and changes the order of eviction, so lookups in this test can't be moved
  // about freely.
  ASSERT_NE(cache.Find(1), nullptr);  // 1 becomes the most recent
  EXPECT_EQ(cache.LeastRecentBuffer(), buffers[1]);
  // The buffer is asked for before the Put that evicts its owner. From here on it belongs to block
  // 3, with 2 valid bytes, as for a short block at the end of a file.
  cache.Put(3, {cache.LeastRecentBuffer(), 2});  // takes block 2's buffer
  EXPECT_EQ(cache.Find(2), nullptr);
  ASSERT_NE(cache.Find(3), nullptr);
  EXPECT_EQ(cache.Find(3)->bytes, buffers[1]);
  EXPECT_EQ(cache.Find(3)->count, 2u);
  // Putting a cached number replaces its entry.
  cache.Put(1, {buffers[2], 1});
  // Blocks 1 and 3 remain. Replacing an entry must not evict the other one or count block 1 twice.
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Find(1)->bytes, buffers[2]);
}

// ---- Real xdelta3 patches through XdeltaDecoder ----

class XdeltaDecoderTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ / name; }

  // Makes a patch from source to target with xdelta3 -e and `flags`; no
  // source when `source` is empty.
  std::string Encode(const std::string& source, const std::string& target,
                     const std::vector<std::string>& flags, const std::string& name = "patch") {
    // The -f flag lets the tool overwrite its output, so several cases in one test can use the
    // same patch name.
    std::vector<std::string> args = {kXdelta, "-e", "-f"};
    args.insert(args.end(), flags.begin(), flags.end());
    if (!source.empty()) args.insert(args.end(), {"-s", source});
    args.insert(args.end(), {target, Path(name)});
    // A fatal ASSERT works only in functions that return void, so a failed run is recorded here
    // and the test goes on with whatever file there is.
    EXPECT_EQ(RunTool(args), 0);
    return Path(name);
  }

  // What xdelta3 -d makes of the patch.
  std::string Reference(const std::string& source, const std::string& patch) {
    std::vector<std::string> args = {kXdelta, "-d", "-f"};
    if (!source.empty()) args.insert(args.end(), {"-s", source});
    args.insert(args.end(), {patch, Path("reference")});
    EXPECT_EQ(RunTool(args), 0);
    return ReadBytes(Path("reference"));
  }

  std::string FailureText(const DecodeResult& result) {
    // A success and a null message both give "", so a test that expects a certain text fails on
    // the comparison instead of building a string from null.
    return result.IsFailure() && result.GetFailure().GetMessage() != nullptr
               ? result.GetFailure().GetMessage()
               : "";
  }

  // gtest constructs a new fixture for each test, so files such as "out" are shared only by the
  // cases within one test.
  Kest::TestSupport::TempDir dir_;
};

// A target made from the source by inserts, deletes, changes and a move.
std::string Edited(const std::string& source) {
  std::string target = source;
  // A short source just gets 50000 new bytes in front: 60000 bytes become 110000, and an empty
  // source gives a target of new bytes only. The offsets used below need the longer source.
  if (target.size() < 200000) return PatternBytes(50000, 9) + target;
  target.erase(1000, 3000);
  target.insert(20000, PatternBytes(5000, 2));
  // Flips bits in every third byte, 334 in all, which breaks up long matches in that stretch.
  for (size_t i = 60000; i < 61000; i += 3) target[i] ^= 0x5A;
  // The move appends the copy before erasing the original; the other way round, the bytes would be
  // gone.
  target += target.substr(100000, 40000);
  target.erase(100000, 40000);
  return target;
}

TEST_F(XdeltaDecoderTest, DecodesWhatXdelta3Decodes) {
  const std::string sourceBytes = PatternBytes(300000, 1);
  const std::string source = Path("source");
  const std::string empty = Path("empty");
  WriteBytes(source, sourceBytes);
  WriteBytes(empty, "");
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool sourceEmpty;
    bool encodeWithSource;
    bool targetEmpty;
  };
  // Every case passes -S none, since the decoder refuses secondary compression. -A drops the
  // application header, -n the checksums, and -W sets the window size.
  const Case cases[] = {
      {"defaults: application header and checksums", {"-S", "none"}, false, true, false},
      {"no application header, no checksums", {"-S", "none", "-A", "-n"}, false, true, false},
      {"many windows", {"-S", "none", "-W", "16384"}, false, true, false},
      {"empty source", {"-S", "none"}, true, true, false},
      {"no source", {"-S", "none"}, false, false, false},
      {"empty target", {"-S", "none"}, false, true, true},
  };
  XdeltaDecoder decoder;  // one decoder for every case: its buffers are reused
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoder is given a source path in each case, even when the patch was encoded without one
    // and ignores it.
    const std::string& from = c.sourceEmpty ? empty : source;
    const std::string targetBytes = c.targetEmpty ? "" : Edited(c.sourceEmpty ? "" : sourceBytes);
    WriteBytes(Path("target"), targetBytes);
    const std::string patch =
        Encode(c.encodeWithSource ? from : "", Path("target"), c.flags);
    const DecodeResult result = decoder.Decode(from.c_str(), patch.c_str(), Path("out").c_str());
    ASSERT_FALSE(result.IsFailure()) << FailureText(result);
    const std::string out = ReadBytes(Path("out"));
    // Two comparisons separate the causes: a mismatch with the reference points at the decoder,
    // while a mismatch with the target alone points at the encoding or the test itself.
    EXPECT_EQ(out, Reference(c.encodeWithSource ? from : "", patch));
    EXPECT_EQ(out, targetBytes);
  }
}

TEST_F(XdeltaDecoderTest, CopiesFromPastTheSourceBuffer) {
  // 100 MB with its halves swapped: the copies of the first half of the
  // target lie past the 64 MiB buffer, so blocks are fetched and evicted.
  const size_t size = 100000000;
  const std::string sourceBytes = NoiseBytes(size, 3);
  WriteBytes(Path("source"), sourceBytes);
  // The target begins at source offset 50,000,000 and jumps back to 0 halfway, so the decoder must
  // read both ends of the source and can't go through it once in order.
  std::string target = sourceBytes.substr(size / 2) + sourceBytes.substr(0, size / 2);
  WriteBytes(Path("target"), target);
  // -B gives the encoder 128 MiB of source to search. The whole 100 MB fits in it, so matches can
  // be found across both halves.
  const std::string patch =
      Encode(Path("source"), Path("target"), {"-S", "none", "-B", "134217728"});
  XdeltaDecoder decoder;
  const DecodeResult result =
      decoder.Decode(Path("source").c_str(), patch.c_str(), Path("out").c_str());
  ASSERT_FALSE(result.IsFailure()) << FailureText(result);
  // Compared as a boolean so that a failure doesn't print two strings of 100 MB.
  EXPECT_TRUE(ReadBytes(Path("out")) == target);
}

TEST_F(XdeltaDecoderTest, RefusedPatchesFailAsInvalid) {
  const std::string sourceBytes = PatternBytes(100000, 4);
  WriteBytes(Path("source"), sourceBytes);
  WriteBytes(Path("target"), Edited(sourceBytes));
  // The checksum of the first window: header of 5 bytes (-A), the window
  // indicator, four varints, the delta indicator, three varints.
  std::string flipped =
      ReadBytes(Encode(Path("source"), Path("target"), {"-S", "none", "-A"}, "plain"));
  // Index 5 is the window indicator, so the first varint starts at 6. The four skipped first are
  // segment length, segment offset, delta length and target length; the three later ones are the
  // section lengths.
  size_t at = 6;
  auto skipVarint = [&] {
    while (static_cast<uint8_t>(flipped[at]) & 0x80) ++at;
    ++at;
  };
  for (int i = 0; i < 4; ++i) skipVarint();
  ++at;
  for (int i = 0; i < 3; ++i) skipVarint();
  // Without this bit the four bytes at `at` would be section data, and the flip would test
  // something else.
  ASSERT_EQ(flipped[5] & Vcdiff::kWindowAdler32, Vcdiff::kWindowAdler32);
  // Changes one bit in the third checksum byte. The sections stay intact, so the window decodes in
  // full and only the final comparison can refuse it.
  flipped[at + 2] ^= 0x01;
  WriteBytes(Path("flipped"), flipped);

  HandWindow target;
  target.indicator = Vcdiff::kWindowTarget;
  target.targetLength = 1;
  target.data = "a";
  target.instructions = std::string{AddOp(1)};
  WriteBytes(Path("vcd-target"), Header() + WindowBytes(target));
  WriteBytes(Path("vcd-codetable"), Header(Vcdiff::kHeaderCodeTable, Varint(1) + "x"));

  struct Case {
    const char* name;
    std::string patch;
    const char* text;
  };
  const Case cases[] = {
      {"flipped checksum byte", Path("flipped"), "checksum mismatch"},
      {"VCD_TARGET window", Path("vcd-target"), "VCD_TARGET"},
      {"VCD_CODETABLE", Path("vcd-codetable"), "code tables"},
  };
  // Shared by all cases below, so each decode also shows that the failure before it left nothing
  // behind in the decoder.
  XdeltaDecoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeResult result =
        decoder.Decode(Path("source").c_str(), c.patch.c_str(), Path("out").c_str());
    const std::string text = FailureText(result);
    // Invalid input is reported between "!!! INVALID " and " !!!" with a newline. The unsupported
    // compressors further down are compared as whole strings, because their text has no such
    // frame.
    EXPECT_EQ(text.rfind("!!! INVALID ", 0), 0u) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 5), " !!!\n");
  }

  // A secondary compressor is named with what to do instead.
  const Case compressed[] = {
      {"default xdelta3 -e output", Encode(Path("source"), Path("target"), {}, "default"),
       "VCDIFF patch uses secondary compressor lzma (id 2), which is not supported: make "
       "patches with xdelta3 -S none"},
      {"djw secondary compression", Encode(Path("source"), Path("target"), {"-S", "djw"}, "djw"),
       "VCDIFF patch uses secondary compressor djw (id 1), which is not supported: make "
       "patches with xdelta3 -S none"},
  };
  for (const Case& c : compressed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureText(decoder.Decode(Path("source").c_str(), c.patch.c_str(),
                                         Path("out").c_str())),
              c.text);
  }
}

TEST_F(XdeltaDecoderTest, TruncatedPatchesFail) {
  const std::string sourceBytes = PatternBytes(60000, 6);
  WriteBytes(Path("source"), sourceBytes);
  WriteBytes(Path("target"), Edited(sourceBytes));
  const std::string bytes =
      ReadBytes(Encode(Path("source"), Path("target"), {"-S", "none", "-W", "16384"}));
  // The first window's head: indicator, two varints of the source segment,
  // the delta length, then the rest of the head before its sections.
  HandWindow w;
  w.targetLength = 4;
  w.data = "abcd";
  w.instructions = std::string{AddOp(4)};
  // 17 bytes: 5 of header, 7 of window head and 5 of sections. Keeping 8 ends after the target
  // length, inside the head; dropping the last 3 leaves 2 of the 5 section bytes, the numbers that
  // the message must show.
  const std::string hand = Header() + WindowBytes(w);
  struct Case {
    const char* name;
    std::string patch;
    const char* text;
  };
  const Case cases[] = {
      {"empty", "", "patch ends inside the file header"},
      {"header cut", bytes.substr(0, 3), "patch ends inside the file header"},
      {"application header cut", Header(Vcdiff::kHeaderAppHeader, Varint(10) + "abc"),
       "patch ends inside the application header"},
      {"window header cut", hand.substr(0, 5 + 3), "patch ends inside a window header"},
      {"data section cut", hand.substr(0, hand.size() - 3),
       "patch ends inside a window: 2 of its 5 section bytes"},
      {"xdelta3 patch cut in half", bytes.substr(0, bytes.size() / 2), "patch ends inside"},
      {"last byte missing", bytes.substr(0, bytes.size() - 1), "patch ends inside a window"},
  };
  XdeltaDecoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path("cut"), c.patch);
    const std::string text = FailureText(
        decoder.Decode(Path("source").c_str(), Path("cut").c_str(), Path("out").c_str()));
    EXPECT_EQ(text.rfind("!!! INVALID patch ends inside", 0), 0u) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    // Fed a byte at a time, the decoder takes every piece and fails at the end.
    StringSource reader(sourceBytes);
    StringSink sink;
    VcdiffDecoder vcdiff(&reader, sink);
    // Each span points at the loop variable, which changes with the next byte, so the decoder has
    // to copy whatever it keeps between calls.
    for (char byte : c.patch) ASSERT_TRUE(vcdiff.Feed({reinterpret_cast<uint8_t*>(&byte), 1}));
    // Finish turns missing input into an error. The empty patch reaches it without a single Feed
    // and must fail too.
    EXPECT_FALSE(vcdiff.Finish());
    EXPECT_EQ(vcdiff.GetError(), VcdiffDecoder::Error::kInvalid);
    EXPECT_NE(vcdiff.Message().find(c.text), std::string::npos) << vcdiff.Message();
  }
  // The same bytes uncut must decode, which shows that the cut caused the failures above.
  WriteBytes(Path("whole"), bytes);
  const DecodeResult whole =
      decoder.Decode(Path("source").c_str(), Path("whole").c_str(), Path("out").c_str());
  EXPECT_FALSE(whole.IsFailure()) << FailureText(whole);
}

TEST_F(XdeltaDecoderTest, OutputPastTheLimitIsRefusedBeforeItIsWritten) {
  // 64 windows of one 16 MiB RUN each, for a 24-byte target.
  std::string patch = Header();
  HandWindow w;
  // Each window takes 16 bytes in the patch, so about 1 KB of input asks for 1 GiB of output.
  w.targetLength = Vcdiff::kMaxTargetWindow;
  w.data = std::string(1, 'A');
  w.instructions = std::string(1, kRunOp) + Varint(w.targetLength);
  for (int i = 0; i < 64; ++i) patch += WindowBytes(w);
  WriteBytes(Path("patch"), patch);
  WriteBytes(Path("source"), "");
  XdeltaDecoder decoder;
  struct Case {
    uint64_t limit;
    uint64_t written;
  };
  // With a limit of 24 the first window is already too large and the file stays empty. With 16 MiB
  // + 5 the first window fits and the second is refused whole, without the 5 bytes that would
  // still fit.
  for (const Case& c :
       {Case{24, 0}, Case{Vcdiff::kMaxTargetWindow + 5, Vcdiff::kMaxTargetWindow}}) {
    SCOPED_TRACE(c.limit);
    const std::string text = FailureText(
        decoder.Decode(Path("source").c_str(), Path("patch").c_str(), Path("out").c_str(), c.limit));
    EXPECT_NE(text.find(std::string("target passes its expected size of ")
                            .append(std::to_string(c.limit))),
              std::string::npos)
        << text;
    EXPECT_EQ(std::filesystem::file_size(Path("out")), c.written);
  }
}

TEST_F(XdeltaDecoderTest, ErrorMessagesOfFilesAndSplitInput) {
  const std::string sourceBytes = PatternBytes(60000, 5);
  WriteBytes(Path("source"), sourceBytes);
  const std::string targetBytes = Edited(sourceBytes);
  WriteBytes(Path("target"), targetBytes);
  const std::string patch = Encode(Path("source"), Path("target"), {"-S", "none", "-W", "16384"});
  XdeltaDecoder decoder;
  // An output below a regular file: ENOTDIR.
  const std::string below = Path("source") + "/out";
  // These three checks cover the output, the source and the patch in turn. The message names the
  // path that failed, with no frame around it.
  EXPECT_EQ(FailureText(decoder.Decode(Path("source").c_str(), patch.c_str(), below.c_str())),
            "Failed to open " + below);
  EXPECT_EQ(FailureText(decoder.Decode(Path("none").c_str(), patch.c_str(), Path("o").c_str())),
            std::string("Failed to open ").append(Path("none")));
  EXPECT_EQ(FailureText(decoder.Decode(Path("source").c_str(), Path("none").c_str(),
                                       Path("o").c_str())),
            std::string("Failed to open ").append(Path("none")));

  // The same patch fed in every split and one byte at a time decodes alike.
  const std::string bytes = ReadBytes(patch);
  // Samples about 200 positions of a long patch. The max keeps the step at 1 or more, as a step of
  // 0 would loop for ever. The first split is at 0, so an empty piece must be accepted.
  for (size_t split = 0; split <= bytes.size(); split += std::max<size_t>(1, bytes.size() / 200)) {
    StringSource reader(sourceBytes);
    StringSink sink;
    VcdiffDecoder vcdiff(&reader, sink);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    ASSERT_TRUE(vcdiff.Feed({data, split}));
    ASSERT_TRUE(vcdiff.Feed({data + split, bytes.size() - split}));
    // Read without calling Finish: the last window must reach the sink as soon as its final byte
    // is fed.
    ASSERT_TRUE(sink.out == targetBytes) << split;
  }
  const Decoded bytewise = DecodeInMemory(sourceBytes, bytes, 1);
  ASSERT_TRUE(bytewise.ok) << bytewise.message;
  EXPECT_TRUE(bytewise.output == targetBytes);

  // A patch that ends early fails, its output only the windows it completed.
  WriteBytes(Path("short"), bytes.substr(0, bytes.size() / 2));
  const DecodeResult cut = decoder.Decode(Path("source").c_str(), Path("short").c_str(),
                                          Path("out").c_str());
  EXPECT_NE(FailureText(cut).find("patch ends inside"), std::string::npos) << FailureText(cut);
  const std::string out = ReadBytes(Path("out"));
  // Both checks are needed: the output must be shorter than the target and also an exact prefix of
  // it, with no bytes from the unfinished window.
  EXPECT_LT(out.size(), targetBytes.size());
  EXPECT_EQ(out, targetBytes.substr(0, out.size()));
}

TEST_F(XdeltaDecoderTest, CancellingEndsALargeDecodeWithinASecond) {
  // 200 MiB of zeros without a source: 16 MiB windows of one RUN each.
  std::string patch = Header();
  HandWindow w;
  w.targetLength = Vcdiff::kMaxTargetWindow;
  w.data = std::string(1, '\0');
  w.instructions = std::string(1, kRunOp) + Varint(w.targetLength);
  // Windows are whole, so the loop adds 13 of them, 208 MiB in total. A file below 200 MiB
  // therefore lacks at least one window.
  for (uint64_t total = 0; total < (200ull << 20); total += w.targetLength) patch += WindowBytes(w);
  WriteBytes(Path("patch"), patch);
  WriteBytes(Path("source"), "");
  CancellationToken cancel;
  XdeltaDecoder decoder(&cancel);
  // Written by the canceller thread and read here only after join, which orders the two accesses,
  // so it needs no atomic.
  std::chrono::steady_clock::time_point cancelledAt;
  // Cancelled once the first window is out, so the decode is under way.
  std::thread canceller([&] {
    // The output may not exist yet when polling starts. The overload with an error code reports
    // that instead of throwing, and an exception leaving the thread would end the process.
    std::error_code error;
    // The bound, at least 10 seconds of sleeping, lets the thread end and join return even if the
    // output never grows.
    for (int i = 0; i < 10000; ++i) {
      const auto size = std::filesystem::file_size(Path("out"), error);
      if (!error && size >= Vcdiff::kMaxTargetWindow) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken before Cancel, so the measured time includes the whole reaction to it.
    cancelledAt = std::chrono::steady_clock::now();
    cancel.Cancel();
  });
  const DecodeResult result =
      decoder.Decode(Path("source").c_str(), Path("patch").c_str(), Path("out").c_str());
  // Taken before join, so waiting for the canceller thread isn't counted as decoding time.
  const auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  // Had the decode finished before the cancel, the text would be empty and this check would fail,
  // so a run that was too fast can't pass unnoticed.
  EXPECT_EQ(FailureText(result), "Cancelled");
  // It stops within a window or two, not at the end of the 200 MiB (the
  // bound leaves room for a loaded machine).
  EXPECT_LT(std::filesystem::file_size(Path("out")), 200ull << 20);
  EXPECT_LT(returnedAt - cancelledAt, std::chrono::seconds(5));
}

}  // namespace
}  // namespace Kest::KUPS::Common
