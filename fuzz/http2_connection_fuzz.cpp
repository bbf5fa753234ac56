// One HTTP/2 connection through the transport test ground: the client
// preface, then the input as the client's bytes, fed in pieces whose size
// the first input octet picks. Requests are answered on this thread; the
// answers go out through the connection's windows.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/tests/TransportPump.h"

namespace {

using namespace Kest;

// A body stream of a fixed size.
class FixedStream : public BodyStream {
 public:
  explicit FixedStream(uint64_t size) : left_(size) {}
  bool Read(uint8_t* buffer, uint32_t& length, bool& more) override {
    length = static_cast<uint32_t>(std::min<uint64_t>(length, left_));
    for (uint32_t i = 0; i < length; ++i) buffer[i] = 'f';
    left_ -= length;
    more = left_ > 0;
    return true;
  }
  uint64_t Size() override { return left_; }

 private:
  uint64_t left_;
};

RemotingServer& Server() {
  static RemotingServer* server = [] {
    auto* made = new RemotingServer();
    made->SetAdmitWithoutSettings(true);
    made->InitializeRegistry();
    made->AddRestEndpoint("GetFPing", [](RemotingRequestContext*) {
          RemotingResult result;
          result.status.value["pong"] = true;
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/f/ping");
    made->AddRestEndpoint("GetFStream", [](RemotingRequestContext*) {
          RemotingResult result;
          result.stream = std::make_unique<FixedStream>(100000);
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/f/stream");
    made->AddRestEndpoint("PostFEcho", [](RemotingRequestContext*, const BindingProperty& value) {
          return RemotingResult(value);
        })
        .Method(HttpMethod::Post)
        .Path("/f/echo")
        .BodyParameter("value", "Any value");
    // Takes what the pipe holds now; never waits for more.
    made->AddRestEndpoint("PostFUpload", [](RemotingRequestContext* context) {
          RemotingResult result;
          uint8_t buffer[4096];
          uint32_t length = sizeof buffer;
          bool more = false;
          if (context->bodyStream != nullptr) context->bodyStream->Read(buffer, length, more, 0);
          result.status.value["bytes"] = uint64_t{length};
          return result;
        })
        .Method(HttpMethod::Post)
        .Path("/f/upload")
        .StreamsRequestBody();
    Http2TransportOptions options;
    options.maxConcurrentStreams = 64;
    options.altSvcProtocols = {"h2"};
    made->AddTransportFactory(std::make_unique<Http2TransportFactory>(options));
    return made;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] == 0 ? 0 : data[0] * 16u;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Testing::TransportPump pump(Server());
  if (!pump.Start(kHttp2ClientPreface)) std::abort();
  pump.Feed(input, split);
  for (int i = 0; i < 4 && pump.Transport() != nullptr; ++i) {
    pump.CompleteRequests();
    pump.Poll();
  }
  (void)pump.TakeOutput();
  return 0;
}
