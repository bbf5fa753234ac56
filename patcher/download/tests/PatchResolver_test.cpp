// The Resolver stage with an injected lookup: address choice by throughput
// score, answer refresh, cancellation and stop during a pending lookup;
// the system lookup and the private-address test.
#include "patcher/download/PatchResolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "patcher/base/FailureCode.h"
#include "patcher/base/tests/PatcherTestSupport.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
using Status = PatchResolver::DownloadStatus;

// A lookup that answers from a list the test sets, counts its calls, and
// can be held until the stage's token is set or the test releases it.
class FakeLookup {
 public:
  // The count goes up and `entered_` is signalled before the hold loop starts, so a test that
  // waits in WaitEntered knows the lookup is running and not merely queued. The mutex is held
  // throughout except while waiting in the loop, which is when Hold, Answer and Calls can get in.
  LookupResult operator()(const std::string& host, const CancellationToken* token) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    lastHost_ = host;
    entered_.notify_all();
    // Nothing signals `released_` when a token is cancelled, so the wait wakes every 10 ms to look
    // at the token again. Without that limit a held lookup would sleep through a cancellation
    // until Hold(false).
    while (hold_) {
      if (token != nullptr && token->IsCancelled()) {
        sawCancel_ = true;
        return MakeCancelledFailure();
      }
      released_.wait_for(lock, 10ms);
    }
    return answer_;
  }

  // The answer is read when a call returns, not when it enters: a held lookup gives whatever was
  // set last before its release.
  void Answer(LookupResult answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }
  void Hold(bool hold) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold_ = hold;
    }
    // Signalled after the inner scope has dropped the mutex, so that a woken lookup can take it at
    // once.
    released_.notify_all();
  }
  // Returns false if fewer than `calls` lookups have entered after 10 s. The predicate tests the
  // running total, so a lookup that entered before this wait began still counts.
  bool WaitEntered(int calls) {
    std::unique_lock<std::mutex> lock(mutex_);
    return entered_.wait_for(lock, 10s, [&] { return calls_ >= calls; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool SawCancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sawCancel_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_;
  std::condition_variable released_;
  LookupResult answer_ = AddressList{"10.0.0.1", "10.0.0.2"};
  bool hold_ = false;
  bool sawCancel_ = false;
  int calls_ = 0;
  std::string lastHost_;
};

class PatchResolverTest : public ::testing::Test {
 protected:
  // The lambda holds `this` and calls the fixture's `lookup`, so a resolver must not outlive its
  // fixture; the tests keep theirs in a local of the test body. An interval of 0 makes each
  // Resolve look the host up again, while the default of 60 keeps one answer for the length of a
  // test.
  std::unique_ptr<PatchResolver> Make(uint32_t refreshInterval = 60) {
    PatchResolver::Options options;
    options.refreshInterval = refreshInterval;
    options.logger.callback = log.Callback();
    return std::make_unique<PatchResolver>(
        options, [this](const std::string& host, const CancellationToken* token) {
          return lookup(host, token);
        });
  }
  // Folds both results into one string so that a test compares a single value: an address on
  // success, "failure: " and the message otherwise. The status tells the resolver how the slot's
  // previous download went; the default one reports nothing.
  std::string Resolve(PatchResolver& resolver, uint32_t slot, const Status& status = {}) {
    auto result = resolver.Resolve("kest.test", slot, status, nullptr);
    return result.IsFailure() ? std::string("failure: ") + result.GetFailure().GetMessage()
                              : result.GetValue();
  }
  // The statistics behind an address's score come from these fields: 1,000 bytes in 1.0 s, for
  // example, is a measured 1,000 bytes/s.
  static Status Report(const std::string& address, bool ok, uint64_t bytes, double seconds) {
    Status status;
    status.address = address;
    status.response.ok = ok;
    status.response.bytesDownloaded = bytes;
    status.duration = seconds;
    return status;
  }

  FakeLookup lookup;
  PatcherTesting::RecordingCallback log;
};

TEST_F(PatchResolverTest, FreshAddressesAlternateInListOrderAcrossEightSlots) {
  auto resolver = Make();
  std::vector<std::string> chosen;
  // Slots are asked from 7 down to 0 to show that the slot number does not pick the address: slot
  // 7 comes first and gets the first of the list, slot 6 the second, and so on.
  for (int slot = 7; slot >= 0; --slot) chosen.push_back(Resolve(*resolver, slot));
  EXPECT_EQ(chosen, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2",
                                              "10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(lookup.Calls(), 1);  // kept for the refresh interval
}

// Each case: slots 0 and 1 are first given A and B, then the reports are
// made in order (a report is a Resolve of that slot with that status), and
// the last Resolve's answer is checked.
struct ScoreStep {
  uint32_t slot;
  Status status;
};
struct ScoreCase {
  const char* name;
  std::vector<ScoreStep> steps;
  const char* expected;
};

TEST_F(PatchResolverTest, ScoresDecideTheAddressOfASlot) {
  const std::string a = "10.0.0.1";
  const std::string b = "10.0.0.2";
  // In the last case A measured 3,000 bytes/s against B's 2,500, yet slot 3 must land on B,
  // because connections that slots already hold on A count against it. Only the final step's
  // address is compared, so where slot 2 went is not checked there.
  const ScoreCase cases[] = {
      {"a working slot keeps its address", {{0, Report(a, true, 10, 1.0)}}, "10.0.0.1"},
      {"a failed attempt on A moves the slot to measured B",
       {{1, Report(b, true, 1000, 1.0)}, {0, Report(a, false, 0, 1.0)}},
       "10.0.0.2"},
      {"the faster address wins a new slot",
       {{0, Report(a, true, 1000, 1.0)}, {1, Report(b, true, 5000, 1.0)}, {2, {}}},
       "10.0.0.2"},
      // A's 100 bytes in 0.01 s count as 1,000 bytes/s, less than B's 1,200.
      {"durations under 0.1 s count as 0.1 s",
       {{0, Report(a, true, 100, 0.01)}, {1, Report(b, true, 1200, 1.0)}, {2, {}}},
       "10.0.0.2"},
      {"a failed address scores zero until it delivers",
       {{0, Report(a, false, 0, 1.0)}, {1, Report(b, true, 1, 1.0)}, {2, {}}},
       "10.0.0.2"},
      {"connections already on an address lower its score",
       {{0, Report(a, true, 3000, 1.0)}, {1, Report(b, true, 2500, 1.0)}, {2, {}}, {3, {}}},
       "10.0.0.2"},
  };
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh address statistics for each case.
    lookup.Answer(AddressList{a, b});
    auto resolver = Make();
    // Both slots need a known start: the steps report on A for slot 0 and on B for slot 1, and
    // such a report only makes sense for the address the slot was given.
    ASSERT_EQ(Resolve(*resolver, 0), a);
    ASSERT_EQ(Resolve(*resolver, 1), b);
    std::string last;
    // Each step both reports the slot's last download and asks for its next address. Earlier
    // answers are overwritten, as they only build up the scores for the last one.
    for (const ScoreStep& step : c.steps) last = Resolve(*resolver, step.slot, step.status);
    EXPECT_EQ(last, c.expected);
  }
}

TEST_F(PatchResolverTest, AnswersAreKeptOrReplacedByRefresh) {
  lookup.Answer(AddressList{"fd12::1", "fe80::1%lo"});
  auto resolver = Make(0);  // every call looks the host up again
  EXPECT_EQ(Resolve(*resolver, 0), "fd12::1");  // IPv6 texts as they came

  // An empty list is a successful lookup as far as the callback is concerned; it is Resolve that
  // turns it into a failure.
  lookup.Answer(AddressList{});
  EXPECT_EQ(Resolve(*resolver, 0), "failure: No addresses found");
  // Asked a second time without the helper, which keeps only the message, to see the failure's
  // code. This is a lookup of its own and counts in the total below.
  auto empty = resolver->Resolve("kest.test", 0, {}, nullptr);
  EXPECT_EQ(empty.GetFailure().code, FailureCode::AddressResolutionFailed);

  lookup.Answer(Failure(FailureCode::AddressResolutionFailed, "Error resolving addresses: no"));
  EXPECT_EQ(Resolve(*resolver, 0), "failure: Error resolving addresses: no");

  // An address that left the answer loses its slots.
  lookup.Answer(AddressList{"10.9.9.9"});
  // The report says the slot's address worked, which would normally let the slot keep it; the new
  // answer no longer contains it, and that takes precedence.
  EXPECT_EQ(Resolve(*resolver, 0, Report("fd12::1", true, 10, 1.0)), "10.9.9.9");
  // One lookup per call at interval 0: the IPv6 answer, the empty list twice, the failure and the
  // replaced address.
  EXPECT_EQ(lookup.Calls(), 5);

  const auto records = log.Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Resolving hostname kest.test");
  // The message carries the elapsed time in its middle, so the text before and after it is checked
  // separately; `rfind(text, 0) == 0` tests for a prefix.
  EXPECT_EQ(records[1].message.rfind("Resolved hostname kest.test in ", 0), 0u);
  EXPECT_NE(records[1].message.find(" secs: fd12::1, fe80::1%lo"), std::string::npos);
  EXPECT_EQ(PatcherTesting::DescribeField(records[0].fields, "hostname_str"), "5:kest.test");
}

TEST_F(PatchResolverTest, CallerTokenEndsTheWaitForAPendingLookup) {
  auto resolver = Make();
  lookup.Hold(true);
  CancellationToken token;
  // Cancelling only once the lookup has entered makes sure that the token ends a wait in progress,
  // not a call that found it already set.
  std::thread canceller([&] {
    lookup.WaitEntered(1);
    token.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = resolver->Resolve("kest.test", 0, {}, &token);
  const auto waited = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_TRUE(result.IsFailure());
  EXPECT_TRUE(IsCancelledFailure(result.GetFailure()));
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
  // The lookup is still held at this point, so returning within a second can only come from the
  // caller's token.
  EXPECT_LT(waited, 1s);
  // The lookup itself goes on; its answer is dropped.
  EXPECT_FALSE(lookup.SawCancel());
  // The held lookup would otherwise still be looping when the resolver goes out of scope.
  lookup.Hold(false);
}

TEST_F(PatchResolverTest, StopCancelsThePendingAndQueuedLookups) {
  auto resolver = Make();
  lookup.Hold(true);
  auto running = resolver->QueueLookup("kest.test");
  // The second host is queued only after the first lookup is known to be running, so one is in
  // progress and the other still waiting when Stop is called.
  ASSERT_TRUE(lookup.WaitEntered(1));
  auto queued = resolver->QueueLookup("other.test");
  resolver->Stop();
  for (auto* future : {&running, &queued}) {
    // A zero wait straight after Stop: both futures must have been completed by the time it
    // returns, the one never started included.
    ASSERT_EQ(future->wait_for(0s), std::future_status::ready);
    auto result = future->get();
    ASSERT_TRUE(result.IsFailure());
    EXPECT_EQ(result.GetFailure().code, FailureCode::Cancelled);
    EXPECT_STREQ(result.GetFailure().GetMessage(), "Cancelled");
  }
  EXPECT_TRUE(lookup.SawCancel());  // the stage's token ended it
  // Queueing after Stop must give a future that is already cancelled; one left pending would block
  // its caller for good.
  auto late = resolver->QueueLookup("kest.test");
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(IsCancelledFailure(late.get().GetFailure()));
  // One call in all: neither the queued host nor the late one reached the lookup.
  EXPECT_EQ(lookup.Calls(), 1);
}

TEST(ResolveHostAddressesTest, LocalhostAndAnUnknownName) {
  auto any = ResolveHostAddresses("localhost", nullptr, false);
  ASSERT_FALSE(any.IsFailure()) << any.GetFailure().GetMessage();
  EXPECT_NE(std::find(any.GetValue().begin(), any.GetValue().end(), "127.0.0.1"),
            any.GetValue().end());
  // With the last argument true only IPv4 texts may come back, recognised here by having no colon.
  auto v4 = ResolveHostAddresses("localhost", nullptr, true);
  ASSERT_FALSE(v4.IsFailure());
  for (const std::string& address : v4.GetValue()) EXPECT_EQ(address.find(':'), std::string::npos);
  // One text per address, though getaddrinfo answers per socket type.
  EXPECT_EQ(std::count(v4.GetValue().begin(), v4.GetValue().end(), "127.0.0.1"), 1);

  // The `.invalid` domain is reserved and does not resolve. The reason after the prefix is the
  // system's own text, so it is only required to be present and not to end in a line break.
  auto unknown = ResolveHostAddresses("nohost.invalid", nullptr, false);
  ASSERT_TRUE(unknown.IsFailure());
  EXPECT_EQ(unknown.GetFailure().code, FailureCode::AddressResolutionFailed);
  const std::string message = unknown.GetFailure().GetMessage();
  EXPECT_EQ(message.rfind("Error resolving addresses: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("Error resolving addresses: ").size());
  EXPECT_NE(message.back(), '\n');

  CancellationToken cancelled;
  cancelled.Cancel();
  auto result = ResolveHostAddresses("localhost", &cancelled, false);
  // Either the lookup finished within the first poll or the token ended it.
  if (result.IsFailure()) {
    EXPECT_TRUE(IsCancelledFailure(result.GetFailure()));
  }
}

TEST(IsPrivateAddressTest, PrivateRangesOfBothFamilies) {
  struct Case {
    const char* address;
    bool isPrivate;
  };
  const Case cases[] = {
      {"10.1.2.3", true},     {"172.31.255.255", true}, {"192.168.0.1", true},
      {"169.254.1.1", true},  {"127.0.0.1", true},      {"fd12::1", true},
      {"fe80::1", true},      {"fe80::1%lo", true},     {"febf::1", true},
      {"172.32.0.1", false},  {"172.15.0.1", false},    {"11.0.0.1", false},
      {"fc00::1", false},     {"fec0::1", false},       {"8.8.8.8", false},
      {"::1", false},         {"", false},              {"kest.test", false},
      {"10.1.2", false},      {"1.2.3.4.5", false},     {"fd12::1::2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsPrivateAddress(c.address), c.isPrivate);
  }
}

}  // namespace
}  // namespace Kest
