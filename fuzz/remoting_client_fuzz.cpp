// The remoting client's inputs from a peer: the first byte picks the
// upgrade answer check (the rest is the head) or the frame reader with
// message decoding and the WAMP message handler (the rest is what the
// peer sent after the handshake; bit 1 of the first byte picks JSON over
// MessagePack).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <algorithm>

#include "foundation/Logger.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/client/ClientWebSocketTransport.h"
#include "remoting/client/RemotingClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool quiet = [] {
    Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
    return true;
  }();
  (void)quiet;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if ((mode & 1) == 0) {
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    Kest::CheckWebSocketUpgradeAnswer(head, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "");
    Kest::CheckWebSocketUpgradeAnswer(head, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "wamp");
    return 0;
  }
  Kest::RemotingClientOptions options;
  options.maxMessageSize = 4096;
  // Below a frame's bound, so that inputs reach it (corpus "*-bound" seeds
  // gather 1024 and 1025 bytes from fragments).
  options.maxAssembledSize = 1024;
  options.format = (mode & 2) != 0 ? Kest::RemotingSerializedFormat::JSON
                                   : Kest::RemotingSerializedFormat::MsgPack;
  Kest::ClientWebSocketTransport transport;
  transport.Prepare(options);
  transport.Codec().Configure(options.maxMessageSize, false, false);
  Kest::RemotingClient client;
  client.AddPendingForTesting(42);
  Kest::RingBuffer& ring = *transport.ReceiveBuffer();
  size_t offset = 0;
  for (int rounds = 0; rounds < 10000; ++rounds) {
    if (offset < size) {
      const uint32_t room = ring.GetWritableSize();
      const size_t take = std::min<size_t>(room, size - offset);
      offset += ring.Write(data + offset, static_cast<uint32_t>(take));
    }
    bool complete = false;
    const bool ok = transport.ProcessIncoming(complete);
    if (complete) {
      const std::string message = transport.TakeMessage();
      if (message.size() > options.maxAssembledSize) std::abort();
      Kest::BindingResult parsed;
      if ((mode & 2) != 0) {
        parsed = Kest::ParseJson(message);
      } else {
        uint32_t consumed = 0;
        Kest::ParseMessagePack(parsed, consumed, reinterpret_cast<const uint8_t*>(message.data()),
                               static_cast<uint32_t>(message.size()));
      }
      if (parsed.Succeeded()) client.OnMessage(parsed.value);
    }
    if (!ok && !complete && offset >= size) break;
    if (transport.WriteBuffer().size() > (1u << 20)) transport.WriteBuffer().clear();
  }
  return 0;
}
