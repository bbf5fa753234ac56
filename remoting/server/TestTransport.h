// An in-process test double of a transport: a small line protocol over a
// connection's bytes, for tests of the server loop, request submission and
// completion and event delivery, and for hosts that run before a real
// transport exists.
//
// The first bytes of a connection must begin with "TEST". Each line ("\n"
// ends it, a "\r" before it is dropped) is one command:
//   TEST                  greeting; ignored
//   CALL <name> [json]    a request for the registered function name, with
//                         the arguments of a JSON collection
//   NOROUTE               a request with neither a function nor calls
//   FORMAT <code>         the response format of later requests (default 1)
//   SUB <event> [mode]    subscribe this connection; UNSUB <event>
//   MSG <message>         the rest of the line through message dispatch
//                         (JSON-RPC, WAMP, console commands)
//   AUTH <user> <pass>    authenticate with the password's derived form;
//                         answered "authenticated" or 401
//   QUIT                  the transport stops reading
// SUB, UNSUB and MSG need a successful AUTH first (unless the server admits
// everybody without settings); before it they are answered 401. A line
// longer than kMaxTestLineBytes closes the connection.
// Every answer is framed as "<kind> <ok|error> <http status> <length>\n"
// followed by length bytes and "\n"; kind is RESULT for request answers and
// EVENT for events; events go out in the delivery mode and format of their
// subscription. An unknown command is answered
// "RESULT error 400 <length>\n<message>\n".
//
// Server thread only, like every transport.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/server/RemotingTransport.h"

namespace Kest {

// Longest line the test transport buffers: far above any command the tests
// send, and a line that never ends cannot grow without bound.
inline constexpr size_t kMaxTestLineBytes = 64 * 1024;
// Answer of SUB, UNSUB and MSG before AUTH.
inline constexpr std::string_view kLoginRequiredMessage = "AUTH is required first";

class TestTransport : public RemotingTransport {
 public:
  TestTransport() = default;

  void OnData(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
              std::vector<uint8_t>& output, uint32_t& receiveSize, bool& pollAgain,
              const uint8_t* bytes, size_t count) override;
  // Answers, then gives the context back.
  bool CompleteRequest(std::unique_ptr<RemotingRequest> request) override;
  void SendQueuedEvent(const FiredEvent& event) override;
  void Subscribe(const EventDescription& event, const SubscriptionOptions& options) override;
  void Unsubscribe(const EventDescription& event) override;
  bool SendBytes(RemotingResult& result, std::span<const uint8_t> bytes,
                 RemotingRequestContext* context) override;
  bool SendText(RemotingResult& result, std::string_view text,
                RemotingRequestContext* context) override;

  // Answers written so far and not yet taken by OnData.
  std::string& Pending() { return pending_; }
  // Completed requests counted since creation.
  uint32_t AnswerCount() const { return answers_; }

 private:
  void HandleLine(std::string_view line);
  // AUTH succeeded, or the server admits everybody.
  bool Admitted() const;
  void Frame(const RemotingResult& result, std::string_view body);

  // Received bytes of lines not yet handled.
  std::string input_;
  // Bytes at the start of input_ known to hold no "\n".
  size_t searched_ = 0;
  // The last AUTH succeeded.
  bool loggedIn_ = false;
  std::string pending_;
  int32_t format_ = 1;
  uint32_t answers_ = 0;
  // Set while an event is being sent: frames are marked EVENT.
  bool sendingEvent_ = false;
  // Options of the subscriptions, by event name.
  std::map<std::string, SubscriptionOptions> subscriptions_;
};

// Recognises "TEST" as the first bytes; priority and protocol names are given
// at construction so tests can file several factories.
class TestTransportFactory : public RemotingTransportFactory {
 public:
  explicit TestTransportFactory(uint8_t priority = 10, std::vector<std::string> names = {"test"},
                                std::string magic = "TEST")
      : priority_(priority), names_(std::move(names)), magic_(std::move(magic)) {}

  std::vector<std::string> ProtocolNames() override { return names_; }
  uint8_t Priority() override { return priority_; }
  bool Probe(const uint8_t* bytes, size_t count) override;
  // A proper prefix of the magic.
  bool MayMatchLater(const uint8_t* bytes, size_t count) override;
  std::unique_ptr<RemotingTransport> Create(uint32_t transportId, uint32_t connectionId,
                                            std::string_view peer, RemotingTransport* outer,
                                            RemotingServer& server) override;

  // Number of transports created.
  uint32_t Created() const { return created_; }

 private:
  uint8_t priority_;
  std::vector<std::string> names_;
  std::string magic_;
  uint32_t created_ = 0;
};

}  // namespace Kest
