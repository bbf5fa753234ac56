/*
 * Checks events, waits on several events at once and critical sections, both on one thread and
 * between threads. A zero timeout serves as a probe of an event's state, but on an auto-reset
 * event a successful probe also takes the signal. Waits that depend on another thread have a
 * finite timeout, so a lost wake-up shows as a failed check and not as a hang.
 */
#include "foundation/Sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Win32Error.h"

namespace Kest {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(SyncEvent, AutoResetReleasesOneWaitAndResets) {
  // The first argument selects manual reset and the second the initial state, so this event starts
  // set and the first wait uses that up.
  auto event = CreateSyncEvent(false, true);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Wait(0), kWaitSignalled);
  EXPECT_EQ(event->Wait(0), kWaitTimedOut);
  event->Set();
  event->Reset();
  EXPECT_EQ(event->Wait(0), kWaitTimedOut);
}

TEST(SyncEvent, ManualResetStaysSetUntilReset) {
  auto event = CreateSyncEvent(true, false);
  EXPECT_EQ(event->Wait(0), kWaitTimedOut);
  event->Set();
  EXPECT_EQ(event->Wait(0), kWaitSignalled);
  EXPECT_EQ(event->Wait(0), kWaitSignalled);
  event->Reset();
  EXPECT_EQ(event->Wait(0), kWaitTimedOut);
}

TEST(SyncEvent, TimedWaitReturnsTimeoutAfterTheDelay) {
  auto event = CreateSyncEvent(false, false);
  auto start = steady_clock::now();
  EXPECT_EQ(event->Wait(50), kWaitTimedOut);
  // The limit is 5 ms below the requested 50 to leave room for timer rounding.
  EXPECT_GE(steady_clock::now() - start, milliseconds(45));
}

TEST(SyncEvent, SetFromAnotherThreadWakesEveryManualWaiter) {
  auto event = CreateSyncEvent(true, false);
  uint32_t results[3] = {1, 1, 1};
  std::thread waiters[3];
  // Each thread writes only its own slot and the slots are read after the joins, so the array
  // needs no lock.
  for (int i = 0; i < 3; ++i) waiters[i] = std::thread([&, i] { results[i] = event->Wait(5000); });
  // Gives the threads time to start waiting. A thread that comes later still succeeds, because a
  // manual-reset event stays set.
  std::this_thread::sleep_for(milliseconds(20));
  event->Set();
  for (auto& t : waiters) t.join();
  for (uint32_t r : results) EXPECT_EQ(r, kWaitSignalled);
}

TEST(SyncEvent, AutoResetSetWakesExactlyOneOfTwoWaiters) {
  auto event = CreateSyncEvent(false, false);
  std::atomic<int> woken{0};
  auto wait = [&] {
    // One Set satisfies one wait, and the timeout is what lets the other thread finish.
    if (event->Wait(300) == kWaitSignalled) ++woken;
  };
  std::thread a(wait), b(wait);
  std::this_thread::sleep_for(milliseconds(20));
  event->Set();
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 1);
}

class WaitForEventsTest : public ::testing::Test {
 protected:
  // events_[0], [1] auto reset; [2] manual reset; none set.
  std::shared_ptr<SyncEvent> events_[3] = {CreateSyncEvent(false, false),
                                           CreateSyncEvent(false, false),
                                           CreateSyncEvent(true, false)};
};

TEST_F(WaitForEventsTest, AnyReturnsTheFirstSignalledInArrayOrder) {
  events_[1]->Set();
  events_[2]->Set();
  // The result is kWaitSignalled plus the index. Events 1 and 2 are both set, so the lower index
  // wins and only that event is reset; the next call therefore reports 2.
  EXPECT_EQ(WaitForEvents(3, events_, false, 0), kWaitSignalled + 1);
  EXPECT_EQ(events_[1]->Wait(0), kWaitTimedOut) << "the auto-reset event was taken";
  EXPECT_EQ(WaitForEvents(3, events_, false, 0), kWaitSignalled + 2);
  EXPECT_EQ(WaitForEvents(3, events_, false, 0), kWaitSignalled + 2) << "manual stays set";
}

TEST_F(WaitForEventsTest, AllTakesNothingUntilEveryEventIsSet) {
  events_[0]->Set();
  events_[2]->Set();
  // Event 1 is not set, so the wait times out and must leave the signal of event 0 in place.
  EXPECT_EQ(WaitForEvents(3, events_, true, 20), kWaitTimedOut);
  EXPECT_EQ(events_[0]->Wait(0), kWaitSignalled) << "a failed wait-all consumed an event";
  // The probe above took the signal of event 0, so it has to be set again. Event 2 is manual reset
  // and still set from the start of the test.
  events_[0]->Set();
  events_[1]->Set();
  EXPECT_EQ(WaitForEvents(3, events_, true, 0), kWaitSignalled);
  EXPECT_EQ(events_[0]->Wait(0), kWaitTimedOut);
  EXPECT_EQ(events_[1]->Wait(0), kWaitTimedOut);
  EXPECT_EQ(events_[2]->Wait(0), kWaitSignalled);
}

TEST_F(WaitForEventsTest, SetInAnotherThreadWakesTheWait) {
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    events_[1]->Set();
  });
  EXPECT_EQ(WaitForEvents(2, events_, false, 5000), kWaitSignalled + 1);
  setter.join();
  // The events become set one after another with a pause between them, so the waiter must go back
  // to waiting while only some are set.
  std::thread setAll([&] {
    events_[0]->Set();
    std::this_thread::sleep_for(milliseconds(10));
    events_[1]->Set();
    events_[2]->Set();
  });
  EXPECT_EQ(WaitForEvents(3, events_, true, 5000), kWaitSignalled);
  setAll.join();
}

TEST_F(WaitForEventsTest, BadArgumentsFail) {
  std::shared_ptr<SyncEvent> withEmpty[2] = {events_[0], nullptr};
  std::shared_ptr<SyncEvent> twice[2] = {events_[0], events_[0]};
  // One more than the limit of 64, which the last check of this test shows to be accepted. All
  // entries are the same event: a repeat is allowed when waiting for any and rejected when waiting
  // for all.
  std::shared_ptr<SyncEvent> many[65];
  for (auto& e : many) e = events_[2];
  struct Case {
    const char* name;
    uint32_t count;
    const std::shared_ptr<SyncEvent>* events;
    bool all;
    uint32_t error;
  } cases[] = {
      {"no events", 0, events_, false, Platform::kErrorInvalidParameter},
      {"65 events", 65, many, false, Platform::kErrorInvalidParameter},
      {"empty pointer", 2, withEmpty, false, Platform::kErrorInvalidHandle},
      {"the same event twice in wait-all", 2, twice, true, Platform::kErrorInvalidParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the error so that one left by an earlier row cannot satisfy the check.
    Platform::SetLastError(0);
    EXPECT_EQ(WaitForEvents(c.count, c.events, c.all, 0), kWaitFailed);
    EXPECT_EQ(Platform::GetLastError(), c.error);
  }
  events_[2]->Set();
  EXPECT_EQ(WaitForEvents(64, many, false, 0), kWaitSignalled);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CriticalSection* section = nullptr;
  CreateCriticalSection(&section);
  ASSERT_NE(section, nullptr);
  section->Enter();
  section->Enter();
  // The attempt needs a thread of its own, because the owner may enter again at will. Joining it
  // before the return makes the captured flag ready to read.
  auto otherEnters = [&] {
    bool entered = false;
    std::thread([&] {
      entered = section->TryEnter();
      if (entered) section->Leave();
    }).join();
    return entered;
  };
  EXPECT_FALSE(otherEnters());
  section->Leave();
  EXPECT_FALSE(otherEnters()) << "one Leave per Enter";
  section->Leave();
  EXPECT_TRUE(otherEnters());
  DestroyCriticalSection(section);

  // The caller provides the memory, and alignas is needed because a plain byte array has no such
  // alignment. An object made this way is ended with DeleteCriticalSectionObject, whereas
  // DestroyCriticalSection is for one from CreateCriticalSection.
  alignas(CriticalSection) unsigned char storage[sizeof(CriticalSection)];
  CriticalSection* inPlace = InitializeCriticalSectionObject(storage);
  EXPECT_EQ(static_cast<void*>(inPlace), static_cast<void*>(storage));
  { std::lock_guard lock(*inPlace); }
  DeleteCriticalSectionObject(inPlace);
}

}  // namespace
}  // namespace Kest
