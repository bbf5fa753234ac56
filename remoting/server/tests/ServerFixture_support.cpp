/*
 * Implements a blocking socket client and a thread pool for tests. Received bytes gather in one
 * buffer that Fill appends to and ReadFrame cuts whole frames from, so one receive may serve
 * several reads, or one read may need several receives. The pool's workers and Drain share one
 * mutex and one condition variable, each waiting on its own predicate.
 */
#include "remoting/server/tests/ServerFixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace Kest::Testing {

namespace {

// Steady time, so a change of the wall clock cannot stretch or shorten a deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LineClient::~LineClient() { Close(); }

bool LineClient::Connect(uint16_t port) {
  Close();
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool LineClient::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer
    // into a failed send instead of a SIGPIPE that ends the process.
    const ssize_t sent = ::send(socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// False means either a time-out or the end of the stream; ended_ tells them apart.
bool LineClient::Fill(int timeoutMs) {
  if (ended_ || socket_ < 0) return false;
  pollfd entry{socket_, POLLIN, 0};
  if (::poll(&entry, 1, timeoutMs) <= 0) return false;
  char chunk[65536];
  const ssize_t received = ::recv(socket_, chunk, sizeof chunk, 0);
  if (received <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(received));
  return true;
}

std::optional<Frame> LineClient::ReadFrame(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      // "<kind> <ok|error> <status> <length>"
      char kind[16] = {};
      char outcome[16] = {};
      int status = 0;
      size_t length = 0;
      const std::string head = buffer_.substr(0, end);
      // A frame counts only once its body and closing newline are buffered: "RESULT ok 200 1\n5\n"
      // has end 15 and length 1, so it needs 18 bytes.
      if (std::sscanf(head.c_str(), "%15s %15s %d %zu", kind, outcome, &status, &length) == 4 &&
          buffer_.size() >= end + 1 + length + 1) {
        Frame frame{kind, std::string(outcome) == "ok", status, buffer_.substr(end + 1, length)};
        buffer_.erase(0, end + 1 + length + 1);
        return frame;
      }
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0 || !Fill(static_cast<int>(left))) return std::nullopt;
  }
}

bool LineClient::WaitForEnd(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (!ended_) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    Fill(static_cast<int>(left));
  }
  return true;
}

bool LineClient::StaysSilent(int timeoutMs) {
  pollfd entry{socket_, POLLIN, 0};
  // An end of stream also makes the socket readable, so it breaks the silence as bytes do.
  return ::poll(&entry, 1, timeoutMs) == 0;
}

void LineClient::Close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  buffer_.clear();
  ended_ = false;
}

JobRunner::JobRunner(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

JobRunner::~JobRunner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void JobRunner::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  // Waking one thread could pick a Drain caller and leave the job without a worker.
  changed_.notify_all();
}

void JobRunner::Drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

void JobRunner::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Checked after the wait, so stopping ends a worker only once the queue is empty.
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Counted under the lock that popped the job, so Drain cannot see an empty queue while it is
    // unaccounted for.
    ++running_;
    lock.unlock();
    job();
    lock.lock();
    --running_;
    changed_.notify_all();
  }
}

}  // namespace Kest::Testing
