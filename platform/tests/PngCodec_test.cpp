/*
 * Tests the PNG decoder mostly against files put together here from chunks and zlib streams, so
 * that forms and damage can be chosen byte by byte. FilterRows turns pixels into filtered rows,
 * and BuildPng compresses them and wraps them in chunks with correct checksums. A test can
 * therefore break one thing and leave the rest of the file valid. EncodePng is checked by a round
 * trip, by cutting its output short and by wrong pixel counts.
 */
#include "platform/PngCodec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace Kest::Platform {
namespace {

// Most significant byte first, as PNG stores its numbers: 0x01020304 becomes 01 02 03 04.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  Put32(out, static_cast<uint32_t>(data.size()));
  // Kept as an index because the inserts may move the vector's storage. The checksum starts here,
  // so it covers the type and the data but not the length.
  size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  Put32(out, static_cast<uint32_t>(crc32(0, out.data() + at, static_cast<uInt>(4 + data.size()))));
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw) {
  // compressBound gives the worst-case size; compress then replaces it with the real length, to
  // which the buffer is cut.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> out(size);
  compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  out.resize(size);
  return out;
}

// The defaults describe a 3 by 3 image with 8-bit RGBA and no interlacing. Tests fill the fields
// by position, so their order matters.
struct Header {
  uint32_t width = 3;
  uint32_t height = 3;
  uint8_t depth = 8;
  uint8_t colour = 6;
  uint8_t interlace = 0;
};

// A PNG of a header and the given filtered rows, the IDAT split in `parts`.
std::vector<uint8_t> BuildPng(const Header& h, const std::vector<uint8_t>& raw, size_t parts = 1) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  Put32(ihdr, h.width);
  Put32(ihdr, h.height);
  ihdr.insert(ihdr.end(), {h.depth, h.colour, 0, 0, h.interlace});
  Chunk(out, "IHDR", ihdr);
  std::vector<uint8_t> packed = Deflate(raw);
  // Rounded up so that no bytes are left over: 10 bytes in 3 parts give a step of 4 and chunks of
  // 4, 4 and 2. `parts` must not be zero.
  size_t step = (packed.size() + parts - 1) / parts;
  for (size_t at = 0; at < packed.size(); at += step) {
    size_t end = std::min(packed.size(), at + step);
    Chunk(out, "IDAT", std::vector<uint8_t>(packed.begin() + at, packed.begin() + end));
  }
  Chunk(out, "IEND", {});
  return out;
}

// Pixels with every byte different, so each filter has something to do.
std::vector<uint8_t> SamplePixels(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  // 37 is odd, so the values repeat only after 256 bytes, which is 64 pixels; the images made here
  // are smaller.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 37 + 11);
  return rgba;
}

// Picks the neighbour nearest to a + b - c, and ties go to a, then b. With a = 50, b = 60 and c =
// 40 the estimate is 70, the distances are 20, 10 and 30, and b wins.
uint8_t PaethOf(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : (pb <= pc ? b : c));
}

// Rows filtered with `filter` (0-4), written as an encoder would.
std::vector<uint8_t> FilterRows(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                                uint8_t filter) {
  size_t stride = size_t{width} * 4;
  std::vector<uint8_t> raw;
  for (size_t y = 0; y < height; ++y) {
    raw.push_back(filter);
    for (size_t i = 0; i < stride; ++i) {
      int x = rgba[y * stride + i];
      // The neighbours are the same channel one pixel to the left, above, and above left, taken
      // from the unfiltered pixels. Those outside the image count as 0.
      int a = i >= 4 ? rgba[y * stride + i - 4] : 0;
      int b = y > 0 ? rgba[(y - 1) * stride + i] : 0;
      int c = (y > 0 && i >= 4) ? rgba[(y - 1) * stride + i - 4] : 0;
      int predictor = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2
                    : filter == 4 ? PaethOf(a, b, c) : 0;
      // The difference wraps modulo 256, and the decoder's addition wraps back: 11 - 159 is stored
      // as 108.
      raw.push_back(static_cast<uint8_t>(x - predictor));
    }
  }
  return raw;
}

TEST(PngCodecTest, RoundTripsEncodedPixels) {
  std::vector<uint8_t> rgba = SamplePixels(7, 5);
  std::vector<uint8_t> png = EncodePng(7, 5, rgba);
  PngImage image;
  ASSERT_TRUE(DecodePng(png, image));
  EXPECT_EQ(image.width, 7u);
  EXPECT_EQ(image.height, 5u);
  EXPECT_EQ(image.rgba, rgba);
}

TEST(PngCodecTest, DecodesEveryFilterTypeAndSplitData) {
  std::vector<uint8_t> rgba = SamplePixels(5, 4);
  for (uint8_t filter = 0; filter <= 4; ++filter) {
    SCOPED_TRACE(static_cast<int>(filter));
    Header h{5, 4};
    // With three parts the compressed stream runs across chunk borders, so the decoder must carry
    // on from one IDAT to the next.
    for (size_t parts : {1u, 3u}) {
      PngImage image;
      ASSERT_TRUE(DecodePng(BuildPng(h, FilterRows(rgba, 5, 4, filter), parts), image));
      EXPECT_EQ(image.rgba, rgba);
    }
  }
}

TEST(PngCodecTest, RefusesFormsItDoesNotRead) {
  // The same 3 by 3 rows go with each header. The last case has two allowed sides whose product is
  // too large.
  std::vector<uint8_t> raw = FilterRows(SamplePixels(3, 3), 3, 3, 0);
  struct Case {
    const char* name;
    Header header;
  } cases[] = {
      {"rgb", {3, 3, 8, 2, 0}},
      {"sixteen bit", {3, 3, 16, 6, 0}},
      {"interlaced", {3, 3, 8, 6, 1}},
      {"zero width", {0, 3, 8, 6, 0}},
      {"too wide", {kPngMaxSide + 1, 1, 8, 6, 0}},
      {"too many pixels", {kPngMaxSide, kPngMaxSide, 8, 6, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PngImage image;
    EXPECT_FALSE(DecodePng(BuildPng(c.header, raw), image));
    EXPECT_TRUE(image.rgba.empty());
  }
}

TEST(PngCodecTest, RefusesDamagedData) {
  Header h;
  std::vector<uint8_t> good = BuildPng(h, FilterRows(SamplePixels(3, 3), 3, 3, 0));
  PngImage image;
  ASSERT_TRUE(DecodePng(good, image));

  std::vector<uint8_t> badCrc = good;
  // Skips the 8-byte signature and the chunk's length and type, then lands in the width. The
  // stored checksum no longer matches.
  badCrc[8 + 8 + 2] ^= 1;  // a byte of the header's data
  EXPECT_FALSE(DecodePng(badCrc, image));

  std::vector<uint8_t> badFilter = FilterRows(SamplePixels(3, 3), 3, 3, 0);
  // Filters run from 0 to 4, so 5 is the first unknown one. BuildPng computes the checksum
  // afterwards, which leaves the filter as the only fault.
  badFilter[0] = 5;
  EXPECT_FALSE(DecodePng(BuildPng(h, badFilter), image));

  // Three rows of 1 + 12 bytes make 39; this case has 38 and the next has 40, so the length must
  // match exactly.
  std::vector<uint8_t> shortRows = FilterRows(SamplePixels(3, 3), 3, 3, 0);
  shortRows.pop_back();
  EXPECT_FALSE(DecodePng(BuildPng(h, shortRows), image));

  std::vector<uint8_t> longRows = FilterRows(SamplePixels(3, 3), 3, 3, 0);
  longRows.push_back(0);
  EXPECT_FALSE(DecodePng(BuildPng(h, longRows), image));

  std::vector<uint8_t> huge = good;
  huge[8] = 0xFF;  // the header chunk claims 4 GiB
  EXPECT_FALSE(DecodePng(huge, image));
}

TEST(PngCodecTest, RefusesEveryCutShortFile) {
  std::vector<uint8_t> png = EncodePng(4, 4, SamplePixels(4, 4));
  // Covers the empty input and a file that lacks just its last byte, so a decoder cannot stop once
  // it has the pixels.
  for (size_t length = 0; length < png.size(); ++length) {
    PngImage image;
    ASSERT_FALSE(DecodePng(std::span<const uint8_t>(png.data(), length), image)) << length;
  }
}

TEST(PngCodecTest, EncodeRefusesAMismatchedPixelCount) {
  // Two by two pixels need 16 bytes. The 0 by 0 call below has a matching count of zero bytes and
  // is still refused.
  EXPECT_TRUE(EncodePng(2, 2, std::vector<uint8_t>(15)).empty());
  EXPECT_TRUE(EncodePng(0, 0, {}).empty());
}

}  // namespace
}  // namespace Kest::Platform
