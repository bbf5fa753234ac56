// One HTTP/2 connection through the transport test ground: the client
// preface, then the input as the client's bytes, fed in pieces whose size
// the first input octet picks. Requests are answered on this thread; the
// answers go out through the connection's windows. With the first octet odd
// the client reads: the output is taken after each round. Each input runs
// twice against a server that admits everyone: as it is, then with the
// host's answer budget already spent by another holder; after each run the
// budget is back where it started. Then once more against a host that asks
// for the password (Basic credentials of "kest" with kFuzzPassword, the
// authority "127.0.0.1:1"), whose header list holds past 100 fields.
//
// After every round no stream whose answer went holds anything of its
// request, and one answered from its header block while its client still
// sends (draining) holds nothing of it at all. When the input ended on a
// frame's end, each draining stream then gets DATA, which must be dropped
// with the connection's window and its own given back, and its end, after
// which it is gone once its answer went.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Http2StreamCheck.h"
#include "fuzz/RestFuzzRoutes.h"
#include "remoting/transports/Http2Codec.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/tests/TransportPump.h"

namespace {

using namespace Kest;

RemotingServer& Server() {
  static RemotingServer& server = []() -> RemotingServer& {
    Http2TransportOptions options;
    options.maxConcurrentStreams = 64;
    // Inputs are short: a small receive buffer brings the buffered body and
    // header list bounds (the buffer's size) within their reach.
    options.receiveBufferSize = 1024;
    options.altSvcProtocols = {"h2"};
    return Testing::MakeRestFuzzServer(std::make_unique<Http2TransportFactory>(options));
  }();
  return server;
}

RemotingServer& PasswordServer() {
  static RemotingServer& server = []() -> RemotingServer& {
    Http2TransportOptions options;
    options.maxConcurrentStreams = 64;
    // Room for a header list of 101 short fields.
    options.receiveBufferSize = 8192;
    options.preRouteHook = Testing::FuzzRequestGate();
    RemotingServer& made =
        Testing::MakeRestFuzzServer(std::make_unique<Http2TransportFactory>(options));
    Testing::AskForPassword(made);
    return made;
  }();
  return server;
}

// True when the input is whole frames (it left no frame half read).
bool EndsOnFrame(std::string_view input) {
  size_t at = 0;
  while (at <= input.size() && input.size() - at >= kHttp2FrameHeaderSize) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(input[at + i]); };
    at += kHttp2FrameHeaderSize + (size_t{byte(0)} << 16 | size_t{byte(1)} << 8 | byte(2));
  }
  return at == input.size();
}

struct FrameSeen {
  uint8_t type;
  uint32_t streamId;
  std::string_view payload;
};

// The server's frames in output, which starts on a frame.
std::vector<FrameSeen> Frames(std::string_view output) {
  std::vector<FrameSeen> frames;
  while (output.size() >= kHttp2FrameHeaderSize) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(output[i]); };
    const size_t length = size_t{byte(0)} << 16 | size_t{byte(1)} << 8 | byte(2);
    const uint32_t id = (uint32_t{byte(5)} << 24 | uint32_t{byte(6)} << 16 |
                         uint32_t{byte(7)} << 8 | byte(8)) & 0x7fffffffu;
    if (output.size() - kHttp2FrameHeaderSize < length) std::abort();
    frames.push_back({byte(3), id, output.substr(kHttp2FrameHeaderSize, length)});
    output.remove_prefix(kHttp2FrameHeaderSize + length);
  }
  if (!output.empty()) std::abort();
  return frames;
}

void CheckStreams(const Testing::TransportPump& pump) {
  if (const Http2Transport* http2 = Testing::FindHttp2Transport(pump.Transport())) {
    Testing::CheckAnsweredStreams(*http2);
  }
}

// DATA to every draining stream, then a PING: once the PING is answered,
// the DATA before it was read and dropped, and the windows were given back
// for all of it: the connection's, and each stream's for its own. Then each ends; one whose answer went is gone.
void ProbeDrainingStreams(Testing::TransportPump& pump) {
  const auto* http2 = dynamic_cast<const Http2Transport*>(pump.Transport());
  if (http2 == nullptr || !http2->IsReading()) return;
  std::vector<uint32_t> draining;
  for (const auto& [id, stream] : http2->Streams()) {
    if (stream.draining && stream.state == kHttp2StreamOpen) draining.push_back(id);
  }
  if (draining.empty()) return;
  constexpr uint32_t kProbeBytes = 64;
  const std::vector<uint8_t> payload(kProbeBytes, 'd');
  std::vector<uint8_t> probe;
  for (uint32_t id : draining) {
    Http2Codec::WriteFrameHeader(probe, kProbeBytes, kHttp2Data, 0, id);
    probe.insert(probe.end(), payload.begin(), payload.end());
  }
  constexpr std::string_view kOpaque = "probe-01";
  Http2Codec::WriteFrameHeader(probe, kOpaque.size(), kHttp2Ping, 0, 0);
  probe.insert(probe.end(), kOpaque.begin(), kOpaque.end());
  (void)pump.TakeOutput();
  pump.Feed(std::string_view(reinterpret_cast<const char*>(probe.data()), probe.size()));
  const std::string output = pump.TakeOutput();
  const std::vector<FrameSeen> frames = Frames(output);
  bool pingAnswered = false;
  // Increments given before the PING's answer, by stream (0: the connection).
  std::map<uint32_t, uint64_t> given;
  for (const FrameSeen& frame : frames) {
    if (frame.type == kHttp2Ping && frame.payload == kOpaque) pingAnswered = true;
    if (frame.type != kHttp2WindowUpdate || frame.payload.size() != 4 || pingAnswered) continue;
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(frame.payload[i]); };
    const uint32_t increment = (uint32_t{byte(0)} << 24 | uint32_t{byte(1)} << 16 |
                                uint32_t{byte(2)} << 8 | byte(3)) & 0x7fffffffu;
    given[frame.streamId] += increment;
  }
  if (!pingAnswered) return;
  if (given[0] != uint64_t{kProbeBytes} * draining.size()) std::abort();
  for (uint32_t id : draining) {
    if (given[id] != kProbeBytes) std::abort();
  }
  CheckStreams(pump);
  std::vector<uint8_t> ends;
  for (uint32_t id : draining) {
    Http2Codec::WriteFrameHeader(ends, 0, kHttp2Data, kHttp2FlagEndStream, id);
  }
  pump.Feed(std::string_view(reinterpret_cast<const char*>(ends.data()), ends.size()));
  CheckStreams(pump);
  const auto* still = dynamic_cast<const Http2Transport*>(pump.Transport());
  if (still == nullptr) return;
  for (uint32_t id : draining) {
    const auto found = still->Streams().find(id);
    if (found != still->Streams().end() && found->second.phase == kHttp2PhaseSent) std::abort();
  }
}

void RunConnection(RemotingServer& server, const uint8_t* data, size_t size) {
  const size_t split = data[0] == 0 ? 0 : data[0] * 16u;
  const bool reads = (data[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Testing::TransportPump pump(server);
  if (!pump.Start(kHttp2ClientPreface)) std::abort();
  pump.Feed(input, split);
  CheckStreams(pump);
  // Enough rounds for requests held back to go out as answers leave.
  for (int i = 0; i < 16 && pump.Transport() != nullptr; ++i) {
    pump.CompleteRequests();
    CheckStreams(pump);
    pump.Poll();
    CheckStreams(pump);
    if (reads) (void)pump.TakeOutput();
  }
  if (!pump.PollAgain() && EndsOnFrame(input)) ProbeDrainingStreams(pump);
  (void)pump.TakeOutput();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  AnswerBudget& budget = Server().HeldAnswers();
  const size_t start = budget.Counted();
  RunConnection(Server(), data, size);
  if (budget.Counted() != start) std::abort();
  // Other connections hold the whole budget: this one gets fewer requests
  // out, and what it reported is given back all the same.
  size_t other = 0;
  budget.Report(other, kHostAnswerBudget);
  if (!budget.CountedPastBudget()) std::abort();
  RunConnection(Server(), data, size);
  budget.Report(other, 0);
  if (budget.Counted() != start) std::abort();
  AnswerBudget& asking = PasswordServer().HeldAnswers();
  const size_t askingStart = asking.Counted();
  RunConnection(PasswordServer(), data, size);
  if (asking.Counted() != askingStart) std::abort();
  return 0;
}
