// The HTTP/2 transport: Http2TransportFactory claims plain connections that
// start with the client preface (and "h2" inside TLS), and Http2Transport cuts
// frames out of the received bytes, keeps the stream table, turns every
// client stream into a REST request and every answer into HEADERS and DATA
// frames sent within the client's flow-control windows.
//
// Server thread only. A streamed request body's StreamPipe is the one object
// shared with a job thread; it has its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RingBuffer.h"
#include "remoting/server/AnswerBudget.h"
#include "remoting/server/HttpResponse.h"
#include "remoting/server/RestTransport.h"
#include "remoting/transports/Http2Codec.h"

namespace Kest {

// The settings of the HTTP/2 factory: the REST settings plus its own.
struct Http2TransportOptions : RestTransportSettings {
  // Advertised in SETTINGS and enforced: HEADERS past it are refused.
  uint32_t maxConcurrentStreams = 100;
  uint32_t headerTableSize = 4096;
  // Refuse connections that are not inside TLS...
  bool securedOnly = false;
  // ...except plain ones from the local machine.
  bool allowLocalPlaintext = false;
};

// The client's SETTINGS, starting from the protocol's defaults.
struct Http2PeerSettings {
  uint32_t headerTableSize = 4096;
  bool enablePush = true;
  int32_t maxConcurrentStreams = -1;
  int32_t initialWindowSize = 65535;
  int32_t maxFrameSize = 16384;
  int32_t maxHeaderListSize = -1;
};

// The client connection preface.
inline constexpr std::string_view kHttp2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Where a stream's request is in its life. The stream owns the context
// while the request is read and once it is answered; the RemotingRequest
// owns it while it waits in the pending list and while it is with the
// server. Http2Transport::SetRequestPhase changes it and keeps the count of
// requests out.
enum class Http2RequestPhase : uint8_t {
  // Headers (and a buffered body) arriving.
  kReading,
  // A request in the pending list, held back until the gate lets it go.
  kWaiting,
  // Handed to the server; a streamed body may still arrive.
  kWithServer,
  // Its answer came back or was made by the transport.
  kAnswered,
};

// The context of one stream's request.
struct Http2RequestContext : HttpRequestContext {
  uint32_t streamId = 0;
  // From "content-length"; 0 without one.
  uint64_t expectedContentLength = 0;
  // DATA octets received, padding excluded.
  uint64_t receivedBodyLength = 0;
  // Writer side of a streamed request body.
  std::shared_ptr<StreamPipe> bodyPipe;
  // Response body octets not yet sent, in pendingOutput or, for a text
  // answer taken over whole, pendingText (the other is empty); pendingOffset
  // of them went out (let go once they are half the block, SendStreamData;
  // until then held, and counted, whole: PendingHeld).
  std::vector<uint8_t> pendingOutput;
  std::string pendingText;
  std::unique_ptr<BodyStream> responseBodyStream;
  std::unique_ptr<ResponseCompressor> compressor;
  uint32_t pendingOffset = 0;
  bool schemeSeen = false;
  bool continueSent = false;
  // The response body stream failed; the stream is reset once seen.
  bool responseFailed = false;
  Http2RequestPhase requestPhase = Http2RequestPhase::kReading;
  // What the stream keeps in the host's pool of stream bytes
  // (kHostStreamBytes): its field map's cost and heldBody; given back when
  // the request is answered or shed, or the context goes.
  StreamBytesShare held;
  // Body octets counted in held, as DATA came.
  size_t heldBody = 0;

  // The pending octets not yet sent.
  std::span<const uint8_t> PendingUnsent() const {
    const std::span<const uint8_t> block =
        pendingText.empty()
            ? std::span<const uint8_t>(pendingOutput)
            : std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pendingText.data()),
                                       pendingText.size());
    return block.subspan(pendingOffset);
  }
  bool HasPending() const { return !pendingOutput.empty() || !pendingText.empty(); }
  // What the pending block keeps: its whole buffer, the part sent included.
  size_t PendingHeld() const {
    return pendingText.empty() ? pendingOutput.capacity() : pendingText.capacity();
  }

  // True while a RemotingRequest owns the context.
  bool HeldByRequest() const {
    return requestPhase == Http2RequestPhase::kWaiting ||
           requestPhase == Http2RequestPhase::kWithServer;
  }
};

enum Http2StreamState : uint8_t {
  kHttp2StreamIdle = 0,
  kHttp2StreamOpen = 3,
  kHttp2StreamHalfClosedRemote = 5,
};

enum Http2StreamPhase : uint8_t {
  kHttp2PhaseHeaders = 1,
  kHttp2PhaseBody = 2,
  kHttp2PhaseTrailers = 3,
  kHttp2PhaseResponding = 4,
  kHttp2PhaseSent = 5,
};

struct Http2Stream {
  uint32_t id = 0;
  uint8_t state = kHttp2StreamIdle;
  uint8_t phase = 0;
  int32_t sendWindow = 0;
  // Answered from its header block while the client still sends (refused
  // by the access check, a route or length error, past the field bound):
  // its DATA is dropped, the windows given back, until the client ends or
  // resets it. Once the answer went out the stream keeps no context.
  bool draining = false;
  // Its request went to the server (DispatchRequest took its context).
  bool ran = false;
  // It counted against the reset allowance (SpendStream, once).
  bool spent = false;
  // Its answer went out whole to a caller the access decision let in, or on
  // an admitted connection: its close gives one back to the reset allowance.
  bool answeredWhole = false;
  // While draining: the body length "content-length" declared
  // (kNoDeclaredLength without one) and the DATA octets received, which
  // must come to it (RFC 9113 8.1.1).
  uint64_t declaredLength = kNoDeclaredLength;
  uint64_t drainedLength = 0;
  // While it keeps its body: the octets received at the last look
  // (ExpireStalledInput) and when they last changed, on the loop's clock.
  uint64_t watchedBody = UINT64_MAX;
  int64_t stillSince = 0;

  static constexpr uint64_t kNoDeclaredLength = UINT64_MAX;
  // Owned by the stream unless its request holds it (HeldByRequest).
  Http2RequestContext* context = nullptr;

  // The request is waiting or with the server.
  bool AwaitingResponse() const { return context != nullptr && context->HeldByRequest(); }
};

class Http2Transport : public RestTransport {
 public:
  Http2Transport() = default;
  ~Http2Transport() override;

  // Sets the transport up as the factory's Create does.
  void Init(const Http2TransportOptions& options, uint32_t transportId, uint32_t connectionId,
            std::string_view peer, RemotingTransport* outer, RemotingServer* server);

  void OnData(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
              std::vector<uint8_t>& output, uint32_t& receiveSize, bool& pollAgain,
              const uint8_t* bytes, size_t count) override;
  void SendQueuedEvent(const FiredEvent&) override {}
  bool CompleteRequest(std::unique_ptr<RemotingRequest> request) override;
  void ReleaseContext(RemotingRequestContext* context) override;
  void StopReading() override;
  void CancelPendingRequests() override;
  // Resets with REFUSED_STREAM the streams whose kept body got no octet for
  // kStalledBodyNs while the host's pool of stream bytes has less room than
  // one body kept whole; each spends one of the reset allowance. Looks at
  // most once a second.
  bool ExpireStalledInput(int64_t now) override;

  void WriteResult(HttpRequestContext& context, RemotingResult& result,
                   std::span<const uint8_t> body, std::unique_ptr<BodyStream> source) override;
  // Takes the body over, when it goes as it is, and cuts DATA frames from
  // it instead of a copy (the let-go of SendStreamData applies as to any).
  void WriteOwnedResult(HttpRequestContext& context, RemotingResult& result,
                        WrittenResult&& body) override;
  void WriteResponse(HttpRequestContext& context, int32_t status, std::span<const uint8_t> body,
                     const HttpFieldMap& headers, std::string_view errorCode,
                     std::string_view message) override;

  const Http2PeerSettings& PeerSettings() const { return peerSettings_; }
  int32_t ConnectionSendWindow() const { return connectionSendWindow_; }
  size_t StreamCount() const { return streams_.size(); }
  // The stream table as it stands, for checks of what streams keep.
  const std::map<uint32_t, Http2Stream>& Streams() const { return streams_; }
  // Requests held back until the answers already made have gone out.
  size_t WaitingRequests() const { return submitted_.size(); }
  // Bytes of the trees of the requests waiting to go out.
  size_t WaitingTreeBytes() const;
  // Requests with the server whose answer has not come back.
  uint32_t RequestsOut() const { return requestsOut_; }
  // Answer octets built and not yet handed to the connection.
  size_t BufferedAnswers() const;
  // BufferedAnswers, and for each request out kAnswerReserve, or the whole
  // kMaxBufferedAnswers while the windows are shut: nothing of its answer
  // would leave.
  size_t AnswerBytesHeld() const override;
  size_t AnswerBytesReserved() const override;
  uint64_t StreamedAnswerBytes() const override { return streamedAnswerBytes_; }
  bool PrefaceDone() const { return prefaceDone_; }

 private:
  // The preface's SETTINGS frame: 1 done, 0 waiting for octets, -1 failed.
  int InitialSettings();
  void SendGreeting();
  // Cuts frames while reading; sets pollAgain when a DATA frame waits for
  // room in its body pipe.
  void ReadFrames(bool& pollAgain);
  // Hands the pending requests (the base's submitted list, oldest first) to
  // the server while RequestsOutAllowed lets them go; a request whose body
  // is still arriving goes at once. unsent: the connection's output not yet
  // sent. True when a waiting request may go once that output leaves or
  // the host's budget falls, with no new input: pump again.
  bool HandOutRequests(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
                       size_t unsent);
  // How many requests may be with the server while the connection holds
  // `held` answer octets unsent: none at kMaxBufferedAnswers; one while the
  // peer reads nothing (windows shut, or kMaxUnsentOutput held); with the
  // host's budget spent, one for a peer that reads and none for one that
  // does not (nor for one the server holds back: it took nothing since its
  // last request went out); else kMaxRequestsOut.
  uint32_t RequestsOutAllowed(size_t held, bool hostBudgetSpent) const;
  // The peer's connection window, or the window of a new stream, is
  // narrower than one frame.
  bool WindowsShut() const;
  // Answer octets the streams hold: each pending block whole, what of it
  // already went out included, until SendStreamData lets that go.
  size_t HeldBodies() const;
  // The one place a request changes phase; keeps requestsOut_.
  void SetRequestPhase(Http2RequestContext& context, Http2RequestPhase phase);
  // Removes a waiting request from the pending list and frees its context.
  void DropWaitingRequest(Http2RequestContext* context);

  void DispatchFrame(const Http2FrameHeader& header, std::span<const uint8_t> payload);
  void ReportFrameError(const Failure& failure, const Http2FrameHeader& header);
  // True (after GOAWAY) when a header block is open.
  bool Interleaved();
  void SendGoAway(uint32_t errorCode, std::string_view text);
  void SendRstStream(uint32_t streamId, uint32_t errorCode);
  // Counts one queued control answer; past the bound, GOAWAY
  // ENHANCE_YOUR_CALM ends the connection.
  void CountControlAnswer();
  // True when the connection's unsent output reached kMaxUnsentOutput:
  // response bodies wait for the next pump.
  bool OutputFull() const;
  void HandleSettings(const Http2SettingsFrame& frame);
  void HandleWindowUpdate(const Http2WindowUpdateFrame& frame);
  void HandleRstStream(const Http2RstStreamFrame& frame);

  void HandleHeaders(const Http2HeadersFrame& frame);
  void HandleContinuation(const Http2ContinuationFrame& frame);
  void HandleData(const Http2DataFrame& frame);
  // Adds a fragment to the open block; false after GOAWAY for a block past
  // the header list limit.
  bool AppendFragment(std::span<const uint8_t> fragment);
  // Decodes the complete block and closes it; false after GOAWAY.
  bool DecodeBlock(HpackHeaderList& list);
  // A frame for a stream that is not in the table.
  void MissingStream(uint32_t streamId);
  // After a complete header block without END_STREAM: a route that streams
  // its body gets the request now; a declared body past the buffered limit
  // is refused.
  void HeadersWithoutEnd(uint32_t streamId);
  // Answers a stream from its header block, before any of its body is kept,
  // when the access check refuses it (the answer DispatchRequest would
  // give: 401 without the password) or when it is a preflight; true then.
  // The stream drains.
  bool AnswerBeforeBody(uint32_t streamId);
  // After the transport answered a stream whose request never ran (a
  // refusal, a route, length or field-count error, a preflight): the
  // stream counts against the reset allowance (GOAWAY past it), keeps
  // nothing but its answer's octets, and drains unless endStream (the
  // client ended it). Nothing for a stream not answered.
  void SettleAnsweredStream(uint32_t streamId, bool endStream);
  // Takes one from the reset allowance; false after GOAWAY
  // ENHANCE_YOUR_CALM once it is spent.
  bool SpendReset();
  // SpendReset once for a stream that ends without its request having run
  // (answered or reset by the transport, refused, or cancelled by the
  // client before its answer started); false after GOAWAY.
  bool SpendStream(Http2Stream& stream);
  // Frees what a stream answered by the transport keeps of its request;
  // its answer's pending octets stay until they went out.
  void ShedDrainingStream(Http2Stream& stream);
  // The client ended a draining stream: reset (PROTOCOL_ERROR) when its
  // DATA did not come to the declared length, else closed once its answer
  // went out.
  void EndDrainingStream(Http2Stream& stream);
  // Answers 413 to a body past the buffered limit; the stream drains
  // unless endStream.
  void RefuseLargeBody(uint32_t streamId, bool endStream);
  // Fills the stream's request from a decoded block; endStream: the block
  // ends the stream. False once the stream was answered (a block past
  // kMaxRequestHeaderFields 431; a route error or a refusal of the access
  // decision, ResolveUri) or reset (a malformed block, RFC 9113 8.1.1:
  // PROTOCOL_ERROR).
  bool ApplyHeaderList(HpackHeaderList& list, uint32_t streamId, bool endStream);
  // Counts a header block that leaves its stream open, once its caller
  // passed the access decision (HeadersWithoutEnd), in the host's pool of
  // stream bytes: its fields by what their map costs (its body counts as it
  // comes). False after REFUSED_STREAM when they do not fit.
  bool HoldHeaderList(Http2RequestContext& context);
  // True when a DATA frame on stream goes to a body kept for dispatch: its
  // window is given back by HoldBodyBytes, not at once.
  bool KeepsBody(const Http2Stream* stream) const;
  // Counts the body a kept stream has once `bytes` more octets came (frame:
  // their frame's length); false after REFUSED_STREAM when they do not fit.
  // Their window goes back only while the pool is under its bound.
  bool HoldBodyBytes(Http2RequestContext& context, size_t bytes, uint32_t frame);
  // An authorized stream admits its connection, as a held HTTP/1.1 head
  // does: no handshake deadline ends it while its body comes.
  void AdmitOnAccess(const HttpRequestContext& context);
  void DispatchStreamRequest(uint32_t streamId);
  void CloseStream(uint32_t streamId);
  // Closes a stream whose answer went out completely (a draining one the
  // client still sends on keeps its entry, without context).
  void CloseIfSent(uint32_t streamId);
  void ReleaseRequestContext(Http2RequestContext* context);

  // owned: the body's owner when body is its bytes, or null.
  void WriteResultBody(HttpRequestContext& context, RemotingResult& result,
                       std::span<const uint8_t> body, std::unique_ptr<BodyStream> source,
                       WrittenResult* owned);
  void SendResponse(Http2Stream& stream, Http2RequestContext& context,
                    const HpackHeaderList& headers, std::span<const uint8_t> body,
                    WrittenResult* owned = nullptr);
  void SendStreamData(uint32_t streamId);
  bool FillPendingOutput(Http2RequestContext& context);
  void FlushBlockedStreams();
  void QueueHeaders(uint32_t streamId, const HpackHeaderList& headers, bool endStream);
  // Lets the response hook see the head, then builds the header list.
  void FinishHead(HttpResponseData& response, HttpRequestContext& context, HpackHeaderList& list);

  Http2Stream* FindStream(uint32_t streamId);
  uint32_t MaxFrameSize() const { return static_cast<uint32_t>(peerSettings_.maxFrameSize); }
  uint32_t HeaderListLimit() const;
  // Largest request body buffered whole: the receive buffer size, as over
  // HTTP/1.1.
  uint32_t BodyLimit() const { return HeaderListLimit(); }

  Http2TransportOptions options_;
  std::unique_ptr<RingBuffer> recvBuffer_;
  std::vector<uint8_t> output_;
  // One frame taken out of recvBuffer_.
  std::vector<uint8_t> frame_;
  Http2Codec codec_;
  Http2PeerSettings peerSettings_;
  int32_t connectionSendWindow_ = 65535;
  bool prefaceDone_ = false;
  // Control answers queued since the connection's output was last seen
  // empty.
  uint32_t queuedControlAnswers_ = 0;
  // Size of the connection's output at the start of the current OnData,
  // and after it handed its own output over (what answers completed before
  // the next pump add to).
  size_t connectionOutput_ = 0;

  // Open and half-closed streams. A client stream at or below
  // lastClientStreamId_ that is not here is closed (RFC 9113 5.1.1): nothing
  // is kept of a stream once it closes.
  std::map<uint32_t, Http2Stream> streams_;
  std::set<uint32_t> blockedStreams_;
  uint32_t activeStreams_ = 0;
  uint32_t lastClientStreamId_ = 0;
  uint32_t lastServerStreamId_ = 0;
  // Streams that may still end without their request running: one the
  // client resets before its answer starts, one the transport answers or
  // resets itself (SpendStream), one refused at the stream bound. An answer
  // gone out whole to a caller the access decision let in, or on an
  // admitted connection, gives one back, up to kResetAllowance. At 0 the next such stream ends the connection
  // with ENHANCE_YOUR_CALM. Server thread.
  uint32_t resetsLeft_ = 0;
  std::vector<uint8_t> headerBlock_;
  uint32_t headerBlockStreamId_ = 0;
  // The open header block belongs to a refused stream: it is decoded, to
  // keep the HPACK table in step, and dropped.
  bool headerBlockRefused_ = false;
  // When ExpireStalledInput looks at the streams next.
  int64_t nextStallLook_ = 0;

  // Requests in phase kWithServer (SetRequestPhase keeps it). The pending
  // list is the base's submitted_: requests in phase kWaiting, each with a
  // live stream.
  uint32_t requestsOut_ = 0;
  // StreamedAnswerBytes.
  uint64_t streamedAnswerBytes_ = 0;
};

class Http2TransportFactory : public RemotingTransportFactory {
 public:
  // Normalises basePath and a non-empty docsPath to start and end with "/".
  explicit Http2TransportFactory(const Http2TransportOptions& options);

  std::vector<std::string> ProtocolNames() override;
  uint8_t Priority() override { return 90; }
  // The transport's built-in endpoints under the prefix "Http2".
  void RegisterBuiltins(RemotingServer& server) override;
  // True when the first 24 octets are the client preface.
  bool Probe(const uint8_t* bytes, size_t count) override;
  std::unique_ptr<RemotingTransport> Create(uint32_t transportId, uint32_t connectionId,
                                            std::string_view peer, RemotingTransport* outer,
                                            RemotingServer& server) override;

  const Http2TransportOptions& Options() const { return options_; }

 private:
  Http2TransportOptions options_;
};

}  // namespace Kest
