/*
 * Checks how RetryWithDelay counts attempts, spaces them, reacts to cancellation and chooses the
 * result it returns. A table of cases runs a scripted operation against a fake clock and compares
 * call times, sleep counts and the final result with exact values. Two smaller tests cover void
 * operations with an empty predicate or null token, and a short wait in real time. The fake clock
 * is not passed to RetryWithDelay, so a test that needs simulated time must keep a TestWaitClock
 * alive around the call.
 */
#include "patcher/base/Retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "patcher/base/FileSystem.h"
#include "patcher/base/tests/TestWaitClock.h"

namespace Kest {
namespace {

using PatcherTesting::TestWaitClock;

constexpr int64_t kSecond = 1'000'000'000;

enum class Outcome { Fail, Succeed, Cancelled };

// One table row: the first fields script the run, the last three hold what must come out. Rows use
// positional initialisation, so reordering fields changes what each row means.
struct RetryCase {
  const char* name;
  RetryOptions options;
  std::vector<Outcome> attempts;  // what attempt N returns (the last repeats)
  bool tokenSetBefore = false;
  int setTokenAtSleep = 0;         // > 0: the token is set at that sleep
  bool refusingPredicate = false;  // a predicate that never retries
  // Expected:
  std::vector<int64_t> callTimes;  // nanoseconds after the start
  // N is the number of the attempt whose failure is returned, so "fail 4" shows that the last
  // failure wins.
  std::string result;              // "ok", "fail N" or "Cancelled"
  // Waits are cut into 10 ms steps, so a one-second delay counts as 100 sleeps and three of them
  // as 300.
  int64_t sleeps;
};

// The token is looked at after a sleep step, not before it, which is why a pre-set token still
// costs one sleep. With the token set at sleep 150, the first wait uses 100 steps, the second
// attempt runs at one second, and the next wait stops 50 steps in.
TEST(RetryWithDelayLoop, AttemptsWaitsAndCancellation) {
  // clang-format off
  const std::vector<RetryCase> table = {
      {"success at once", {3, 1.0}, {Outcome::Succeed}, false, 0, false, {0}, "ok", 0},
      {"four failures a second apart", {3, 1.0}, {Outcome::Fail}, false, 0, false,
       {0, kSecond, 2 * kSecond, 3 * kSecond}, "fail 4", 300},
      {"two failures then success", {3, 1.0}, {Outcome::Fail, Outcome::Fail, Outcome::Succeed},
       false, 0, false, {0, kSecond, 2 * kSecond}, "ok", 200},
      {"no retries", {0, 1.0}, {Outcome::Fail}, false, 0, false, {0}, "fail 1", 0},
      {"a pre-set token ends the first wait after one step", {3, 1.0}, {Outcome::Fail}, true, 0,
       false, {0}, "Cancelled", 1},
      {"a token set during a wait", {3, 1.0}, {Outcome::Fail}, false, 150, false, {0, kSecond},
       "Cancelled", 150},
      {"no delay: back to back, the token never read", {3, 0.0}, {Outcome::Fail}, true, 0, false,
       {0, 0, 0, 0}, "fail 4", 0},
      {"a refusing predicate makes one attempt", {3, 1.0}, {Outcome::Fail}, false, 0, true, {0},
       "fail 1", 0},
      {"a cancellation from the operation is retried", {2, 0.5},
       {Outcome::Cancelled, Outcome::Succeed}, false, 0, false, {0, kSecond / 2}, "ok", 50},
      {"a delay below one step still waits one step", {1, 0.001}, {Outcome::Fail}, false, 0,
       false, {0, 10'000'000}, "fail 2", 1},
  };
  // clang-format on
  for (const RetryCase& row : table) {
    SCOPED_TRACE(row.name);
    // Clock and token are created afresh for each row, so sleeps and cancellation don't carry
    // over.
    TestWaitClock clock;
    CancellationToken token;
    if (row.tokenSetBefore) token.Cancel();
    clock.onSleep = [&] {
      // A row value of 0 matches no sleep, because the count already includes the current one.
      if (clock.Sleeps() == row.setTokenAtSleep) token.Cancel();
    };
    const int64_t start = clock.NowNanoseconds();
    std::vector<int64_t> callTimes;
    auto operation = [&]() -> MaybeType<Failure, FileHandle> {
      callTimes.push_back(clock.NowNanoseconds() - start);
      // The call was recorded just above, so size() is the 1-based attempt number. With three
      // scripted outcomes, a fourth call gives min(4, 3) - 1 = 2, the last one. An empty script
      // would wrap around, so every row needs at least one outcome.
      const size_t index = std::min(callTimes.size(), row.attempts.size()) - 1;
      switch (row.attempts[index]) {
        case Outcome::Succeed:
          return FileHandle{42};
        case Outcome::Cancelled:
          return MakeCancelledFailure();
        case Outcome::Fail:
          break;
      }
      return Failure(FailureCode::AccessDenied, "fail {n}", callTimes.size());
    };
    MaybeType<Failure, FileHandle> result;
    if (row.refusingPredicate) {
      // Returning false stops the retries, and the failure just seen becomes the result even
      // though retries remain.
      std::function<bool(const MaybeType<Failure, FileHandle>&)> refuse =
          [](const MaybeType<Failure, FileHandle>& last) {
            EXPECT_TRUE(last.IsFailure());
            return false;
          };
      result = RetryWithDelay(row.options, &token, operation, refuse);
    } else {
      result = RetryWithDelay(row.options, &token, operation);
    }
    EXPECT_EQ(callTimes, row.callTimes);
    EXPECT_EQ(clock.Sleeps(), row.sleeps);
    if (row.result == "ok") {
      // A failed ASSERT leaves the whole test, so later rows don't run; it also keeps GetValue
      // from being called on a failure.
      ASSERT_FALSE(result.IsFailure());
      EXPECT_EQ(result.GetValue(), 42);
    } else {
      ASSERT_TRUE(result.IsFailure());
      EXPECT_EQ(result.GetFailure().GetMessage(), row.result);
      // Checked in both directions: ordinary failures must not be taken for cancellations.
      EXPECT_EQ(IsCancelledFailure(result.GetFailure()), row.result == "Cancelled");
    }
  }
}

TEST(RetryWithDelayLoop, VoidOperationsAndEmptyPredicates) {
  // Not read here, but it keeps the default delays from being waited out in real time.
  TestWaitClock clock;
  int calls = 0;
  auto failing = [&]() -> MaybeType<Failure, void> {
    ++calls;
    return Failure(FailureCode::FileLocked, "locked");
  };
  // An empty std::function retries every failure; a null token is fine.
  const std::function<bool(const MaybeType<Failure, void>&)> empty;
  MaybeType<Failure, void> result = RetryWithDelay(RetryOptions{}, nullptr, failing, empty);
  // Default options allow three retries after the first attempt.
  EXPECT_EQ(calls, 4);
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(result.GetFailure().code, FailureCode::FileLocked);

  result = RetryWithDelay(RetryOptions{}, nullptr,
                          []() -> MaybeType<Failure, void> { return kSuccess; });
  EXPECT_FALSE(result.IsFailure());
}

// No TestWaitClock here, so the wait takes real time.
TEST(RetryWithDelayLoop, RealClockWaitsAtLeastTheDelay) {
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      RetryWithDelay(RetryOptions{1, 0.05}, nullptr, [&]() -> MaybeType<Failure, int> {
        if (++calls == 1) return Failure("first");
        return 7;
      });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.IsFailure());
  EXPECT_EQ(calls, 2);
  EXPECT_GE(elapsed, std::chrono::milliseconds(50));
  // The upper bound is loose so that a slow or busy machine doesn't fail the test.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
}  // namespace Kest
