/*
 * Checks threads and the primitives around them: names, stack size, timed joins, semaphores,
 * per-thread slots and cancellation tokens. A thread is started with an entry, a name and
 * optionally a stack size, and its object holds the handle until a join succeeds or the object is
 * destroyed. Threads that must stay busy wait on a Gate, and waits of this kind have a time bound
 * so that a defect fails the test.
 */
#include "foundation/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/Cancellation.h"
#include "foundation/Semaphore.h"

namespace Kest {
namespace {

// Reads the name the kernel holds for a thread, so the tests see what was really set and not what
// was asked for.
std::string CommOf(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A gate the test opens; threads wait on it with a bound.
struct Gate {
  std::atomic<bool> open{false};
  void Wait() const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!open.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// A name that is too long is not cut: sixteen characters leave shortName empty, and longName isn't
// filled in its place. Callers with longer names set longName themselves.
TEST(ThreadName, ShortNameHoldsAtMostFifteenCharacters) {
  struct Case {
    const char* name;
    const char* given;
    const char* shortName;
  } cases[] = {
      {"fifteen fit", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
      {"sixteen leave it empty", "ABCDEFGHIJKLMNOP", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadName name(c.given);
    EXPECT_STREQ(name.shortName, c.shortName);
    EXPECT_TRUE(name.longName.empty());
  }
  ThreadName name("Short");
  EXPECT_EQ(FormatThreadName(name), "Thread name: Short");
  // Once set, the long name takes precedence over the short one.
  name.longName = "A much longer name";
  EXPECT_STREQ(name.EffectiveName(), "A much longer name");
  EXPECT_EQ(FormatThreadName(name), "Thread name: A much longer name");
}

TEST(ThreadName, WaitResultNames) {
  struct Case {
    int result;
    const char* text;
  } cases[] = {{0, "success"}, {1, "timed-out"}, {2, "error"}, {3, "unknown"}, {7, "unknown"},
               {-1, "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_STREQ(WaitResultName(c.result), c.text);
  }
}

TEST(Thread, RunsTheEntryUnderItsNameAndJoins) {
  struct Seen {
    std::atomic<int> calls{0};
    // A plain string is enough, because it is read only after the join, which orders the thread's
    // write before the read.
    std::string comm;
  } seen;
  ThreadName name("ignored");
  // The thread is named after the long name, so "ignored" must not show up.
  name.longName = "LongWorkerNameOverFifteen";
  auto thread = Thread::Start(
      [](void* raw) {
        auto* s = static_cast<Seen*>(raw);
        s->comm = CommOf(Platform::CurrentNativeThreadId());
        s->calls++;
      },
      &seen, name);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(thread->GetThreadId(), 0u);
  EXPECT_EQ(thread->Join(), kJoinSucceeded);
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.comm, "LongWorkerNameO");  // cut to the system's 15 bytes
  // A successful join gives up the handle: the id becomes 0 and a second join reports an invalid
  // handle instead of waiting.
  EXPECT_EQ(thread->GetThreadId(), 0u);
  EXPECT_EQ(thread->Join(), kJoinInvalidHandle);
}

TEST(Thread, StackSizeIsReservedAndRaisedToTheSystemMinimum) {
  const size_t minimum = PTHREAD_STACK_MIN;
  struct Case {
    size_t requested;
    size_t atLeast;
  } cases[] = {{1, minimum}, {0x80000, 0x80000}, {0x80001, 0x80001}};
  // A request of 1 byte is below the system minimum and is raised to it, and 0x80001 is no whole
  // number of pages, so it must be rounded up and never down. The upper check allows 64 KiB of
  // such growth.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    size_t seen = 0;
    auto thread = Thread::Start(
        [&seen] {
          pthread_attr_t attributes;
          // A failed assertion leaves only this lambda, so seen stays 0 and the size check after
          // the join fails too.
          ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
          pthread_attr_getstacksize(&attributes, &seen);
          pthread_attr_destroy(&attributes);
        },
        ThreadName("Stack"), c.requested);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(thread->Join(), kJoinSucceeded);
    EXPECT_GE(seen, c.atLeast);
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer enlarges every stack
    EXPECT_LT(seen, c.atLeast + 0x10000);
#endif
  }
}

TEST(Thread, JoinTimesOutOnABusyThreadAndFromItselfReturnsThree) {
  struct Shared {
    Gate gate;
    std::unique_ptr<Thread>* self = nullptr;
    std::atomic<int> selfJoin{-1};
    // The new thread may run before Start has returned and the pointer is assigned. It spins on
    // this flag, so that it doesn't use the object through self too early.
    std::atomic<bool> ready{false};
  } shared;
  std::unique_ptr<Thread> thread;
  shared.self = &thread;
  thread = Thread::Start(
      [](void* raw) {
        auto* s = static_cast<Shared*>(raw);
        while (!s->ready.load()) std::this_thread::yield();
        // The thread joins itself, which could never finish; the call must return a code of its
        // own at once, not a timeout.
        s->selfJoin = (*s->self)->Join(0);
        s->gate.Wait();
      },
      &shared, ThreadName("busy"));
  ASSERT_NE(thread, nullptr);
  shared.ready = true;
  while (shared.selfJoin.load() == -1) std::this_thread::yield();
  EXPECT_EQ(shared.selfJoin.load(), kJoinFromSelf);

  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(thread->Join(30), kJoinTimedOut);
  // The limit is a little below the 30 ms asked for, as a margin for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(25));
  EXPECT_NE(thread->GetThreadId(), 0u);  // the handle is still held

  // The join below has no timeout, so the gate must open first.
  shared.gate.open = true;
  EXPECT_EQ(thread->Join(), kJoinSucceeded);
}

TEST(Thread, DestroyingAnUnjoinedThreadLetsItRunOn) {
  // These are static because the thread is never joined and may still touch them after the test
  // function has returned.
  static std::atomic<bool> finished{false};
  static Gate gate;
  auto thread = Thread::Start(
      [](void*) {
        gate.Wait();
        finished = true;
      },
      nullptr, ThreadName("detached"));
  ASSERT_NE(thread, nullptr);
  // Dropping the object while the gate is still closed proves that the thread is running at that
  // moment and goes on without its handle.
  thread.reset();
  gate.open = true;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!finished.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(finished.load());
}

TEST(Semaphore, CountsWaitsAndRefusesPastTheMaximum) {
  auto semaphore = Semaphore::Create(0);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(semaphore->Wait(10), kSemaphoreTimedOut);
  // Release returns a status, not the previous count: the second call gives 0 although the count
  // is already 1. At the maximum it returns 1 and refuses.
  EXPECT_EQ(semaphore->Release(), 0);
  EXPECT_EQ(semaphore->Release(), 0);
  EXPECT_EQ(semaphore->Wait(0), kSemaphoreSignalled);
  EXPECT_EQ(WaitForHandle(*semaphore), kSemaphoreSignalled);
  // Two releases allow two waits, so the third finds the count at zero again.
  EXPECT_EQ(semaphore->Wait(0), kSemaphoreTimedOut);

  auto full = Semaphore::Create(Semaphore::kMaximumCount);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->Release(), 1);
}

TEST(ThreadLocalSlots, HoldOneValuePerThread) {
  uint32_t slot = TlsSlotAllocate();
  ASSERT_NE(slot, 0xFFFFFFFFu);
  int mine = 1, theirs = 2;
  ASSERT_TRUE(TlsSlotSet(slot, &mine));
  std::thread other([&] {
    // Starts non-null so that the null seen below must come from the call: a slot is empty in a
    // new thread, whatever the creating thread stored.
    void* value = &mine;
    EXPECT_TRUE(TlsSlotGet(slot, &value));
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(TlsSlotSet(slot, &theirs));
    EXPECT_TRUE(TlsSlotGet(slot, &value));
    EXPECT_EQ(value, &theirs);
  });
  other.join();
  void* value = nullptr;
  EXPECT_TRUE(TlsSlotGet(slot, &value));
  // The other thread's value for the same slot has not replaced this one.
  EXPECT_EQ(value, &mine);
  TlsSlotFree(slot);
}

TEST(CancellationToken, CancelReportsThePreviousStateAndIsSeenByAPollingThread) {
  CancellationToken token;
  EXPECT_FALSE(token.IsCancelled());
  std::atomic<bool> seen{false};
  std::thread poller([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!token.IsCancelled() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The token is read again after the loop, so running out of time leaves false here and fails
    // the test.
    seen = token.IsCancelled();
  });
  // The result is the state before the call, so only the first cancel gets false; a caller can use
  // that to learn whether it was first.
  EXPECT_FALSE(token.Cancel());
  EXPECT_TRUE(token.Cancel());
  poller.join();
  EXPECT_TRUE(seen.load());
}

}  // namespace
}  // namespace Kest
