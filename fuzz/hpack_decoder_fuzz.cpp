// The HPACK header block decoder: several blocks on one codec. The input is
// the advertised table size (2 octets, big-endian), then blocks, each a
// 2-octet length and that many octets. Every decoded list is encoded again
// and must decode to itself on a second pair of codecs.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "foundation/StringUtil.h"
#include "remoting/transports/Http2Codec.h"

namespace {

constexpr uint32_t kListLimit = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t advertised = (uint32_t{data[0]} << 8 | data[1]) % 8192;
  Kest::Http2Codec decoder;
  Kest::Http2Codec encoder;
  Kest::Http2Codec echo;
  for (size_t at = 2; at + 2 <= size;) {
    size_t length = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
    std::span<const uint8_t> block(data + at + 2, length);
    at += 2 + length;
    auto decoded = decoder.DecodeHeaderBlock(block, advertised, kListLimit);
    if (decoded.IsFailure()) continue;
    if (decoder.DecoderTable().Size() > advertised) std::abort();
    uint64_t listSize = 0;
    for (const Kest::HpackHeader& field : decoded.GetValue()) {
      listSize += field.first.size() + field.second.size() + 32;
    }
    if (listSize > kListLimit) std::abort();
    // The encoder lower-cases names, so compare against the lowered list.
    Kest::HpackHeaderList expected = decoded.GetValue();
    for (Kest::HpackHeader& field : expected) Kest::ToLowerInPlace(field.first);
    std::vector<uint8_t> again = encoder.EncodeHeaderBlock(decoded.GetValue(), advertised);
    auto echoed = echo.DecodeHeaderBlock(again, 4096, 0xFFFFFFFFu);
    if (echoed.IsFailure() || echoed.GetValue() != expected) std::abort();
  }
  return 0;
}
