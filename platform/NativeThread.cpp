/*
 * Runs each thread through a trampoline that shares one ThreadState with the handle. The start
 * call gives the new thread its own shared_ptr to the state, then blocks until the thread has
 * published its id. Waits watch the finished flag instead of joining the pthread, so they can time
 * out and several can run at once. The pthread is joined or detached only when the handle is
 * destroyed.
 */
#include "platform/NativeThread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/AlternateSignalStack.h"
#include "platform/Win32Error.h"

namespace Kest::Platform {

// State shared by the handle and the running thread; the last owner frees it.
struct ThreadState {
  NativeThreadEntry entry = nullptr;
  void* argument = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t tid = 0;       // written once by the new thread, under mutex
  bool started = false;   // under mutex
  bool finished = false;  // under mutex
};

class NativeThread {
 public:
  // Once finished is seen, entry has returned, so the join waits at most for the trampoline's last
  // steps.
  ~NativeThread() {
    bool finished;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      finished = state->finished;
    }
    // An ended thread is joined (it is past its last step); a running one, or
    // this very thread dropping its own handle, is detached.
    if (finished && !pthread_equal(pthread, pthread_self()))
      pthread_join(pthread, nullptr);
    else
      pthread_detach(pthread);
  }
  pthread_t pthread{};
  std::shared_ptr<ThreadState> state;
};

namespace {

void* Trampoline(void* raw) {
  auto* keep = static_cast<std::shared_ptr<ThreadState>*>(raw);
  // Moved to a local so that the state lives until this function returns, even if the handle is
  // dropped while entry runs.
  std::shared_ptr<ThreadState> state = std::move(*keep);
  delete keep;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->tid = CurrentNativeThreadId();
    state->started = true;
  }
  state->changed.notify_all();
  // A signal stack belongs to one thread, so this has to run on the new thread itself, before
  // entry.
  if (AlternateSignalStacksEnabled()) EnsureAlternateSignalStack();
  state->entry(state->argument);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
  }
  state->changed.notify_all();
  return nullptr;
}

}  // namespace

NativeThreadRef StartNativeThread(NativeThreadEntry entry, void* argument, size_t stackSize) {
  auto state = std::make_shared<ThreadState>();
  state->entry = entry;
  state->argument = argument;
  pthread_t pthread;
  auto* forThread = new std::shared_ptr<ThreadState>(state);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stackSize != 0) {
    const size_t minimum = PTHREAD_STACK_MIN;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = stackSize < minimum ? minimum : stackSize;
    // Rounds up to whole pages: with 4096-byte pages, 20000 gives 24095 / 4096 = 5 pages, or 20480
    // bytes.
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attributes, size);
  }
  int rc = pthread_create(&pthread, &attributes, Trampoline, forThread);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    // No thread exists to take over the copy, so it is freed here. pthread_create returns its
    // error instead of setting errno, hence the explicit rc.
    delete forThread;
    SetLastErrorFromErrno(rc);
    return nullptr;
  }
  auto handle = std::make_shared<NativeThread>();
  handle->pthread = pthread;
  handle->state = state;
  std::unique_lock<std::mutex> lock(state->mutex);
  state->changed.wait(lock, [&] { return state->started; });
  return handle;
}

NativeJoinResult WaitNativeThread(const NativeThread& thread, uint32_t timeoutMs) {
  ThreadState& state = *thread.state;
  std::unique_lock<std::mutex> lock(state.mutex);
  // The predicate is checked before blocking, so a thread that has already finished is reported
  // even with a timeout of 0.
  auto done = [&] { return state.finished; };
  if (timeoutMs == kNoTimeLimit) {
    state.changed.wait(lock, done);
  } else if (!state.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) {
    return NativeJoinResult::kTimedOut;
  }
  return NativeJoinResult::kJoined;
}

bool IsCurrentNativeThread(const NativeThread& thread) {
  return pthread_equal(thread.pthread, pthread_self()) != 0;
}

uint32_t NativeThreadId(const NativeThread& thread) {
  std::lock_guard<std::mutex> lock(thread.state->mutex);
  return thread.state->tid;
}

uint32_t CurrentNativeThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void SetCurrentNativeThreadName(const char* name) {
  if (name == nullptr) return;
  constexpr size_t kMaxBytes = 15;  // the kernel's limit without the terminator
  char cut[kMaxBytes + 1] = {};
  // Looks one byte past the limit, enough to tell a name that fits from one that must be cut. With
  // 14 ASCII bytes and then a two-byte character, name[15] is a continuation byte, so n drops to
  // 14 and the whole character goes.
  size_t n = strnlen(name, kMaxBytes + 1);
  if (n > kMaxBytes) {
    n = kMaxBytes;
    // Do not leave half of a UTF-8 sequence at the end.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(cut, name, n);
  pthread_setname_np(pthread_self(), cut);
}

void SleepMilliseconds(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace Kest::Platform
