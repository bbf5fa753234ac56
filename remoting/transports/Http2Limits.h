// The bounds of the HTTP/2 transport, each with where its number comes from.
// Internal to Http2Transport's source files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "remoting/server/AnswerBudget.h"

namespace Kest::Http2Limits {

constexpr uint32_t kMaxWindow = 0x7FFFFFFFu;
// Takes the connection's receive window from 65535 to 2^31-1.
constexpr uint32_t kConnectionWindowIncrement = kMaxWindow - 65535;
// Longest frame taken, whatever the SETTINGS say.
constexpr uint32_t kMaxAcceptedFrameSize = 16384;
// Room of a streamed request body's pipe.
constexpr uint32_t kRequestPipeSize = 65536;
constexpr uint32_t kEnhanceYourCalm = 11;
// Largest single read from a response body stream.
constexpr uint32_t kReadStep = 16384;
// Control answers (PING and SETTINGS acknowledgements, RST_STREAM) queued
// while the peer takes none of the connection's output: past this many the
// peer floods, and the connection ends with ENHANCE_YOUR_CALM (nghttp2's
// default bound of queued acknowledgements).
constexpr uint32_t kMaxQueuedControlAnswers = 1000;
// Streams the client may reset before their answers started beyond the
// answers it let complete (nghttp2's default burst of stream resets): a
// client that keeps opening and cancelling streams makes the server parse,
// route and often start every request for nothing. Each complete answer
// gives one back, up to this many.
constexpr uint32_t kResetAllowance = 1000;
// Answer octets one connection may hold unsent (the connection's output,
// the frames queued here and the streams' bodies waiting for window) before
// no further request goes to the server: a client that never opens its
// windows would otherwise have every answer it asks for kept. A few times
// the socket loop's bound, as the streams share it.
constexpr size_t kMaxBufferedAnswers = 4 * kMaxUnsentOutput;
// Requests of one connection with the server at once while its peer reads.
// Each may come back with a large answer, so their number is bounded as
// well; later streams' requests wait for one to come back. While the peer
// reads nothing (windows shut, or answers held unsent) one at a time. Past
// the host's answer budget (kHostAnswerBudget) one at a time for a peer
// that reads, and none for one that does not.
constexpr uint32_t kMaxRequestsOut = 8;
// Bytes of the trees of a connection's requests that wait for their turn to
// go out (kMaxRequestsOut) past which its new streams are refused: a peer
// that does not read holds them for as long as it reads nothing, and may
// take no more than this part of the host's bound (kHostRequestBytes).
constexpr size_t kMaxWaitingTreeBytes = kHostRequestBytes / 8;
// A stream whose kept body gets no octet for this long is reset once others
// need the room it holds in the host's pool of stream bytes: a peer that
// sends part of each body and then nothing would otherwise keep the pool
// full. Generous, for an honest uploader that pauses.
constexpr int64_t kStalledBodyNs = int64_t{30} * 1'000'000'000;
// How often the streams are looked at for it.
constexpr int64_t kStallLookNs = 1'000'000'000;
// A window narrower than one frame of the default size counts as shut.
constexpr int32_t kOpenWindow = 16384;

}  // namespace Kest::Http2Limits
