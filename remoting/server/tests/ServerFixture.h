// Test fixture pieces for the remoting server: a line-protocol client over a
// real socket and a small job runner that plays the host's dispatcher.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Kest::Testing {

// The socket loop's poll time-out while idle: a completion that does not wake
// the loop waits this long to be written.
inline constexpr std::chrono::milliseconds kLoopPollTimeout{1000};

// One framed answer of the test transport.
struct Frame {
  std::string kind;  // RESULT or EVENT
  bool ok = false;
  int httpStatus = 0;
  std::string body;
};

// A blocking client of 127.0.0.1:port; every wait is bounded.
class LineClient {
 public:
  LineClient() = default;
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  ~LineClient();

  bool Connect(uint16_t port);
  bool Send(const std::string& bytes);
  // The next frame, or nothing when none arrives within timeoutMs.
  std::optional<Frame> ReadFrame(int timeoutMs = 5000);
  // True when the peer ends the stream within timeoutMs (bytes before the
  // end are discarded).
  bool WaitForEnd(int timeoutMs = 5000);
  // True when nothing at all (no bytes, no end) arrives within timeoutMs.
  bool StaysSilent(int timeoutMs);
  void Close();
  int Socket() const { return socket_; }

 private:
  bool Fill(int timeoutMs);

  int socket_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

// Runs jobs on worker threads, as the host's dispatcher does. Drain waits
// for every queued job; the destructor drains and joins.
class JobRunner {
 public:
  explicit JobRunner(size_t threads = 2);
  ~JobRunner();
  void Post(std::function<void()> job);
  void Drain();

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace Kest::Testing
