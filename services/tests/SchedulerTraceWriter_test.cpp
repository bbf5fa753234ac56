/*
 * Checks the two JSON files of SchedulerTraceWriter: trace events about jobs, threads and wakes,
 * and a list of remoting records. A test makes a writer in its own folder, takes jobs through
 * queued, started, paused, resumed and finished, closes the writer and then parses the file with
 * Events(). Close has to come before reading, since it ends open jobs and writes the closing
 * brackets. Events are counted by name and by ph, the phase letter of the Chrome trace format: X
 * is a span with a duration, b and e enclose an asynchronous span, and s, t and f start, continue
 * and finish a flow.
 */
#include "services/SchedulerTraceWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "services/tests/TraceTestSupport.h"

namespace Kest {
namespace {

constexpr std::string_view kHeader =
    "{\n\"otherData\": { \"application\": \"kclient\", \"type\": \"app-trace\" },\n"
    "\"traceEvents\": [\n";

class SchedulerTraceTest : public ::testing::Test {
 protected:
  std::string SchedulerPath() const { return folder_.Path("scheduler.json"); }
  std::string RemotingPath() const { return folder_.Path("remoting.json"); }

  std::unique_ptr<SchedulerTraceWriter> MakeWriter(bool quieter = false) {
    return std::make_unique<SchedulerTraceWriter>(SchedulerPath(), RemotingPath(), quieter);
  }

  // The finished scheduler file, parsed; its text in text_.
  const rapidjson::Value& Events() {
    text_ = ReadWhole(SchedulerPath());
    ParseJson(text_, document_);
    EXPECT_TRUE(document_.IsObject() && document_.HasMember("traceEvents"));
    // The reference points into document_, so the next call to Events() makes it stale.
    return document_["traceEvents"];
  }

  // Events with this name and ph.
  int Count(const rapidjson::Value& events, std::string_view name, std::string_view ph) {
    int count = 0;
    for (const auto& event : events.GetArray()) {
      // The closing empty object has no name and is passed over.
      if (!event.IsObject() || !event.HasMember("name")) continue;
      if (name == event["name"].GetString() && ph == event["ph"].GetString()) ++count;
    }
    return count;
  }

  // A job queued on queue 1 and started on thread 2.
  void StartJob(SchedulerTraceWriter& writer, uint32_t id, std::string_view name,
                uint32_t parent = 0, bool inherit = false) {
    writer.JobQueued(1, id, name, parent, inherit, JobQueueMode::Immediate, nullptr);
    writer.JobStarted(id, 2);
  }

  TraceFolder folder_;
  std::string text_;
  rapidjson::Document document_;
};

// Even an empty trace has seven entries: the start marker, a name and a sort index for each of two
// groups, the end marker and an empty object. That last object takes no comma after it, so the
// records before it can each end in one and the array is still valid JSON.
TEST_F(SchedulerTraceTest, CreatedAndClosedAtOnceGivesCompleteFiles) {
  MakeWriter()->Close();
  const rapidjson::Value& events = Events();
  EXPECT_EQ(text_.substr(0, kHeader.size()), kHeader);
  EXPECT_EQ(text_.substr(text_.size() - 6), "{}\n]\n}");
  ASSERT_EQ(events.Size(), 7u);
  EXPECT_STREQ(events[0]["name"].GetString(), "StartOfTracing");
  EXPECT_STREQ(events[1]["args"]["name"].GetString(), "Job Queues");
  EXPECT_EQ(events[2]["args"]["sort_index"].GetInt(), 1000);
  EXPECT_STREQ(events[3]["args"]["name"].GetString(), "Phases");
  EXPECT_EQ(events[4]["args"]["sort_index"].GetInt(), 1001);
  EXPECT_STREQ(events[5]["name"].GetString(), "EndOfTracing");
  EXPECT_TRUE(events[6].IsObject() && events[6].ObjectEmpty());
  // With no records the array holds only an empty line and still parses.
  EXPECT_EQ(ReadWhole(RemotingPath()), "{\n\"requests\": [\n\n]\n}");
  struct stat info {};
  ASSERT_EQ(::stat(RemotingPath().c_str(), &info), 0);
  // Readable and writable by the owner only, because the records hold request contents.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Without files the calls still have to work, and remoting records are still counted.
TEST_F(SchedulerTraceTest, EmptyPathsCreateNoFile) {
  SchedulerTraceWriter writer("", "", false);
  EXPECT_FALSE(writer.SchedulerFileOpen());
  EXPECT_FALSE(writer.RemotingFileOpen());
  StartJob(writer, 1, "job");
  writer.PauseJob(1, "Wait: x");
  writer.ResumeJob(1);
  writer.JobFinished(1);
  writer.WriteWebSocketExchange({});
  EXPECT_EQ(writer.RemotingRecordCount(), 1u);
  writer.Close();
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
}

TEST_F(SchedulerTraceTest, ClosingTwiceWritesNothingMore) {
  auto writer = MakeWriter();
  writer->Close();
  const std::string once = ReadWhole(SchedulerPath());
  writer->Close();
  // A late event, a second Close and the destructor must all leave the finished file alone,
  // because anything written after the closing brackets would break the JSON.
  writer->InstantEvent("late", 1);
  writer.reset();
  EXPECT_EQ(ReadWhole(SchedulerPath()), once);
}

// Two pauses cut the run into three segments. Each segment is a span of its own, and one more
// covers the whole job, which makes four under the job's name. Each pause is a span named after
// its reason.
TEST_F(SchedulerTraceTest, JobPausedTwiceGivesSegmentsPausesAndWholeSpan) {
  auto writer = MakeWriter();
  StartJob(*writer, 7, "[M] job");
  writer->PauseJob(7, "Wait: a");
  writer->ResumeJob(7);
  writer->PauseJob(7, "Wait: b");
  writer->ResumeJob(7);
  writer->JobFinished(7);
  writer->Close();
  const rapidjson::Value& events = Events();
  EXPECT_EQ(Count(events, "[M] job", "X"), 4);  // 3 segments and the whole job
  EXPECT_EQ(Count(events, "[M] job", "b"), 1);
  EXPECT_EQ(Count(events, "[M] job", "e"), 1);
  for (const char* reason : {"Wait: a", "Wait: b"}) {
    SCOPED_TRACE(reason);
    ASSERT_EQ(Count(events, reason, "X"), 1);
    for (const auto& event : events.GetArray()) {
      if (event.HasMember("name") && std::string_view(reason) == event["name"].GetString()) {
        EXPECT_STREQ(event["cname"].GetString(), "generic_work");
      }
    }
  }
  // Only the first segment is shifted into the whole-job span.
  const size_t first = text_.find("{\"name\":\"[M] job\",\"cat\":\"netlog\",\"ph\":\"X\"");
  ASSERT_NE(first, std::string::npos);
  const std::string line = text_.substr(first, text_.find('\n', first) - first);
  // The number right before dur ends in .1. This small shift places the segment inside the
  // whole-job span instead of level with its start.
  EXPECT_NE(line.find(".1,\"dur\":"), std::string::npos) << line;
  // The flow: Begin, Pause, Resume, Pause, Resume, End.
  EXPECT_EQ(Count(events, "Begin - [M] job", "s"), 1);
  EXPECT_EQ(Count(events, "Pause - [M] job", "t"), 2);
  EXPECT_EQ(Count(events, "Resume - [M] job", "t"), 2);
  EXPECT_EQ(Count(events, "End - [M] job", "f"), 1);
}

// With no pause the single segment already is the whole job, so no second span is written, and
// there is nothing for a flow to connect.
TEST_F(SchedulerTraceTest, JobThatNeverPausesGetsOneRunSpanAndNoFlow) {
  auto writer = MakeWriter();
  StartJob(*writer, 3, "plain");
  writer->JobFinished(3);
  // The job was dropped when it finished, so finishing it again must not add another span.
  writer->JobFinished(3);  // gone: nothing
  writer->Close();
  const rapidjson::Value& events = Events();
  EXPECT_EQ(Count(events, "plain", "X"), 1);
  EXPECT_EQ(text_.find("Begin - plain"), std::string::npos);
}

TEST_F(SchedulerTraceTest, ChildOpeningItsOwnFlowStartsWithEmitOnParentLane) {
  auto writer = MakeWriter();
  StartJob(*writer, 1, "parent");
  const std::string label = CallerFlowLabel("mod \"x\"");
  // With a label of its own and inherit off, the child gets a separate flow. It starts with an
  // Emit step named after the parent, which is why the child's Begin is a continuing step (t) and
  // not a start (s).
  writer->JobQueued(1, 2, "child", 1, false, JobQueueMode::Immediate, label.c_str());
  writer->JobStarted(2, 3);
  writer->JobFinished(2);
  writer->JobFinished(1);
  writer->Close();
  const rapidjson::Value& events = Events();
  EXPECT_EQ(Count(events, "Emit - parent", "s"), 1);
  EXPECT_EQ(Count(events, "Begin - child", "t"), 1);
  EXPECT_EQ(Count(events, "End - child", "f"), 1);
  for (const auto& event : events.GetArray()) {
    if (event.HasMember("name") && std::string_view("End - child") == event["name"].GetString()) {
      // Binds the end of the flow to the enclosing span; by default it would attach to the next
      // one.
      EXPECT_STREQ(event["bp"].GetString(), "e");
      // The flow carries the child's job id, not the parent's.
      EXPECT_EQ(event["id"].GetInt(), 2);
    }
    if (event.HasMember("args") && event.HasMember("ph") &&
        std::string_view("X") == event["ph"].GetString()) {
      // The caller's name comes back with its quotes intact, so the label was escaped once and not
      // twice.
      EXPECT_STREQ(event["args"]["caller"].GetString(), "mod \"x\"");
    }
  }
}

// An inheriting child adds its steps to the parent's flow. Its End is therefore only a step (t),
// and the flow is finished (f) by the parent's End, which comes last.
TEST_F(SchedulerTraceTest, InheritedFlowIsWrittenWhenTheParentFinishes) {
  auto writer = MakeWriter();
  StartJob(*writer, 1, "parent");
  writer->PauseJob(1, "Wait: child");
  StartJob(*writer, 2, "child", 1, true);
  writer->JobFinished(2);
  writer->ResumeJob(1);
  writer->JobFinished(1);
  writer->Close();
  const rapidjson::Value& events = Events();
  EXPECT_EQ(Count(events, "Begin - parent", "s"), 1);
  EXPECT_EQ(Count(events, "Begin - child", "t"), 1);
  EXPECT_EQ(Count(events, "End - child", "t"), 1);
  EXPECT_EQ(Count(events, "End - parent", "f"), 1);
}

TEST_F(SchedulerTraceTest, TimerJobs) {
  for (bool quieter : {true, false}) {
    SCOPED_TRACE(quieter ? "quieter" : "traced");
    // Both rounds use the same paths. The second writer has to start its files afresh, or the
    // counts below would include the first round.
    auto writer = MakeWriter(quieter);
    StartJob(*writer, 1, "parent");
    StartJob(*writer, 2, "Timer: poll", 1);
    writer->PauseJob(2, "Wait: x");
    writer->ResumeJob(2);
    writer->JobFinished(2);
    writer->Wake("a waking b", 1, 2);
    writer->Close();
    const rapidjson::Value& events = Events();
    // The timer job has a parent, yet no Emit step is written for it in either mode.
    EXPECT_EQ(text_.find("Emit - "), std::string::npos);
    // One pause gives two segments and the whole job, three spans in all. The quieter writer
    // leaves out timer jobs and wakes.
    EXPECT_EQ(Count(events, "Timer: poll", "X"), quieter ? 0 : 3);
    EXPECT_EQ(Count(events, "a waking b", "n"), quieter ? 0 : 1);
  }
}

TEST_F(SchedulerTraceTest, WakeIdsCountFromOne) {
  auto writer = MakeWriter();
  writer->Wake("a waking Main Thread", 0, 1);
  writer->Wake("a waking b", 1, 2);
  writer->Close();
  const rapidjson::Value& events = Events();
  std::vector<int> ids;
  for (const auto& event : events.GetArray()) {
    // The wake events are told from the others by their scope. Their ids run on across wakes,
    // whichever threads are involved.
    if (event.HasMember("scope")) {
      EXPECT_STREQ(event["scope"].GetString(), "wake");
      ids.push_back(event["id"].GetInt());
    }
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 2}));
}

// Close ends the open pause and then finishes the job, which gives the segment before the pause,
// the one after it and the whole job. A job that was queued but never started has its b event
// without an e, as there is no run to end.
TEST_F(SchedulerTraceTest, CloseFinishesPausedJobsBeforeTheEnd) {
  auto writer = MakeWriter();
  StartJob(*writer, 1, "stuck");
  writer->PauseJob(1, "Wait: forever");
  writer->JobQueued(1, 2, "never started", 0, false, JobQueueMode::Immediate, nullptr);
  writer->Close();
  const rapidjson::Value& events = Events();
  EXPECT_EQ(Count(events, "Wait: forever", "X"), 1);
  EXPECT_EQ(Count(events, "stuck", "X"), 3);  // two segments and the whole job
  EXPECT_EQ(Count(events, "never started", "b"), 1);
  EXPECT_EQ(Count(events, "never started", "e"), 0);
  // The steps written by Close must come before the end marker, so their positions in the text are
  // compared.
  const size_t end = text_.find("EndOfTracing");
  for (const char* piece : {"Wait: forever", "\"End - stuck\"", "Pause - stuck"}) {
    SCOPED_TRACE(piece);
    const size_t at = text_.find(piece);
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(at, end);
  }
}

TEST_F(SchedulerTraceTest, HostileNamesStayValidJson) {
  std::string name(10000, 'n');
  for (size_t i = 0; i < name.size(); i += 7) name[i] = "\"\\\x01\n\t\x7f/"[i % 7];
  auto writer = MakeWriter();
  writer->ProcessName(1, name);
  writer->ThreadName(1, 2, name);
  {
    // PhaseEvent and InstantEvent are called with the writer's lock held, and their times are
    // taken under it. The braces give the lock back before the job calls below, which other tests
    // make without holding it.
    std::lock_guard lock(writer->Lock());
    writer->PhaseEvent(name, "B", writer->Now(), 1001, 0);
    writer->InstantEvent(name, writer->Now());
  }
  StartJob(*writer, 1, name);
  writer->PauseJob(1, name);
  writer->ResumeJob(1);
  writer->Wake(name, 0, 1);
  writer->JobFinished(1);
  writer->Close();
  const rapidjson::Value& events = Events();
  int found = 0;
  for (const auto& event : events.GetArray()) {
    if (event.HasMember("name") && name == event["name"].GetString()) ++found;
    if (event.HasMember("args") && event["args"].HasMember("name") &&
        name == event["args"]["name"].GetString()) {
      ++found;
    }
  }
  // A lower bound, as the same name serves for the process, the thread, the events, the job, the
  // pause and the wake, and several of these write more than one event.
  EXPECT_GE(found, 8);
  EXPECT_NE(text_.find("Scheduler Queue 1 - \\\""), std::string::npos);
}

TEST_F(SchedulerTraceTest, JobOperationsFromEightThreads) {
  auto writer = MakeWriter();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&writer, t] {
      for (uint32_t i = 0; i < 100; ++i) {
        // Each thread has its own block of ids, 1 to 100, 1001 to 1100 and so on, so no two
        // threads touch the same job.
        const uint32_t id = t * 1000 + i + 1;
        // The parent is the thread's previous job, which one time in three has already finished,
        // so a parent that is gone has to be handled. Odd jobs ask to inherit its flow.
        writer->JobQueued(1, id, "job " + std::to_string(id), i == 0 ? 0 : id - 1, (i & 1) != 0,
                          JobQueueMode::Immediate, nullptr);
        writer->JobStarted(id, t + 1);
        writer->PauseJob(id, "Wait: something");
        writer->ResumeJob(id);
        writer->Wake("wake", 1, t + 1);
        // Only 34 of each thread's 100 jobs are finished here; Close finishes the other 66, and
        // the counts below rely on it.
        if (i % 3 == 0) writer->JobFinished(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  writer->Close();
  // Each thread's records are whole and on its own lane (tid t + 1): per job
  // two run segments and the whole span, one pause and one wake.
  const rapidjson::Value& events = Events();
  std::map<std::pair<uint32_t, std::string>, int> perLane;
  int queued = 0;
  for (const auto& event : events.GetArray()) {
    if (!event.IsObject() || !event.HasMember("tid") || !event.HasMember("ph")) continue;
    const std::string name = event["name"].GetString();
    const std::string_view ph = event["ph"].GetString();
    const uint32_t tid = event["tid"].GetUint();
    // For "job 1001" the id gives (1001 - 1) / 1000 + 1 = 2, the lane of thread 1. A record on a
    // wrong lane is not counted, and the total of 300 is missed.
    if (ph == "X" && name.starts_with("job ")) {
      // Job t * 1000 + i + 1 belongs to thread t.
      if ((std::stoul(name.substr(4)) - 1) / 1000 + 1 == tid) ++perLane[{tid, "job"}];
    } else if (ph == "X" || ph == "n") {
      ++perLane[{tid, name}];
    } else if (ph == "b" && name.starts_with("job ")) {
      ++queued;
    }
  }
  EXPECT_EQ(queued, 800);
  for (uint32_t tid = 1; tid <= 8; ++tid) {
    SCOPED_TRACE(tid);
    // 100 jobs with three spans each: two segments and the whole job.
    EXPECT_EQ((perLane[{tid, "job"}]), 300);
    EXPECT_EQ((perLane[{tid, "Wait: something"}]), 100);
    EXPECT_EQ((perLane[{tid, "wake"}]), 100);
  }
}

// Close may fall between any two calls of the appender, even in the middle of a job. What comes
// later must be dropped without harming either file.
TEST_F(SchedulerTraceTest, CloseFromAnotherThreadWhileRecordsAreAppended) {
  auto writer = MakeWriter();
  std::atomic<bool> started{false};
  std::thread appender([&] {
    const std::string text = "[\"x\"]";
    for (int i = 0; i < 2000; ++i) {
      WebSocketExchange exchange;
      exchange.messageText = text;
      writer->WriteWebSocketExchange(exchange);
      writer->JobQueued(1, 1, "job", 0, false, JobQueueMode::Immediate, nullptr);
      writer->JobStarted(1, 1);
      writer->JobFinished(1);
      // Set after a full round, so Close does not run before something has been written.
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  writer->Close();
  // The appender still uses the writer after Close, so it has to end before the writer is
  // destroyed.
  appender.join();
  // Called for its own checks, that the file parses and has its event array.
  Events();
  rapidjson::Document remoting;
  ParseJson(ReadWhole(RemotingPath()), remoting);
  EXPECT_TRUE(remoting["requests"].IsArray());
}

}  // namespace
}  // namespace Kest
