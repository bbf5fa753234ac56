// JSON-RPC batches whose answers together pass the answer bound, sent on
// several TLS connections at once to a started server whose calls run on
// threads of their own, as the host's jobs do; a call on another connection
// meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/YamlReader.h"
#include "remoting/binding/tests/AllocatedBytes.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/MessageDispatch.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

// Each call's answer: a quarter of the bound and more, so that a batch keeps
// two; kept whole, each batch would hold kCalls of them.
constexpr size_t kPiece = kMaxAnswerBytes / 4 + (size_t{1} << 20);
constexpr size_t kCalls = 5;
// Elements of each /t/ints and /t/texts answer and bytes of each /t/raw one.
constexpr size_t kInts = 400'000;
constexpr size_t kTexts = 100'000;
constexpr size_t kRaw = size_t{2} << 20;
// Bytes of each /t/eight answer: a batch of eight keeps about 62.6 MiB.
constexpr size_t kEight = 8'200'000;
// Bytes of each /t/mib answer.
constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kConnections = 3;
// Longest real wait for an answer.
constexpr int kWaitSeconds = 90;
// The most a batch's request and connection hold beside its share of the
// pool as its calls run (the request, the connection's buffers).
constexpr size_t kBesideShare = size_t{1} << 20;
// Slowest answer to the call on another connection while the batches run:
// the server thread writes each batch's answer, up to the bound, in one go
// (about 2 s under the sanitizers alone, 18 s beside a full parallel test
// run).
constexpr int64_t kCallWaitMs = 45000;

// What the thread running a batch holds past the batch's share of the
// pool whenever it allocates (ASan builds: its allocator's hooks see every
// block and its size): a buffer the batch grows into or copies its answer
// into without counting it shows there, though it is gone before the next
// call runs.
struct ShareWatch {
  std::atomic<bool> on{false};
  // Bytes allocated less bytes freed by threads running a request, since
  // on (one runs at a time where it is looked at).
  std::atomic<int64_t> net{0};
  std::atomic<int64_t> mostPast{0};
  std::atomic<BatchAnswerPool*> pool{nullptr};
  // What of the pool the test took as other batches'.
  std::atomic<size_t> others{0};
};
ShareWatch shareWatch;
// Set on a thread while it runs a request (a batch's calls, the joining of
// its answer).
thread_local bool runningBatch = false;

#ifdef KEST_TEST_ASAN
void WatchAllocation(const volatile void*, size_t size) {
  if (!shareWatch.on.load(std::memory_order_relaxed) || !runningBatch) return;
  const int64_t net = shareWatch.net.fetch_add(static_cast<int64_t>(size)) +
                      static_cast<int64_t>(size);
  BatchAnswerPool* pool = shareWatch.pool.load();
  if (pool == nullptr) return;
  // Once its share is given back the batch is answered: what its thread
  // allocates then is no part of it.
  const size_t held = pool->Held();
  const size_t others = shareWatch.others.load();
  if (held <= others) return;
  const int64_t past = net - static_cast<int64_t>(held - others);
  int64_t seen = shareWatch.mostPast.load();
  while (past > seen && !shareWatch.mostPast.compare_exchange_weak(seen, past)) {
  }
}
void WatchFree(const volatile void* block) {
  if (!shareWatch.on.load(std::memory_order_relaxed) || !runningBatch) return;
  shareWatch.net.fetch_sub(
      static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(block))));
}
#endif

// Starts watching the heap against pool's share; false where the
// allocator cannot be watched.
bool WatchShare(BatchAnswerPool& pool, size_t others) {
#ifdef KEST_TEST_ASAN
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(&WatchAllocation, &WatchFree) != 0;
  if (!installed) return false;
  shareWatch.pool = &pool;
  shareWatch.others = others;
  shareWatch.net = 0;
  shareWatch.mostPast = 0;
  shareWatch.on = true;
  return true;
#else
  (void)pool;
  (void)others;
  return false;
#endif
}

// Stops watching; the most the heap held past the share.
size_t UnwatchShare() {
  shareWatch.on = false;
  shareWatch.pool = nullptr;
  const int64_t most = shareWatch.mostPast.load();
  return most > 0 ? static_cast<size_t>(most) : 0;
}

// A text of count fill characters.
BindingProperty Text(size_t count, char fill) {
  BindingProperty text;
  text = std::string(count, fill);
  return text;
}

// An HTTP/1.1 client over TLS on a blocking socket.
class Client {
 public:
  ~Client() { Testing::CloseTlsClient(ssl_, context_, socket_); }

  bool Connect(uint16_t port) {
    socket_ = Testing::ConnectToLoopback(port, kWaitSeconds);
    if (socket_ < 0) return false;
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    static const unsigned char kAlpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl_, kAlpn, sizeof kAlpn - 1);
    SSL_set_fd(ssl_, socket_);
    return SSL_connect(ssl_) == 1;
  }

  // Room for an answer of up to bytes, so that reading it grows no buffer.
  void Reserve(size_t bytes) { buffer_.reserve(bytes); }

  // Sends the request; the answer's status and body, status -1 when none
  // came in time.
  std::pair<int, std::string> Ask(const std::string& method, const std::string& path,
                                  const std::string& body = {},
                                  const std::string& contentType = {}) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!contentType.empty()) request += "content-type: " + contentType + "\r\n";
    if (!body.empty()) request += "content-length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size())) {
      return {-1, {}};
    }
    size_t head;
    while ((head = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Testing::ReadTlsInto(ssl_, buffer_, 1 << 16)) return {-1, {}};
    }
    const int status = std::atoi(buffer_.c_str() + 9);
    const size_t length = buffer_.find("content-length: ");
    const size_t size = length != std::string::npos && length < head
                            ? std::strtoul(buffer_.c_str() + length + 16, nullptr, 10)
                            : 0;
    while (buffer_.size() < head + 4 + size) {
      if (!Testing::ReadTlsInto(ssl_, buffer_, 1 << 20)) return {-1, {}};
    }
    // The body goes in the buffer it was read into, not in a copy.
    std::string rest = buffer_.substr(head + 4 + size);
    buffer_.resize(head + 4 + size);
    buffer_.erase(0, head + 4);
    std::pair<int, std::string> answer{status, std::move(buffer_)};
    buffer_ = std::move(rest);
    return answer;
  }

 private:
  int socket_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

class BatchAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Testing::TlsTestCredentials& files = Testing::TlsTestCredentials::Get();
    ASSERT_TRUE(files.certificate && files.key);
    ASSERT_TRUE(crypto_.Initialize({"h2", "http/1.1"}));
    server_ = std::make_unique<RemotingServer>();
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0));
    server_->SetAdmitWithoutSettings(true);
    server_->SetRequestCallback(
        [this](RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
          if (request == nullptr) return;
          RemotingRequest* raw = request.release();
          std::lock_guard lock(workersMutex_);
          workers_.emplace_back([&server, raw] {
            runningBatch = true;
            server.ProcessRequest(std::unique_ptr<RemotingRequest>(raw));
            runningBatch = false;
          });
        });
    server_->InitializeRegistry();
    Testing::AddTestEndpoints(*server_);
    AddAnswer("GetTPiece", "/t/piece", [] { return Text(kPiece, 'p'); });
    AddAnswer("GetTEight", "/t/eight", [] { return Text(kEight, 'e'); });
    AddAnswer("GetTMib", "/t/mib", [] { return Text(kMiB, 'm'); });
    // Small as MessagePack, many times larger as a value.
    AddAnswer("GetTInts", "/t/ints", [] {
      BindingProperty ints;
      ints.MakeCollection();
      for (size_t i = 0; i < kInts; ++i) ints.Append() = int64_t{1};
      return ints;
    });
    // Text YAML cannot write.
    AddAnswer("GetTRaw", "/t/raw", [] { return Text(kRaw, '\xFF'); });
    // Texts distinct across every call: a table of texts for each value.
    AddAnswer("GetTTexts", "/t/texts", [this] {
      BindingProperty texts;
      texts.MakeCollection();
      const size_t first = nextText_.fetch_add(kTexts);
      char text[16];
      for (size_t i = 0; i < kTexts; ++i) {
        std::snprintf(text, sizeof text, "%06zx", first + i);
        texts.Append() = std::string_view(text);
      }
      return texts;
    });
    server_->AddRestEndpoint("PostTProcess", [](RemotingRequestContext*, int32_t id) {
          RemotingResult result;
          result.status.value = static_cast<int64_t>(id);
          return result;
        })
        .Method(HttpMethod::Post)
        .Path("/t/process/{id}")
        .PathParameter("id", "");
    SecureSocketTransportSettings tls;
    tls.context = crypto_.Context();
    tls.certificateChain = {files.certificate.get()};
    tls.privateKey = files.key.get();
    Testing::AddTlsTransports(*server_, tls);
    ASSERT_TRUE(server_->Start({}));
    sockaddr_in address{};
    server_->GetBoundAddress(address);
    port_ = ntohs(address.sin_port);
  }

  // Registers GET path under name, answering make's value, and notes the
  // heap held as each call runs.
  void AddAnswer(const char* name, const char* path, std::function<BindingProperty()> make) {
    server_->AddRestEndpoint(name, [this, make](RemotingRequestContext*) {
          NoteHeld();
          RemotingResult result;
          result.status.value = make();
          return result;
        })
        .Method(HttpMethod::Get)
        .Path(path);
  }

  // Notes the heap bytes held past base_ as a call runs, and how far they
  // pass what the pool holds beside what others_ took.
  void NoteHeld() {
    const size_t pool = server_->BatchAnswers().Held();
    const size_t now = Testing::AllocatedBytes();
    const size_t held = now > base_ ? now - base_ : 0;
    const size_t others = others_.load();
    const size_t share = pool > others ? pool - others : 0;
    Raise(mostHeld_, held);
    Raise(mostPastShare_, held > share ? held - share : 0);
    ++calls_;
  }

  static void Raise(std::atomic<size_t>& most, size_t value) {
    size_t seen = most.load();
    while (value > seen && !most.compare_exchange_weak(seen, value)) {
    }
  }

  void TearDown() override {
    if (server_ != nullptr) server_->Stop(false);
    std::lock_guard lock(workersMutex_);
    for (std::thread& worker : workers_) worker.join();
    server_.reset();
  }

  // Registers POST /t/hold, whose body value is held by the nth call until
  // released_ reaches n (at most 30 s); holds_ counts the calls, and
  // treesWhenAnswered_ is what the host's pool of request trees holds when
  // the server thread takes the call's completion: after it ran, before its
  // answer (a number) is made.
  void AddHoldEndpoint() {
    server_
        ->AddRestEndpoint("PostTHold",
                          [this](RemotingRequestContext* context, const BindingProperty& data) {
                            const int hold = ++holds_;
                            for (int wait = 0; wait < 3000 && released_.load() < hold; ++wait) {
                              std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            }
                            if (context != nullptr) {
                              context->serverActions.push_back([this](RemotingTransport&) {
                                treesWhenAnswered_ = server_->RequestTrees()->Held();
                              });
                            }
                            RemotingResult result;
                            result.status.value = static_cast<int64_t>(data.Size());
                            return result;
                          })
        .Method(HttpMethod::Post)
        .Path("/t/hold")
        .BodyParameter("data", "Any value");
  }

  OpenSslCryptoProvider crypto_;
  std::unique_ptr<RemotingServer> server_;
  uint16_t port_ = 0;
  std::mutex workersMutex_;
  std::vector<std::thread> workers_;
  std::atomic<size_t> calls_{0};
  std::atomic<size_t> nextText_{0};
  size_t base_ = 0;
  std::atomic<size_t> mostHeld_{0};
  std::atomic<int> holds_{0};
  std::atomic<int> released_{0};
  std::atomic<size_t> treesWhenAnswered_{SIZE_MAX};
  // What of the pool the test took as other batches' (others_), and the
  // most the heap held past the rest.
  std::atomic<size_t> others_{0};
  std::atomic<size_t> mostPastShare_{0};
};

// Every call of every batch runs; each answer is written, with an error
// item for each result that did not fit, and what the batches hold stays
// near the host's bound of batch answers instead of growing with calls and
// connections. A call on another connection is answered meanwhile.
TEST_F(BatchAnswersTest, BatchesPastTheBoundOnSeveralConnectionsAnswerEveryCall) {
  BindingProperty batch;
  batch.MakeCollection();
  for (size_t i = 0; i < kCalls; ++i) {
    BindingProperty& call = batch.Append();
    call["jsonrpc"] = "2.0";
    call["method"] = "GET /t/piece";
    call["id"] = static_cast<int64_t>(i);
  }
  const std::vector<uint8_t> packed = WriteMessagePack(batch, nullptr, true);
  const std::string body(packed.begin(), packed.end());

  Client other;
  ASSERT_TRUE(other.Connect(port_));
  ASSERT_EQ(other.Ask("GET", "/t/ping").first, 200);
  // The peers, in this process too, connect and make room for their answers
  // before the count starts: what they read is no part of what the host
  // holds.
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->Connect(port_));
    clients.back()->Reserve(kMaxAnswerBytes + (size_t{2} << 20));
  }
  base_ = Testing::AllocatedBytes();

  std::atomic<size_t> finished{0};
  std::vector<std::future<std::pair<int, std::string>>> answers;
  for (const std::unique_ptr<Client>& client : clients) {
    answers.push_back(std::async(std::launch::async, [&body, &finished, &client] {
      std::pair<int, std::string> answer = client->Ask("POST", "/", body);
      ++finished;
      return answer;
    }));
  }
  int64_t slowest = 0;
  while (finished.load() < kConnections) {
    const int64_t start = Testing::SteadyNs() / 1'000'000;
    ASSERT_EQ(other.Ask("GET", "/t/ping").first, 200);
    slowest = std::max(slowest, Testing::SteadyNs() / 1'000'000 - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(slowest, kCallWaitMs);

  size_t kept = 0;
  for (auto& future : answers) {
    const auto [status, text] = future.get();
    ASSERT_EQ(status, 200) << text.substr(0, 200);
    EXPECT_LE(text.size(), kMaxAnswerBytes);
    BindingResult read;
    ParseWholeMessagePack(read, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ASSERT_TRUE(read.Succeeded()) << read.GetErrorMessage();
    const std::span<const BindingProperty> items = read.value.Elements();
    ASSERT_EQ(items.size(), kCalls);
    for (size_t i = 0; i < kCalls; ++i) {
      const BindingProperty& item = items[i];
      ASSERT_EQ(item.GetMember("id").ToInt64(-1), static_cast<int64_t>(i));
      if (item.HasMember("result")) {
        EXPECT_EQ(item.GetMember("result").AsString().size(), kPiece) << i;
        ++kept;
      } else {
        // Past its own bound, or past what the other batches left of the pool.
        const std::string_view data = item.GetMember("error").GetMember("data").AsString();
        EXPECT_TRUE(data == kBatchItemTooLargeMessage || data == kBatchItemPoolMessage)
            << i << ": " << data;
      }
    }
  }
  EXPECT_EQ(calls_.load(), kConnections * kCalls);
  EXPECT_GE(kept, 2u);
  // The batches' pool (the buffers their answers are joined in), an answer
  // being sent (a batch answered gives its share back), and one result in
  // hand with its measure for each batch.
  EXPECT_LT(mostHeld_.load(), kHostBatchAnswerBytes + kMaxAnswerBytes + kConnections * 2 * kPiece);
}

// Over the loop and TLS, what a batch keeps of its results is the bytes its
// bound counted: results small as MessagePack but many times larger as
// values, and results YAML cannot write, are not kept as values while the
// other calls run, and the buffer the kept bytes are joined in holds no
// more than the batch's share of the pool, also while it grows and as the
// answer is copied out of it. A batch alone in the pool keeps every item
// that fits in the bound; one the pool has no room for says so.
TEST_F(BatchAnswersTest, ABatchKeepsWhatItsBoundCounted) {
  struct Row {
    const char* name;
    const char* method;
    size_t calls;
    int32_t format;
    // Other batches hold all of the pool but this.
    size_t poolLeft;
    std::string_view each;  // stands once in each item
    size_t mostHeld;
    // The most the heap may hold past the batch's share whenever the batch
    // allocates: the result in hand and its item, and the request (0: not
    // looked at).
    size_t pastShareAnyTime;
  };
  const Row rows[] = {
      {"MessagePack, arrays of small integers", "GET /t/ints", 12, kMessageFormatMsgPack,
       kHostBatchAnswerBytes, "result", kMaxAnswerBytes, 0},
      {"YAML, text that is not UTF-8", "GET /t/raw", 30, kMessageFormatYaml,
       kHostBatchAnswerBytes, "A text that is not UTF-8 cannot be written as YAML", 8 * kRaw, 0},
      {"JSON, arrays of distinct texts, kept", "GET /t/texts", 12, kMessageFormatJson,
       kHostBatchAnswerBytes, "\"result\"", kMaxAnswerBytes, 0},
      {"JSON, arrays of distinct texts, replaced for the pool", "GET /t/texts", 12,
       kMessageFormatJson, 4096, kBatchItemPoolMessage, kMaxAnswerBytes / 4, 0},
      // Three kept: the buffer they are joined in grows to the bound.
      {"MessagePack, texts of a quarter of the bound", "GET /t/piece", kCalls,
       kMessageFormatMsgPack, kHostBatchAnswerBytes, "jsonrpc", kMaxAnswerBytes + kBesideShare,
       0},
      // About 62.6 MiB of items: the buffer grows from 28 MiB to the bound
      // (from 32 MiB it could not within the pool).
      {"JSON, eight texts of 8.2 MB alone in the pool, all kept", "GET /t/eight", 8,
       kMessageFormatJson, kHostBatchAnswerBytes, "\"result\"", kMaxAnswerBytes + kBesideShare,
       0},
      // The buffer grows from 16 MiB to 28 MiB, the old one counted beside
      // the new; the answer is copied out of it, the copy counted. In hand
      // beside the share: a result's value, the writer's room for it
      // escaped (six times its size) and its item.
      {"JSON, twenty texts of 1 MiB, buffers counted as they grow and are copied", "GET /t/mib",
       20, kMessageFormatJson, kHostBatchAnswerBytes, "\"result\"",
       kMaxAnswerBytes + kBesideShare, 8 * kMiB + kBesideShare},
  };
  BatchAnswerPool& pool = server_->BatchAnswers();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string body;
    if (row.format == kMessageFormatYaml) {
      body = "---\n";
      for (size_t i = 0; i < row.calls; ++i) {
        body += "- {jsonrpc: '2.0', method: '" + std::string(row.method) +
                "', id: " + std::to_string(i) + "}\n";
      }
    } else {
      BindingProperty batch;
      batch.MakeCollection();
      for (size_t i = 0; i < row.calls; ++i) {
        BindingProperty& call = batch.Append();
        call["jsonrpc"] = "2.0";
        call["method"] = row.method;
        call["id"] = static_cast<int64_t>(i);
      }
      if (row.format == kMessageFormatJson) {
        body = WriteJson(batch, nullptr, nullptr);
      } else {
        const std::vector<uint8_t> packed = WriteMessagePack(batch, nullptr, true);
        body.assign(packed.begin(), packed.end());
      }
    }
    Client client;
    ASSERT_TRUE(client.Connect(port_));
    if (row.pastShareAnyTime != 0) client.Reserve(kMaxAnswerBytes + kBesideShare);
    const size_t others = kHostBatchAnswerBytes - row.poolLeft;
    ASSERT_TRUE(pool.Take(others));
    others_ = others;
    calls_ = 0;
    mostHeld_ = 0;
    mostPastShare_ = 0;
    base_ = Testing::AllocatedBytes();
    const bool watched = row.pastShareAnyTime != 0 && WatchShare(pool, others);
    const auto [status, text] = client.Ask("POST", "/", body);
    const size_t pastShareAnyTime = UnwatchShare();
    pool.Give(others);
    others_ = 0;
    if (watched) {
      EXPECT_LT(pastShareAnyTime, row.pastShareAnyTime);
    }
    EXPECT_LT(mostHeld_.load(), row.mostHeld);
    EXPECT_LT(mostPastShare_.load(), kBesideShare);
    ASSERT_EQ(status, 200) << text.substr(0, 200);
    EXPECT_EQ(calls_.load(), row.calls);
    EXPECT_EQ(Testing::Occurrences(text, row.each), row.calls);
  }
}

// Over the loop and TLS, a YAML batch whose middle call is refused before
// it runs (its path value is not UTF-8) answers three items, the middle one
// an error that quotes the value as %FF, with its id.
TEST_F(BatchAnswersTest, ACallRefusedBeforeItRunsKeepsItsItemInYaml) {
  const std::string body =
      "---\n"
      "- {jsonrpc: '2.0', method: 'GET /t/ping', id: 1}\n"
      "- {jsonrpc: '2.0', method: 'POST /t/process/%FF', id: 2}\n"
      "- {jsonrpc: '2.0', method: 'POST /t/process/12x', id: 3}\n";
  Client client;
  ASSERT_TRUE(client.Connect(port_));
  const auto [status, text] = client.Ask("POST", "/", body, "application/x-yaml");
  ASSERT_EQ(status, 200) << text;
  const BindingResult items = ParseYaml(text);
  ASSERT_TRUE(items.Succeeded()) << text;
  ASSERT_EQ(items.value.Size(), 3u) << text;
  for (int64_t i = 0; i < 3; ++i) {
    const BindingProperty& item = items.value.GetElement(static_cast<size_t>(i));
    EXPECT_EQ(item.GetMember("id").ToInt64(), i + 1) << text;
    EXPECT_EQ(item.HasMember("error"), i != 0) << text;
  }
  EXPECT_EQ(items.value.GetElement(1).GetMember("error").GetMember("data").AsString(),
            "Value %FF for 'id' of type int32 is in an incorrect format");
}

// The bodies of the tree tests: each makes a tree of more than kTreeRoom.
struct TreeBody {
  const char* name;
  const char* path;
  const char* contentType;
  std::string body;
};

// Room left under the host's bound of request trees in the tree tests: the
// rest is taken, as other requests would hold it.
constexpr size_t kTreeRoom = size_t{64} << 10;

std::vector<TreeBody> TreeBodies() {
  std::vector<TreeBody> bodies;
  std::string json = "[";
  for (int i = 0; i < 20000; ++i) json += i == 0 ? "{}" : ",{}";
  json += "]";
  bodies.push_back({"JSON", "/t/hold", "application/json", json});
  std::string yaml = "a: &a {";
  for (int i = 0; i < 300; ++i) {
    yaml += (i == 0 ? "m" : ", m") + std::to_string(i) + std::string(30, 'n') + ": 1";
  }
  yaml += "}\n";
  for (int i = 0; i < 40; ++i) yaml += "b" + std::to_string(i) + ": *a\n";
  bodies.push_back({"YAML with aliases", "/t/hold", "application/x-yaml", yaml});
  std::string packed = "\xdd";
  for (int shift = 24; shift >= 0; shift -= 8) packed += static_cast<char>((60000 >> shift) & 0xFF);
  packed += std::string(60000, '\x80');
  bodies.push_back({"MessagePack", "/t/hold", "application/x-msgpack", packed});
  std::string batch = "[";
  for (int i = 0; i < 4; ++i) {
    batch += std::string(i == 0 ? "" : ",") +
             R"({"jsonrpc":"2.0","method":"POST /t/hold","params":{"data":)" +
             json.substr(0, 12000) + R"(]},"id":)" + std::to_string(i) + "}";
  }
  batch += "]";
  bodies.push_back({"a batch", "/", "application/json", batch});
  return bodies;
}

// Past the host's bound of what requests make on the way in, the next
// request waits in its socket until the one holding the trees ran; then it
// is taken, and what the requests took is given back.
TEST_F(BatchAnswersTest, RequestsPastTheBoundOfTheirTreesWaitUntilOneRan) {
  AddHoldEndpoint();
  RequestTreePool& trees = *server_->RequestTrees();
  for (const TreeBody& row : TreeBodies()) {
    SCOPED_TRACE(row.name);
    const size_t others = kHostRequestBytes - kTreeRoom;
    trees.TakeAnyway(others);
    Client first;
    Client second;
    ASSERT_TRUE(first.Connect(port_) && second.Connect(port_));
    const int holdsBefore = holds_.load();
    auto held = std::async(std::launch::async,
                           [&] { return first.Ask("POST", row.path, row.body, row.contentType); });
    for (int wait = 0; wait < 3000 && holds_.load() == holdsBefore; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(holds_.load(), holdsBefore);
    EXPECT_TRUE(trees.PastBound());
    auto next = std::async(std::launch::async, [&] { return second.Ask("GET", "/t/ping"); });
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    released_ = 1 << 20;
    const auto [status, text] = held.get();
    EXPECT_EQ(status, 200) << text.substr(0, 300);
    EXPECT_EQ(next.get().first, 200);
    released_ = 0;
    holds_ = 0;
    EXPECT_EQ(trees.Held(), others);
    trees.Give(others);
  }
  EXPECT_EQ(trees.Held(), 0u);
}

// Over HTTP/2 a new stream past the bound is refused before anything of it
// is made (REFUSED_STREAM), and the same request sent again once the first
// ran is answered. The first's trees are given back as its call ran, before
// its answer is made.
TEST_F(BatchAnswersTest, AnHttp2StreamPastTheBoundOfTheTreesIsRefusedThenTakenOnRetry) {
  AddHoldEndpoint();
  RequestTreePool& trees = *server_->RequestTrees();
  const size_t others = kHostRequestBytes - kTreeRoom;
  trees.TakeAnyway(others);
  const TreeBody row = TreeBodies().front();
  Client first;
  ASSERT_TRUE(first.Connect(port_));
  auto held = std::async(std::launch::async,
                         [&] { return first.Ask("POST", row.path, row.body, row.contentType); });
  for (int wait = 0; wait < 3000 && holds_.load() == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(holds_.load(), 1);

  int socket = Testing::ConnectToLoopback(port_, kWaitSeconds);
  ASSERT_GE(socket, 0);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  static const unsigned char kAlpn[] = "\x02h2";
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn - 1);
  SSL_set_fd(ssl, socket);
  ASSERT_EQ(SSL_connect(ssl), 1);
  Http2Testing::Client h2;
  auto ask = [&](uint32_t stream) {
    const std::string bytes = h2.Request(stream, "GET", "/t/ping");
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  };
  // The end of stream's frame: RST_STREAM's code, or 0 for an answer's end.
  std::string buffer;
  auto await = [&](uint32_t stream) -> int64_t {
    for (;;) {
      size_t at = 0;
      while (buffer.size() - at >= 9) {
        const size_t length = (static_cast<uint8_t>(buffer[at]) << 16) |
                              (static_cast<uint8_t>(buffer[at + 1]) << 8) |
                              static_cast<uint8_t>(buffer[at + 2]);
        if (buffer.size() - at < 9 + length) break;
        const uint8_t type = static_cast<uint8_t>(buffer[at + 3]);
        const uint8_t flags = static_cast<uint8_t>(buffer[at + 4]);
        const uint32_t id = Http2Testing::Word(buffer, at + 5) & 0x7FFFFFFFu;
        const std::string payload = buffer.substr(at + 9, length);
        at += 9 + length;
        if (id != stream) continue;
        if (type == kHttp2RstStream) return Http2Testing::Word(payload, 0);
        if ((flags & Http2Testing::kEndStream) != 0) return 0;
      }
      buffer.erase(0, at);
      if (!Testing::ReadTlsInto(ssl, buffer, 1 << 16)) return -1;
    }
  };
  const std::string opening = Http2Testing::kPreface + Http2Testing::Settings({});
  ASSERT_EQ(SSL_write(ssl, opening.data(), static_cast<int>(opening.size())),
            static_cast<int>(opening.size()));
  ASSERT_TRUE(ask(1));
  EXPECT_EQ(await(1), kHttp2RefusedStream);
  released_ = 1 << 20;
  EXPECT_EQ(held.get().first, 200);
  // Its trees went as its call ran, not with its answer.
  EXPECT_EQ(treesWhenAnswered_.load(), others);
  ASSERT_TRUE(ask(3));
  EXPECT_EQ(await(3), 0);
  Testing::CloseTlsClient(ssl, context, socket);
  EXPECT_EQ(trees.Held(), others);
  trees.Give(others);
}

// A batch whose error items' room the host's pool cannot give takes
// nothing past the pool: none of its calls runs and one short error, with
// 503, answers it; sent again once the pool has room, it is answered whole.
TEST_F(BatchAnswersTest, ABatchThePoolHasNoRoomForIsRefusedWholeThenTakenOnRetry) {
  const std::string body = R"([{"jsonrpc":"2.0","method":"GET /t/ping","id":1},)"
                           R"({"jsonrpc":"2.0","method":"no such method","id":2},)"
                           R"({"jsonrpc":"2.0","method":"GET /t/ping","id":3}])";
  BatchAnswerPool& pool = server_->BatchAnswers();
  const size_t others = kHostBatchAnswerBytes - 64;
  ASSERT_TRUE(pool.Take(others));
  Client client;
  ASSERT_TRUE(client.Connect(port_));
  const auto [status, text] = client.Ask("POST", "/", body);
  EXPECT_EQ(pool.Held(), others);
  pool.Give(others);
  EXPECT_EQ(status, kBatchPoolBusyStatus) << text;
  const BindingResult refused = ParseJson(text);
  ASSERT_TRUE(refused.Succeeded()) << text;
  EXPECT_TRUE(refused.value.IsStructure()) << text;
  EXPECT_EQ(refused.value.GetMember("error").GetMember("data").AsString(), kBatchPoolBusyMessage);
  EXPECT_LT(text.size(), 512u);

  const auto [again, items] = client.Ask("POST", "/", body);
  ASSERT_EQ(again, 200) << items;
  const BindingResult answer = ParseJson(items);
  ASSERT_TRUE(answer.Succeeded()) << items;
  ASSERT_EQ(answer.value.Size(), 3u) << items;
  EXPECT_TRUE(answer.value.GetElement(1).HasMember("error")) << items;
  EXPECT_EQ(pool.Held(), 0u);
}

}  // namespace
}  // namespace Kest
