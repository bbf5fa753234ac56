/*
 * Reads and writes 8-bit RGBA PNG files. Decoding walks the chunks once, checking each length and
 * CRC before the data is used. The header fixes the size of a buffer of filtered rows, the IDAT
 * chunks are inflated into it one after another, and after IEND the filters are undone into a
 * second buffer. The caller's image is written only when all of that has succeeded. Encoding goes
 * the other way, with filter 0 on each row and a single IDAT chunk.
 */
#include "platform/PngCodec.h"

#include <zlib.h>

#include <cstring>
#include <cstdlib>

namespace Kest::Platform {
namespace {

// File layout: the 8-byte signature, then chunks of a big-endian 32-bit data
// length, a 4-byte type, the data and a CRC-32 over type and data.
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kChunkHeadSize = 8;
constexpr size_t kChunkCrcSize = 4;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;  // the format's own limit
constexpr size_t kHeaderLength = 13;
constexpr uint8_t kBitDepth8 = 8;
constexpr uint8_t kColourTypeRgba = 6;
constexpr size_t kBytesPerPixel = 4;

// Each shifted byte is made unsigned first; as a plain int, a top byte of 0x80 or more shifted by
// 24 would not fit.
uint32_t LoadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void StoreBigEndian32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

bool IsType(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// Picks the neighbour nearest to a + b - c, ties going to a, then b. For 10, 20 and 12, p is 18
// and the distances are 8, 2 and 6, so b is returned. The sums need int, as p can run from -255 to
// 510.
uint8_t Paeth(uint8_t a, uint8_t b, uint8_t c) {
  int p = int{a} + int{b} - int{c};
  int pa = std::abs(p - int{a});
  int pb = std::abs(p - int{b});
  int pc = std::abs(p - int{c});
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the per-row filters of `raw` (one filter byte before each row) into
// `out`; false for an unknown filter type.
bool Unfilter(const std::vector<uint8_t>& raw, uint32_t width, uint32_t height,
              std::vector<uint8_t>& out) {
  const size_t stride = size_t{width} * kBytesPerPixel;
  out.assign(stride * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    // A filtered row is one byte longer than a pixel row: at width 2 the stride is 8, so row 3
    // starts at byte 27 of raw.
    const uint8_t* in = raw.data() + y * (stride + 1);
    uint8_t filter = *in++;
    uint8_t* row = out.data() + y * stride;
    const uint8_t* above = y > 0 ? row - stride : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      // Neighbours are read from the rebuilt output, not the filtered input, so bytes must be
      // restored left to right and rows top to bottom. The left one is the same channel of the
      // previous pixel, and neighbours outside the picture count as 0.
      uint8_t left = i >= kBytesPerPixel ? row[i - kBytesPerPixel] : 0;
      uint8_t up = above != nullptr ? above[i] : 0;
      uint8_t upLeft = (above != nullptr && i >= kBytesPerPixel) ? above[i - kBytesPerPixel] : 0;
      uint8_t predictor;
      switch (filter) {
        case 0: predictor = 0; break;
        case 1: predictor = left; break;
        case 2: predictor = up; break;
        // Added as int: 200 and 100 average to 150, where a byte sum would wrap to 44 and give 22.
        case 3: predictor = static_cast<uint8_t>((int{left} + int{up}) / 2); break;
        case 4: predictor = Paeth(left, up, upLeft); break;
        default: return false;
      }
      // The sum wraps modulo 256 on purpose: 250 + 10 gives 4.
      row[i] = static_cast<uint8_t>(in[i] + predictor);
    }
  }
  return true;
}

// Carries one zlib stream across calls, since IDAT chunks may split the compressed data at any
// byte. Each call must pass the same buffer at the same size, because produced_ is an offset into
// it.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit(&stream_) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Feeds compressed bytes into `out`, which has room for exactly the
  // expected size; false on damaged data or data beyond that size.
  bool Feed(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
    if (!ok_) return false;
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(length);
    while (stream_.avail_in > 0) {
      if (ended_) return false;  // bytes after the end of the stream
      // Once the pixels are complete only the stream's trailer may follow:
      // a one-byte spare catches any further output.
      const bool full = produced_ == out.size();
      uint8_t spare = 0;
      stream_.next_out = full ? &spare : out.data() + produced_;
      stream_.avail_out = full ? 1 : static_cast<uInt>(out.size() - produced_);
      int rc = inflate(&stream_, Z_NO_FLUSH);
      if (full) {
        // The spare byte was used, so the stream holds more than the header's dimensions allow.
        if (stream_.avail_out == 0) return false;
      } else {
        produced_ = out.size() - stream_.avail_out;
      }
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK) {
        return false;
      }
    }
    return true;
  }
  // Both tests matter: a stream can end with too few bytes, or fill the buffer without reaching
  // its end and checksum.
  bool Complete(size_t expected) const { return ended_ && produced_ == expected; }

 private:
  // Zeroed, which makes zlib use its default allocator.
  z_stream stream_{};
  bool ok_ = false;
  bool ended_ = false;
  size_t produced_ = 0;
};

void AppendChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t length) {
  size_t at = out.size();
  // May move the buffer, so data must not point into out.
  out.resize(at + kChunkHeadSize + length + kChunkCrcSize);
  StoreBigEndian32(out.data() + at, static_cast<uint32_t>(length));
  std::memcpy(out.data() + at + 4, type, 4);
  if (length > 0) std::memcpy(out.data() + at + kChunkHeadSize, data, length);
  // The CRC skips the length field: a 13-byte header is summed over 17 bytes.
  uLong crc = crc32(0, out.data() + at + 4, static_cast<uInt>(4 + length));
  StoreBigEndian32(out.data() + at + kChunkHeadSize + length, static_cast<uint32_t>(crc));
}

}  // namespace

bool DecodePng(std::span<const uint8_t> bytes, PngImage& out) {
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0) {
    return false;
  }
  size_t pos = sizeof kSignature;
  uint32_t width = 0;
  uint32_t height = 0;
  bool haveHeader = false;
  bool sawData = false;
  bool dataEnded = false;  // a chunk other than IDAT followed the IDATs
  std::vector<uint8_t> raw;
  Inflater inflater;
  for (;;) {
    // pos never passes the end of the input, so this subtraction cannot wrap.
    if (bytes.size() - pos < kChunkHeadSize) return false;
    const uint8_t* head = bytes.data() + pos;
    uint32_t length = LoadBigEndian32(head);
    const uint8_t* type = head + 4;
    if (length > kMaxChunkLength || bytes.size() - pos - kChunkHeadSize < size_t{length} + kChunkCrcSize) {
      return false;
    }
    const uint8_t* data = head + kChunkHeadSize;
    uint32_t storedCrc = LoadBigEndian32(data + length);
    if (static_cast<uint32_t>(crc32(0, type, 4 + length)) != storedCrc) return false;
    pos += kChunkHeadSize + length + kChunkCrcSize;

    // The header has to come first, because it sizes raw before any IDAT data is inflated.
    if (!haveHeader) {
      if (!IsType(type, "IHDR") || length != kHeaderLength) return false;
      width = LoadBigEndian32(data);
      height = LoadBigEndian32(data + 4);
      // Bit depth, colour type, compression, filter method, interlace.
      if (width == 0 || height == 0 || width > kPngMaxSide || height > kPngMaxSide ||
          uint64_t{width} * height > kPngMaxPixels || data[8] != kBitDepth8 ||
          data[9] != kColourTypeRgba || data[10] != 0 || data[11] != 0 || data[12] != 0) {
        return false;
      }
      // One filter byte per row: 2 x 3 pixels take 3 * (2 * 4 + 1) = 27 bytes. The limits checked
      // above bound this allocation.
      raw.resize(size_t{height} * (size_t{width} * kBytesPerPixel + 1));
      haveHeader = true;
    } else if (IsType(type, "IDAT")) {
      if (dataEnded || !inflater.Feed(data, length, raw)) return false;
      sawData = true;
    } else if (IsType(type, "IEND")) {
      break;
    } else if (IsType(type, "IHDR") || ((type[0] & 0x20) == 0 && !IsType(type, "PLTE"))) {
      // Bit 0x20 of the first letter marks a lower-case, optional chunk: it is clear in 'I' (0x49)
      // and set in 't' (0x74). PLTE is skipped, as RGBA pixels need no palette.
      return false;  // a second header, or a critical chunk this reader does not know
    } else if (sawData) {
      dataEnded = true;
    }
  }
  if (!sawData || !inflater.Complete(raw.size())) return false;
  std::vector<uint8_t> pixels;
  if (!Unfilter(raw, width, height, pixels)) return false;
  out.width = width;
  out.height = height;
  out.rgba = std::move(pixels);
  return true;
}

std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  const size_t stride = size_t{width} * kBytesPerPixel;
  if (width == 0 || height == 0 || rgba.size() != stride * height) return {};
  std::vector<uint8_t> raw(size_t{height} * (stride + 1));
  for (uint32_t y = 0; y < height; ++y) {
    raw[y * (stride + 1)] = 0;  // filter "none"
    std::memcpy(raw.data() + y * (stride + 1) + 1, rgba.data() + y * stride, stride);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  // packedSize goes in as the worst-case capacity and comes back as the real length, which is what
  // the IDAT chunk must use.
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    return {};
  }
  // Bytes 10 to 12 stay 0: compression, filter method and no interlacing, as DecodePng requires.
  uint8_t header[kHeaderLength] = {};
  StoreBigEndian32(header, width);
  StoreBigEndian32(header + 4, height);
  header[8] = kBitDepth8;
  header[9] = kColourTypeRgba;
  std::vector<uint8_t> out(kSignature, kSignature + sizeof kSignature);
  AppendChunk(out, "IHDR", header, sizeof header);
  AppendChunk(out, "IDAT", packed.data(), packedSize);
  AppendChunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace Kest::Platform
