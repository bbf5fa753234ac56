// Turns SIGINT and SIGTERM into a call on a watcher thread, so the host can
// quit in order instead of dying. Block() must run in main before any other
// thread starts (threads inherit the mask; spawned programs get a clean one).
// While no handler is set, a signal ends the process as it would have.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace Kest::Host {

class SignalWatcher {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread and those it starts.
  static void Block();

  // Starts the watcher thread; false when it cannot watch.
  bool Start();
  // Stops and joins the watcher thread.
  void Stop();
  ~SignalWatcher() { Stop(); }

  // Called on the watcher thread with the signal number, under the lock that
  // SetHandler takes (so a replaced handler is no longer running once
  // SetHandler returns); empty: the default action of the signal.
  void SetHandler(std::function<void(int)> handler);

 private:
  void Run();

  std::mutex lock_;
  std::function<void(int)> handler_;  // guarded by lock_
  std::thread thread_;
  int signalFd_ = -1;  // read by the watcher thread only while it runs
  int stopFd_ = -1;    // eventfd that wakes the watcher to stop
};

}  // namespace Kest::Host
