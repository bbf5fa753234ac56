// Large answers: a pattern of a requested size, streamed or as one whole
// answer, the same pattern from a source that has nothing ready most of the
// time, and the file named by --serve-file.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "apps/testhost/TestFunctions.h"
#include "kClient/process/HostHelpers.h"
#include "remoting/server/RemotingTransport.h"

namespace Kest {

namespace {

// Largest body the endpoint streams.
constexpr uint64_t kMaxStreamSize = uint64_t{1} << 30;
constexpr uint32_t kPatternLength = 26;
// The slow source: one piece ready per interval.
constexpr uint32_t kSlowPieceSize = 4096;
constexpr auto kSlowInterval = std::chrono::milliseconds(200);

// "abc...z" repeated, long enough for any offset into the pattern plus one
// read step.
const std::array<uint8_t, 16384 + kPatternLength>& PatternTable() {
  static const auto table = [] {
    std::array<uint8_t, 16384 + kPatternLength> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>('a' + i % kPatternLength);
    }
    return bytes;
  }();
  return table;
}

// count bytes of the pattern from offset on.
void FillPattern(uint8_t* buffer, uint64_t offset, uint32_t count) {
  const auto& table = PatternTable();
  constexpr uint32_t kStep = 16384;
  while (count > 0) {
    const uint32_t piece = std::min(count, kStep);
    std::memcpy(buffer, table.data() + offset % kPatternLength, piece);
    buffer += piece;
    offset += piece;
    count -= piece;
  }
}

// size bytes of the repeating pattern "abc...z". A paced stream gives one
// piece of at most kSlowPieceSize every kSlowInterval and nothing in
// between.
class PatternStream final : public BodyStream {
 public:
  PatternStream(uint64_t size, bool paced)
      : size_(size), paced_(paced), ready_(std::chrono::steady_clock::now() + kSlowInterval) {}

  bool Read(uint8_t* buffer, uint32_t& length, bool& more) override {
    more = offset_ < size_;
    uint64_t count = std::min<uint64_t>(length, size_ - offset_);
    if (paced_) {
      const auto now = std::chrono::steady_clock::now();
      if (now < ready_) {
        length = 0;
        return true;
      }
      ready_ = now + kSlowInterval;
      count = std::min<uint64_t>(count, kSlowPieceSize);
    }
    length = static_cast<uint32_t>(count);
    FillPattern(buffer, offset_, length);
    offset_ += length;
    more = offset_ < size_;
    return true;
  }

  uint64_t Size() override { return size_; }

 private:
  uint64_t size_;
  uint64_t offset_ = 0;
  bool paced_;
  std::chrono::steady_clock::time_point ready_;
};

RemotingResult TooLarge() {
  RemotingResult result;
  result.SetError("size too large");
  result.http.status = 400;
  return result;
}

}  // namespace

void RegisterStreamFunctions(RemotingServer& server, const std::string& servedFile) {
  AddTestRoute(server, HttpMethod::Get, "/test/v1/stream",
               [](RemotingRequestContext*, uint64_t size) {
                 if (size > kMaxStreamSize) return TooLarge();
                 RemotingResult result;
                 result.stream = std::make_unique<PatternStream>(size, false);
                 return result;
               })
      .Parameter("size", "Number of bytes to stream", ArgumentLocation::Query)
      .Description("Streams size bytes of a repeating pattern.");
  AddTestRoute(server, HttpMethod::Get, "/test/v1/bytes",
               [](RemotingRequestContext*, uint64_t size) {
                 if (size > kMaxAnswerBytes) return TooLarge();
                 std::string text(static_cast<size_t>(size), '\0');
                 FillPattern(reinterpret_cast<uint8_t*>(text.data()), 0,
                             static_cast<uint32_t>(size));
                 RemotingResult result;
                 result.status.value = std::move(text);
                 result.format = {true, 0};
                 return result;
               })
      .Parameter("size", "Number of bytes to answer", ArgumentLocation::Query)
      .Description("Answers size bytes of the pattern as one answer, not streamed.");
  AddTestRoute(server, HttpMethod::Get, "/test/v1/slowstream",
               [](RemotingRequestContext*, uint64_t size) {
                 if (size > kMaxStreamSize) return TooLarge();
                 RemotingResult result;
                 result.stream = std::make_unique<PatternStream>(size, true);
                 return result;
               })
      .Parameter("size", "Number of bytes to stream", ArgumentLocation::Query)
      .Description("Streams the pattern in pieces of 4096 bytes, one every 200 ms.");
  if (servedFile.empty()) return;
  AddTestRoute(server, HttpMethod::Get, "/test/v1/file", [servedFile](RemotingRequestContext*) {
    RemotingResult result;
    result.stream = Client::FileResponseStream::FromPath(servedFile);
    if (result.stream == nullptr) {
      result.SetError("cannot open the served file");
      result.http.status = 404;
    }
    return result;
  }).Description("Streams the file named by --serve-file.");
}

}  // namespace Kest
