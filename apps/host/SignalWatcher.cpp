/*
 * Receives SIGINT and SIGTERM through a signalfd on its own thread and hands the number to the
 * current handler, or lets the signal kill the process when there is none. Block has to come
 * first, because a signal that is not blocked is delivered the normal way instead of waiting for
 * the signalfd.
 */
#include "apps/host/SignalWatcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

#include "foundation/Thread.h"

namespace Kest::Host {
namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void SignalWatcher::Block() {
  const sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool SignalWatcher::Start() {
  const sigset_t set = WatchedSignals();
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || stopFd_ < 0) {
    // Closes whichever descriptor did open; no thread exists yet to join.
    Stop();
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void SignalWatcher::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(stopFd_, &one, sizeof one);
    // Joined before the closes, so Run never polls a closed descriptor.
    thread_.join();
  }
  if (signalFd_ >= 0) close(signalFd_);
  if (stopFd_ >= 0) close(stopFd_);
  // With -1 here, a second Stop, such as the destructor's, does nothing.
  signalFd_ = stopFd_ = -1;
}

void SignalWatcher::SetHandler(std::function<void(int)> handler) {
  std::lock_guard<std::mutex> guard(lock_);
  handler_ = std::move(handler);
}

void SignalWatcher::Run() {
  SetCurrentThreadName(ThreadName("SignalWatcher"));
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Tested first, so a stop wins over a signal that arrives with it.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int number = static_cast<int>(info.ssi_signo);
    {
      // Called under the lock: SetHandler waits for it, so what the handler
      // uses stays alive until it returns.
      std::lock_guard<std::mutex> guard(lock_);
      if (handler_) {
        handler_(number);
        continue;
      }
    }
    // No one to quit yet: die of the signal as an unwatched process would.
    signal(number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    // raise targets this thread, which inherited the block; still blocked, the signal would only
    // stay pending.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(number);
  }
}

}  // namespace Kest::Host
