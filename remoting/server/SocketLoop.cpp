// The server thread: one poll loop over the listening socket, the wake-up
// eventfd and every connection.
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "foundation/FatalReport.h"
#include "foundation/Logger.h"
#include "platform/NativeThread.h"
#include "platform/Win32Error.h"
#include "remoting/server/MessageDispatch.h"
#include "remoting/server/OutputBuffer.h"
#include "remoting/server/RemotingServer.h"

namespace Kest {

namespace {

// Largest single read.
constexpr size_t kReadBufferSize = 65536;
// Poll time-outs: housekeeping at least once a second, 10 ms while a
// transport asks to be pumped again.
constexpr int kPollTimeoutMs = 1000;
constexpr int kPollAgainTimeoutMs = 10;
constexpr int64_t kPollAgainDelayNs = 10'000'000;
// How long the loop looks for finished requests before it sleeps in poll
// while requests are out: about the cost of the wake-up it saves.
constexpr int64_t kCompletionSpinNs = 20'000;
// Piece size of the drain of a half-closed connection.
constexpr size_t kDrainPieceSize = 4096;
constexpr int kDrainPiecesPerPass = 16;
// Bytes and pumps of one WriteSocket call while it pumps a streaming source
// again and again: the other connections get their turn in between.
constexpr size_t kSendBudgetPerCall = kMaxUnsentOutput / 4;
constexpr int kPumpsPerCall = 4;
// Evictions at the cap are logged at most this often, with their count
// since the last line.
constexpr int64_t kEvictionLogIntervalNs = 1'000'000'000;
// Freed answer buffers go back to the system at most this often, once a
// connection that held more than its output bound closed: the allocator
// would keep them for as long as the process runs.
constexpr int64_t kTrimIntervalNs = 1'000'000'000;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Nothing of the peer was read yet.
bool NothingRead(const RemotingConnection& connection) {
  return connection.transport == nullptr && connection.firstBytes.empty();
}

// Bytes of the peer wait unread in the socket.
bool BytesWaiting(const RemotingConnection& connection) {
  int waiting = 0;
  return ::ioctl(connection.socket, FIONREAD, &waiting) == 0 && waiting > 0;
}

// Logs a failed recv or send with the Win32 number and text of errno.
void LogSocketFailure(const char* format, const std::string& peer, long result, int error) {
  const uint32_t code = Platform::WsaErrorFromErrno(error);
  char text[1024];
  GetSystemErrorText(code, text, sizeof text);
  LogPrintf(kLogOkay, kLogGen | kLogNet, format, peer.c_str(), static_cast<int>(result),
            static_cast<int>(code), text);
}

// An answer past the output bound is held whole while up to the bound of it
// is copied into the output, both counted: it needs that much more.
size_t AnswerNeeds(size_t bytes) {
  return bytes > kMaxUnsentOutput ? bytes + kMaxUnsentOutput : bytes;
}

}  // namespace

RemotingConnection::~RemotingConnection() {
  if (socket >= 0) ::close(socket);
}

void RemotingServer::ServerThread() {
  Platform::SetCurrentNativeThreadName("Remoting");
  threadId_ = std::this_thread::get_id();
  SetTakingFiredEvents(true);
  readBuffer_.resize(kReadBufferSize);
  produced_.clear();
  std::vector<pollfd> fds;
  fds.reserve(kMaxConnections + 2);
  std::vector<int> readable;
  std::vector<int> writable;
  for (;;) {
    if (stopFlag_) {
      DrainCompletedRequests();
      DispatchFiredEvents();
      BuildPollSet(fds);
      writable.clear();
      for (const pollfd& entry : fds) {
        if (entry.events & POLLOUT) writable.push_back(entry.fd);
      }
      FlushWritableSockets(writable);
      break;
    }
    int timeout = BuildPollSet(fds);
    answersPastBudget_.store(heldAnswers_.MadePastBudget(), std::memory_order_relaxed);
    if (timeout != 0 && requestsInFlight_ != 0 && SpinForCompletions()) timeout = 0;
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      if (!stopFlag_) {
        LogPrintf(kLogError, kLogNet | kLogDbg, "RemotingServer: Failed to select on %d sockets.",
                  static_cast<int>(fds.size()));
      }
      break;
    }
    readable.clear();
    writable.clear();
    for (const pollfd& entry : fds) {
      if (entry.revents == 0) continue;
      if (entry.fd == wakeFd_) {
        uint64_t count;
        [[maybe_unused]] const ssize_t drained = ::read(wakeFd_, &count, sizeof count);
        continue;
      }
      if (entry.revents & (POLLIN | POLLHUP | POLLERR)) readable.push_back(entry.fd);
      if (entry.revents & POLLOUT) writable.push_back(entry.fd);
    }
    DrainCompletedRequests();
    DispatchFiredEvents();
    FlushWritableSockets(writable);
    const int64_t now = clock_();
    const int64_t idleTimeout = idleTimeout_;
    for (auto& [socket, connection] : connections_) {
      if (connection->closing || connection->Answering()) continue;
      if (now - connection->lastActivity >= idleTimeout) StartClosing(*connection);
    }
    for (auto& [socket, connection] : connections_) {
      if (!connection->closing && connection->transport != nullptr &&
          connection->transport->ExpireStalledInput(now)) {
        PumpConnection(*connection, nullptr, 0);
      }
    }
    CloseStalledConnections(now);
    LogEvictions(now);
    CloseDrainedConnections();
    AnswerDeferredRequests();
    PumpHeldBackRequests();
    ReturnFreedMemory(now);
    for (int socket : readable) {
      if (socket == listenSocket_) {
        AcceptConnection();
        continue;
      }
      auto found = connections_.find(socket);
      if (found != connections_.end() && !found->second->closing) ReadSocket(socket);
    }
    ExpireAsyncOperations();
    FlushProducedOutput();
  }
  SetTakingFiredEvents(false);
  threadId_ = std::thread::id();
}

bool RemotingServer::SpinForCompletions() const {
  const int64_t until = SteadyNowNs() + kCompletionSpinNs;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (completionsWaiting_.load(std::memory_order_relaxed)) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (SteadyNowNs() >= until) return false;
  }
}

int RemotingServer::BuildPollSet(std::vector<pollfd>& fds) {
  fds.clear();
  int timeout = kPollTimeoutMs;
  if (wakeFd_ >= 0) fds.push_back({wakeFd_, POLLIN, 0});
  if (listenSocket_ >= 0 && (connections_.size() < kMaxConnections || MayEvict())) {
    fds.push_back({listenSocket_, POLLIN, 0});
  }
  const int64_t now = clock_();
  for (auto& [socket, connection] : connections_) {
    short events = 0;
    // Above the bound the peer is not read until it takes what it was sent.
    if (!connection->closing && !connection->peerEnded && connection->receiveSize > 0 &&
        connection->Unsent() < kMaxUnsentOutput) {
      events |= POLLIN;
    }
    if (connection->Unsent() != 0 || !connection->events.empty()) {
      events |= POLLOUT;
    } else if (connection->pollAgain) {
      // A source that filled what it was asked for is pumped again as soon
      // as the socket takes more; one that had nothing ready in 10 ms.
      if (connection->pumpProduced || now - connection->lastActivity > kPollAgainDelayNs) {
        events |= POLLOUT;
      } else {
        timeout = kPollAgainTimeoutMs;
      }
    }
    // A half-closed connection waits for the peer's end of stream; one
    // ready to be half-closed, or whose transport stopped reading, is
    // handled in the next pass at once.
    if (connection->sendShutDown) {
      events |= POLLIN;
    } else if ((connection->closing ||
                (connection->transport != nullptr && !connection->transport->IsReading())) &&
               connection->Unsent() == 0 && !connection->Answering()) {
      timeout = 0;
    }
    if (events != 0) fds.push_back({socket, events, 0});
  }
  return timeout;
}

bool RemotingServer::IsAdmitted(RemotingConnection& connection) {
  if (!connection.admitted && connection.transport != nullptr &&
      connection.transport->HasAdmittedRequest()) {
    connection.admitted = true;
  }
  return connection.admitted;
}

bool RemotingServer::MayEvict() {
  for (auto& [socket, connection] : connections_) {
    if (!IsAdmitted(*connection) && !connection->Answering()) return true;
  }
  return false;
}

RemotingConnection* RemotingServer::ConnectionToEvict() {
  // Peers refused for who they are go first, the one heard from longest ago
  // first, so that strangers who keep talking push out only their own kind.
  // Then peers that sent nothing, the oldest first, so that a flood of bare
  // connections pushes out only its own kind; the socket is asked for
  // waiting bytes only here, in that order, mostly once.
  RemotingConnection* refused = nullptr;
  RemotingConnection* silent = nullptr;
  std::vector<RemotingConnection*>& unheard = evictionCandidates_;
  unheard.clear();
  for (auto& [socket, connection] : connections_) {
    if (IsAdmitted(*connection) || connection->Answering()) continue;
    if (connection->transport != nullptr && connection->transport->HasRefusedRequest()) {
      if (refused == nullptr || connection->lastHeard < refused->lastHeard) {
        refused = connection.get();
      }
    } else if (NothingRead(*connection)) {
      unheard.push_back(connection.get());
    } else if (silent == nullptr || connection->lastHeard < silent->lastHeard) {
      silent = connection.get();
    }
  }
  if (refused != nullptr) return refused;
  RemotingConnection* spoke = nullptr;
  while (!unheard.empty()) {
    auto oldest = std::min_element(
        unheard.begin(), unheard.end(),
        [](RemotingConnection* a, RemotingConnection* b) { return a->acceptedAt < b->acceptedAt; });
    if (!BytesWaiting(**oldest)) return *oldest;
    if (spoke == nullptr) spoke = *oldest;
    *oldest = unheard.back();
    unheard.pop_back();
  }
  // Then the one heard from longest ago; one whose first bytes wait unread
  // was heard just now.
  return silent != nullptr ? silent : spoke;
}

void RemotingServer::LogEvictions(int64_t now) {
  if (unloggedEvictions_ == 0 ||
      (evictionLogged_ && now - lastEvictionLog_ < kEvictionLogIntervalNs)) {
    return;
  }
  LogPrintf(kLogWarn, kLogNet | kLogDbg,
            "RemotingServer: All %zu connection slots were taken; connections not admitted "
            "closed to make room for new ones: %zu.",
            kMaxConnections, unloggedEvictions_);
  unloggedEvictions_ = 0;
  evictionLogged_ = true;
  lastEvictionLog_ = now;
}

void RemotingServer::CloseStalledConnections(int64_t now) {
  const int64_t deadline = handshakeTimeout_;
  const int64_t sendTimeout = sendTimeout_;
  // The first look at the kernel's send queue comes this long after the
  // clock restarted, so that the second, at the time-out, sees what the
  // peer took in nearly all of it; later ones come as long apart.
  const int64_t lookAhead = std::min(kSendQueueLookNs, sendTimeout);
  std::vector<RemotingConnection*> stalled;
  std::vector<std::pair<RemotingConnection*, size_t>> unread;
  for (auto& [socket, connection] : connections_) {
    if (connection->pendingRequests != 0) continue;
    // No admitted request within the deadline of the accept or of the last
    // send (a refusal, say), or a peer that takes nothing of the last answer
    // or never ends its side: the slot goes back.
    const int64_t lastSent = std::max(connection->acceptedAt, connection->lastSendProgress);
    if ((!IsAdmitted(*connection) && now - lastSent >= deadline) ||
        (connection->closing && now - connection->lastSendProgress >= deadline)) {
      stalled.push_back(connection.get());
    } else if (!connection->closing && connection->admitted &&
               now - connection->lastSendProgress >=
                   (connection->queuedAtLook == kNotLooked ? lookAhead
                                                           : sendTimeout - lookAhead)) {
      const size_t waiting = StoppedTaking(*connection, now, sendTimeout);
      if (waiting != 0) unread.push_back({connection.get(), waiting});
    }
  }
  for (RemotingConnection* connection : stalled) CloseConnection(*connection);
  for (auto [connection, waiting] : unread) {
    LogPrintf(kLogOkay, kLogNet | kLogDbg,
              "RemotingServer: Resetting connection from %s: its peer took nothing of %zu "
              "bytes for %d s.",
              connection->peer.c_str(), waiting, static_cast<int>(sendTimeout / 1'000'000'000));
    // Reset, so that the kernel drops the unsent bytes too.
    const linger reset{1, 0};
    ::setsockopt(connection->socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    CloseConnection(*connection);
  }
}

size_t RemotingServer::StoppedTaking(RemotingConnection& connection, int64_t now,
                                     int64_t sendTimeout) {
  const bool due = now - connection.lastSendProgress >= sendTimeout;
  // Looked at once already: the next look is at the time-out.
  if (!due && connection.queuedAtLook != kNotLooked) return 0;
  // What the kernel holds counts too: it may have taken every answer the
  // connection made, and then the socket never becomes writable again.
  int queued = 0;
  if (::ioctl(connection.socket, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  const size_t inKernel = static_cast<size_t>(queued);
  if (connection.reportedHeld <= connection.reportedReserved && inKernel == 0) {
    // Nothing handed to the connection waits anywhere: an idle connection,
    // or one whose answer waits for room under the host's ceiling. Looked
    // at again later.
    connection.RestartSendClock(now);
    return 0;
  }
  const bool first = connection.queuedAtLook == kNotLooked;
  // What the peer took since the last look: what the kernel held then and
  // what was written since, less what it holds now. Replies to its own
  // frames among it prove nothing.
  const size_t passed = first ? 0 : connection.queuedAtLook + connection.sentSinceLook;
  const size_t took = passed - std::min(passed, inKernel);
  if (!first) {
    // The queue shrinks only as the peer's window opens, up to a receive
    // buffer at a time: a reader may take nothing between two looks. Reset
    // once a whole time-out passed since it last took.
    if (took > connection.repliesSinceLook) {
      connection.lastTook = now;
    } else if (now - connection.lastTook >= sendTimeout) {
      return connection.reportedHeld + inKernel;
    }
  }
  connection.queuedAtLook = inKernel;
  connection.sentSinceLook = 0;
  // Replies the peer may not have taken yet (the kernel may acknowledge one
  // just after the look) are not counted as its taking at the next look.
  connection.repliesSinceLook -= std::min(connection.repliesSinceLook, took);
  connection.repliesSinceLook = std::min(connection.repliesSinceLook, inKernel);
  // A first look that came late (the loop's clock jumped past the
  // time-out), or a later one: looked at again a look's time later.
  if (due || !first) connection.lastSendProgress = now - sendTimeout + kSendQueueLookNs;
  return 0;
}

void RemotingServer::AcceptConnection() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int socket = ::accept4(listenSocket_, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (socket < 0) {
    if (!WouldBlock(errno)) {
      LogPrintf(kLogWarn, kLogNet | kLogDbg, "RemotingServer: Failed to accept incoming connection.");
    }
    return;
  }
  if (connections_.size() >= kMaxConnections) {
    RemotingConnection* evicted = ConnectionToEvict();
    if (evicted == nullptr) {
      ::close(socket);
      return;
    }
    CloseConnection(*evicted);
    ++unloggedEvictions_;
    LogEvictions(clock_());
  }
  auto connection = std::make_unique<RemotingConnection>();
  connection->socket = socket;
  connection->peerAddress = peer;
  connection->peer = FormatPeerAddress(peer);
  connection->lastActivity = clock_();
  connection->acceptedAt = connection->lastActivity;
  connection->lastHeard = connection->lastActivity;
  connection->lastSendProgress = connection->lastActivity;
  connection->lastTook = connection->lastActivity;
  uint32_t id = DrawId();
  while (connectionsById_.count(id) != 0) id = DrawId();
  connection->connectionId = id;
  RemotingConnection* filed = connection.get();
  connections_[socket] = std::move(connection);
  connectionsById_[id] = filed;
  LogPrintf(kLogOkay, kLogNet | kLogXtr | kLogDbg, "RemotingServer: Accepted new connection from %s.",
            filed->peer.c_str());
}

bool RemotingServer::ReadSocket(int socket) {
  auto found = connections_.find(socket);
  if (found == connections_.end()) return false;
  RemotingConnection& connection = *found->second;
  const size_t wanted = std::min<size_t>(connection.receiveSize, kReadBufferSize);
  const ssize_t received = ::recv(socket, readBuffer_.data(), wanted, 0);
  if (received < 0) {
    const int error = errno;
    if (WouldBlock(error)) return true;
    LogSocketFailure(
        "RemotingServer: Failed to read from socket %s, recv() returned: %d with errno: %d: %s",
        connection.peer, received, error);
  } else if (received > 0) {
    const auto count = static_cast<size_t>(received);
    connection.lastHeard = clock_();
    connection.bytesRead += count;
    if (connection.transport == nullptr) {
      // The first bytes, with those of earlier reads that decided nothing.
      const uint8_t* first = readBuffer_.data();
      size_t firstCount = count;
      if (!connection.firstBytes.empty()) {
        connection.firstBytes.insert(connection.firstBytes.end(), first, first + count);
        first = connection.firstBytes.data();
        firstCount = connection.firstBytes.size();
      }
      connection.transport = CreateTransport(first, firstCount, "", connection.connectionId,
                                             connection.peer, nullptr);
      if (connection.transport != nullptr) {
        connectionsByTransport_[connection.transport.get()] = &connection;
        // The first bytes belong to the new transport's first message.
        PumpConnection(connection, first, firstCount);
        std::vector<uint8_t>().swap(connection.firstBytes);
        return true;
      }
      // No factory knows the bytes yet: read on while one may still
      // recognise them.
      if (MayRecogniseLater(first, firstCount)) {
        if (connection.firstBytes.empty()) connection.firstBytes.assign(first, first + firstCount);
        connection.receiveSize = static_cast<uint32_t>(kMaxProtocolProbeBytes - firstCount);
        return true;
      }
    } else {
      PumpConnection(connection, readBuffer_.data(), count);
      return true;
    }
  } else if (connection.peerEnded) {
    return true;
  } else if (connection.transport != nullptr) {
    // The peer ended its side: what it sent before is still answered, and
    // the transport stops reading once that is done.
    connection.peerEnded = true;
    connection.transport->EndOfInput();
    PumpConnection(connection, nullptr, 0);
    if (connection.transport->IsReading()) return true;
  }
  StartClosing(connection);
  return false;
}

void RemotingServer::PumpConnection(RemotingConnection& connection, const uint8_t* bytes,
                                    size_t count) {
  if (connection.transport == nullptr) return;
  DeliverQueuedEvents(*connection.transport);
  // What went out is dropped once it is at least as long as what did not:
  // each byte moves at most once on average.
  std::vector<uint8_t>& output = connection.output;
  if (connection.outputSent != 0 && connection.outputSent >= connection.Unsent()) {
    output.erase(output.begin(), output.begin() + static_cast<ptrdiff_t>(connection.outputSent));
    connection.outputSent = 0;
  }
  const size_t before = output.size();
  std::vector<std::unique_ptr<RemotingRequest>> requests;
  PumpTransport(connection, bytes, count, requests);
  connection.pumpProduced = output.size() > before;
  // Sent at the end of this turn, without waiting for the next poll.
  if (connection.Unsent() != 0) produced_.push_back(connection.socket);
  if (requests.empty()) {
    connection.lastActivity = clock_();
    return;
  }
  std::lock_guard lock(callbackMutex_);
  for (std::unique_ptr<RemotingRequest>& request : requests) {
    ++connection.pendingRequests;
    ++requestsInFlight_;
    if (request->NothingToRun()) {
      // Nothing to run: no handler would ever answer it.
      RejectRequest(std::move(request));
    } else if (requestCallback_) {
      requestCallback_(*this, std::move(request));
    } else {
      LogPrintf(kLogWarn, kLogNet | kLogDbg,
                "RemotingServer: Dropping request because no request callback has been "
                "installed yet.");
      RejectRequest(std::move(request));
    }
  }
  connection.lastActivity = clock_();
}

void RemotingServer::PumpTransport(RemotingConnection& connection, const uint8_t* bytes,
                                   size_t count,
                                   std::vector<std::unique_ptr<RemotingRequest>>& requests) {
  if (count != 0) {
    // What the host made since the last report (events just delivered) and
    // what it makes without the peer's bytes (streamed pieces, pieces of a
    // large event) count as made: the pump of the bytes adds only what they
    // call for.
    if (connection.pollAgain) {
      connection.transport->OnData(requests, connection.output, connection.receiveSize,
                                   connection.pollAgain, nullptr, 0);
    }
    ReportHeldAnswers(connection, HeldChange::kMade);
  }
  // Pieces of streamed bodies the peer's bytes let go (a WINDOW_UPDATE's)
  // are the host's own too.
  const uint64_t streamed = connection.transport->StreamedAnswerBytes();
  connection.transport->OnData(requests, connection.output, connection.receiveSize,
                               connection.pollAgain, bytes, count);
  if (!requests.empty()) connection.tookSinceRequest = false;
  ReportHeldAnswers(connection, count != 0 ? HeldChange::kRead : HeldChange::kMade,
                    connection.transport->StreamedAnswerBytes() - streamed);
}

void RemotingServer::ReportHeldAnswers(RemotingConnection& connection, HeldChange change,
                                       uint64_t streamed) {
  const size_t held = connection.Held();
  if (connection.reportedHeld == 0 && held != 0) {
    // What starts to be held, wherever it waits, is timed from now.
    connection.RestartSendClock(clock_());
  } else if (change == HeldChange::kSent && held < connection.heldToBeat) {
    // The peer took bytes that were held before its own last frames.
    connection.RestartSendClock(clock_());
  }
  // What the pump made: all it added, or in a pump of the peer's bytes what
  // it pulled of streamed bodies.
  const size_t added = held > connection.reportedHeld ? held - connection.reportedHeld : 0;
  const size_t made = change == HeldChange::kMade   ? added
                      : change == HeldChange::kRead ? static_cast<size_t>(
                                                          std::min<uint64_t>(added, streamed))
                                                    : 0;
  connection.heldToBeat += std::min(made, SIZE_MAX - connection.heldToBeat);
  const size_t reserved =
      connection.transport != nullptr ? connection.transport->AnswerBytesReserved() : 0;
  const size_t handed = held - std::min(held, reserved);
  const size_t handedBefore =
      connection.reportedHeld - std::min(connection.reportedHeld, connection.reportedReserved);
  if (change == HeldChange::kRead && handed > handedBefore) {
    const size_t replies = handed - handedBefore;
    connection.repliesSinceLook += replies - std::min(replies, made);
  }
  connection.heldToBeat = std::min(connection.heldToBeat, held);
  connection.mostHeld = std::max(connection.mostHeld, held);
  heldAnswers_.Report(connection.reportedHeld, held);
  heldAnswers_.ReportReserved(connection.reportedReserved, reserved);
}

// Also after a connection that read more than its output bound
// (UnfileConnection): what it buffered on the way in is freed as it goes.
void RemotingServer::ReturnFreedMemory(int64_t now) {
  // Set once for the process, in the loop's first pass. By default glibc
  // raises its mapping threshold to the largest block freed (up to 32 MiB):
  // from the second large answer on, each copy made on the answer's way out
  // stays in the arena of the thread that made it, and malloc_trim never
  // shrinks the top of a thread's arena. With the thresholds fixed, a block
  // of kOwnMappingBytes or more is mapped on its own and unmapped as it is
  // freed, and a thread arena's top past twice that goes back as blocks are
  // freed there.
  static const bool thresholdsFixed = [] {
    // Far above the loop's own buffers (64 KiB reads, the 1 MiB output
    // bound), which stay in the arenas for reuse.
    constexpr int kOwnMappingBytes = 4 << 20;
    return ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes) == 1 &&
           ::mallopt(M_TRIM_THRESHOLD, 2 * kOwnMappingBytes) == 1;
  }();
  static_cast<void>(thresholdsFixed);
  if (!trimDue_ || now - lastTrim_ < kTrimIntervalNs) return;
  trimDue_ = false;
  lastTrim_ = now;
  ::malloc_trim(0);
  trims_.fetch_add(1, std::memory_order_relaxed);
}

bool RemotingServer::HoldsBackForTrees(RemotingTransport& transport) {
  if (!requestTrees_->PastBound()) return false;
  RemotingConnection* connection = FindConnection(transport);
  if (connection == nullptr) return false;
  if (!connection->heldForTrees) ++heldForTrees_;
  connection->heldForTrees = true;
  return true;
}

bool RemotingServer::HoldsBackForAnswers(RemotingTransport& transport) {
  if (!heldAnswers_.CountedPastBudget()) return false;
  RemotingConnection* connection = FindConnection(transport);
  if (connection == nullptr || connection->tookSinceRequest) return false;
  // What it holds now: the figure last reported may still count the reserve
  // of a request that was answered with nothing (a notification), and then
  // nothing the peer could take would pump the connection again.
  return connection->Held() != 0;
}

void RemotingServer::PumpHeldBackRequests() {
  for (auto& [socket, record] : connections_) {
    if (heldForTrees_ == 0 || requestTrees_->PastBound()) return;
    RemotingConnection& connection = *record;
    if (!connection.heldForTrees) continue;
    connection.heldForTrees = false;
    --heldForTrees_;
    if (!connection.closing) PumpConnection(connection, nullptr, 0);
  }
}

bool RemotingServer::WriteSocket(RemotingConnection& connection) {
  // A streaming source that fills what it is asked for is pumped again while
  // the socket takes everything, up to the budget of one call.
  size_t budget = kSendBudgetPerCall;
  for (int pumps = 1;; ++pumps) {
    if (connection.transport != nullptr && connection.Unsent() < kMaxUnsentOutput) {
      PumpConnection(connection, nullptr, 0);
    }
    const size_t unsent = connection.Unsent();
    if (unsent == 0) return true;
    const ssize_t sent = ::send(connection.socket, connection.output.data() + connection.outputSent,
                                unsent, MSG_NOSIGNAL);
    if (sent <= 0) {
      const int error = errno;
      if (sent < 0 && WouldBlock(error)) return true;
      LogSocketFailure(
          "RemotingServer: Failed to write to socket %s, send() returned: %d with errno: %d: %s",
          connection.peer, sent, error);
      connection.pollAgain = false;
      connection.output.clear();
      connection.outputSent = 0;
      // Dropped, not taken.
      ReportHeldAnswers(connection, HeldChange::kMade);
      StartClosing(connection);
      return false;
    }
    // Requests held back until the peer took output may go now; once all is
    // sent, only the pump below would hand them out.
    const auto count = static_cast<size_t>(sent);
    const bool heldBack = TookOutput(connection, count);
    if (count != unsent) return true;
    if (heldBack && pumps < kPumpsPerCall) continue;
    if (!connection.pollAgain || !connection.pumpProduced || count >= budget ||
        pumps == kPumpsPerCall) {
      return true;
    }
    budget -= count;
  }
}

bool RemotingServer::TookOutput(RemotingConnection& connection, size_t count) {
  const bool heldBack = !connection.tookSinceRequest;
  connection.tookSinceRequest = true;
  connection.sentSinceLook += count;
  connection.tookSinceEvent = true;
  if (count != connection.Unsent()) {
    connection.outputSent += count;
  } else {
    // A streaming connection keeps its buffer for the next pump.
    if (connection.pollAgain) {
      connection.output.clear();
    } else {
      ResetOutputBuffer(connection.output);
    }
    connection.outputSent = 0;
  }
  ReportHeldAnswers(connection, HeldChange::kSent);
  return heldBack;
}

void RemotingServer::FlushWritableSockets(const std::vector<int>& writable) {
  for (int socket : writable) {
    auto found = connections_.find(socket);
    if (found != connections_.end()) WriteSocket(*found->second);
  }
}

void RemotingServer::FlushProducedOutput() {
  // Sockets are usually writable: one send now saves a poll turn. What does
  // not fit waits for POLLOUT as before.
  flushing_.swap(produced_);
  produced_.clear();
  for (int socket : flushing_) {
    auto found = connections_.find(socket);
    if (found != connections_.end() && found->second->Unsent() != 0) WriteSocket(*found->second);
  }
  flushing_.clear();
}

void RemotingServer::StartClosing(RemotingConnection& connection) {
  if (connection.closing) return;
  connection.closing = true;
  connection.lastSendProgress = clock_();
  if (connection.transport != nullptr) connection.transport->StopReading();
}

void RemotingServer::CloseDrainedConnections() {
  std::vector<RemotingConnection*> finished;
  uint8_t discard[kDrainPieceSize];
  for (auto& [socket, record] : connections_) {
    RemotingConnection& connection = *record;
    if (connection.transport != nullptr && !connection.transport->IsReading()) {
      StartClosing(connection);
    }
    if (!connection.closing || connection.Unsent() != 0 || connection.Answering()) {
      continue;
    }
    if (!connection.sendShutDown) {
      ::shutdown(socket, SHUT_WR);
      connection.sendShutDown = true;
    }
    // A peer that keeps sending gets a few pieces per pass, not the loop.
    for (int piece = 0; piece < kDrainPiecesPerPass; ++piece) {
      const ssize_t received = ::recv(socket, discard, sizeof discard, 0);
      if (received > 0) continue;
      if (received == 0 || errno != EAGAIN) finished.push_back(&connection);
      break;
    }
  }
  for (RemotingConnection* connection : finished) CloseConnection(*connection);
}

void RemotingServer::CloseConnection(RemotingConnection& connection) {
  LogPrintf(kLogOkay, kLogNet | kLogXtr | kLogDbg, "RemotingServer: Closing connection from %s.",
            connection.peer.c_str());
  UnfileConnection(connection);
  // Destroys the record, its socket and its transport chain.
  connections_.erase(connection.socket);
}

void RemotingServer::UnfileConnection(RemotingConnection& connection) {
  if (connection.transport != nullptr) connectionsByTransport_.erase(connection.transport.get());
  connectionsById_.erase(connection.connectionId);
  heldAnswers_.Report(connection.reportedHeld, 0);
  heldAnswers_.ReportReserved(connection.reportedReserved, 0);
  if (connection.deferredAnswers != 0) DropDeferredAnswers(connection);
  if (connection.mostHeld > kMaxUnsentOutput || connection.bytesRead > kMaxUnsentOutput) {
    trimDue_ = true;
  }
  if (connection.heldForTrees) --heldForTrees_;
  connection.heldForTrees = false;
  WithdrawSubscriptions(connection);
  connection.events.clear();
  connection.eventBytes = 0;
}

RemotingConnection* RemotingServer::FindConnection(RemotingTransport& transport) {
  auto found = connectionsByTransport_.find(transport.Outermost());
  return found == connectionsByTransport_.end() ? nullptr : found->second;
}

RemotingConnection* RemotingServer::FindConnectionById(uint32_t connectionId) {
  auto found = connectionsById_.find(connectionId);
  return found == connectionsById_.end() ? nullptr : found->second;
}

void RemotingServer::DrainCompletedRequests() {
  // Every finished request of this wake-up at once: one lock, one swap.
  {
    std::lock_guard lock(completionMutex_);
    if (completions_.empty()) return;
    completing_.swap(completions_);
    completionsWaiting_.store(false, std::memory_order_relaxed);
  }
  requestsInFlight_ -= std::min<size_t>(requestsInFlight_, completing_.size());
  for (std::unique_ptr<RemotingRequest>& request : completing_) {
    RemotingRequestContext* context = request->context;
    RemotingConnection* connection =
        context != nullptr && context->transport != nullptr ? FindConnection(*context->transport)
                                                            : nullptr;
    if (connection == nullptr || connection->transport == nullptr) {
      // Not reachable while pending requests hold connections open.
      delete context;
      request->context = nullptr;
      continue;
    }
    if (connection->pendingRequests > 0) --connection->pendingRequests;
    // The answer waits for its peer from now, however long it took to make.
    connection->RestartSendClock(clock_());
    RemotingTransport& transport = *connection->transport;
    // What the call asked of the server thread comes first: after an Exit
    // the request goes unanswered, as the connection stopped reading.
    transport.RunServerActions(*context);
    if (!transport.IsReading()) {
      request->context = nullptr;
      transport.ReleaseContext(context);
      continue;
    }
    AnswerOrDefer(*connection, std::move(request));
  }
  completing_.clear();
}

void RemotingServer::AnswerOrDefer(RemotingConnection& connection,
                                   std::unique_ptr<RemotingRequest> request) {
  DeferredAnswer waiting{nullptr, connection.connectionId, 0, false};
  if (connection.deferredAnswers == 0 && AnswerFits(*request, waiting)) {
    AnswerRequest(connection, std::move(request));
    return;
  }
  ++connection.deferredAnswers;
  waiting.request = std::move(request);
  deferredAnswers_.push_back(std::move(waiting));
}

void RemotingServer::AnswerRequest(RemotingConnection& connection,
                                   std::unique_ptr<RemotingRequest> request) {
  const bool sent = connection.transport->CompleteRequest(std::move(request));
  if (sent) {
    PumpConnection(connection, nullptr, 0);
  } else {
    StartClosing(connection);
  }
}

size_t RemotingServer::AnswerRoom() const {
  if (!heldAnswers_.MadePastBudget()) return SIZE_MAX;
  const size_t made = heldAnswers_.Made();
  return made < kHostAnswerCeiling ? kHostAnswerCeiling - made : 0;
}

bool RemotingServer::AnswerFits(RemotingRequest& request, DeferredAnswer& waiting) {
  const size_t room = AnswerRoom();
  // Under the budget any answer fits: nothing is measured.
  if (room == SIZE_MAX) return true;
  if (waiting.exact || waiting.bytes > room) return AnswerNeeds(waiting.bytes) <= room;
  // Measured again only once the room doubled: the work stays a few times
  // the answer's size, however often the room grows.
  if (waiting.bytes != 0 && room / 2 < waiting.bytes) return false;
  const size_t bytes = AnswerSize(request, room);
  // A batch's size is known whole, and so is an answer already written.
  waiting.exact = bytes <= room || request.result.written.has_value() ||
                  (!request.calls.empty() && request.calls.front().batchMember);
  waiting.bytes = bytes;
  return AnswerNeeds(bytes) <= room;
}

void RemotingServer::AnswerDeferredRequests() {
  if (deferredAnswers_.empty() || AnswerRoom() == 0) return;
  std::deque<DeferredAnswer> waiting;
  waiting.swap(deferredAnswers_);
  // Connections one of whose answers still waits: their later ones wait too.
  std::vector<uint32_t> behind;
  for (DeferredAnswer& next : waiting) {
    const bool first = std::find(behind.begin(), behind.end(), next.connectionId) == behind.end();
    if (!first || !AnswerFits(*next.request, next)) {
      if (first) behind.push_back(next.connectionId);
      deferredAnswers_.push_back(std::move(next));
      continue;
    }
    // A connection drops its waiting answers as it closes; what measuring
    // wrote goes with the request.
    RemotingConnection* found = FindConnectionById(next.connectionId);
    if (found == nullptr || found->transport == nullptr) {
      delete next.request->context;
      next.request->context = nullptr;
      continue;
    }
    RemotingConnection& connection = *found;
    --connection.deferredAnswers;
    // The answer waits for its peer from now.
    connection.RestartSendClock(clock_());
    RemotingTransport& transport = *connection.transport;
    if (!transport.IsReading()) {
      RemotingRequestContext* context = next.request->context;
      next.request->context = nullptr;
      transport.ReleaseContext(context);
      continue;
    }
    AnswerRequest(connection, std::move(next.request));
  }
}

void RemotingServer::DropDeferredAnswers(RemotingConnection& connection) {
  std::erase_if(deferredAnswers_, [&connection](DeferredAnswer& waiting) {
    if (waiting.connectionId != connection.connectionId) return false;
    RemotingRequestContext* context = waiting.request->context;
    waiting.request->context = nullptr;
    if (context != nullptr) connection.transport->ReleaseContext(context);
    return true;
  });
  connection.deferredAnswers = 0;
}

size_t RemotingServer::AnswerSize(RemotingRequest& request, size_t limit) {
  RemotingResult& result = request.result;
  if (result.stream != nullptr) return 0;
  // Written already, a batch's answer or where its call returned: what its
  // buffer holds, as the transports count it.
  if (result.written) return result.written->HeldBytes();
  const size_t room = limit;
  limit = std::min(limit, kMaxAnswerBytes);
  size_t bytes;
  if (!request.calls.empty()) {
    // A batch measured its items as its calls returned.
    if (request.calls.front().batchMember) return request.batchAnswer.Bytes();
    bytes = JsonRpcProtocol::MeasureItem(request.calls.front(), request.responseFormat,
                                         request.consoleFlag, this, limit);
  } else {
    if (result.status.value.IsEmpty()) return 0;
    // Written as its transport writes it, and kept, so that one that fits
    // is not made twice; unless its transport makes another answer of it
    // (a WAMP reply, a REST failure's error body).
    const int32_t format = result.format.set ? result.format.format : request.responseFormat;
    WrittenResult written = WriteResult(result, format, request.consoleFlag, this, limit);
    bytes = MeasuredSize(written, limit);
    written.ShrinkPast(limit);
    const int32_t kind = AnswerKindOf(request);
    const bool sentAsWritten =
        kind != kWampMessage && (result.Succeeded() || kind != kPlainResultMessage);
    // Kept to be sent only if its buffer fits, and then measured by it; a
    // text that waits is freed.
    if (written.kind != WrittenResult::kRefused && sentAsWritten &&
        AnswerNeeds(written.HeldBytes()) <= room) {
      result.written = std::move(written);
      return result.written->HeldBytes();
    }
  }
  // Past the answer bound a short failure goes instead.
  return bytes > kMaxAnswerBytes ? 0 : bytes;
}

}  // namespace Kest
