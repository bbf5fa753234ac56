// What the host decodes from outside as a client, each reader fed at its
// byte bound the shape that makes the most tree a byte: from when the input
// is in hand (the gathered message, the answer's body), the heap must not
// grow past the row's tree bound. Rows that drive a whole place (a fetch
// from a server on 127.0.0.1, a file read) start the measure before their
// input arrives and allow for its bytes as well.
// Each row runs in a child process whose heap a thread samples; the child
// ends as soon as the heap passes the row's allowance, so a reader without
// its bound fails the row in a second instead of filling the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Module/kPluginManager/ExternalPluginFunctions.h"
#include "Module/kPluginManager/PluginFileSystem.h"
#include "Module/kPluginManager/tests/PublishedRelease.h"
#include "foundation/FileProvider.h"
#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "kClient/settings/SettingsTree.h"
#include "kClient/update/ClientPatcher.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/PluginValues.h"
#include "remoting/binding/Registry.h"
#include "remoting/binding/tests/AllocatedBytes.h"
#include "remoting/client/ClientWebSocketTransport.h"
#include "remoting/client/tests/WebSocketPeer.h"
#include "remoting/server/AnswerBudget.h"
#include "services/DiscoveryClient.h"

namespace Kest::Client {
namespace {

using Testing::AllocatedBytes;
using Testing::Frames;
using Testing::ListenOnLoopback;
using Testing::ReadHead;
using Testing::SendAll;
using Testing::WebSocketPeer;

// Heap beside a row's tree bound: the reader's frames, the allocator's
// rounding, what the sampler misses between two looks.
constexpr size_t kSlack = size_t{8} << 20;
// The largest message the client gathers and the largest answer body the
// HTTP client keeps: each row's byte bound.
constexpr size_t kByteBound = size_t{64} << 20;

struct Outcome {
  bool ended = false;  // the child reported before its time ran out
  bool pastBound = false;
  size_t peak = 0;   // heap growth seen
  std::string note;  // what the step saw
};

// Runs step in a child process; a thread samples its heap growth from
// where step calls its mark (once its input is in hand) every millisecond.
// The child ends at once when the growth passes allowed.
using Step = std::function<std::string(const std::function<void()>& mark)>;
Outcome RunMeasured(size_t allowed, const Step& step) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::atomic<size_t> base{SIZE_MAX};
    std::atomic<size_t> peak{0};
    std::atomic<bool> done{false};
    const auto report = [&](bool past, const std::string& note) {
      const std::string line =
          (past ? "past " : "within ") + std::to_string(peak.load()) + " " + note;
      (void)!write(fds[1], line.data(), line.size());
      _exit(0);
    };
    std::thread sampler([&] {
      while (!done.load()) {
        const size_t now = AllocatedBytes();
        const size_t from = base.load();
        const size_t grown = now > from ? now - from : 0;
        if (grown > peak.load()) peak.store(grown);
        if (grown > allowed) report(true, "");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const std::string note = step([&] { base.store(AllocatedBytes()); });
    done.store(true);
    sampler.join();
    report(false, note);
  }
  close(fds[1]);
  Outcome outcome;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n <= 0) {
      outcome.ended = true;
      break;
    }
    line.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (!outcome.ended) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  outcome.pastBound = line.starts_with("past ");
  const size_t figure = line.find(' ');
  const size_t note = line.find(' ', figure + 1);
  if (figure != std::string::npos) {
    outcome.peak = std::stoull(line.substr(figure + 1, note - figure - 1));
  }
  if (note != std::string::npos) outcome.note = line.substr(note + 1);
  return outcome;
}

// A MessagePack array 32 header of count items.
std::string Array32(size_t count) {
  std::string text(1, '\xDD');
  for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((count >> shift) & 0xFF);
  return text;
}

// The worst shapes at exactly size bytes: JSON or YAML "[{},{},...]" (the
// elements' text given), MessagePack an array of one-byte items.
std::string TextArray(size_t size, const std::string& item, const std::string& head = "[",
                      const std::string& tail = "]") {
  const size_t step = item.size() + 1;
  const size_t count = (size - head.size() - tail.size() + 1) / step;
  std::string items = item + ",";
  while (items.size() < count * step) items += items;
  items.resize(count * step - 1);
  return head + items + std::string(size - head.size() - items.size() - tail.size(), ' ') + tail;
}
std::string PackedArray(size_t size, char item) {
  const std::string head = Array32(size - 5);
  return head + std::string(size - head.size(), item);
}

// One message received over the client transport with the default options,
// measured from when it is gathered whole: what it gave ("value" or the
// failure's text) and the close code the peer got.
std::string ReceiveOverWebSocket(const std::string& frames, RemotingSerializedFormat format,
                                 const std::function<void()>& mark) {
  WebSocketPeer peer(frames);
  RemotingClientOptions options;
  options.format = format;
  options.connectTimeoutMs = 5000;
  BindingRegistry registry;
  RemotingClientWebSocketTransport transport;
  if (!transport.Open(options, peer.Address(), peer.Url() + "/", peer.Url(), &registry)) {
    return "not opened";
  }
  ClientWebSocketTransport& socket = transport.Socket();
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    socket.ProcessIncoming(complete);
    if (complete || !socket.IsOpen() || std::chrono::steady_clock::now() > deadline) break;
    bool timedOut = false;
    if (!socket.Read(timedOut, 1000)) break;
  }
  if (!complete) return "not gathered";
  mark();
  RemotingClientResult result{Failure()};
  transport.DecodeMessage(result);
  std::string seen = "value";
  if (result.IsFailure()) {
    const char* text = result.GetFailure().GetMessage();
    seen = text != nullptr ? text : "no message";
  }
  transport.Disconnect();
  return seen + " close " + std::to_string(peer.CloseCode());
}

// A forwarded call's 200 answer of body in the media type.
std::string Forward(const std::string& body, const char* type, const std::function<void()>& mark) {
  HttpClient::Response reply;
  reply.ok = true;
  reply.status = 200;
  reply.headers = {{"content-type", type}};
  reply.body = body;
  mark();
  PluginResponse out{};
  FillExternalResponse(out, reply, nullptr);
  std::string seen =
      std::to_string(out.httpStatus) + " " + (out.errorText != nullptr ? out.errorText : "value");
  FreePluginResponse(&out);
  return seen;
}

// A server on 127.0.0.1 that answers every request, until it is destroyed,
// with 200 and body as JSON.
class HttpPeer {
 public:
  explicit HttpPeer(const std::string& body) : body_(body) {
    head_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    sockaddr_in address{};
    listener_ = ListenOnLoopback(address, 8);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpPeer() {
    stop_.store(true);
    thread_.join();
    close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ReadHead(connection);
      SendAll(connection, head_);
      SendAll(connection, body_);
      close(connection);
    }
  }

  const std::string& body_;
  std::string head_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The discovery client's fetch of one application answered with body: the
// line it logs about the answer.
std::string FetchFromDiscovery(const std::string& body, const std::function<void()>& mark) {
  HttpPeer peer(body);
  CapturedLog log;
  SetMinimumLogLevel(kLogOkay);
  SetExcludedLogCategories(0);
  mark();
  DiscoveryClient client(DiscoveryClientOptions{});
  if (!client.Start({peer.Url()}, "")) return "not started";
  std::future<DiscoveryInstanceList> fetched = client.FetchApp("bounds");
  if (fetched.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
  CapturedLog::Line line;
  return log.Find("Error parsing", &line) ? line.message : "no error logged";
}

// The self-update's fetch of the published release information answered
// with body, over a scratch install in folder: the URL or the failure.
std::string FetchPublishedRelease(const std::string& body, const std::string& folder,
                                  const std::function<void()>& mark) {
  HttpPeer peer(body);
  return TestSupport::FetchPublishedReleaseFrom(peer.Url(), folder, mark);
}

// A row's step over its input, given the mark that starts the measure.
using StepOver = std::function<std::string(const std::string&, const std::function<void()>&)>;

std::string BoundText(size_t bound) { return "passes its bound of " + std::to_string(bound); }

TEST(DecodedTrees, EachReaderOfOutsideInputStaysWithinItsTreeBound) {
  const size_t eventBound = kHostFiredEventBytes;
  const size_t answerBound = kHostResultTreeBytes;
  const std::string eventHead = "[8,\"OnJsonApiEvent\",[";
  const auto overWebSocket = [](RemotingSerializedFormat format) -> StepOver {
    return [format](const std::string& frames, const std::function<void()>& mark) {
      return ReceiveOverWebSocket(frames, format, mark);
    };
  };
  const auto forwardedAs = [](const char* type) -> StepOver {
    return [type](const std::string& body, const std::function<void()>& mark) {
      return Forward(body, type, mark);
    };
  };
  // Files the rows read, written before the child runs.
  const Kest::TestSupport::TempDir files;
  std::filesystem::create_directories(files / "install/Config");
  const std::string install = files / "install";
  const auto fromFile = [&files](const std::string& name, std::function<std::string()> content) {
    return [&files, name, content] { return files.Write(name, content()); };
  };
  const auto readPluginJson = [&files](const std::string&, const std::function<void()>& mark) {
    // The disk through the file layer, as the host reads plugin files.
    RegisterFileProvider(&GetDefaultFileProvider());
    SetFileSystemReady(true);
    mark();
    const BindingResult read =
        Client::PluginFileSystem(files / "Plugins", std::nullopt).OpenJsonFile("plugin.json");
    return read.Succeeded() ? std::string("value") : read.GetErrorMessage();
  };
  const auto readSettings = [](const std::string& path, const std::function<void()>& mark) {
    mark();
    const Client::SettingsFileRead read = Client::ReadSettingsFile(path);
    return read.outcome == Client::SettingsFileRead::Outcome::kRead ? std::string("read")
                                                                     : read.reason;
  };
  const size_t answerBytes = size_t{1} << 20;  // discovery's and the release's byte bound
  const struct {
    const char* name;
    std::function<std::string()> input;  // made before the child runs
    size_t treeBound;
    size_t readBytes;  // input the step reads in after its mark
    StepOver step;
    std::vector<std::string> seen;  // parts of what the step saw
  } rows[] = {
      {"external plugin host event, JSON empty objects",
       [&] { return Frames(TextArray(kByteBound, "{}", eventHead, "]]"), 1); },
       eventBound,
       0,
       overWebSocket(RemotingSerializedFormat::JSON),
       {"Error: The decoded tree " + BoundText(eventBound), " close 1009"}},
      {"external plugin host event, JSON zeros",
       [&] { return Frames(TextArray(kByteBound, "0", eventHead, "]]"), 1); },
       eventBound,
       0,
       overWebSocket(RemotingSerializedFormat::JSON),
       {"Error: The decoded tree " + BoundText(eventBound), " close 1009"}},
      {"second start's answer, MessagePack empty maps",
       [] { return Frames(PackedArray(kByteBound, '\x80'), 2); },
       eventBound,
       0,
       overWebSocket(RemotingSerializedFormat::MsgPack),
       {"Invalid MessagePack data at position", BoundText(eventBound), " close 1009"}},
      {"second start's answer, MessagePack nils",
       [] { return Frames(PackedArray(kByteBound, '\xC0'), 2); },
       eventBound,
       0,
       overWebSocket(RemotingSerializedFormat::MsgPack),
       {"Invalid MessagePack data at position", BoundText(eventBound), " close 1009"}},
      {"forwarded answer, MessagePack empty maps",
       [] { return PackedArray(kByteBound, '\x80'); },
       answerBound,
       0,
       forwardedAs("application/x-msgpack"),
       {"502 Invalid MessagePack data at position", BoundText(answerBound)}},
      {"forwarded answer, JSON empty objects",
       [] { return TextArray(kByteBound, "{}"); },
       answerBound,
       0,
       forwardedAs("application/json"),
       {"502 Error: The decoded tree " + BoundText(answerBound)}},
      {"forwarded answer, YAML empty maps",
       [] { return TextArray(kByteBound, "{}"); },
       answerBound,
       0,
       forwardedAs("application/x-yaml"),
       {"502 The decoded tree " + BoundText(answerBound)}},
      {"discovery answer, JSON zeros",
       [=] { return TextArray(answerBytes, "0"); },
       kMaxDiscoveryAnswerTreeBytes,
       answerBytes,
       FetchFromDiscovery,
       {"Error parsing fetch results for application bounds: The decoded tree " +
        BoundText(kMaxDiscoveryAnswerTreeBytes)}},
      {"published release information, JSON empty objects",
       [=] { return TextArray(answerBytes, "{}"); },
       Client::kMaxPublishedReleaseTreeBytes,
       answerBytes,
       [install](const std::string& body, const std::function<void()>& mark) {
         return FetchPublishedRelease(body, install, mark);
       },
       {"Error deserializing published release information: Error: The decoded tree " +
        BoundText(Client::kMaxPublishedReleaseTreeBytes)}},
      {"plugin JSON file, empty objects",
       fromFile("Plugins/plugin.json",
                [] { return TextArray(Client::kMaxPluginJsonFileBytes, "{}"); }),
       Client::kMaxPluginJsonTreeBytes,
       Client::kMaxPluginJsonFileBytes,
       readPluginJson,
       {"Error: The decoded tree " + BoundText(Client::kMaxPluginJsonTreeBytes)}},
      {"settings file, YAML empty maps",
       fromFile("settings.yaml", [] { return TextArray(Client::kMaxSettingsFileBytes, "{}"); }),
       Client::kMaxSettingsTreeBytes,
       Client::kMaxSettingsFileBytes,
       readSettings,
       {"The decoded tree " + BoundText(Client::kMaxSettingsTreeBytes)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string input = row.input();
    const size_t allowed = row.treeBound + row.readBytes + kSlack;
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = RunMeasured(
        allowed, [&](const std::function<void()>& mark) { return row.step(input, mark); });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(outcome.ended) << "no report in 120 s";
    EXPECT_FALSE(outcome.pastBound) << "heap grew past " << allowed << " bytes (" << row.treeBound
                                    << " of tree) after " << took.count() << " ms";
    for (const std::string& part : row.seen) {
      EXPECT_NE(outcome.note.find(part), std::string::npos) << part << " in: " << outcome.note;
    }
    std::printf("%s: heap grew %zu bytes at most (allowed %zu), %lld ms\n", row.name, outcome.peak,
                allowed, static_cast<long long>(took.count()));
  }
}

}  // namespace
}  // namespace Kest::Client
