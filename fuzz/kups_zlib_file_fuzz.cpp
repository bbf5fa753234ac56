// The legacy patcher's zlib file drivers on data from the server: a file
// inflated into another under an output limit (DecompressFile) and a range
// of a file inflated into an MD5 (ComputeCompressedFileMD5). Each must agree
// with zlib inflating the same bytes in memory: success only for a whole
// stream, the same bytes, nothing written past the limit.
//
// Input: 4 bytes of output limit (little-endian; 0xFFFFFFFF: none), 2 of the
// range's offset, 2 of its length (0xFFFF: to the end), then the file.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KUPS/Common/ZLibHelper.h"
#include "foundation/Crypto.h"

namespace {

using namespace Kest::KUPS::Common;

// zlib's own inflate of `in` in one call per 64 KiB of output, stopping at
// `cap` bytes: the output, and whether the stream ended (trailing bytes are
// left alone, as the drivers leave them).
struct Inflated {
  std::vector<uint8_t> bytes;
  bool ended = false;
};

Inflated Inflate(const uint8_t* in, size_t size, size_t cap) {
  Inflated out;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) std::abort();
  stream.next_in = const_cast<uint8_t*>(in);
  stream.avail_in = static_cast<uInt>(size);
  uint8_t chunk[65536];
  for (;;) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    const int ret = inflate(&stream, Z_NO_FLUSH);
    out.bytes.insert(out.bytes.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
    if (ret == Z_STREAM_END) {
      out.ended = true;
      break;
    }
    if (ret != Z_OK || out.bytes.size() > cap) break;  // bad, cut, or enough
  }
  inflateEnd(&stream);
  return out;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  uint8_t buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(file);
  return bytes;
}

uint32_t Little(const uint8_t* p, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// The bound on what a run may inflate: enough for every seed, small enough
// for many runs a second.
constexpr size_t kMaxInflated = size_t{16} << 20;

void CheckDecompress(const std::string& in, const std::string& out, const uint8_t* data,
                     size_t size, uint32_t limitField) {
  const uint64_t limit = limitField == 0xFFFFFFFFu ? UINT64_MAX : limitField;
  const Inflated reference = Inflate(data, size, kMaxInflated);
  if (!reference.ended && reference.bytes.size() > kMaxInflated) return;  // too big to judge
  const ErrorPtr error = ZLibHelper::DecompressFile(in.c_str(), out.c_str(), limit);
  const std::vector<uint8_t> written = ReadFile(out);
  const bool fits = reference.bytes.size() <= limit;
  if (error == nullptr) {
    if (!reference.ended || !fits || written != reference.bytes) std::abort();
    return;
  }
  if (reference.ended && fits) std::abort();
  // What was written is a prefix of the stream's bytes, within the limit.
  if (written.size() > limit || written.size() > reference.bytes.size() ||
      !std::equal(written.begin(), written.end(), reference.bytes.begin()))
    std::abort();
}

void CheckMd5(const std::string& in, const uint8_t* data, size_t size, uint32_t offset,
              uint32_t lengthField) {
  const uint32_t length = lengthField == 0xFFFF ? 0xFFFFFFFFu : lengthField;
  const size_t from = std::min<size_t>(offset, size);
  const size_t count = std::min<size_t>(length, size - from);
  const Inflated reference = Inflate(data + from, count, kMaxInflated);
  if (!reference.ended && reference.bytes.size() > kMaxInflated) return;
  std::array<uint8_t, 16> digest{};
  const ErrorPtr error = ZLibHelper::ComputeCompressedFileMD5(
      in.c_str(), static_cast<int32_t>(offset), length, digest, nullptr);
  if ((error == nullptr) != reference.ended) std::abort();
  if (error != nullptr) return;
  Kest::Md5Digest md5;
  Kest::Md5Init(md5);
  Kest::Md5Update(md5, reference.bytes.data(), reference.bytes.size());
  Kest::Md5Final(md5);
  if (!std::equal(digest.begin(), digest.end(), md5.digest)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  static const std::string base = "/tmp/kups-zlib-fuzz-" + std::to_string(::getpid());
  static const std::string in = base + ".z";
  static const std::string out = base + ".out";
  const uint32_t limit = Little(data, 4);
  const uint32_t offset = Little(data + 4, 2);
  const uint32_t length = Little(data + 6, 2);
  data += 8;
  size -= 8;
  FILE* file = std::fopen(in.c_str(), "wb");
  if (file == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);
  CheckDecompress(in, out, data, size, limit);
  CheckMd5(in, data, size, offset, length);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return 0;
}
