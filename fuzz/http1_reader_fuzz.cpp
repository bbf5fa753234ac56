// The HTTP/1.1 request reader over a small buffer: the input is fed in pieces
// whose size comes from the first byte; targets decide how each request's
// body is taken (buffered, streamed into a sink of little room, or skipped).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "remoting/server/Http1RequestReader.h"

namespace {

class Sink : public Kest::RequestBodySink {
 public:
  uint32_t WritableSize() override { return 7; }
  uint32_t Write(const void*, uint32_t count) override { return std::min<uint32_t>(count, 7); }
};

void Drain(Kest::Http1RequestReader& reader) {
  Sink sink;
  for (int rounds = 0; rounds < 10000 && !reader.IsStopped(); ++rounds) {
    if (reader.IsStreaming()) {
      if (reader.FeedStream(sink) == Kest::Http1RequestReader::StreamStatus::Open) return;
      continue;
    }
    Kest::Http1RequestReader::Failure failure;
    if (!reader.HasHead()) {
      Kest::RequestHead head;
      Kest::RequestFraming framing;
      auto status = reader.ReadHead(head, framing, failure);
      if (status == Kest::Http1RequestReader::Status::NeedMore) return;
      if (status == Kest::Http1RequestReader::Status::Failed) continue;
      bool sendContinue = false;
      std::string body;
      if (head.target.starts_with("/s")) {
        status = reader.StartStream(sendContinue, failure);
      } else if (head.target.starts_with("/x")) {
        reader.SkipBody();
        continue;
      } else {
        status = reader.ReadBody(body, head.headers, sendContinue, failure);
      }
      if (status == Kest::Http1RequestReader::Status::NeedMore) return;
      if (body.size() > 1024) std::abort();
      continue;
    }
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 64 + 1;
  Kest::Http1RequestReader reader(1024);
  for (size_t at = 1; at < size && !reader.IsStopped(); at += piece) {
    size_t count = std::min({piece, size - at, static_cast<size_t>(reader.FreeSpace())});
    if (count == 0) break;
    reader.Append(std::span<const uint8_t>(data + at, count));
    Drain(reader);
  }
  return 0;
}
