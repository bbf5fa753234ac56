// zlib's own verdict on an archive entry, the reference the archive readers'
// targets compare with.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace Kest::Fuzz {

// The inflated bytes in `out` (a std::string or a byte vector); true when
// the entry is one zlib stream of exactly `size` bytes and nothing follows
// it.
template <typename Bytes>
bool InflateWhole(const uint8_t* entry, size_t length, uint32_t size, Bytes& out) {
  out.assign(size_t{size} + 1, 0);
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) std::abort();
  stream.next_in = const_cast<Bytef*>(entry);
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0 && stream.total_out == size;
  inflateEnd(&stream);
  out.resize(size);
  return whole;
}

}  // namespace Kest::Fuzz
