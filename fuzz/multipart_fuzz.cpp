// Range responses: the input is "<Content-Type>\n<Content-Range>\n<body>".
// Both header values are parsed; the body goes through the multipart parser
// (or the plain placement) into four ranges, once whole and once cut at
// points taken from the input, and both runs must end the same way.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Pieces.h"
#include "patcher/download/RangeRequestState.h"

namespace {

// What one pass over the body left behind; an empty message means every piece was accepted.
struct Run {
  std::string message;
  uint64_t written = 0;
  uint64_t received = 0;
  std::string bytes;  // every buffer, in order
};

// Feeds the body piece by piece into fresh buffers and stops at the first failure, so two calls
// share nothing and can be compared.
Run Place(const Kest::ContentRange& range, const std::string& boundary, std::string_view body,
          uint32_t seed) {
  // Offset and size of each range: the first two touch at 100, the others leave gaps.
  static const uint64_t kOffsets[][2] = {{0, 100}, {100, 50}, {300, 10}, {1000, 20}};
  std::vector<std::string> buffers;
  std::vector<Kest::RangeBuffer> ranges;
  // The ranges keep raw pointers into these strings. Growth would move them, and a short string
  // such as the 10-byte one may hold its characters inside the object, leaving its pointer
  // dangling.
  buffers.reserve(4);
  for (const auto& pair : kOffsets) {
    buffers.emplace_back(pair[1], '\0');
    ranges.push_back({pair[0], pair[1], buffers.back().data()});
  }
  Kest::RangeRequestState state(ranges, range, boundary);
  Run run;
  size_t at = 0;
  while (at < body.size()) {
    const size_t n = Kest::Fuzz::NextPieceSize(seed, body.size() - at);
    const Kest::Failure failure = state.Receive(body.data() + at, n);
    if (failure.HasMessage()) {
      run.message = failure.GetMessage();
      // A failed parse refuses later bytes.
      if (!state.Receive("\r\n", 2).HasMessage() && state.IsMultipart()) std::abort();
      break;
    }
    at += n;
  }
  run.written = state.Written();
  run.received = state.Received();
  // 100 + 50 + 10 + 20, the room in all four buffers.
  if (run.written > 180) std::abort();
  for (const std::string& buffer : buffers) run.bytes += buffer;
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  if (first == std::string_view::npos) return 0;
  // Only the first two newlines split, so the body may hold more. For "a\nb\nc" they are at 1 and
  // 3, and the middle part is substr(2, 1), "b".
  const size_t second = input.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string_view contentType = input.substr(0, first);
  const std::string_view contentRange = input.substr(first + 1, second - first - 1);
  const std::string_view body = input.substr(second + 1);

  auto boundary = Kest::ParseMultipartBoundary(contentType);
  auto range = Kest::ParseContentRange(contentRange);
  if (boundary.IsFailure()) return 0;
  if (!boundary.GetValue().empty() && boundary.GetValue().size() > Kest::kMaxMultipartBoundaryLength) {
    std::abort();
  }
  // A Content-Range that fails to parse does not end the input; the body then runs against a
  // default range.
  const Kest::ContentRange start = range.IsFailure() ? Kest::ContentRange{} : range.GetValue();
  if (!range.IsFailure() && start.last < start.first) std::abort();

  const Run whole = Place(start, boundary.GetValue(), body, 0);
  uint32_t seed = 1;
  // Bytes 97 and 98 alone give 1 * 31 + 97 = 128, then 128 * 31 + 98 = 4066; overflow just wraps.
  for (size_t i = 0; i < std::min<size_t>(size, 8); ++i) seed = seed * 31 + data[i];
  // The set low bit keeps the seed from being 0, which the whole run uses.
  const Run cut = Place(start, boundary.GetValue(), body, seed | 1);
  if (whole.message != cut.message) std::abort();
  // After a failure only the messages have to match, since the cuts may change how much was placed
  // before it.
  if (whole.message.empty() &&
      (whole.written != cut.written || whole.received != cut.received || whole.bytes != cut.bytes)) {
    std::abort();
  }
  return 0;
}
