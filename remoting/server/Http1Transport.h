// The HTTP/1.1 transport: HttpTransportFactory claims connections whose first
// bytes hold "HTTP/", and HttpTransport frames their requests (through
// Http1RequestReader), hands them to the REST handling of RestTransport one
// at a time (keep-alive and pipelining), and writes the answers: heads,
// buffered bodies (compressed when negotiated), answers written whole, kept
// and moved into the output piece by piece, and chunked streamed bodies.
//
// Server thread only; the StreamPipe of a streamed request body is the one
// object shared with a job thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/server/Http1RequestReader.h"
#include "remoting/server/HttpResponse.h"
#include "remoting/server/RestTransport.h"

namespace Kest {

// The settings of the HTTP/1.1 factory.
struct HttpTransportSettings : RestTransportSettings {
  // Refuse plain (not TLS-wrapped) connections.
  bool secureOnly = false;
  // With secureOnly, still accept plain connections from a trusted peer.
  bool allowTrustedPlain = false;
};

// The body state of one connection; the request body's framing is the
// reader's.
struct HttpBodyState {
  // Close the connection once the response is out.
  bool closeAfterResponse = false;
  std::shared_ptr<StreamPipe> requestStream;
  // The streamed body of the current response.
  std::unique_ptr<BodyStream> responseSource;
  std::unique_ptr<ResponseCompressor> compressor;
};

class HttpTransport : public RestTransport {
 public:
  HttpTransport() = default;
  ~HttpTransport() override;

  // Sets the transport up as the factory's Create does.
  void Init(const HttpTransportSettings& settings, uint32_t transportId, uint32_t connectionId,
            std::string_view peer, RemotingTransport* outer, RemotingServer* server);

  void OnData(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
              std::vector<uint8_t>& output, uint32_t& receiveSize, bool& pollAgain,
              const uint8_t* bytes, size_t count) override;
  // HTTP/1.1 carries no pushed events.
  void SendQueuedEvent(const FiredEvent& event) override {}
  // Answers the request and gives its context back.
  bool CompleteRequest(std::unique_ptr<RemotingRequest> request) override;
  void StopReading() override;
  // Requests the peer sent whole before its end are still answered, in
  // order; reading stops once none is left (a request cut short is not
  // answered).
  void EndOfInput() override { inputEnded_ = true; }
  void CancelPendingRequests() override;
  // The answer not yet handed to the connection, and the reserve of the
  // request out.
  size_t AnswerBytesHeld() const override;
  size_t AnswerBytesReserved() const override;
  uint64_t StreamedAnswerBytes() const override { return streamedAnswerBytes_; }

  void WriteResult(HttpRequestContext& context, RemotingResult& result,
                   std::span<const uint8_t> body, std::unique_ptr<BodyStream> source) override;
  // Keeps the body, when it is sent as it is, and moves it into the output
  // as the connection takes it (no more than kMaxUnsentOutput waits there).
  void WriteOwnedResult(HttpRequestContext& context, RemotingResult& result,
                        WrittenResult&& body) override;
  void WriteResponse(HttpRequestContext& context, int32_t status, std::span<const uint8_t> body,
                     const HttpFieldMap& headers, std::string_view errorCode,
                     std::string_view message) override;

 private:
  // Reads the next request (or the body of the one waiting for it). True
  // when a request was used up and parsing may go on.
  bool ParseRequestHead();
  bool ParseRequest(std::unique_ptr<HttpRequestContext> context, const RequestFraming& framing);
  // Reads the next head into a new context; Failed after answering it (the
  // context then holds what the head gave), NeedMore with nothing made.
  Http1RequestReader::Status ReadNextHead(std::unique_ptr<HttpRequestContext>& context,
                                          RequestFraming& framing);
  // While requests are held back: reads and resolves the next head into
  // pending_ (a failed or unresolved one is answered as ever), then makes
  // its access decision once; a head that passes admits the connection.
  void JudgeHeldHead();
  bool ReadPendingBody();
  bool StartRequestStream(std::unique_ptr<HttpRequestContext> context,
                          const RequestFraming& framing);
  // Moves buffered body bytes into the request's pipe; true while it is open.
  bool FeedRequestStream();
  // True while a streamed response body is pending.
  bool PumpResponseBody();
  // Moves what room the output has (queued bytes wait outside this
  // transport) of the kept body into it; all of it once reading stopped.
  // True while some of it is left, or when its end went out and the next
  // request may be read: pump again.
  bool PumpKeptBody(size_t queued);
  size_t KeptBytesLeft() const { return keptBody_.Bytes().size() - keptSent_; }
  void ReleaseKeptBody();
  void ResetBodyState();
  // owned: the body's owner when body is its bytes, or null.
  void WriteResultBody(HttpRequestContext& context, RemotingResult& result,
                       std::span<const uint8_t> body, std::unique_ptr<BodyStream> source,
                       WrittenResult* owned);
  void ComposeResultResponse(RemotingResult& result, HttpRequestContext& context,
                             std::span<const uint8_t> body, std::unique_ptr<BodyStream> source,
                             WrittenResult* owned);
  void WriteHead(int32_t status, const HttpFieldMap& headers);

  std::unique_ptr<Http1RequestReader> reader_;
  std::vector<uint8_t> output_;
  HttpBodyState bodyState_;
  // The body of the last answer, written whole, of which keptSent_ bytes
  // are in the output; released once all are. The next request is read only
  // after it. A stop of reading keeps it: it goes out whole with the next
  // pump, as a buffered body would have. Held whole until released, so it
  // counts whole (AnswerBytesHeld).
  WrittenResult keptBody_;
  size_t keptSent_ = 0;
  // A request whose head is read and whose body is still arriving, or not
  // yet read while requests are held back (JudgeHeldHead); a streamed one is
  // started with pendingFraming_ once they are not.
  std::unique_ptr<HttpRequestContext> pending_;
  RequestFraming pendingFraming_;
  // The access decision of pending_'s head was made while held back.
  bool pendingJudged_ = false;
  bool requestInFlight_ = false;
  // The peer ended its side (EndOfInput): no bytes come after those in the
  // reader.
  bool inputEnded_ = false;
  // StreamedAnswerBytes.
  uint64_t streamedAnswerBytes_ = 0;
};

class HttpTransportFactory : public RemotingTransportFactory {
 public:
  // Normalises basePath and a non-empty docsPath to start and end with "/".
  explicit HttpTransportFactory(const HttpTransportSettings& settings);

  std::vector<std::string> ProtocolNames() override;
  uint8_t Priority() override { return 80; }
  // The transport's built-in endpoints under the prefix "Http".
  void RegisterBuiltins(RemotingServer& server) override;
  // True when the first bytes (at most 16384) hold "HTTP/".
  bool Probe(const uint8_t* bytes, size_t count) override;
  // Printable text (with CR and tab) may still become a request line.
  bool MayMatchLater(const uint8_t* bytes, size_t count) override;
  // Null, after logging, for a plain connection that secureOnly refuses.
  std::unique_ptr<RemotingTransport> Create(uint32_t transportId, uint32_t connectionId,
                                            std::string_view peer, RemotingTransport* outer,
                                            RemotingServer& server) override;

  const HttpTransportSettings& Settings() const { return settings_; }

 private:
  HttpTransportSettings settings_;
};

}  // namespace Kest
