// The remoting client against real peers: the test host over https and
// http, a scripted python3-websockets WAMP peer, a raw socket server that
// answers the upgrade wrongly on purpose or sends chosen frames, and
// openssl s_server for TLS failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/LogTargets.h"
#include "platform/Win32Error.h"
#include "remoting/binding/NativeFunction.h"
#include "remoting/binding/Registry.h"
#include "remoting/client/ClientWebSocketTransport.h"
#include "remoting/client/RemotingClient.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::ProcessRun;
using Testing::RunProcess;
using Testing::TestHost;

// The test host is started with this token, and SecureOptions sends it as the password.
constexpr const char* kToken = "remoting-client-token";

// A file that cannot be opened gives an empty string, which ScriptPeer::Port takes as "not written
// yet".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A script run on a thread of its own; it writes its port to a file.
class ScriptPeer {
 public:
  // Files left by an earlier peer in the same folder are removed before the thread starts, so Port
  // cannot return an old port and the new script cannot meet an old stop file.
  ScriptPeer(const std::string& folder, std::vector<std::string> args)
      : portFile_(folder + "/port") {
    std::filesystem::remove(portFile_);
    std::filesystem::remove(portFile_ + ".stop");
    // args must begin with the three elements of PythonScript. The port file becomes the script's
    // first argument and a case name moves behind it: {python3, -B, script, "ping-5"} turns into
    // {python3, -B, script, port file, "ping-5"}.
    args.insert(args.begin() + 3, portFile_);
    // The thread copies args because the parameter is gone once the constructor returns. run_
    // belongs to the thread until Finish has joined it.
    thread_ = std::thread([this, args] { run_ = RunProcess(args, 60000); });
  }
  // A std::thread that is still joinable when destroyed ends the program, so a test that leaves
  // early is covered here.
  ~ScriptPeer() { Finish(); }

  // The port, 0 when the script did not write it within 20 s.
  uint16_t Port() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = ReadFile(portFile_);
      // Empty text means that the script has not written its port yet.
      if (!text.empty()) return static_cast<uint16_t>(std::stoi(text));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  // May be called more than once: after the first join it just returns the stored result. The
  // reference points into this object, so it must not be used after the peer is gone.
  const ProcessRun& Finish() {
    if (thread_.joinable()) {
      // The stop file tells the script to end. The stream is a temporary, so the file is closed
      // before the join starts to wait.
      std::ofstream(portFile_ + ".stop") << "stop";
      thread_.join();
    }
    return run_;
  }

 private:
  std::string portFile_;
  std::thread thread_;
  ProcessRun run_;
};

// Exactly three elements, on which the insert position in ScriptPeer's constructor depends.
// Callers append the script's own arguments.
std::vector<std::string> PythonScript(const char* name) {
  return {"/usr/bin/python3", "-B", std::string(KEST_SOURCE_DIR) + "/tests/scripts/" + name};
}

// Collects every log line written while it is attached.
class LogCapture : public LogTarget {
 public:
  LogCapture() {
    SetLineTemplate("#M");
    SetLevel(kLogOkay);
    AcquireLogger();
    SetMinimumLogLevel(kLogOkay);
    // The excluded categories are saved before they are cleared, so the destructor can put them
    // back.
    excluded_ = GetExcludedLogCategories();
    SetExcludedLogCategories(0);
    // Attached last, when template, level and categories are set, so no line is collected under
    // half-made settings.
    Attach();
  }
  ~LogCapture() override {
    // Detached first, so that the logger stops using this target before its members are destroyed.
    Detach();
    SetExcludedLogCategories(excluded_);
    ReleaseLogger();
  }
  // Lines can come from several threads. Formatting uses a buffer on the stack and needs no lock;
  // the mutex guards just the shared text.
  bool Write(const LogEntry& entry) override {
    char line[kLogLineSize];
    FormatLine(line, entry);
    std::lock_guard<std::mutex> guard(mutex_);
    text_ += line;
    text_ += "\n";
    return true;
  }
  // Returns a copy made under the lock, so the caller can search it while logging goes on.
  std::string Text() {
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  LogCategory excluded_ = 0;
};

// Each test gets a folder with freshly made TLS credentials, and the authority read from it is
// what SecureOptions trusts. The same folder holds the port and stop files of a ScriptPeer, so a
// peer has to be finished before TearDown removes it.
class RemotingClientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/kest-client-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
    authority_ = ReadPemCertificate(folder_ + "/" + kTlsAuthorityFileName);
    ASSERT_NE(authority_, nullptr);
  }
  void TearDown() override {
    // With an error code the removal reports failure without throwing out of TearDown.
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  RemotingClientOptions SecureOptions() {
    RemotingClientOptions options;
    options.connectTimeoutMs = 5000;
    options.userName = "kest";
    options.password = kToken;
    // The list holds a plain pointer into authority_, so the options must not be used after the
    // fixture is gone.
    options.trustedCertificates.push_back(authority_.get());
    return options;
  }

  // Builds the four-element array that Call expects: three empty places in front and the arguments
  // at index 3. The peer's record shows the finished message with the procedure name at index 2.
  static BindingProperty CallMessage(BindingProperty args) {
    BindingProperty message;
    message.MakeCollection();
    for (int i = 0; i < 3; ++i) message.Append();
    message.Append() = std::move(args);
    return message;
  }

  // The scripted peer reads "do" from the call's arguments to pick its behaviour, so one procedure
  // name serves all cases.
  static BindingProperty Steer(const char* what) {
    BindingProperty args;
    args["do"] = what;
    return args;
  }

  std::string folder_;
  X509Ptr authority_;
  BindingRegistry registry_;
};

TEST_F(RemotingClientEndToEnd, CallsTheTestHostOverHttpsAndHttp) {
  // The first round uses TLS with the client's default format, the second plain http with JSON.
  for (const bool secure : {true, false}) {
    TestHost host;
    std::vector<std::string> options = {std::string("--token=") + kToken};
    if (secure) {
      options.push_back("--tls-cert=" + folder_ + "/" + kTlsCertificateFileName);
      options.push_back("--tls-key=" + folder_ + "/" + kTlsKeyFileName);
    }
    ASSERT_TRUE(host.Start(options));
    const std::string origin =
        std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(host.Port());
    // The secure options serve the http round too, because the host wants the user name and token
    // there as well.
    RemotingClientOptions clientOptions = SecureOptions();
    if (!secure) clientOptions.format = RemotingSerializedFormat::JSON;
    RemotingClient client;
    ASSERT_TRUE(client.Connect(origin + "/", origin, &registry_, clientOptions)) << secure;
    EXPECT_EQ(client.Registry(), &registry_);

    BindingProperty args;
    args.MakeCollection();
    args.Append() = "--login.user";
    args.Append() = "someone";
    BindingProperty message = CallMessage(args);
    // The result starts as a failure, so a Call that never filled it in could not pass for a
    // success.
    RemotingClientResult result{Failure()};
    // The host sends the arguments back, so element 1 must be the second string that was sent.
    client.Call(result, HttpMethod::Post, "/test/v1/new-args", message);
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    ASSERT_TRUE(result.GetValue().IsCollection());
    ASSERT_EQ(result.GetValue().Size(), 2u);
    EXPECT_EQ(result.GetValue().GetElement(1).AsString(), "someone");
    // A procedure without parameters, called with no arguments.
    BindingProperty bare;
    client.Call(result, HttpMethod::Get, "/test/v1/ping", bare);
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    EXPECT_TRUE(result.GetValue().GetMember("pong").AsBool(false));
    client.Disconnect();
    EXPECT_FALSE(client.IsConnected());
    // The client has disconnected before this, and the host must end with exit status 0.
    EXPECT_EQ(host.Stop(), 0);
  }
}

TEST_F(RemotingClientEndToEnd, WrongTokenIsRefused) {
  TestHost host;
  ASSERT_TRUE(host.Start({std::string("--token=") + kToken}));
  const std::string origin = "http://127.0.0.1:" + std::to_string(host.Port());
  RemotingClientOptions options = SecureOptions();
  // A new client is made for each attempt, so no state of a refused connection carries over to the
  // next.
  for (const char* password : {"wrong", ""}) {
    options.password = password;
    RemotingClient client;
    EXPECT_FALSE(client.Connect(origin + "/", origin, &registry_, options)) << password;
  }
  options.userName.clear();
  RemotingClient client;
  EXPECT_FALSE(client.Connect(origin + "/", origin, &registry_, options));
  // The refusals must leave the host able to shut down normally.
  EXPECT_EQ(host.Stop(), 0);
}

// The tests steer a scripted python peer: the word given to Call travels in the arguments and
// decides whether the peer answers, fails, sends an event or breaks the connection. The peer also
// records the messages it gets, and Log fetches that record with a call of its own. Start has to
// run first, since it sets url_ and connects client_.
class WampPeer : public RemotingClientEndToEnd {
 protected:
  void Start() {
    peer_ = std::make_unique<ScriptPeer>(folder_, PythonScript("client_wamp_peer.py"));
    const uint16_t port = peer_->Port();
    ASSERT_NE(port, 0);
    url_ = "ws://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(Connect(client_));
  }
  // Separate from Start so that a test can open more clients to the same peer. The format is JSON,
  // and no user name or password is set.
  bool Connect(RemotingClient& client) {
    RemotingClientOptions options;
    options.connectTimeoutMs = 5000;
    options.format = RemotingSerializedFormat::JSON;
    return client.Connect(url_ + "/", url_, &registry_, options);
  }
  // Without a deadline the client's own waiting rule applies; a value is in milliseconds.
  RemotingClientResult Call(RemotingClient& client, const char* what,
                            std::optional<uint32_t> deadline = std::nullopt) {
    BindingProperty message = CallMessage(Steer(what));
    RemotingClientResult result{Failure()};
    client.Call(result, HttpMethod::Post, "/test/v1/new-args", message, deadline);
    return result;
  }
  // A failed call is reported but does not end the test, and an empty property is returned in its
  // place.
  BindingProperty Log(RemotingClient& client) {
    RemotingClientResult result = Call(client, "log");
    EXPECT_FALSE(result.IsFailure());
    return result.IsFailure() ? BindingProperty() : result.GetValue();
  }
  // The handler appends its label and the payload's "n", so an event with n = 1 gives "second:1".
  // It keeps the plain pointer to seen, so the vector must live as long as the handler can be
  // called.
  std::unique_ptr<FunctionBinding> Handler(std::vector<std::string>* seen, const char* name) {
    // A copy of the name, so the stored handler does not depend on the caller's pointer.
    std::string label = name;
    std::function<void(const BindingProperty&)> body = [seen, label](const BindingProperty& payload) {
      seen->push_back(label + ":" + std::to_string(payload.GetMember("n").ToInt64()));
    };
    return std::make_unique<NativeFunctionBinding<void, const BindingProperty&>>(nullptr, &registry_,
                                                                                 body);
  }

  void TearDown() override {
    // The order matters: the client leaves first, then the script is told to end and its exit
    // status is checked, and the base class deletes the folder last, because Finish still writes
    // the stop file there.
    client_.Disconnect();
    if (peer_ != nullptr) {
      const ProcessRun& run = peer_->Finish();
      EXPECT_EQ(run.status, 0) << run.output;
      peer_.reset();
    }
    RemotingClientEndToEnd::TearDown();
  }

  std::unique_ptr<ScriptPeer> peer_;
  std::string url_;
  RemotingClient client_;
};

TEST_F(WampPeer, CallShapesResultsAndErrors) {
  Start();
  RemotingClientResult result = Call(client_, "result");
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  // The peer returns the procedure and arguments it saw, which shows that the HTTP method is part
  // of the procedure name.
  EXPECT_EQ(result.GetValue().GetMember("procedure").AsString(), "POST /test/v1/new-args");
  EXPECT_EQ(result.GetValue().GetMember("args").GetMember("do").AsString(), "result");

  // An error answer carries its text into the failure.
  result = Call(client_, "error");
  ASSERT_TRUE(result.IsFailure());
  EXPECT_STREQ(result.GetFailure().GetMessage(), "it failed");
  result = Call(client_, "error-number");
  ASSERT_TRUE(result.IsFailure());
  // This error yields a failure with an empty text, not a missing result.
  EXPECT_STREQ(result.GetFailure().GetMessage(), "");
  // An error answer ends just the call: the connection stays open and no call is left waiting.
  EXPECT_TRUE(client_.IsConnected());
  EXPECT_EQ(client_.PendingCountForTesting(), 0u);
}

TEST_F(WampPeer, EventsWaitForPollAndSubscribeReplaces) {
  Start();
  std::vector<std::string> seen;
  RemotingClientResult result{Failure()};
  client_.Subscribe(result, "OnJsonApiEvent", Handler(&seen, "first"));
  EXPECT_FALSE(result.IsFailure());
  // Subscribing again to the same event takes the place of the first handler. The peer's record
  // below shows an unsubscribe between the two subscribes.
  client_.Subscribe(result, "OnJsonApiEvent", Handler(&seen, "second"));
  EXPECT_FALSE(result.IsFailure());

  // The event arrives during the call (with a JSON object and a stray
  // result beside it) and waits for Poll.
  result = Call(client_, "event");
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  EXPECT_EQ(result.GetValue().AsString(), "done");
  // Handlers run inside Poll and not inside Call, so nothing has been seen although the event is
  // already here.
  EXPECT_TRUE(seen.empty());
  // A wait of 0 ms is enough, since the event was read during the call.
  client_.Poll(0);
  EXPECT_EQ(seen, std::vector<std::string>{"second:1"});

  const BindingProperty log = Log(client_);
  ASSERT_GE(log.Size(), 3u);
  const char* expected[] = {"[5,\"OnJsonApiEvent\"]", "[6,\"OnJsonApiEvent\"]",
                            "[5,\"OnJsonApiEvent\"]"};
  for (size_t i = 0; i < 3; ++i) {
    // The character after the bracket is the WAMP message type, so '5' - '0' gives 5 for subscribe
    // and 6 stands for unsubscribe.
    EXPECT_EQ(log.GetElement(i).GetElement(0).ToInt64(), expected[i][1] - '0') << i;
    EXPECT_EQ(log.GetElement(i).GetElement(1).AsString(), "OnJsonApiEvent") << i;
  }
  // The fourth message is the "event" call; index 2 holds its procedure name.
  EXPECT_EQ(log.GetElement(3).GetElement(2).AsString(), "POST /test/v1/new-args");
}

TEST_F(WampPeer, BrokenConnectionsEndTheCallAndLaterPolls) {
  Start();
  // A null message means that the text comes from the JSON parser, so the test asks merely that
  // there is one.
  const struct {
    const char* what;
    const char* message;
  } cases[] = {
      {"close", "Error reading message"},
      {"drop", "Error receiving data"},
      {"bad", nullptr},
  };
  for (const auto& c : cases) {
    // Each case breaks its own connection, so it gets its own client and client_ stays connected.
    RemotingClient client;
    ASSERT_TRUE(Connect(client)) << c.what;
    const RemotingClientResult result = Call(client, c.what);
    ASSERT_TRUE(result.IsFailure()) << c.what;
    if (c.message != nullptr) {
      EXPECT_STREQ(result.GetFailure().GetMessage(), c.message) << c.what;
    } else {
      // The parser's own text.
      EXPECT_NE(std::string(result.GetFailure().GetMessage()), "") << c.what;
    }
    EXPECT_FALSE(client.IsConnected()) << c.what;
    const auto start = std::chrono::steady_clock::now();
    // On a dead connection Poll must return at once instead of waiting out its 2000 ms.
    client.Poll(2000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << c.what;
    // A later call fails when it tries to send; it does not reconnect.
    const RemotingClientResult again = Call(client, "result");
    ASSERT_TRUE(again.IsFailure());
    EXPECT_STREQ(again.GetFailure().GetMessage(), "Transport failed to send call request.");
  }
}

TEST_F(WampPeer, CallDeadlineEndsASilentCall) {
  Start();
  const auto start = std::chrono::steady_clock::now();
  // The peer does not answer within the 200 ms deadline, so the client has to end the wait itself.
  RemotingClientResult result = Call(client_, "silent", 200);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.IsFailure());
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Call timed out");
  // The lower bound is 10 ms under the deadline to allow for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(2));
  // The timed-out call is dropped from the pending ones, so a late answer finds no call to belong
  // to.
  EXPECT_EQ(client_.PendingCountForTesting(), 0u);
  // The late answer is ignored; the connection keeps serving.
  client_.Poll(1500);
  EXPECT_TRUE(client_.IsConnected());
  result = Call(client_, "result");
  EXPECT_FALSE(result.IsFailure());
}

TEST_F(WampPeer, PollGivesUpWhileAnotherThreadHoldsTheLock) {
  Start();
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  // The lock is recursive, so it has to be held by another thread; this thread could simply take
  // it a second time.
  std::thread holder([&] {
    std::lock_guard<std::recursive_timed_mutex> guard(client_.LockForTesting());
    // Set after the lock is taken. The test waits for it, so Poll cannot get in first.
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  // Poll waits for the lock no longer than its own time limit and then returns without having
  // polled.
  client_.Poll(100);
  const auto took = std::chrono::steady_clock::now() - start;
  // The holder keeps the lock until this is set, so the join would never return if it came first.
  release = true;
  holder.join();
  EXPECT_GE(took, std::chrono::milliseconds(95));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

// The raw server's cases: the upgrade answer and frames.
class RawPeer : public RemotingClientEndToEnd {
 protected:
  struct Outcome {
    bool opened = false;
    RemotingClientTransport* transport = nullptr;
    std::string output;
  };

  // Opens a JSON transport against the raw server running `name`, runs
  // body while it is open, then disconnects and returns the server's record.
  template <typename Body>
  std::string Run(const char* name, bool expectOpen, Body body,
                  RemotingClientOptions options = {}) {
    // The case name is appended here and ends up behind the port file, which ScriptPeer inserts.
    std::vector<std::string> args = PythonScript("client_raw_peer.py");
    args.push_back(name);
    ScriptPeer peer(folder_, args);
    const uint16_t port = peer.Port();
    // An ASSERT macro can only be used in a function returning void, and this one returns a
    // string, so the checks are EXPECTs.
    EXPECT_NE(port, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Format and timeout are overwritten whatever the caller passed; the remaining options are
    // used as given.
    options.format = RemotingSerializedFormat::JSON;
    options.connectTimeoutMs = 5000;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    RemotingClientWebSocketTransport transport;
    const bool opened = transport.Open(options, address, url + "/", url, &registry_);
    EXPECT_EQ(opened, expectOpen) << name;
    // A refused upgrade skips the body, and the server's record is still returned.
    if (opened) body(transport);
    // Disconnecting before Finish lets the server record the client's last frames and the end of
    // the connection.
    transport.Disconnect();
    const ProcessRun& run = peer.Finish();
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
  }
};

TEST_F(RawPeer, UpgradeAnswerChecks) {
  // Only "mixed-case" is accepted, as HTTP header names do not depend on case. In the other cases
  // the status line, a required header, the accept value or the end of the answer is not as it
  // should be.
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {
      {"status-case", false},   {"three-lines", false},  {"bad-accept", false},
      {"no-upgrade", false},    {"no-connection", false}, {"mixed-case", true},
      {"no-end", false},        {"cut", false},
  };
  for (const auto& c : cases) {
    const std::string output = Run(c.name, c.accepted, [](RemotingClientWebSocketTransport&) {});
    if (std::string(c.name) == "mixed-case") {
      // The request head as the peer saw it.
      EXPECT_NE(output.find("request: GET /json HTTP/1.1|Host: 127.0.0.1:"), std::string::npos)
          << output;
      EXPECT_NE(output.find("|Upgrade: websocket|Connection: Upgrade|Sec-WebSocket-Key: "),
                std::string::npos);
      // In the record a bar stands for a line end, so two bars are the empty line that closes the
      // head. This makes the version the last header sent.
      EXPECT_NE(output.find("|Sec-WebSocket-Version: 13||"), std::string::npos);
      // No user name or password was set, so no credentials may be sent.
      EXPECT_EQ(output.find("Authorization"), std::string::npos);
    }
  }
}

TEST_F(RawPeer, SubprotocolAndAuthorizationAreSent) {
  RemotingClientOptions options;
  options.subprotocol = "wamp";
  options.userName = "kest";
  options.password = "secret";
  const std::string output =
      Run("subprotocol", true, [](RemotingClientWebSocketTransport&) {}, options);
  // Basic authorization is the base64 form of userName, a colon and password. The two bars at the
  // end show that nothing follows it.
  EXPECT_NE(output.find("|Sec-WebSocket-Protocol: wamp|Authorization: Basic a2VzdDpzZWNyZXQ=||"),
            std::string::npos)
      << output;
  // The client must refuse an answer that names a subprotocol it did not ask for.
  Run("wrong-subprotocol", false, [](RemotingClientWebSocketTransport&) {}, options);
}

TEST_F(RawPeer, FrameInTheAnswersReadIsReadFirst) {
  Run("frame-after", true, [](RemotingClientWebSocketTransport& transport) {
    RemotingClientResult result{Failure()};
    // The server's first frame arrives in the same read as its upgrade answer. The bytes behind
    // the answer must be kept, or this would wait 2 s for a message that was already read.
    transport.Receive(result, 2000);
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    EXPECT_EQ(result.GetValue().GetElement(2).ToInt64(), 1);
  });
}

TEST_F(RawPeer, CloseFramesAreAnswered) {
  // The record shows a frame as opcode and payload in hex; opcode 8 is close and the payload
  // begins with the code. 03ea is 1002 (protocol error), 03e8 is 1000 (normal), 03f1 is 1009 (too
  // big), 03eb is 1003 (unsupported data), and 0fa0 is the peer's own 4000 sent back. Codes 1005
  // and 1006 may not appear on the wire, a single byte cannot hold a code, a ping may carry at
  // most 125 bytes, and a server must not mask its frames.
  const struct {
    const char* name;
    const char* answer;  // the close frame the client sends back
  } cases[] = {
      {"close-999", "frame: 8 03ea"},         {"close-1004", "frame: 8 03ea"},
      {"close-1005", "frame: 8 03ea"},        {"close-1006", "frame: 8 03ea"},
      {"close-4000", "frame: 8 0fa0"},        {"close-1000-bad-utf8", "frame: 8 03ea"},
      {"close-empty", "frame: 8 03e8"},       {"close-one-byte", "frame: 8 03ea"},
      {"ping-126", "frame: 8 03ea"},          {"masked", "frame: 8 03ea"},
      {"huge", "frame: 8 03f1"},              {"bad-json", "frame: 8 03eb"},
  };
  for (const auto& c : cases) {
    const std::string output = Run(c.name, true, [&](RemotingClientWebSocketTransport& transport) {
      RemotingClientResult result{Failure()};
      transport.Receive(result, 2000);
      // This ASSERT leaves just the lambda. Run then still disconnects and collects the record.
      ASSERT_TRUE(result.IsFailure()) << c.name;
      EXPECT_TRUE(result.GetFailure().HasMessage()) << c.name;
      EXPECT_FALSE(transport.IsConnected()) << c.name;
    });
    // "end" on the next line shows that the client sent nothing after its close frame.
    EXPECT_NE(output.find(std::string(c.answer) + "\nend"), std::string::npos)
        << c.name << "\n" << output;
  }
}

TEST_F(RawPeer, PingsArePongedAndFragmentsJoined) {
  std::string output = Run("ping-5", true, [](RemotingClientWebSocketTransport& transport) {
    RemotingClientResult result{Failure()};
    // The ping is dealt with on the way to the message, so Receive returns the message and not the
    // ping.
    transport.Receive(result, 2000);
    ASSERT_FALSE(result.IsFailure());
    EXPECT_EQ(result.GetValue().GetElement(2).ToInt64(), 2);
    // The pong goes out with the next pass.
    transport.Receive(result, 100);
  });
  // Opcode 10 is pong, and it has to carry the same five bytes as the ping.
  EXPECT_NE(output.find("frame: 10 68656c6c6f"), std::string::npos) << output;
  Run("fragments", true, [](RemotingClientWebSocketTransport& transport) {
    RemotingClientResult result{Failure()};
    transport.Receive(result, 2000);
    ASSERT_FALSE(result.IsFailure());
    // The text was split over several frames and comes out as one message.
    EXPECT_EQ(result.GetValue().GetElement(2).AsString(), "abc");
    // Nothing else is there: a quiet connection gives the empty failure.
    transport.Receive(result, 0);
    // A failure without a message means "nothing yet", as opposed to a broken connection, whose
    // failure has one.
    ASSERT_TRUE(result.IsFailure());
    EXPECT_FALSE(result.GetFailure().HasMessage());
  });
}

TEST_F(RawPeer, FragmentedMessageIsBoundedAsAWhole) {
  // The limit is inclusive: a message of 200000 bytes is delivered and one of 200001 is refused,
  // although it comes in pieces that are each smaller.
  constexpr uint64_t kBound = 200000;
  const struct {
    const char* name;
    bool delivered;
  } cases[] = {
      {"fragmented-200000", true},
      {"fragmented-200001", false},
  };
  RemotingClientOptions options;
  options.maxAssembledSize = kBound;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = Run(
        c.name, true,
        [&](RemotingClientWebSocketTransport& transport) {
          // The test drives the socket itself instead of using Receive, so that it can look at the
          // buffer the message was gathered in.
          ClientWebSocketTransport& socket = transport.Socket();
          bool complete = false;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          for (;;) {
            // What was read is worked through before the next read. The loop ends when the message
            // is complete, the socket has closed, a read fails or 10 s have passed.
            socket.ProcessIncoming(complete);
            if (complete || !socket.IsOpen()) break;
            if (std::chrono::steady_clock::now() > deadline) break;
            bool timedOut = false;
            if (!socket.Read(timedOut, 2000)) break;
          }
          EXPECT_EQ(complete, c.delivered);
          // Passing the bound closes the connection, so open and delivered go together.
          EXPECT_EQ(socket.IsOpen(), c.delivered);
          const std::string message = socket.TakeMessage();
          if (c.delivered) {
            EXPECT_EQ(message.size(), kBound);
            // The message's last characters are right, so no byte was lost at the end.
            EXPECT_EQ(message.substr(message.size() - 3), "a\"]");
            // Gathering never held more than the bound.
            EXPECT_LE(message.capacity(), kBound);
          } else {
            // What was gathered is given back.
            EXPECT_LT(message.capacity(), 1024u);
          }
        },
        options);
    // Both sides are yes-or-no values: close code 1009 must be in the record exactly when the
    // message was refused.
    EXPECT_EQ(output.find("frame: 8 03f1") != std::string::npos, !c.delivered) << output;
  }
}

TEST_F(RawPeer, PingFloodKeepsOutputBounded) {
  size_t pending = 0;
  const std::string output = Run("ping-flood", true, [&](RemotingClientWebSocketTransport& client) {
    RemotingClientResult result{Failure()};
    // The flood is answered inside this one call, which goes on until the single real message
    // arrives.
    client.Receive(result, 20000);
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    EXPECT_EQ(result.GetValue().GetElement(2).ToInt64(), 3);
    EXPECT_TRUE(client.IsConnected());
    // Read while the transport is still open, since Run disconnects it after the body.
    pending = client.Socket().PendingOutputSize();
  });
  // Unsent pongs never pile up past about 1 MiB.
  EXPECT_LE(pending, (1u << 20) + 200);
  const size_t at = output.find("pongs: ");
  ASSERT_NE(at, std::string::npos) << output;
  // "pongs: " has seven characters, so the number starts at at + 7. At least one pong must have
  // arrived, or an empty output would prove nothing.
  EXPECT_GT(std::stoul(output.substr(at + 7)), 0u);
}

// These tests open a bare transport and judge it by the lines it logs, because Open itself returns
// just true or false. Open starts the capture before the attempt and returns the collected text.
class ConnectFailures : public RemotingClientEndToEnd {
 protected:
  // Opens a transport to port; the log written meanwhile.
  std::string Open(uint16_t port, const std::string& scheme, RemotingClientOptions options,
                   bool* opened = nullptr) {
    // Declared before the transport, so it is still attached when the transport is destroyed.
    LogCapture capture;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(port);
    RemotingClientWebSocketTransport transport;
    const bool result = transport.Open(options, address, url + "/", url, &registry_);
    if (opened != nullptr) *opened = result;
    // Fails if Open returned false and yet left the transport connected.
    EXPECT_FALSE(transport.IsConnected() && !result);
    // The text is taken while the transport still exists, so the lines the tests look for must
    // have been written during Open.
    return capture.Text();
  }
  // A certificate and key made by openssl: self-signed, naming only localhost.
  std::string MakeLocalhostCertificate() {
    const ProcessRun run = RunProcess(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:P-256", "-nodes", "-keyout", folder_ + "/other-key.pem", "-out",
         folder_ + "/other.pem", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost", "-days", "2"},
        20000);
    EXPECT_EQ(run.status, 0) << run.output;
    return folder_ + "/other.pem";
  }
};

TEST_F(ConnectFailures, ClosedPortFailsAtOnce) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is 0, so the kernel picks a free one, and getsockname then tells
  // which. Once the socket is closed, nothing listens there.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  RemotingClientOptions options;
  options.connectTimeoutMs = 5000;
  const auto start = std::chrono::steady_clock::now();
  const std::string log = Open(ntohs(address.sin_port), "ws", options);
  // Well under the 5 s timeout, so the refusal itself ended the attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // 10061 is the Windows number for a refused connection; the client logs that and not the Linux
  // errno.
  EXPECT_NE(log.find("RemotingClientTransport: Couldn't connect to host, connect() returned: -1 "
                     "with errno: 10061: "),
            std::string::npos)
      << log;
}

TEST_F(ConnectFailures, ListenerThatNeverAcceptsTimesOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A backlog of 0 makes the queue as short as the kernel allows, so a few connections fill it.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Fill the backlog so that further handshakes go unanswered.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that gets no answer would otherwise hold up the test itself.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  // Gives the fillers' handshakes time to take their places before the client tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RemotingClientOptions options;
  options.connectTimeoutMs = 300;
  const auto start = std::chrono::steady_clock::now();
  const std::string log = Open(ntohs(address.sin_port), "ws", options);
  // Measured before the sockets are closed, so closing them does not count.
  const auto took = std::chrono::steady_clock::now() - start;
  for (int filler : fillers) ::close(filler);
  ::close(listener);
  EXPECT_NE(log.find("RemotingClientTransport: Couldn't connect to host, select() timed out after "
                     "300ms."),
            std::string::npos)
      << log;
  // 10 ms under the 300 ms timeout, to allow for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(ConnectFailures, ServersTheClientMustNotTrust) {
  const std::string other = MakeLocalhostCertificate();
  const X509Ptr otherCertificate = ReadPemCertificate(other);
  ASSERT_NE(otherCertificate, nullptr);
  std::vector<std::string> args = PythonScript("client_tls_server.py");
  // The script expects the certificate first and then its key, both behind the port file.
  args.push_back(other);
  args.push_back(folder_ + "/other-key.pem");
  ScriptPeer server(folder_, args);
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0);

  // Signed by nobody the client trusts.
  RemotingClientOptions options = SecureOptions();
  // Starts as true, so the check below cannot pass unless Open has written false.
  bool opened = true;
  std::string log = Open(port, "wss", options, &opened);
  EXPECT_FALSE(opened);
  EXPECT_NE(log.find("ClientWebSocketTransport: OpenSSL error: "), std::string::npos) << log;
  EXPECT_NE(log.find("certificate verify failed"), std::string::npos) << log;
  // The statistics are logged even when the TLS handshake fails.
  EXPECT_NE(log.find("Reads - Count : "), std::string::npos) << log;

  // Trusted, but it names localhost, not 127.0.0.1.
  options.trustedCertificates = {otherCertificate.get()};
  log = Open(port, "wss", options, &opened);
  EXPECT_FALSE(opened);
  EXPECT_NE(log.find("certificate verify failed"), std::string::npos) << log;
  server.Finish();
}

TEST_F(ConnectFailures, StatisticsAreLoggedAtClose) {
  // A plain connection to a TLS-only peer: the handshake answer never comes
  // in a form the client accepts.
  std::vector<std::string> args = PythonScript("client_raw_peer.py");
  args.push_back("status-case");
  ScriptPeer peer(folder_, args);
  const uint16_t port = peer.Port();
  ASSERT_NE(port, 0);
  RemotingClientOptions options;
  options.connectTimeoutMs = 5000;
  options.format = RemotingSerializedFormat::JSON;
  // The transport is used without TLS, and the peer's wrong status line makes Open fail, which
  // closes the socket and logs the statistics.
  const std::string log = Open(port, "http", options);
  EXPECT_NE(log.find("ClientWebSocketTransport: Statistics at socket close:"), std::string::npos);
  // The whole answer comes in one read of 129 bytes, so the average is 129 / 1 = 129. A change to
  // the script's "status-case" answer changes these numbers.
  EXPECT_NE(log.find("Reads - Count : 1   Total Bytes: 129   Average Bytes: 129"), std::string::npos)
      << log;
  // The request goes out in one write. Its size is left open because the Host header holds the
  // port, whose number of digits can differ.
  EXPECT_NE(log.find("Writes - Count : 1   Total Bytes: "), std::string::npos) << log;
  EXPECT_NE(log.find("EINTRs: 0"), std::string::npos) << log;
  // Logged once, however often the socket is closed.
  EXPECT_EQ(log.find("Statistics at socket close:"), log.rfind("Statistics at socket close:"));
  peer.Finish();
}

}  // namespace
}  // namespace Kest
