// The server loop over real sockets on 127.0.0.1, reached through the test
// transport.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remoting/server/RemotingServer.h"
#include "remoting/server/TestTransport.h"
#include "remoting/server/tests/ServerFixture.h"
#include "remoting/server/tests/ServerTestAccess.h"

namespace Kest {
namespace {

using Testing::Frame;
using Testing::JobRunner;
using Testing::LineClient;

class SocketLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RemotingServer>();
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0));
    // Authorization is not under test here.
    server_->SetAdmitWithoutSettings(true);
    server_->InitializeRegistry();
    server_->AddNativeFunction("Add", [](int32_t a, int32_t b) { return a + b; });
    server_->AddTransportFactory(std::make_unique<TestTransportFactory>());
  }

  void TearDown() override {
    jobs_.Drain();
    server_.reset();
    for (int socket : sockets_) ::close(socket);
  }

  // Requests run on the job runner, as the host's dispatcher runs them.
  void UseJobs() {
    server_->SetRequestCallback([this](RemotingServer& server,
                                       std::unique_ptr<RemotingRequest> request) {
      if (request == nullptr) return;
      RemotingRequest* raw = request.release();
      jobs_.Post([&server, raw] { server.ProcessRequest(std::unique_ptr<RemotingRequest>(raw)); });
    });
  }

  // The server's loop runs on the steady clock plus clockSkew_.
  void UseSkewedClock() {
    RemotingServerTestAccess::SetClock(*server_, [this] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count() +
             clockSkew_.load();
    });
  }

  void Start() {
    ASSERT_TRUE(server_->Start({}));
    sockaddr_in address{};
    server_->GetBoundAddress(address);
    port_ = ntohs(address.sin_port);
    ASSERT_NE(port_, 0);
  }

  void Connect(LineClient& client) { ASSERT_TRUE(client.Connect(port_)); }

  // A new connection sends lines and gets one successful answer.
  void ExpectAnswer(const std::string& lines, const std::string& body) {
    LineClient client;
    Connect(client);
    ASSERT_TRUE(client.Send(lines));
    std::optional<Frame> frame = client.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, "RESULT");
    EXPECT_TRUE(frame->ok);
    EXPECT_EQ(frame->body, body);
  }

  // A client socket whose receive buffer is fixed before it connects, so
  // that the window it offers never passes it; closed with the fixture.
  int ConnectWithReceiveBuffer(int bytes) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return -1;
    sockets_.push_back(socket);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return socket;
  }

  // The big answer's test set-up: a skewed clock, calls on the job runner,
  // and an idle connection that was served.
  void StartWithBigAnswers(LineClient& idle) {
    UseSkewedClock();
    server_->AddNativeFunction("Big", [](int32_t size) { return std::string(size, 'b'); });
    UseJobs();
    Start();
    Connect(idle);
    ASSERT_TRUE(idle.Send("TEST\nCALL Add [1, 2]\n"));
    ASSERT_TRUE(idle.ReadFrame());
  }

  static bool SendAll(int socket, const std::string& bytes) {
    return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Fixes the kernel's send buffer of the connections the server accepts
  // from now on: they take the one of its listening socket.
  void SetSendBufferOfNewConnections(int bytes) {
    for (int socket = 0; socket < 1024; ++socket) {
      int listening = 0;
      socklen_t length = sizeof listening;
      sockaddr_in address{};
      socklen_t addressLength = sizeof address;
      if (::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
          listening == 0 ||
          ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
          address.sin_family != AF_INET || ntohs(address.sin_port) != port_) {
        continue;
      }
      ASSERT_EQ(::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
      return;
    }
    FAIL() << "no listening socket on port " << port_;
  }

  // Waits until an answer arrives at a client that reads nothing, and what
  // the kernel queued for it stops growing over a pass of the loop.
  void WaitUntilItsKernelIsFull(int client, LineClient& idle) {
    pollfd entry{client, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 30000), 1);
    int before = -1;
    for (int round = 0; round < 100; ++round) {
      int queued = 0;
      ASSERT_EQ(::ioctl(client, FIONREAD, &queued), 0);
      if (queued == before) return;
      before = queued;
      LoopPass(idle);
    }
    FAIL() << "the kernel's queue keeps growing";
  }

  // A call answered on the idle connection: its answer leaves after a pass
  // of the loop that read the clock after the call was sent, so the loop
  // looked at every connection at the clock's new time.
  void LoopPass(LineClient& idle) {
    ASSERT_TRUE(idle.Send("CALL Add [0, 0]\n"));
    ASSERT_TRUE(idle.ReadFrame(30000));
  }

  // True once the server reset the connection; waits at most waitMs.
  static bool WasReset(int client, int waitMs) {
    pollfd entry{client, 0, 0};
    return ::poll(&entry, 1, waitMs) == 1 && (entry.revents & (POLLERR | POLLHUP)) != 0;
  }

  // Reads count more bytes into taken; every wait bounded.
  static bool Take(int client, size_t count, std::string& taken) {
    char bytes[65536];
    while (count > 0) {
      pollfd entry{client, POLLIN, 0};
      if (::poll(&entry, 1, 30000) != 1) return false;
      const ssize_t read = ::recv(client, bytes, std::min(count, sizeof bytes), 0);
      if (read <= 0) return false;
      taken.append(bytes, static_cast<size_t>(read));
      count -= static_cast<size_t>(read);
    }
    return true;
  }

  JobRunner jobs_;
  // Sockets of ConnectWithReceiveBuffer.
  std::vector<int> sockets_;
  // Added to the steady clock of a server that UseSkewedClock set up.
  std::atomic<int64_t> clockSkew_{0};
  std::unique_ptr<RemotingServer> server_;
  uint16_t port_ = 0;
};

TEST_F(SocketLoopTest, AnswersACallThroughTheRequestCallback) {
  UseJobs();
  Start();
  ExpectAnswer("TEST\nCALL Add [2, 3]\n", "5");
}

TEST_F(SocketLoopTest, RejectsRequestsWithoutCallbackAndRequestsWithNothingToRun) {
  struct Case {
    const char* name;
    bool installCallback;
    const char* line;
  };
  const Case cases[] = {
      {"no callback installed", false, "CALL Add [1, 1]\n"},
      {"neither function nor calls", true, "NOROUTE\n"},
  };
  UseJobs();
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.installCallback) server_->SetRequestCallback({});
    LineClient client;
    Connect(client);
    ASSERT_TRUE(client.Send(std::string("TEST\n") + c.line));
    std::optional<Frame> frame = client.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->ok);
    EXPECT_EQ(frame->httpStatus, 503);
    EXPECT_NE(frame->body.find("No handler for this request"), std::string::npos);
  }
}

TEST_F(SocketLoopTest, RequestsThatFailBeforeTheHandlerAreAnsweredAtOnce) {
  std::atomic<int> handed{0};
  server_->SetRequestCallback([&](RemotingServer& server, std::unique_ptr<RemotingRequest> r) {
    if (r != nullptr) ++handed;
  });
  Start();
  LineClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("TEST\nCALL Missing\nCALL Add [\"x\", 1]\nBOGUS\n"));
  for (int i = 0; i < 3; ++i) {
    std::optional<Frame> frame = client.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->ok);
  }
  EXPECT_EQ(handed.load(), 0);
}

TEST_F(SocketLoopTest, CompletionFromAWorkerIsWrittenWithoutWaitingForThePollTimeout) {
  UseJobs();
  Start();
  LineClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("TEST\nCALL Add [1, 2]\n"));
  ASSERT_TRUE(client.ReadFrame());
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send("CALL Add [1, 2]\n"));
    std::optional<Frame> frame = client.ReadFrame(5000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(frame);
    // Well within the loop's poll time-out, which a missed wake-up waits for.
    EXPECT_LT(elapsed, Testing::kLoopPollTimeout / 2);
  }
}

TEST_F(SocketLoopTest, UnrecognisedFirstBytesHalfCloseTheConnection) {
  Start();
  LineClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("GARBAGE\r\n"));
  EXPECT_TRUE(client.WaitForEnd());
  client.Close();
  // The server keeps serving others.
  UseJobs();
  ExpectAnswer("TEST\nCALL Add [1, 1]\n", "2");
}

// A peer that opened its session and sends nothing more.
TEST_F(SocketLoopTest, IdleConnectionIsHalfClosedAfterTheTimeout) {
  server_->SetIdleTimeout(300'000'000);
  Start();
  LineClient silent;
  Connect(silent);
  ASSERT_TRUE(silent.Send("TEST\n"));
  EXPECT_TRUE(silent.WaitForEnd(3000));
}

TEST_F(SocketLoopTest, SixtyThirdClientWaitsInTheBacklogUntilOneCloses) {
  UseJobs();
  Start();
  std::vector<std::unique_ptr<LineClient>> clients;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    clients.push_back(std::make_unique<LineClient>());
    Connect(*clients.back());
    ASSERT_TRUE(clients.back()->Send("TEST\nCALL Add [0, 0]\n"));
    ASSERT_TRUE(clients.back()->ReadFrame()) << i;
  }
  LineClient waiting;
  Connect(waiting);  // completes in the kernel's backlog
  ASSERT_TRUE(waiting.Send("TEST\nCALL Add [6, 7]\n"));
  EXPECT_FALSE(waiting.ReadFrame(300));
  clients.front()->Close();
  std::optional<Frame> frame = waiting.ReadFrame(3000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->body, "13");
}

// Connections that never send a request take no slot for long: the one
// heard from longest ago makes room for a new one when all are taken, the
// rest go at the deadline; an admitted connection stays however long it
// idles. A peer that sends nothing at all waits in the kernel for the
// deadline (3 s: the kernel counts it in SYN-ACK retransmissions), is then
// accepted and goes at the deadline too.
TEST_F(SocketLoopTest, UnservedConnectionsMakeRoomAndEndAtTheDeadline) {
  UseJobs();
  server_->SetHandshakeTimeout(2'000'000'000);
  Start();
  LineClient served;
  Connect(served);
  ASSERT_TRUE(served.Send("TEST\nCALL Add [1, 1]\n"));
  ASSERT_TRUE(served.ReadFrame());
  LineClient bare;
  Connect(bare);
  std::vector<std::unique_ptr<LineClient>> silent;
  for (size_t i = 1; i < kMaxConnections; ++i) {
    silent.push_back(std::make_unique<LineClient>());
    Connect(*silent.back());
    ASSERT_TRUE(silent.back()->Send("TEST\n"));
  }
  LineClient late;
  Connect(late);
  ASSERT_TRUE(late.Send("TEST\nCALL Add [6, 7]\n"));
  std::optional<Frame> frame = late.ReadFrame(1000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->body, "13");
  EXPECT_TRUE(silent.front()->WaitForEnd(1000));
  EXPECT_TRUE(silent.back()->WaitForEnd(4000));
  EXPECT_TRUE(bare.WaitForEnd(8000));
  ASSERT_TRUE(served.Send("CALL Add [2, 3]\n"));
  frame = served.ReadFrame(1000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->body, "5");
}

// An admitted connection whose peer takes nothing of a waiting answer is reset
// once its kernel send queue did not shrink between two looks 5 s apart, the
// second at or past the send time-out; a connection with nothing waiting
// stays and is answered. The loop's clock is moved on past the time-out
// (the first look), then by steps of 6 s.
TEST_F(SocketLoopTest, APeerThatTakesNothingForTheSendTimeoutIsReset) {
  LineClient idle;
  ASSERT_NO_FATAL_FAILURE(StartWithBigAnswers(idle));
  // The kernel takes little: the answer waits in the server.
  ASSERT_NO_FATAL_FAILURE(SetSendBufferOfNewConnections(4096));
  const int stalled = ConnectWithReceiveBuffer(4096);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(SendAll(stalled, "TEST\nCALL Big [16000000]\n"));
  ASSERT_NO_FATAL_FAILURE(WaitUntilItsKernelIsFull(stalled, idle));
  clockSkew_ = kSendTimeoutNs + 1'000'000'000;
  LoopPass(idle);
  EXPECT_FALSE(WasReset(stalled, 0));
  bool reset = false;
  for (int step = 1; step <= 2 && !reset; ++step) {
    clockSkew_ += 6'000'000'000;
    LoopPass(idle);
    reset = WasReset(stalled, step == 2 ? 5000 : 0);
  }
  EXPECT_TRUE(reset);
  ASSERT_TRUE(idle.Send("CALL Add [2, 3]\n"));
  std::optional<Frame> frame = idle.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->body, "5");
}

// A peer that takes a little of its answer between moves of the clock past
// the send time-out is not reset: each look finds the kernel's send queue
// shrunk since the one before. It then reads its whole answer.
TEST_F(SocketLoopTest, APeerThatReadsSlowlyIsNotReset) {
  LineClient idle;
  ASSERT_NO_FATAL_FAILURE(StartWithBigAnswers(idle));
  // Fixed, so that what it reads beyond what its kernel holds comes from
  // the server's send queue.
  const int slow = ConnectWithReceiveBuffer(65536);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(SendAll(slow, "TEST\nCALL Big [16000000]\n"));
  ASSERT_NO_FATAL_FAILURE(WaitUntilItsKernelIsFull(slow, idle));
  std::string taken;
  for (int step = 1; step <= 5; ++step) {
    clockSkew_ += kSendTimeoutNs + 1'000'000'000;
    LoopPass(idle);
    ASSERT_FALSE(WasReset(slow, 0)) << step;
    // All its kernel holds, and 64 KiB more that the server's kernel had
    // queued.
    int buffered = 0;
    ASSERT_EQ(::ioctl(slow, FIONREAD, &buffered), 0);
    ASSERT_TRUE(Take(slow, static_cast<size_t>(buffered) + (64 << 10), taken)) << step;
  }
  // "RESULT ok 200 <size>\n", the body and a line end.
  const size_t head = taken.find('\n');
  ASSERT_NE(head, std::string::npos);
  const size_t size = std::stoul(taken.substr(taken.rfind(' ', head) + 1));
  EXPECT_GE(size, size_t{16000000});
  ASSERT_TRUE(Take(slow, head + 1 + size + 1 - taken.size(), taken));
  EXPECT_EQ(taken.size(), head + 1 + size + 1);
  EXPECT_EQ(taken.back(), '\n');
}

TEST_F(SocketLoopTest, SurvivesConnectionFloodsAndHalfOpenClients) {
  UseJobs();
  Start();
  for (int i = 0; i < 1000; ++i) {
    LineClient client;
    Connect(client);
    if (i % 3 == 0) client.Send("TEST\nCALL Add [1, 2]\n");
    if (i % 3 == 1) client.Send("\x01\x02\x03");
    // Closed at once, with or without an answer pending.
  }
  LineClient halfOpen;
  Connect(halfOpen);
  ASSERT_TRUE(halfOpen.Send("TEST\nCALL Add [2, 2]\n"));
  ::shutdown(halfOpen.Socket(), SHUT_WR);
  // The answer is dropped when the end of stream is read before it is
  // ready; either way the server ends its side.
  EXPECT_TRUE(halfOpen.WaitForEnd());

  ExpectAnswer("TEST\nCALL Add [20, 22]\n", "42");
}

// Past the budget, an answer that waits for room is measured up to the room
// and again only once the room doubled; a batch's size is known whole.
TEST(AnswerFitsTest, AWaitingAnswerIsMeasuredAgainOnlyOnceTheRoomDoubled) {
  constexpr size_t kMiB = size_t{1} << 20;
  RemotingServer server;
  size_t reported = 0;
  auto leaveRoom = [&](size_t room) {
    server.HeldAnswers().Report(reported, kHostAnswerCeiling - room);
  };
  struct Look {
    const char* name;
    size_t room;
    bool fits;
    // What the waiting answer records of its size after the look.
    size_t bytes;
    bool exact;
  };
  const Look looks[] = {
      {"1 MiB of room: more than the room", kMiB, false, kMiB + 1, false},
      {"1.5 MiB: not measured again", kMiB * 3 / 2, false, kMiB + 1, false},
      {"a little over 2 MiB: measured again", 2 * kMiB + 4096, false, 2 * kMiB + 4097, false},
      {"16 MiB: fits", 16 * kMiB, true, 3 * kMiB, true},
  };
  RemotingRequest request;
  request.result.status.value = std::string(3 * kMiB, 'a');
  request.result.format = {true, 0};
  size_t bytes = 0;
  bool exact = false;
  for (const Look& look : looks) {
    SCOPED_TRACE(look.name);
    leaveRoom(look.room);
    EXPECT_EQ(RemotingServerTestAccess::AnswerFits(server, request, bytes, exact), look.fits);
    EXPECT_EQ(bytes, look.bytes);
    EXPECT_EQ(exact, look.exact);
  }

  // A batch whose answer, joined from its items, is 4 MiB, with 1 MiB of
  // room.
  RemotingRequest batch;
  batch.calls.emplace_back().batchMember = true;
  batch.result.written = WrittenResult{WrittenResult::kText, std::string(4 * kMiB, 'x'), {}, {}};
  leaveRoom(kMiB);
  bytes = 0;
  exact = false;
  EXPECT_FALSE(RemotingServerTestAccess::AnswerFits(server, batch, bytes, exact));
  EXPECT_EQ(bytes, 4 * kMiB);
  EXPECT_TRUE(exact);
}

// An answer written already, a batch's or one written where its call
// returned, is measured by its buffer, as the transports count it.
TEST(AnswerFitsTest, AWrittenAnswerIsMeasuredByItsBuffer) {
  constexpr size_t kMiB = size_t{1} << 20;
  RemotingServer server;
  size_t reported = 0;
  server.HeldAnswers().Report(reported, kHostAnswerCeiling - kMiB);
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "a batch" : "a result");
    RemotingRequest request;
    if (batch) request.calls.emplace_back().batchMember = true;
    WrittenResult written{WrittenResult::kText, std::string(4 * kMiB, 'x'), {}, {}};
    written.text.reserve(8 * kMiB);
    request.result.written = std::move(written);
    size_t bytes = 0;
    bool exact = false;
    EXPECT_FALSE(RemotingServerTestAccess::AnswerFits(server, request, bytes, exact));
    EXPECT_GE(bytes, 8 * kMiB);
    EXPECT_EQ(bytes, request.result.written->HeldBytes());
    EXPECT_TRUE(exact);
  }
}

// What measuring a result made is kept for its answer only where the
// transport sends the result as written: a WAMP reply and a REST failure's
// error body are made anew, so the text would only be held beside them.
TEST(AnswerFitsTest, AMeasuredTextIsKeptOnlyWhereItIsSent) {
  RemotingServer server;
  size_t reported = 0;
  server.HeldAnswers().Report(reported, kHostAnswerBudget);
  struct Row {
    const char* name;
    std::string wampCallId;
    bool failed;
    bool kept;
  };
  const Row rows[] = {
      {"a REST result", "", false, true},
      {"a WAMP call's result", "c1", false, false},
      {"a REST failure", "", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemotingRequest request;
    request.responseFormat = 1;
    request.wampCallId = row.wampCallId;
    request.result.status.value = std::string(size_t{1} << 20, 'a');
    if (row.failed) request.result.SetError(std::string(size_t{1} << 20, 'e'));
    size_t bytes = 0;
    bool exact = false;
    EXPECT_TRUE(RemotingServerTestAccess::AnswerFits(server, request, bytes, exact));
    EXPECT_GT(bytes, size_t{1} << 20);
    EXPECT_EQ(request.result.written.has_value(), row.kept);
  }
}

// An answer that waits for room holds nothing measuring made: what is kept
// to be sent fits the room by its buffer, which is what gets counted, cut to
// the text past the room.
TEST(AnswerFitsTest, AWaitingAnswerHoldsNoMeasuredText) {
  RemotingServer server;
  size_t reported = 0;
  const auto measure = [&](size_t room, RemotingRequest& request) {
    server.HeldAnswers().Report(reported, kHostAnswerCeiling - room);
    // MessagePack of numbers, whose writer grows its buffer by doubling.
    request.responseFormat = 3;
    BindingProperty& value = request.result.status.value;
    for (uint32_t i = 0; i < 20000; ++i) value[i] = i;
    size_t bytes = 0;
    bool exact = false;
    return RemotingServerTestAccess::AnswerFits(server, request, bytes, exact);
  };
  // The text and its buffer, measured with room to spare.
  RemotingRequest ample;
  ASSERT_TRUE(measure(size_t{8} << 20, ample));
  ASSERT_TRUE(ample.result.written.has_value());
  const size_t text = ample.result.written->Bytes().size();
  const size_t buffer = ample.result.written->HeldBytes();
  ASSERT_LT(text, buffer) << "the writer leaves its buffer larger than the text";
  struct Row {
    const char* name;
    size_t room;
    bool fits;
    // The text is kept to be sent, its buffer cut to it past the room.
    bool kept;
  };
  const Row rows[] = {
      {"the text and its buffer fit", buffer, true, true},
      {"the text fits, its buffer does not", (text + buffer) / 2, true, true},
      {"neither fits", text / 2, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemotingRequest request;
    const bool fits = measure(row.room, request);
    EXPECT_EQ(fits, row.fits);
    const std::optional<WrittenResult>& written = request.result.written;
    if (!fits) EXPECT_FALSE(written.has_value()) << "the waiting answer holds its text";
    if (written.has_value()) EXPECT_LE(written->HeldBytes(), row.room);
    EXPECT_EQ(written.has_value(), row.kept);
  }
}

TEST_F(SocketLoopTest, StopDropsCompletionsThatArriveAfterIt) {
  std::unique_ptr<RemotingRequest> held;
  std::atomic<bool> handed{false};
  server_->SetRequestCallback([&](RemotingServer& server, std::unique_ptr<RemotingRequest> r) {
    if (r == nullptr) return;
    held = std::move(r);
    handed = true;
  });
  Start();
  LineClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("TEST\nCALL Add [1, 2]\n"));
  for (int i = 0; i < 500 && !handed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(handed);
  server_->Stop(true);
  // The job finishes after Stop: no answer, no leak, no crash.
  server_->ProcessRequest(std::move(held));
  EXPECT_TRUE(client.WaitForEnd());
}

TEST_F(SocketLoopTest, StopSendsWhatCompletedBeforeIt) {
  RemotingServer* server = server_.get();
  std::atomic<int> processed{0};
  server_->SetRequestCallback([&](RemotingServer& s, std::unique_ptr<RemotingRequest> r) {
    if (r == nullptr) return;
    s.ProcessRequest(std::move(r));
    ++processed;
  });
  Start();
  LineClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("TEST\nCALL Add [3, 4]\n"));
  for (int i = 0; i < 500 && processed == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  server->Stop(true);
  std::optional<Frame> frame = client.ReadFrame(2000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->body, "7");
}

}  // namespace
}  // namespace Kest
