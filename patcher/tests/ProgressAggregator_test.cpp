/*
 * Feeds patch log events and phase starts to a ProgressAggregator and compares the percentages it
 * reports with worked-out ones. ProgressHarness calls the sink's logger callback directly and
 * records each reported state, which the tests then read. Scripts of Step values check the
 * arithmetic of weights, clamps and restarts, while random streams and threads check order, range
 * and locking. A phase has to begin before its events count, and emitting threads have to be
 * joined before the reports are read. The last test derives the byte totals of a phase from a real
 * plan, built from a manifest and an in-memory database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "patcher/ProgressAggregator.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/install/UpdatePlan.h"
#include "patcher/manifest/tests/ManifestFixture.h"

namespace Kest {
namespace {

using EventFields = std::vector<std::pair<const char*, uint64_t>>;

// An aggregator over a sink whose logger the test drives with events; every
// report is recorded.
class ProgressHarness {
 public:
  // The aggregator is made in the body, not in the initializer list, so that reports_, which is
  // declared last, already exists when the callback can first use it. The callback captures this,
  // so a harness has to stay where it was constructed. The weights 1, 1 and 20 apply to existing,
  // written and downloaded bytes in that order.
  explicit ProgressHarness(ProgressCallback extra = nullptr) : sink_(MakePatchLogSink(nullptr, 0)) {
    aggregator_ = std::make_unique<ProgressAggregator>(
        sink_, ProgressConfiguration{[this, extra](const ProgressState& state) {
                                       // Recording and the extra callback run within the same
                                       // aggregator call, so a test that sleeps or counts in extra
                                       // does so while the aggregator is still reporting this
                                       // state.
                                       reports_.push_back(state);
                                       if (extra) extra(state);
                                     },
                                     1.0, 1.0, 20.0});
  }

  // Builds its own fields and message for each call and changes no member, so threads may call it
  // at once; what they share is the logger callback, and with it the aggregator's mutex. Values
  // are stored as unsigned fields, the kind the aggregator accepts for its counts.
  void Event(const std::string& name, const EventFields& values) const {
    LogFields fields = PatchLogger::EventFields(name, 2);
    for (const auto& [field, value] : values) fields[field] = StructuredLogging::Field::Unsigned(value);
    std::string message = name;
    sink_.logger.callback(kPatchLogInfo, fields, message);
  }
  // Takes a finished field instead of a number, so that a test can send a count of a kind that
  // Event can't produce, such as signed or text.
  void RawEvent(const std::string& name, const char* field, StructuredLogging::Field value) const {
    LogFields fields = PatchLogger::EventFields(name, 2);
    fields[field] = std::move(value);
    std::string message = name;
    sink_.logger.callback(kPatchLogInfo, fields, message);
  }

  ProgressAggregator& Aggregator() { return *aggregator_; }
  // Only read once the emitting threads are done.
  const std::vector<ProgressState>& Reports() const { return reports_; }

 private:
  // Declared before aggregator_, which is built on it, so that it is also destroyed after it.
  PatchLogSink sink_;
  std::unique_ptr<ProgressAggregator> aggregator_;
  std::vector<ProgressState> reports_;  // under the aggregator's mutex
};

// Lies outside 0..100, so it can't be mistaken for a percentage that a step expects.
constexpr double kSilent = -1;  // the step must not report

// One action of a script: a phase start or an event, with the report it has to cause. The helpers
// below fill it by position, so a change in the order of its fields has to be carried over to
// them.
struct Step {
  enum Kind { kManifest, kUpdate, kChunking, kEvent } kind;
  const char* event = nullptr;
  EventFields fields;
  // For kUpdate these are the existing, written and downloaded byte totals; for kChunking a is the
  // bytes and b the files. The other kinds leave them at 0.
  uint64_t a = 0, b = 0, c = 0;
  double expect = kSilent;  // the percentage the step reports
};

// Leaves expect at kSilent: starting the manifest download reports nothing, and the first report
// comes with an event that gives a length above 0.
Step FileDownload() { return {Step::kManifest, nullptr, {}}; }
// The three totals are raw bytes; the weight of 20 for downloads is applied by the aggregator, so
// expect has to include it while d must not.
Step Update(uint64_t e, uint64_t w, uint64_t d, double expect) { return {Step::kUpdate, nullptr, {}, e, w, d, expect}; }
Step Chunking(uint64_t bytes, uint64_t files, double expect) {
  return {Step::kChunking, nullptr, {}, bytes, files, 0, expect};
}
// Passes zeros for a, b and c to reach expect, which is the last field.
Step Ev(const char* name, EventFields fields, double expect) {
  return {Step::kEvent, name, std::move(fields), 0, 0, 0, expect};
}

// An update of (e, w, d) bytes whose work all gets done.
std::vector<Step> AllDone(uint64_t e, uint64_t w, uint64_t d) {
  // The weighted total divided by 100, so that bytes divided by it give a percentage directly.
  // With e = 100, w = 200 and d = 10 it is 500 / 100 = 5, and the existing chunks alone bring 100
  // / 5 = 20 percent.
  const double total = static_cast<double>(e + w + 20 * d) / 100;
  return {Update(e, w, d, 0), Ev("executor.existing_external_chunks", {{"size", e}}, e / total),
          Ev("executor.slice_written", {{"size", w}}, (e + w) / total),
          Ev("downloader.range_request_started", {{"id", 1}, {"size", d}}, (e + w) / total),
          Ev("downloader.range_request_data_received", {{"id", 1}, {"writtenBytes", d}}, 100)};
}

// Each script runs against a fresh harness, and every step has to cause either exactly one report
// with the given percentage or none at all.
TEST(ProgressAggregator, EventScripts) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::function<void(const ProgressState&)> check;  // on the last report
  };
  // The share of one weight unit when the three totals are equal: 1000 + 1000 + 20 * 1000 makes 22
  // units of 1000 bytes, so a unit is about 4.55 percent.
  const double third = 100.0 / 22;
  // The share of the download when 10 bytes are written and 100 downloaded: 20 * 100 = 2000 of
  // 2010 weighted bytes, about 99.5 percent. The 10 written bytes never arrive in that script, so
  // it ends below 100.
  const double download = 100.0 * 2000 / 2010;  // of (0, 10, 100)
  // When a retry or restart enlarges the download, the percentage reached stays as a base and only
  // the rest of the scale is spread over the bytes left. In the chunk retry script 50 of 100 bytes
  // are done when 100 are added; 150 are left for the upper 50 percent, so 50 more bytes give 50 +
  // 50 / 150 * 50, about 66.7.
  const std::vector<Case> cases = {
      {"shares of equal totals are 1, 1 and 20 of 22",
       {Update(1000, 1000, 1000, 0), Ev("executor.slice_written", {{"size", 1000}}, third),
        Ev("executor.existing_internal_chunks", {{"size", 600}}, third + 0.6 * third),
        Ev("executor.existing_chunk_cached", {{"size", 600}}, 2 * third),
        Ev("downloader.range_request_started", {{"id", 1}, {"size", 1000}}, 2 * third),
        Ev("downloader.range_request_data_received", {{"id", 1}, {"writtenBytes", 1000}}, 100)},
       [&](const ProgressState& s) {
         EXPECT_DOUBLE_EQ(s.existingShare, third);
         EXPECT_DOUBLE_EQ(s.writeShare, third);
         EXPECT_DOUBLE_EQ(s.downloadShare, 20 * third);
         // The two events bring 600 + 600 = 1200 existing bytes, but the count stops at the
         // planned 1000. That is why the second one lifts the share from 0.6 of a unit to one
         // whole unit and not to 1.2.
         EXPECT_EQ(s.existingBytesDone, 1000u);
       }},
      {"a plan with no work is done at once", {Update(0, 0, 0, 100)}, nullptr},
      // Sizes whose shares sum to just under and just over 100 in doubles.
      {"finished work is exactly 100, not less", AllDone(475592, 6539907, 7260627),
       [](const ProgressState& s) { EXPECT_EQ(s.percentage, 100); }},
      {"finished work is exactly 100, not more", AllDone(35334, 7472358, 4468286),
       [](const ProgressState& s) { EXPECT_EQ(s.percentage, 100); }},
      {"seeding: written and downloaded bytes, 1 and 20 of 21",
       {Update(0, 2100, 2100, 0), Ev("seeder.bundle_written", {{"size", 2100}}, 100.0 / 21),
        Ev("seed_downloader.seeded_read_completed", {{"size", 1050}}, 100.0 / 21 + 1000.0 / 21),
        Ev("seed_downloader.seeded_read_completed", {{"size", 5000}}, 100)},
       [](const ProgressState& s) {
         // The weighted total is 2100 + 20 * 2100 = 44100. The first read adds 20 * 1050 = 21000
         // of it, or 1000 / 21 percent; the second reports 5000 bytes but is cut to the 1050 still
         // missing.
         EXPECT_EQ(s.existingShare, 0);
         EXPECT_DOUBLE_EQ(s.writeShare, 100.0 / 21);
         EXPECT_DOUBLE_EQ(s.downloadShare, 2000.0 / 21);
         EXPECT_EQ(s.downloadedBytesDone, 2100u);
       }},
      {"rechunking 300 bytes in 3 files",
       {Chunking(300, 3, 0), Ev("rechunker.chunk_found", {{"size", 100}}, 100.0 / 3),
        Ev("rechunker.file_chunking_completed", {}, 100.0 / 3),
        Ev("rechunker.chunk_found", {{"size", 200}}, 100),
        Ev("rechunker.file_chunking_completed", {}, 100),
        Ev("rechunker.file_chunking_completed", {}, 100)},
       [](const ProgressState& s) {
         // The percentage follows the bytes alone: the first completed file reports 100 / 3 again,
         // the value that the 100 bytes found before it had reached. Completed files are only
         // counted.
         EXPECT_EQ(s.chunkedBytesTotal, 300u);
         EXPECT_EQ(s.chunkedFilesTotal, 3u);
         EXPECT_EQ(s.chunkedFiles, 3u);
       }},
      {"a file that grows while rechunked stops at 100",
       {Chunking(300, 1, 0), Ev("rechunker.chunk_found", {{"size", 250}}, 250.0 / 3),
        Ev("rechunker.chunk_found", {{"size", 250}}, 100)},
       [](const ProgressState& s) { EXPECT_EQ(s.chunkedBytes, 500u); }},
      {"a range restarted after 40 of 100 bytes keeps the percentage",
       {Update(0, 0, 100, 0), Ev("downloader.range_request_started", {{"id", 7}, {"size", 100}}, 0),
        Ev("downloader.range_request_data_received", {{"id", 7}, {"writtenBytes", 40}}, 40),
        Ev("downloader.range_request_started", {{"id", 7}, {"size", 100}}, 40),
        Ev("downloader.range_request_data_received", {{"id", 7}, {"writtenBytes", 50}}, 70),
        Ev("downloader.range_request_data_received", {{"id", 7}, {"writtenBytes", 100}}, 100)},
       [](const ProgressState& s) {
         // The 40 bytes received before the restart are added to the planned 100, as they have to
         // be fetched again. Base 0.4 is the fraction reached then, and the remaining 0.6 covers
         // the 100 bytes left: 50 of them give 0.4 + 0.6 * 0.5 = 70 percent.
         EXPECT_EQ(s.downloadedBytesTotal, 140u);
         EXPECT_DOUBLE_EQ(s.downloadSegmentBase, 0.4);
       }},
      {"a count above the expected size is clamped, a repeated one is silent",
       {Update(0, 0, 200, 0), Ev("downloader.range_request_started", {{"id", 1}, {"size", 100}}, 0),
        Ev("downloader.range_request_data_received", {{"id", 1}, {"writtenBytes", 40}}, 20),
        Ev("downloader.range_request_data_received", {{"id", 1}, {"writtenBytes", 40}}, kSilent),
        Ev("downloader.range_request_data_received", {{"id", 1}, {"writtenBytes", 20}}, kSilent),
        Ev("downloader.range_request_data_received", {{"id", 1}, {"writtenBytes", 150}}, 50),
        Ev("downloader.range_request_data_received", {{"id", 9}, {"writtenBytes", 20}}, kSilent),
        Ev("downloader.range_request_completed", {{"id", 1}}, kSilent),
        Ev("downloader.range_request_data_received", {{"id", 1}, {"writtenBytes", 170}}, kSilent)},
       [](const ProgressState& s) { EXPECT_EQ(s.downloadedBytesDone, 100u); }},
      {"a chunk retry adds bytes without lowering the percentage",
       {Update(0, 0, 100, 0), Ev("downloader.range_request_started", {{"id", 1}, {"size", 100}}, 0),
        Ev("downloader.range_request_data_received", {{"id", 1}, {"writtenBytes", 50}}, 50),
        Ev("chunk_downloader.chunk_download_retried", {{"size", 100}}, 50),
        Ev("seed_downloader.chunk_download_retried", {{"size", 0}}, 50),
        Ev("downloader.range_request_data_received", {{"id", 1}, {"writtenBytes", 100}}, 50 + 50.0 / 150 * 50)},
       nullptr},
      {"a range reissued with nothing received after copies counted every byte",
       {Update(0, 10, 100, 0), Ev("downloader.range_request_started", {{"id", 1}, {"size", 100}}, 0),
        Ev("downloader.range_request_started", {{"id", 2}, {"size", 100}}, 0),
        Ev("downloader.range_request_data_received", {{"id", 1}, {"writtenBytes", 60}}, 0.6 * download),
        Ev("downloader.range_request_data_received", {{"id", 2}, {"writtenBytes", 100}}, download),
        Ev("downloader.range_request_started", {{"id", 3}, {"size", 100}}, download),
        Ev("downloader.range_request_started", {{"id", 3}, {"size", 100}}, download)},
       nullptr},
      {"stage-2 events during stage 3 are ignored",
       {Chunking(100, 1, 0), Ev("executor.slice_written", {{"size", 10}}, kSilent),
        Ev("downloader.range_request_started", {{"id", 1}, {"size", 10}}, kSilent),
        Ev("executor.execute_file_plan", {{"stage", 1}}, kSilent),
        Ev("downloader.file_download_length_received", {{"id", 1}, {"size", 10}}, kSilent),
        Ev("rechunker.chunk_found", {{"size", 10}}, 10)},
       nullptr},
      {"no state: nothing reports",
       {Ev("executor.slice_written", {{"size", 10}}, kSilent),
        Ev("rechunker.chunk_found", {{"size", 10}}, kSilent),
        Ev("downloader.file_download_length_received", {{"id", 1}, {"size", 10}}, kSilent)},
       nullptr},
      {"the manifest download: length, data, a restart and the end",
       {FileDownload(), Ev("downloader.file_download_length_received", {{"id", 5}, {"size", 0}}, kSilent),
        Ev("downloader.file_download_length_received", {{"id", 5}, {"size", 200}}, 0),
        Ev("downloader.file_download_data_received", {{"id", 5}, {"writtenBytes", 100}}, 50),
        Ev("downloader.file_download_length_received", {{"id", 5}, {"size", 200}}, 50),
        Ev("downloader.file_download_data_received", {{"id", 5}, {"writtenBytes", 200}}, 100),
        Ev("downloader.file_download_completed", {{"id", 5}}, kSilent)},
       [](const ProgressState& s) {
         // The restart after 100 of 200 bytes raises the total to 300 in the same way as for
         // ranges, and the 200 bytes received afterwards bring the count to 300 too.
         EXPECT_EQ(s.stage, 1u);
         EXPECT_EQ(s.fileBytesTotal, 300u);
         EXPECT_EQ(s.fileBytesDone, 300u);
       }},
      {"the install stage of the file being executed",
       {Update(0, 10, 0, 0), Ev("executor.execute_file_plan", {{"stage", 0x1203}}, 0),
        Ev("seeder.unknown_event", {{"size", 10}}, kSilent)},
       [](const ProgressState& s) { EXPECT_EQ(s.executeStage, 3u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressHarness harness;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      // Taken before the step, so that the check below sees how many reports this step alone
      // caused.
      const size_t before = harness.Reports().size();
      switch (step.kind) {
        case Step::kManifest:
          harness.Aggregator().BeginManifestDownload();
          break;
        case Step::kUpdate:
          harness.Aggregator().BeginUpdate(step.a, step.b, step.c);
          break;
        case Step::kChunking:
          harness.Aggregator().BeginChunking(step.a, step.b);
          break;
        case Step::kEvent:
          harness.Event(step.event, step.fields);
          break;
      }
      if (step.expect == kSilent) {
        EXPECT_EQ(harness.Reports().size(), before);
      } else {
        // An assertion that ends the test, since back() below needs a report and a step that
        // reported twice would shift every later comparison.
        ASSERT_EQ(harness.Reports().size(), before + 1);
        EXPECT_NEAR(harness.Reports().back().percentage, step.expect, 1e-9);
        // The polled percentage has to agree with the one last reported.
        EXPECT_NEAR(harness.Aggregator().GetPercentage(), step.expect, 1e-9);
      }
    }
    if (c.check) {
      ASSERT_FALSE(harness.Reports().empty());
      c.check(harness.Reports().back());
    }
  }
}

TEST(ProgressAggregator, NoStateGivesZero) {
  ProgressHarness harness;
  // Before a phase has begun there is no work to measure, and the answer is 0 rather than the 100
  // of a phase without bytes.
  EXPECT_EQ(harness.Aggregator().GetPercentage(), 0);
  harness.Aggregator().BeginManifestDownload();
  EXPECT_TRUE(harness.Reports().empty());
  // A phase whose total is still 0 counts as finished, just like the update plan of 0 bytes in the
  // scripts. It can be polled as 100, but it isn't reported.
  EXPECT_EQ(harness.Aggregator().GetPercentage(), 100);  // no length known yet
}

TEST(ProgressAggregator, BoundFieldsOfTheWrongKindDropTheEvent) {
  ProgressHarness harness;
  harness.Aggregator().BeginUpdate(0, 100, 0);
  harness.RawEvent("executor.slice_written", "size", StructuredLogging::Field::Signed(50));
  harness.RawEvent("executor.slice_written", "size", StructuredLogging::Field::Text("50"));
  // The one report is that of BeginUpdate itself; the signed and the text field caused none.
  ASSERT_EQ(harness.Reports().size(), 1u);
  harness.RawEvent("executor.slice_written", "size", StructuredLogging::Field::Unsigned(50));
  ASSERT_EQ(harness.Reports().size(), 2u);
  // Shows that the dropped events left no bytes behind: had either of them counted its 50, the
  // percentage would now be 100.
  EXPECT_EQ(harness.Reports().back().percentage, 50);
}

// Streams of downloads with restarts, reissues of what is left, redundant
// copies, retries and seeded reads: the percentage never falls and stays
// within 0..100.
TEST(ProgressAggregator, PercentageNeverFallsOverSyntheticStreams) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // Gives 0 to n - 1, so n must not be 0.
    const auto pick = [&](uint64_t n) { return static_cast<uint64_t>(random() % n); };
    ProgressHarness harness;
    struct Request {
      uint64_t size;
      uint64_t received = 0;
    };
    // The index of a request is its id in the events. Requests are only appended, never removed,
    // so an id keeps its meaning for the whole stream.
    std::vector<Request> requests;
    uint64_t download = 0;
    for (int i = 0; i < 6; ++i) {
      // Sizes run from 1 to 5000, so no request starts out empty, and their sum is the planned
      // download.
      requests.push_back({1 + pick(5000)});
      download += requests.back().size;
    }
    harness.Aggregator().BeginUpdate(pick(3000), pick(3000), download);
    for (uint64_t id = 0; id < requests.size(); ++id) {
      harness.Event("downloader.range_request_started", {{"id", id}, {"size", requests[id].size}});
    }
    for (int step = 0; step < 300; ++step) {
      const uint64_t id = pick(requests.size());
      Request& request = requests[id];
      switch (pick(8)) {
        case 0:  // the whole request again
          request.received = 0;
          harness.Event("downloader.range_request_started", {{"id", id}, {"size", request.size}});
          break;
        case 1:  // reissued for what is left
          request.size -= request.received;
          request.received = 0;
          if (request.size == 0) request.size = 1;
          harness.Event("downloader.range_request_started", {{"id", id}, {"size", request.size}});
          break;
        case 2: {  // a redundant copy under a new id
          const uint64_t copy = requests.size();
          // Copied before push_back, which may move the vector's elements and leave the reference
          // request dangling. For the same reason copy is read first: the old element count is the
          // new request's index.
          const uint64_t size = request.size;
          requests.push_back({size});
          harness.Event("downloader.range_request_started", {{"id", copy}, {"size", size}});
          break;
        }
        case 3:
          harness.Event("chunk_downloader.chunk_download_retried", {{"size", pick(500)}});
          break;
        case 4:
          harness.Event("seed_downloader.seeded_read_completed", {{"size", pick(500)}});
          break;
        case 5:
          harness.Event("executor.slice_written", {{"size", pick(500)}});
          harness.Event("executor.existing_external_chunks", {{"size", pick(500)}});
          break;
        default:
          request.received += pick(request.size / 2 + 2);
          harness.Event("downloader.range_request_data_received",
                        {{"id", id}, {"writtenBytes", request.received}});
          break;
      }
    }
    double last = 0;
    for (const ProgressState& state : harness.Reports()) {
      // The tolerance allows for rounding in doubles, not for a real step back.
      ASSERT_GE(state.percentage, last - 1e-9);
      ASSERT_LE(state.percentage, 100 + 1e-9);
      last = state.percentage;
    }
  }
}

// Events from many threads while phases start: the mutex keeps one
// callback at a time and every report within 0..100.
TEST(ProgressAggregator, EventsFromManyThreadsWhilePhasesStart) {
  // These atomics are declared before the harness, whose callback refers to them, and so outlive
  // it.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> outOfRange{false};
  ProgressHarness harness([&](const ProgressState& state) {
    // fetch_add returns the count before the call; anything but 0 means that another thread is
    // inside the callback at this moment.
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (state.percentage < 0 || state.percentage > 100) outOfRange = true;
    inside.fetch_sub(1);
  });
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (uint64_t i = 0; i < 200; ++i) {
        // Each thread has ids of its own, as i stays below 1000: thread 3 uses 3000 to 3199. A
        // restart therefore meets only the bytes of its own thread.
        const uint64_t id = t * 1000 + i;
        harness.Event("downloader.range_request_started", {{"id", id}, {"size", 100}});
        harness.Event("downloader.range_request_data_received", {{"id", id}, {"writtenBytes", 60}});
        harness.Event("downloader.range_request_started", {{"id", id}, {"size", 100}});
        harness.Event("executor.slice_written", {{"size", 10}});
        // The loop mixes events of the update, the chunking and the manifest download, so
        // whichever phase is current, some of them belong to it and others have to be ignored.
        harness.Event("rechunker.chunk_found", {{"size", 10}});
        harness.Event("downloader.file_download_length_received", {{"id", id}, {"size", 100}});
        harness.Event("downloader.range_request_completed", {{"id", id}});
      }
    });
  }
  // Releases all threads together once they exist, so that their events compete with the phase
  // starts below.
  go = true;
  for (int i = 0; i < 50; ++i) {
    harness.Aggregator().BeginUpdate(1000, 1000, 1000);
    harness.Aggregator().BeginChunking(1000, 10);
    harness.Aggregator().BeginManifestDownload();
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(outOfRange);
}

// A slow callback holds the mutex: events wait for it and none is lost.
TEST(ProgressAggregator, SlowCallbackLosesNoEvent) {
  std::atomic<int> calls{0};
  ProgressHarness harness([&](const ProgressState&) {
    // The first call is the report of BeginUpdate on the main thread, so the second, which sleeps,
    // is that of the first event to get through. The other events pile up behind it.
    if (calls.fetch_add(1) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  harness.Aggregator().BeginUpdate(0, 1600, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] { harness.Event("executor.slice_written", {{"size", 100}}); });
  }
  for (std::thread& thread : threads) thread.join();
  // One report of BeginUpdate and one for each of the 16 events. Reports are recorded in the order
  // in which the mutex was taken, so the last one holds the full 16 * 100 bytes.
  ASSERT_EQ(harness.Reports().size(), 17u);
  EXPECT_EQ(harness.Reports().back().writtenBytesDone, 1600u);
  EXPECT_EQ(harness.Reports().back().percentage, 100);
}

// Plan totals of a planned update: copies within f, a download repeated in
// g, a chunk of a deleted file kept in the cache.
TEST(ProgressAggregator, UpdateTotalsOfAPlan) {
  using namespace ManifestTesting;
  // Chunk n: compressed n + 40, uncompressed n * 10 (within zstd's bound).
  BodySpec body;
  BundleSpec bundle{0xB1, {}};
  for (uint64_t n = 1; n <= 6; ++n) {
    bundle.chunks.push_back({n, static_cast<uint32_t>(n + 40), static_cast<uint32_t>(n * 10)});
  }
  body.bundles = std::vector<BundleSpec>{bundle};
  body.tags.emplace();
  body.keys.emplace();
  body.directories = std::vector<DirectorySpec>{{1, 0, "a"}};
  body.chunkingParameterSets = std::vector<ParamsSpec>{{0, 2, 1, 2, 1 << 24}};
  FileSpec f;
  f.id = 1;
  f.name = "f";
  // The sizes follow from the chunks: f has 30 + 10 + 20 = 60 bytes, g has 40 + 60 + 40 = 140.
  f.chunkIds = {3, 1, 2};
  f.size = 60;
  FileSpec g;
  g.id = 2;
  g.name = "g";
  g.chunkIds = {4, 6, 4};
  g.size = 140;
  body.files = std::vector<FileSpec>{f, g};
  const std::vector<uint8_t> bytes = BuildManifestFile(BuildBody(body));
  auto manifest = ReadManifest(bytes.data(), bytes.size(), nullptr);
  ASSERT_FALSE(manifest.IsFailure()) << manifest.GetFailure().GetMessage();

  auto opened = OpenPatchDatabase(":memory:", {});
  ASSERT_FALSE(opened.IsFailure()) << opened.GetFailure().GetMessage();
  PatchDatabase& database = *opened.GetValue();
  // Records a file as installed, without any bytes on disk. row.size serves as the running offset:
  // for chunks 1, 2 and 5 the offsets are 0, 10 and 30, and the final size is 80. The file row is
  // written after the loop because only then is its size known.
  const auto install = [&](const std::string& path, std::vector<uint64_t> chunks) {
    PatchDatabase::FileRow row;
    row.pathId = PathId(path);
    row.path = path;
    std::vector<PatchDatabase::ChunkRow> rows;
    for (uint64_t id : chunks) {
      rows.push_back({row.pathId, row.size, id, static_cast<uint32_t>(id * 10)});
      row.size += id * 10;
    }
    ASSERT_FALSE(database.ReplaceFile(row).IsFailure());
    ASSERT_FALSE(database.ReplaceChunks(rows).IsFailure());
  };
  // Chunks 1 and 2 are wanted by the new f too, but at other offsets; chunk 5 isn't wanted by
  // either file.
  install("f", {1, 2, 5});
  install("old", {6});
  auto planned = CreateUpdatePlan(database, *manifest.GetValue(), {});
  ASSERT_FALSE(planned.IsFailure()) << planned.GetFailure().GetMessage();
  const UpdatePlan& plan = *planned.GetValue();
  // Chunk 4 occurs twice in g but is downloaded once, so its compressed size enters the download
  // total once while both copies count as written.
  ASSERT_EQ(plan.downloads, (std::vector<uint64_t>{3, 4}));
  ASSERT_TRUE(plan.IsReused(4) && plan.IsReused(6));

  std::vector<uint64_t> totals;
  ComputeUpdateProgressTotals(plan, *manifest.GetValue(), [&](uint64_t e, uint64_t w, uint64_t d) {
    totals = {e, w, d};
  });
  // E: chunks 1 and 2 copied within f, chunk 6 from the cache; W: both
  // files; D: chunks 3 and 4 compressed.
  EXPECT_EQ(totals, (std::vector<uint64_t>{10 + 20 + 60, 60 + 140, 43 + 44}));
}

}  // namespace
}  // namespace Kest
