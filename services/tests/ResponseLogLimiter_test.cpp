/*
 * Checks that repeated response log lines are held back and later summed up. Lines are grouped
 * into kinds by connection and text; each kind may write five lines in a window of 1000 ms, and
 * the rest are only counted. The count comes out as one "more like this" line when Flush finds the
 * window over or is forced, or when the same kind logs again after it. Times are passed in as
 * plain numbers, so no test has to wait.
 */
#include "services/ResponseLogLimiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"

namespace Kest {
namespace {

constexpr const char* kRefused = "                  Remoting| HTTP Response 401 to GET '/x'";
constexpr const char* kForbidden = "                  Remoting| HTTP Response 403 to GET '/x'";

class ResponseLogLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AcquireLogger();
    SetMinimumLogLevel(kLogOkay);
  }
  void TearDown() override { ReleaseLogger(); }

  // All the lines carry the same time, so they fall into one window.
  void Send(uint32_t connection, const char* line, int count, uint64_t nowMs) {
    for (int i = 0; i < count; ++i) limiter_.Log(connection, kLogError, kLogDbg, line, nowMs);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& line : log_.Lines()) messages.push_back(line.message);
    return messages;
  }
  static std::string More(const char* line, int count) {
    return std::string(line) + " ... " + std::to_string(count) + " more like this";
  }

  CapturedLog log_;
  ResponseLogLimiter limiter_;
};

// 5 of the 20000 lines are written and 19995 are left to the summary. The window starts with the
// first line at 100, so it is still open at 1099 and over at 1100. The summary keeps the level and
// category of the lines it stands for.
TEST_F(ResponseLogLimiterTest, ABurstWritesAFewLinesAndThenHowManyWereLeftOut) {
  Send(1, kRefused, 20000, 100);
  EXPECT_EQ(Messages(), std::vector<std::string>(5, kRefused));
  // Before the window has passed nothing more is said.
  limiter_.Flush(1099);
  EXPECT_EQ(log_.Lines().size(), 5u);
  limiter_.Flush(1100);
  ASSERT_EQ(log_.Lines().size(), 6u);
  EXPECT_EQ(Messages().back(), More(kRefused, 19995));
  EXPECT_EQ(log_.Lines().back().level, kLogError);
  EXPECT_EQ(log_.Lines().back().categories, kLogDbg);
  EXPECT_EQ(limiter_.TrackedKinds(), 0u);
  // The kind starts afresh.
  Send(1, kRefused, 1, 1200);
  EXPECT_EQ(Messages().back(), kRefused);
}

TEST_F(ResponseLogLimiterTest, TheNextWindowSaysWhatTheLastOneLeftOut) {
  Send(1, kRefused, 7, 0);
  // At 1500 the window that began at 0 is over, so the count of 7 - 5 = 2 is written before the
  // new line, without any Flush in between.
  Send(1, kRefused, 1, 1500);
  const std::vector<std::string> expected = {kRefused, kRefused,         kRefused,
                                             kRefused, kRefused,         More(kRefused, 2),
                                             kRefused};
  EXPECT_EQ(Messages(), expected);
  // A window with nothing left out ends without a line.
  limiter_.Flush(5000, true);
  EXPECT_EQ(Messages(), expected);
}

TEST_F(ResponseLogLimiterTest, ConnectionsAndKindsCountApart) {
  Send(1, kRefused, 6, 0);
  Send(2, kRefused, 6, 10);
  Send(1, kForbidden, 6, 20);
  // Three kinds with six lines each: five of each are written, and one of each is left out.
  EXPECT_EQ(log_.Lines().size(), 15u);
  // The forced flush ends windows that are at most 30 ms old.
  limiter_.Flush(30, true);
  const std::vector<std::string> messages = Messages();
  const std::vector<std::string> summaries(messages.begin() + 15, messages.end());
  // In key order: connection 1's two kinds, then connection 2's.
  EXPECT_EQ(summaries,
            (std::vector<std::string>{More(kRefused, 1), More(kForbidden, 1), More(kRefused, 1)}));
}

TEST_F(ResponseLogLimiterTest, KindsPastTheTrackedLimitAreCountedTogether) {
  const size_t limit = ResponseLogLimiter::kMaxTrackedKinds;
  // Every connection number makes a kind of its own. The last three find the table full, so their
  // lines are not written but counted under one shared text, which keeps the memory bounded.
  for (size_t i = 0; i < limit + 3; ++i) {
    limiter_.Log(static_cast<uint32_t>(i), kLogError, kLogDbg, kRefused, 0);
  }
  EXPECT_EQ(limiter_.TrackedKinds(), limit);
  EXPECT_EQ(log_.Lines().size(), limit);
  limiter_.Flush(1000);
  EXPECT_EQ(Messages().back(), More(ResponseLogLimiter::kOverflowText, 3));
  EXPECT_EQ(limiter_.TrackedKinds(), 0u);
}

}  // namespace
}  // namespace Kest
