// A streamed answer of a requested size.
#include <algorithm>

#include "apps/testhost/TestFunctions.h"

namespace Kest {

namespace {

// Largest body the endpoint streams.
constexpr uint64_t kMaxStreamSize = uint64_t{1} << 30;

// size bytes of the repeating pattern "abc...z".
class PatternStream final : public BodyStream {
 public:
  explicit PatternStream(uint64_t size) : size_(size) {}

  bool Read(uint8_t* buffer, uint32_t& length, bool& more) override {
    const uint64_t left = size_ - offset_;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length, left));
    for (uint32_t i = 0; i < count; ++i) {
      buffer[i] = static_cast<uint8_t>('a' + (offset_ + i) % 26);
    }
    offset_ += count;
    length = count;
    more = offset_ < size_;
    return true;
  }

  uint64_t Size() override { return size_; }

 private:
  uint64_t size_;
  uint64_t offset_ = 0;
};

}  // namespace

void RegisterStreamFunctions(RemotingServer& server) {
  AddTestRoute(server, HttpMethod::Get, "/test/v1/stream",
               [](RemotingRequestContext*, uint64_t size) {
                 RemotingResult result;
                 if (size > kMaxStreamSize) {
                   result.SetError("size too large");
                   result.http.status = 400;
                   return result;
                 }
                 result.stream = std::make_unique<PatternStream>(size);
                 return result;
               })
      .Parameter("size", "Number of bytes to stream", ArgumentLocation::Query)
      .Description("Streams size bytes of a repeating pattern.");
}

}  // namespace Kest
