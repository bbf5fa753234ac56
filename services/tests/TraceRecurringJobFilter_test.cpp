/*
 * Checks a filter that keeps recurring jobs out of a trace unless other work hangs on them. The
 * records and events of a recurring job are held back, dropped if it finishes alone, and written
 * in order once a plain job names it as parent. The fixture queues records, passes them through
 * one filter that lives across batches, and shortens the JSON lines so that expected output stays
 * readable.
 */
#include "services/TraceRecurringJobFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace Kest {
namespace {

constexpr std::string_view kNames[] = {"Heartbeat", "Timer: Tick-"};

class RecurringJobFilterTest : public ::testing::Test {
 protected:
  // Recurring parent P (id 1), recurring job R (id 2), plain jobs from id 10.
  void Job(uint64_t id, std::string name, uint64_t parent = 0) {
    jobs_.push_back(std::make_unique<JobRecord>(JobRecord{id, parent, std::move(name), 0, 0, ""}));
  }
  void Event(uint64_t id, int32_t type) {
    // The clock is not reset by Batch(), so times keep rising over a whole test.
    events_.push_back(std::make_unique<JobEventRecord>(JobEventRecord{time_++, id, 0, 0, type}));
  }

  // Runs one batch ("sd1" before "se1") and returns its lines in short form:
  // "sd1:<id>" and "se1:<id>:<type>".
  std::vector<std::string> Batch() {
    std::string out;
    for (const auto& job : jobs_) filter_.AppendJob(out, *job, context_);
    for (const auto& event : events_) filter_.AppendJobEvent(out, *event, context_);
    // The queues are emptied after each batch, while held lines may come out in a later one, so
    // the filter cannot rely on these records staying alive.
    jobs_.clear();
    events_.clear();
    std::vector<std::string> lines;
    for (size_t begin = 0; begin < out.size();) {
      const size_t end = out.find(",\n", begin);
      rapidjson::Document line;
      // The parsed range stops before the comma, which the parser would reject as text after the
      // object; adding 2 to end then skips the comma and the newline.
      line.Parse(out.data() + begin, end - begin);
      std::string text = std::string(line["t"].GetString())
                             .append(":")
                             .append(std::to_string(line["ji"].GetUint64()));
      // Event lines alone carry a type, so a job gives "sd1:10" and its event "se1:10:0".
      if (line.HasMember("ty")) text.append(":").append(std::to_string(line["ty"].GetInt()));
      lines.push_back(text);
      begin = end + 2;
    }
    return lines;
  }

  RecurringJobFilter filter_{kNames};
  TraceLineContext context_;
  TraceQueue<JobRecord> jobs_;
  TraceQueue<JobEventRecord> events_;
  uint64_t time_ = 1;
};

using Lines = std::vector<std::string>;

TEST_F(RecurringJobFilterTest, RecognisesWholeNamesAndNumberedNames) {
  // A name matches in full or with nothing but digits after it, and case counts. "Timer: Tick-12"
  // is the listed "Timer: Tick-" plus 12; "Timer: Tick" lacks the dash that belongs to the name,
  // and "Timer: Tick-1-2" has a second dash among the digits.
  struct Case {
    const char* name;
    bool recurring;
  } cases[] = {
      {"Heartbeat", true},     {"Heartbeat7", true},        {"heartbeat", false},
      {"Heartbeats", false},   {"Timer: Tick-", true},      {"Timer: Tick-12", true},
      {"Timer: Tick-12a", false}, {"Timer: Tick", false},   {"Timer: Tick-1-2", false},
      {"", false},             {"12", false},               {"clientsysinfo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_.IsRecurring(c.name), c.recurring);
  }
  // A filter made without names brings its own list, which knows a name that the fixture's filter
  // refuses above.
  EXPECT_TRUE(RecurringJobFilter().IsRecurring("clientsysinfo"));
  RecurringJobFilter digits{std::vector<std::string_view>{"42"}};
  EXPECT_TRUE(digits.IsRecurring("42"));
  // A listed name that itself ends in digits matches just as a whole: 421 is not read as 42
  // followed by a 1.
  EXPECT_FALSE(digits.IsRecurring("421"));
}

TEST_F(RecurringJobFilterTest, HeldJobThatFinishesAloneLeavesNoLine) {
  Job(1, "Timer: Tick-3");
  Event(1, kJobEventQueued);
  Event(1, kJobEventStarted);
  EXPECT_EQ(Batch(), Lines{});
  Event(1, kJobEventPaused);
  Event(1, kJobEventResumed);
  Event(1, kJobEventFinished);
  EXPECT_EQ(Batch(), Lines{});
  // The finish event must also free what was held, or the filter would grow with each recurring
  // run.
  EXPECT_EQ(filter_.HeldJobCount(), 0u);
}

TEST_F(RecurringJobFilterTest, PlainChildReleasesHeldParentBeforeItsOwnLine) {
  Job(1, "Timer: Tick-3");
  Event(1, kJobEventQueued);
  Event(1, kJobEventStarted);
  EXPECT_EQ(Batch(), Lines{});

  Job(10, "Work", 1);
  Event(10, kJobEventQueued);
  Event(1, kJobEventFinished);
  // The child's record releases job 1: its record and both held events come first, so the parent
  // is known before "sd1:10". Its finish, type 6, is then written directly because the job is no
  // longer held.
  EXPECT_EQ(Batch(), (Lines{"sd1:1", "se1:1:0", "se1:1:1", "sd1:10", "se1:10:0", "se1:1:6"}));
  EXPECT_EQ(filter_.HeldJobCount(), 0u);
}

TEST_F(RecurringJobFilterTest, RecurringChildOfRecurringParentStaysHeldAndIsDropped) {
  Job(1, "Heartbeat");
  Job(2, "Timer: Tick-9", 1);
  Event(1, kJobEventQueued);
  Event(2, kJobEventQueued);
  Event(2, kJobEventFinished);
  Event(1, kJobEventFinished);
  EXPECT_EQ(Batch(), Lines{});
  EXPECT_EQ(filter_.HeldJobCount(), 0u);
}

TEST_F(RecurringJobFilterTest, SecondRecordOfHeldJobReplacesRecordAndKeepsEvents) {
  Job(1, "Heartbeat");
  Event(1, kJobEventQueued);
  EXPECT_EQ(Batch(), Lines{});
  // The new record takes the held one's place, with name "Heartbeat2" and parent 55, while the
  // event from the first batch stays. On release the job is written once.
  Job(1, "Heartbeat2", 55);
  Job(10, "Work", 1);
  // Run by hand because Batch() would drop the name and parent that this test is about.
  std::string out;
  for (const auto& job : jobs_) filter_.AppendJob(out, *job, context_);
  EXPECT_EQ(out,
            "{\"t\":\"sd1\",\"ji\":1,\"pi\":55,\"na\":\"Heartbeat2\",\"sm\":0,\"dm\":0},\n"
            "{\"t\":\"se1\",\"ts\":1,\"ji\":1,\"ty\":0},\n"
            "{\"t\":\"sd1\",\"ji\":10,\"pi\":1,\"na\":\"Work\",\"sm\":0,\"dm\":0},\n");
}

TEST_F(RecurringJobFilterTest, EventsOfJobsNeverHeldAreWrittenDirectly) {
  Job(10, "Work", 99);
  Event(10, kJobEventQueued);
  // Jobs 11 and 12 have no record at all, and an unknown job counts as plain. The unknown parent
  // 99 above likewise releases nothing.
  Event(11, kJobEventFinished);
  Event(12, kJobEventPaused);
  EXPECT_EQ(Batch(), (Lines{"sd1:10", "se1:10:0", "se1:11:6", "se1:12:4"}));
}

TEST_F(RecurringJobFilterTest, NumberFollowedByLetterIsNotHeld) {
  // One letter after the digits makes this a plain job, so its lines appear in the same batch.
  Job(3, "Timer: Tick-12a");
  Event(3, kJobEventQueued);
  EXPECT_EQ(Batch(), (Lines{"sd1:3", "se1:3:0"}));
}

}  // namespace
}  // namespace Kest
