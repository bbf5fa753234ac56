/*
 * Runs Tracing objects through their public calls and judges them by the trace file and log lines
 * they leave. In most cases a Tracing lives in an inner block, its destructor ends the file, and
 * then ParseOnlyFile reads it and Entries picks out records by their "t" kind. All cases share one
 * process-wide working directory, so each uses a log directory named after itself and must put
 * back what it changes outside it. A replaceable file system stalls the worker for the case about
 * dropped records. The remaining cases check the binding of API values, clock conversion and the
 * batch container.
 */
#include "services/tests/WorkingDirectory.h"
#include "services/Tracing.h"
#include "services/CompactJsonWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "foundation/InstallLayout.h"
#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "platform/FileSystem.h"
#include "remoting/server/AnswerBudget.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/Registry.h"

namespace Kest {
namespace {

namespace fs = std::filesystem;

using Testing::WorkingDirectory;
// This runs during static initialization because googletest wants global environments added before
// RUN_ALL_TESTS. SetUp then changes the directory before a fixture can ask for
// WorkingDirectory::Path().
const auto* const kEnvironment =
    Kest::Testing::InstallWorkingDirectory("kest-tracing");

// A file that cannot be opened gives an empty string, so callers see a missing trace as a failed
// parse or search.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class TracingTest : public ::testing::Test {
 protected:
  // The case name keeps the log directories of the fixture's cases apart within the shared working
  // directory. The log level is set here, before a Tracing exists, because several cases look for
  // its start and stop lines.
  TracingTest() {
    SetMinimumLogLevel(kLogOkay);
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The folder is the program's for every run of the case: a repeat starts
    // without the trace of the run before.
    std::error_code ec;
    // The path may also be a plain file, left when
    // LogDirectoryTakenByAFileWritesToTheWorkingDirectory stops at a failed assertion. remove_all
    // takes that away too, and the error code keeps the constructor from throwing.
    fs::remove_all(LogDirectory(), ec);
  }

  // buildInfo is JSON text that ends up as a nested object in the header, where BuildChangelist is
  // read back as the number 42. The maximum file count stays at its default, which the log reports
  // as 10.
  TracingSettings Settings() const {
    TracingSettings settings;
    settings.logDirectoryName = name_;
    settings.fileNameStem = "kestclient";
    settings.buildInfo = R"({"AppName":"Kest","BuildChangelist":42})";
    return settings;
  }

  fs::path LogDirectory() const { return fs::path(WorkingDirectory::Path()) / "Logs" / name_; }

  // Trace files of the test's log directory, by name.
  std::vector<fs::path> TraceFiles() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code, a directory that does not exist gives an empty list instead of an
    // exception, as after a run that created nothing.
    for (const auto& entry : fs::directory_iterator(LogDirectory(), ec)) {
      if (entry.path().string().ends_with("-tracing.json")) files.push_back(entry.path());
    }
    // directory_iterator promises no order. The names begin with a date and time, so sorting by
    // path puts older traces first.
    std::sort(files.begin(), files.end());
    return files;
  }

  // Old trace files with distinct modification times, oldest first.
  std::vector<fs::path> MakeOldFiles(int count) const {
    // An ofstream creates no missing folders, so the directory has to exist before the loop.
    fs::create_directories(LogDirectory());
    std::vector<fs::path> files;
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < count; ++i) {
      // Starting at 10 keeps the number two digits wide, so names sort in creation order: twelve
      // files run from 10 to 21.
      fs::path file = LogDirectory() / std::string("2020-01-01T00-00-")
                                            .append(std::to_string(10 + i))
                                            .append("_1_kestclient-tracing.json");
      std::ofstream(file) << "{}";
      // The files are created within moments of each other, so their ages are set by hand: the
      // first is 100 hours old, the twelfth 89. Name order and time order then agree, and
      // expectations hold whichever of the two pruning goes by.
      fs::last_write_time(file, now - std::chrono::hours(100 - i));
      files.push_back(file);
    }
    return files;
  }

  // The single trace file, parsed; fails the test otherwise.
  rapidjson::Document ParseOnlyFile() {
    rapidjson::Document document;
    const auto files = TraceFiles();
    EXPECT_EQ(files.size(), 1u);
    // ASSERT_EQ cannot be used in a function that returns a value. The early return hands back a
    // null document, for which Entries finds nothing.
    if (files.size() != 1) return document;
    const std::string text = ReadFile(files[0]);
    // The flag makes the parser reject invalid UTF-8, so a text cut in the middle of a character
    // fails here.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    EXPECT_FALSE(document.HasParseError());
    return document;
  }

  // Entries of one kind.
  static std::vector<const rapidjson::Value*> Entries(const rapidjson::Document& document,
                                                     const char* kind) {
    // The pointers lead into document, which must outlive them and stay unchanged.
    std::vector<const rapidjson::Value*> found;
    if (!document.IsObject()) return found;
    for (const auto& entry : document["entries"].GetArray()) {
      // RapidJSON compares the characters here, not the pointers.
      if (entry["t"] == kind) found.push_back(&entry);
    }
    return found;
  }

  static bool Logged(const CapturedLog& log, const std::string& text) {
    CapturedLog::Line line;
    return log.Find(text, &line);
  }

  std::string name_;
};

TEST_F(TracingTest, RunWritesANamedTraceFileThatParses) {
  // Declared outside the block so that it still captures the lines logged while Tracing is
  // destroyed, such as "Tracing stopped".
  CapturedLog log;
  {
    Tracing tracing(Settings());
    tracing.AddPhaseBegin("Init", 2);
    tracing.AddPhaseEnd("Init");
    tracing.AddDispatcherInfo({0, "Main Thread"});
  }
  const auto files = TraceFiles();
  ASSERT_EQ(files.size(), 1u);
  // The name is made of the local time, the process id and the stem, for example
  // 2024-01-02T03-04-05_1234_kestclient-tracing.json. Taking the id from getpid keeps the pattern
  // exact.
  const std::regex pattern("\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d_" + std::to_string(::getpid()) +
                           "_kestclient-tracing\\.json");
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), pattern)) << files[0];
  // A second parser reads the file, so its validity does not rest on RapidJSON alone. json.tool
  // exits with a nonzero status on malformed input.
  const std::string command = "/usr/bin/python3 -m json.tool '" + files[0].string() + "' > /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);

  const rapidjson::Document document = ParseOnlyFile();
  const auto& header = document["header"];
  EXPECT_STREQ(header["TraceFormatVersion"].GetString(), "1");
  // The header repeats the time in the file name character for character, so both must come from
  // the same clock reading.
  EXPECT_TRUE(files[0].filename().string().starts_with(header["LocalDateTime"].GetString()));
  // A present-day count of seconds or milliseconds since 1970 lies far below this bound, so a
  // timestamp in too coarse a unit fails.
  EXPECT_GT(header["InitialSystemClockTimestamp"].GetUint64(), 1'700'000'000'000'000ull);
  EXPECT_EQ(header["BuildInfo"]["BuildChangelist"].GetInt(), 42);
  ASSERT_EQ(header["RecurringJobNames"].Size(), 1u);
  EXPECT_STREQ(header["RecurringJobNames"][0].GetString(), "clientsysinfo");
  EXPECT_EQ(Entries(document, "pb1").size(), 1u);
  EXPECT_EQ(Entries(document, "pe1").size(), 1u);
  EXPECT_EQ(Entries(document, "di1").size(), 1u);
  EXPECT_EQ(Entries(document, "end").size(), 1u);

  for (const char* text : {"Tracing started", "Tracing worker thread running.",
                           "Keeping up to 10 tracing logs.", "Tracing CompactJsonWriter at ",
                           "Tracing stopping", "Joining tracing worker thread.",
                           "Tracing worker thread exiting.", "Tracing stopped"}) {
    EXPECT_TRUE(Logged(log, text)) << text;
  }
  // The disabled and failed-init cases expect this line; its absence shows that a writer was set
  // up.
  EXPECT_FALSE(Logged(log, "No tracing writers."));
}

// Three old files and a maximum of 2 leave one, the newest: room is made for a new file even
// though none is written. The record added meanwhile has no writer to go to and leaves no trace.
TEST_F(TracingTest, DisabledWritesNoFileButStillPrunes) {
  const auto old = MakeOldFiles(3);
  CapturedLog log;
  {
    TracingSettings settings = Settings();
    settings.enabled = false;
    settings.maxTraceFileCount = 2;
    Tracing tracing(settings);
    tracing.AddPhaseEnd("dropped");
  }
  EXPECT_EQ(TraceFiles(), std::vector<fs::path>{old.back()});
  EXPECT_TRUE(Logged(log, "Tracing is disabled."));
  EXPECT_TRUE(Logged(log, "No tracing writers."));
}

TEST_F(TracingTest, PruningLeavesOneFewerOldFilesThanTheMaximum) {
  // The maximum counts the new file as well: 10 keeps 9 old files. At 1 and below no old file
  // stays, but the new one is still written.
  struct Case {
    int32_t maximum;
    size_t oldFilesLeft;
  } cases[] = {{1, 0}, {10, 9}, {0, 0}, {-5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maximum);
    std::error_code ec;
    // The cases share one directory, so each starts over with twelve old files, more than any
    // maximum in the table.
    fs::remove_all(LogDirectory(), ec);
    const auto old = MakeOldFiles(12);
    // Pruning must leave files that are not traces alone, even when it removes every old trace.
    std::ofstream(LogDirectory() / "other.log") << "kept";
    {
      TracingSettings settings = Settings();
      settings.maxTraceFileCount = c.maximum;
      Tracing tracing(settings);
    }
    const auto files = TraceFiles();
    ASSERT_EQ(files.size(), c.oldFilesLeft + 1);  // the new file sorts after the old ones
    // The survivors must be the newest old files. For a maximum of 10, files[0] to files[8] are
    // compared with old[3] to old[11]. The size assertion above also makes end() - 1 valid.
    EXPECT_TRUE(std::equal(files.begin(), files.end() - 1, old.end() - c.oldFilesLeft));
    EXPECT_TRUE(fs::exists(LogDirectory() / "other.log"));
  }
}

TEST_F(TracingTest, LogDirectoryTakenByAFileWritesToTheWorkingDirectory) {
  // Only the parent is created, so that a plain file can take the place of the log directory and
  // make its creation fail.
  fs::create_directories(LogDirectory().parent_path());
  std::ofstream(LogDirectory()) << "not a directory";
  { Tracing tracing(Settings()); tracing.AddPhaseEnd("here"); }
  std::vector<fs::path> inWorkingDirectory;
  for (const auto& entry : fs::directory_iterator(WorkingDirectory::Path())) {
    if (entry.path().string().ends_with("_kestclient-tracing.json")) inWorkingDirectory.push_back(entry.path());
  }
  ASSERT_EQ(inWorkingDirectory.size(), 1u);
  // The text is searched directly because ParseOnlyFile looks only into the log directory.
  EXPECT_NE(ReadFile(inWorkingDirectory[0]).find("\"na\":\"here\""), std::string::npos);
  // The working directory outlives the case. A trace left here would make a repeated run find two
  // files.
  fs::remove(inWorkingDirectory[0]);
  fs::remove(LogDirectory());
}

TEST_F(TracingTest, RemovedWorkingDirectoryFailsInitAndStillDrainsBatches) {
  const std::string base = WorkingDirectory::Path();
  // The process still stands in the removed folder, so neither the log directory nor the working
  // directory can take a trace file and the writer's Init has to fail.
  fs::remove_all(base);
  CapturedLog log;
  {
    Tracing tracing(Settings());
    for (int i = 0; i < 1000; ++i) tracing.AddEvent("e", "a", "b", "", "");
    // The pause gives the worker time to take the first burst, so that records arrive both early
    // and late in its life. With no writer it still has to accept and discard them.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int i = 0; i < 1000; ++i) tracing.AddPhaseEnd("p");
  }
  EXPECT_TRUE(Logged(log, "Failed to Init CompactJsonWriter at "));
  EXPECT_TRUE(Logged(log, "No tracing writers."));
  EXPECT_FALSE(Logged(log, "Failed to add tracing data"));
  fs::create_directories(base);
  // Creating the path again is not enough: the process's current directory is still the deleted
  // folder, not the new one of the same name. Without the chdir, later cases would be unable to
  // create files by relative path.
  ASSERT_EQ(::chdir(base.c_str()), 0);
}

TEST_F(TracingTest, RecordsFromManyThreadsBeforeDestructionAreAllWritten) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  {
    Tracing tracing(Settings());
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&tracing, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // The ids of the threads do not overlap: thread t uses t * 500 to t * 500 + 499, so
          // together they cover 0 to 1999.
          tracing.AddLocalRequest(static_cast<uint64_t>(t) * kPerThread + i, t, "dst", "m", 0);
        }
      });
    }
    // The producers hold a reference to tracing and must end before it is destroyed. Only records
    // added before destruction begins are promised to be written.
    for (auto& producer : producers) producer.join();
  }
  const rapidjson::Document document = ParseOnlyFile();
  const auto requests = Entries(document, "lr1");
  ASSERT_EQ(requests.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<bool> seen(kThreads * kPerThread);
  // The total alone could hide a lost record behind a duplicated one. Marking each id shows that
  // all 2000 are different.
  for (const auto* entry : requests) seen[(*entry)["ri"].GetUint64()] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kPerThread);
}

TEST_F(TracingTest, JobRecordAndFirstEventShareABatch) {
  // Kinds leave a batch in a fixed order, so a kind that sorts before the
  // line above it starts the next batch.
  const std::vector<std::string> order = {"sm1", "e1",  "pb1", "pe1", "su1", "un1",
                                          "ns1", "di1", "dw1", "sd1", "se1", "er1",
                                          "re1", "lr1", "rl1", "pr1", "rp1", "end"};
  // Three threads draw ids from this counter. It starts at 1, so nextJob - 1 is the number of jobs
  // added once the threads have joined.
  std::atomic<uint64_t> nextJob{1};
  {
    Tracing tracing(Settings());
    std::vector<std::thread> producers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int t = 0; t < 3; ++t) {
      producers.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) {
          const uint64_t id = nextJob++;
          // The marker's kind, pe1, ranks before the job kinds. Without it, a batch ending in sd1
          // followed by one starting with se1 would look like a single batch, and a split pair
          // could go unnoticed.
          tracing.AddPhaseEnd("marker");
          tracing.AddJobRecord({id, 0, "Work", 1, 2, ""},
                               {Tracing::NowMicroseconds(), id, 0, 0, kJobEventQueued});
          tracing.AddDispatcherWake({Tracing::NowMicroseconds(), 0, 1});
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    }
    for (auto& producer : producers) producer.join();
  }
  const rapidjson::Document document = ParseOnlyFile();
  std::map<uint64_t, size_t> recordBatch;
  size_t batch = 0, previous = 0, batchesWithJobs = 0, checked = 0;
  for (const auto& entry : document["entries"].GetArray()) {
    const std::string kind = entry["t"].GetString();
    // A kind missing from order gets the rank 18, after "end".
    const size_t rank = std::find(order.begin(), order.end(), kind) - order.begin();
    // For example pe1, dw1, sd1, se1 have ranks 3, 8, 9, 10; a pe1 that follows drops back to 3
    // and so opens the next batch. Equal ranks stay in the same batch.
    if (rank < previous) ++batch;
    previous = rank;
    if (kind == "sd1") {
      if (recordBatch.empty() || recordBatch.rbegin()->second != batch) ++batchesWithJobs;
      recordBatch[entry["ji"].GetUint64()] = batch;
    } else if (kind == "se1") {
      // at() throws when no record for the job came earlier, so an event written before its job
      // record also fails the test.
      ASSERT_EQ(recordBatch.at(entry["ji"].GetUint64()), batch);
      ++checked;
    }
  }
  EXPECT_EQ(checked, nextJob - 1);
  // If everything had fallen into one batch, the comparison above would hold trivially.
  EXPECT_GT(batchesWithJobs, 1u);
}

// The loop adds records without pausing, so those still waiting at the end of the block have to be
// written during destruction. The exact count shows that none is lost there.
TEST_F(TracingTest, HundredThousandRecordsAreAllWritten) {
  constexpr size_t kRecords = 100'000;
  {
    Tracing tracing(Settings());
    for (size_t i = 0; i < kRecords; ++i) tracing.AddEventFired("OnTick", static_cast<uint32_t>(i));
  }
  const rapidjson::Document document = ParseOnlyFile();
  EXPECT_EQ(Entries(document, "ns1").size(), kRecords);
}

// A disk on which the opening of the trace file, and its writes once the
// test holds it again, wait until the test lets them go (at most 30 s), so
// the tracing worker stays behind meanwhile.
class HeldTraceFileSystem : public Platform::FileSystem {
 public:
  // Installs itself for the whole process and remembers the file system that was in place, which
  // the destructor puts back.
  HeldTraceFileSystem() : previous_(Platform::SetFileSystem(this)) {}
  ~HeldTraceFileSystem() override {
    // Lets go of a thread still in Wait before this layer is taken out of use.
    Release();
    Platform::SetFileSystem(previous_);
  }

  int Open(const char* path, int flags, mode_t mode) override {
    // Other files must pass untouched, or unrelated output of the process would stall as well.
    if (!std::string_view(path).ends_with("-tracing.json")) {
      return Platform::FileSystem::Open(path, flags, mode);
    }
    Wait();
    const int fd = Platform::FileSystem::Open(path, flags, mode);
    // The descriptor is shared with Write, which recognizes the trace file by it. The lock is
    // taken only now because Wait locks the same mutex.
    std::lock_guard lock(mutex_);
    traceFd_ = fd;
    return fd;
  }

  ssize_t Write(int fd, const void* data, size_t size) override {
    bool trace = false;
    {
      std::lock_guard lock(mutex_);
      trace = fd == traceFd_;
    }
    // Called after the inner block has given up the lock: Wait locks mutex_ itself, and std::mutex
    // cannot be locked twice by one thread.
    if (trace) Wait();
    return Platform::FileSystem::Write(fd, data, size);
  }

  bool WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a worker that was held before this call. The result is false when
    // nothing was held within the time limit.
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
  }

  void Release() {
    std::lock_guard lock(mutex_);
    // Stays set, so later opens and writes pass without waiting until Hold is called.
    released_ = true;
    changed_.notify_all();
  }

  // The next write to the trace file waits again.
  void Hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
    // Without this reset, WaitUntilHeld would return at once on account of the earlier stall.
    held_ = false;
  }

 private:
  void Wait() {
    std::unique_lock lock(mutex_);
    if (released_) return;
    held_ = true;
    // One condition variable serves both directions: the test waits for held_, the worker for
    // released_.
    changed_.notify_all();
    // The limit matters when an assertion ends the test early. Tracing, declared after the disk,
    // is then destroyed first and would wait for a worker that nobody releases.
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
  }

  Platform::FileSystem* previous_;  // null: the default layer
  std::mutex mutex_;
  std::condition_variable changed_;
  int traceFd_ = -1;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(TracingTest, RecordsPastTheBoundWaitingForTheWorkerAreDroppedAndCounted) {
  // Records about as large as the tracing API makes: four texts of 4 KiB.
  const std::string text(kMaxTraceApiTextBytes, 'x');
  // The fill has to be larger than kHostTraceRecordBytes, or nothing would be dropped.
  constexpr size_t kRecords = 2400;  // about 38 MiB
  CapturedLog log;
  size_t held = 0;
  uint64_t dropped = 0;
  uint64_t droppedAgain = 0;
  // Waits (at most 10 s) until the worker took what was queued.
  const auto taken = [](Tracing& tracing) {
    for (int i = 0; i < 1000 && tracing.HeldBytes() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return tracing.HeldBytes() == 0;
  };
  {
    // Declared before tracing so that it is in place when the trace file is opened and stays until
    // the worker has finished.
    HeldTraceFileSystem disk;
    Tracing tracing(Settings());
    // From here on the worker is stuck in Open and takes nothing from the queue, so the counts
    // below depend on this thread alone.
    ASSERT_TRUE(disk.WaitUntilHeld());
    for (size_t i = 0; i < kRecords; ++i) {
      tracing.AddEvent("r" + std::to_string(i), text, text, text, text);
    }
    // Small records that still fit between dropped ones do not start a new
    // run of drops.
    for (int i = 0; i < 3; ++i) {
      tracing.AddPhaseEnd("small");
      tracing.AddEvent("large", text, text, text, text);
    }
    // A job larger than the room left is dropped with its first event.
    tracing.AddJobRecord({1, 0, "Work", 1, 2, std::string(6 * kMaxTraceApiTextBytes, 'j')},
                         {Tracing::NowMicroseconds(), 1, 0, 0, 0});
    // Both values are read before Release, while the queue is still full.
    held = tracing.HeldBytes();
    dropped = tracing.DroppedRecords();
    disk.Release();
    // Once the worker took them, records as large as the dropped ones are
    // kept again.
    EXPECT_TRUE(taken(tracing));
    tracing.AddEvent("after", text, text, text, text);
    EXPECT_EQ(tracing.DroppedRecords(), dropped);
    // A pass without drops ends the run; the worker falls behind once more
    // and a second run of drops begins.
    EXPECT_TRUE(taken(tracing));
    // The queue is empty at this point, so the small record that follows is what brings the worker
    // to a write, where it stalls.
    disk.Hold();
    tracing.AddEvent("held", "", "", "", "");
    // Ensures that the worker has already taken "held", so the second fill starts with an empty
    // queue.
    EXPECT_TRUE(disk.WaitUntilHeld());
    for (size_t i = 0; i < kRecords; ++i) {
      tracing.AddEvent("s" + std::to_string(i), text, text, text, text);
    }
    // DroppedRecords is a running total; the difference is the share of the second run.
    droppedAgain = tracing.DroppedRecords() - dropped;
    disk.Release();
  }
  EXPECT_LE(held, kHostTraceRecordBytes);
  // A full queue has less room left than one large record of four texts. Five texts, each with 100
  // bytes to spare, leave a margin for the names and the bookkeeping of a record.
  EXPECT_GT(held, kHostTraceRecordBytes - 5 * (kMaxTraceApiTextBytes + 100));
  ASSERT_GT(dropped, 2u);
  ASSERT_GT(droppedAgain, 0u);

  const rapidjson::Document document = ParseOnlyFile();
  // Kept records of each fill, in order: the newest are dropped.
  size_t kept[2] = {0, 0};
  std::vector<std::string> others;
  for (const rapidjson::Value* entry : Entries(document, "e1")) {
    const std::string name = (*entry)["na"].GetString();
    const size_t fill = name.starts_with("s") ? 1 : 0;
    // The length check keeps out events whose names merely begin with r or s; those go into
    // others.
    if ((name.starts_with("r") || name.starts_with("s")) &&
        (*entry)["de"].GetStringLength() == text.size()) {
      // The n-th kept record of a fill must carry the number n, so a gap or a swap shows at the
      // first name that differs.
      EXPECT_EQ(name, (fill == 0 ? "r" : "s") + std::to_string(kept[fill]));
      ++kept[fill];
    } else {
      others.push_back(name == kDroppedRecordsEventName ? name + ": " + (*entry)["de"].GetString()
                                                        : name);
    }
  }
  // Besides the fill, dropped counts the three "large" events and the job with its event. If 2000
  // of the 2400 were kept, dropped would be 405, and 2000 + 405 - 2 - 3 gives 2400.
  EXPECT_EQ(kept[0] + dropped - 2 - 3, kRecords);
  EXPECT_EQ(kept[1] + droppedAgain, kRecords);
  EXPECT_EQ(Entries(document, "pe1").size(), 3u);
  const auto droppedLine = [](uint64_t count) {
    return std::string(kDroppedRecordsEventName) + ": " + std::to_string(count) +
           " trace records were dropped: the records waiting for the tracing worker held " +
           std::to_string(kHostTraceRecordBytes) + " bytes.";
  };
  // The order counts too: the first report comes before "after", the first event added once the
  // queue was taken, and the second one after "held".
  const std::vector<std::string> expected = {droppedLine(dropped), "after", "held",
                                             droppedLine(droppedAgain)};
  EXPECT_EQ(others, expected);
  // A job and its first event are dropped as a pair, so the file holds no event whose job is
  // unknown.
  EXPECT_TRUE(Entries(document, "sd1").empty());
  EXPECT_TRUE(Entries(document, "se1").empty());
  size_t warnings = 0;
  for (const CapturedLog::Line& line : log.Lines()) {
    if (line.message.find("records are dropped and counted") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << "one warning a run of drops";
  // The line logged at the end adds up both runs, while each event in the file reports only its
  // own.
  EXPECT_TRUE(
      Logged(log, std::to_string(dropped + droppedAgain) + " trace records were dropped while"));
}

// ---- the tracing API's values ----

TEST_F(TracingTest, ApiTypesRegisterWithTheirIdsAndNames) {
  BindingRegistry registry;
  RegisterTracingApiTypes(registry);
  RegisterTracingApiTypes(registry);  // a second time changes nothing
  // entries counts the fields of a structure but the named values of an enumeration.
  struct Case {
    const char* name;
    const StaticType& type;
    uint32_t id;
    bool isEnum;
    size_t entries;
  } cases[] = {
      {"TracingEventV1", StaticType::Get<TracingEventV1>(), 0x14F68F69, false, 6},
      {"TracingModuleV1", StaticType::Get<TracingModuleV1>(), 0x7D36FF1B, false, 4},
      {"TracingPhaseBeginV1", StaticType::Get<TracingPhaseBeginV1>(), 0x0B8D96CB, false, 3},
      {"TracingPhaseEndV1", StaticType::Get<TracingPhaseEndV1>(), 0x7DB0F6CB, false, 2},
      {"TracingModuleThreadingModelV1", StaticType::Get<TracingModuleThreadingModelV1>(), 0xE7C1E62C, true, 6},
      {"TracingModuleTypeV1", StaticType::Get<TracingModuleTypeV1>(), 0xEEC28FC3, true, 6},
      {"TracingPhaseImportanceV1", StaticType::Get<TracingPhaseImportanceV1>(), 0xA3F3F2CA, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.type.id, c.id);
    char idText[16];
    // The static type name is the id in eight uppercase hex digits with leading zeros, such as
    // #0B8D96CB. The readable name comes from the registry's description.
    std::snprintf(idText, sizeof idText, "#%08X", c.id);
    EXPECT_STREQ(c.type.name, idText);
    const TypeDescription* description = registry.FindType(c.type);
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->name, c.name);
    EXPECT_EQ(description->isEnum, c.isEnum);
    EXPECT_EQ(c.isEnum ? description->values.size() : description->fields.size(), c.entries);
  }
  // The texts are compared with their case, so kBackEndPlugin and kBackendOther must keep their
  // different spellings.
  struct Name {
    const StaticType& type;
    int32_t value;
    const char* name;
  } names[] = {
      {StaticType::Get<TracingPhaseImportanceV1>(), 0, "trivial"},
      {StaticType::Get<TracingPhaseImportanceV1>(), 1, "minor"},
      {StaticType::Get<TracingPhaseImportanceV1>(), 2, "major"},
      {StaticType::Get<TracingModuleTypeV1>(), 0, "kUnknown"},
      {StaticType::Get<TracingModuleTypeV1>(), 1, "kRemoteAppModule"},
      {StaticType::Get<TracingModuleTypeV1>(), 2, "kBackEndPlugin"},
      {StaticType::Get<TracingModuleTypeV1>(), 3, "kBackendOther"},
      {StaticType::Get<TracingModuleTypeV1>(), 4, "kFrontEndPlugin"},
      {StaticType::Get<TracingModuleTypeV1>(), 5, "kRemotingSource"},
      {StaticType::Get<TracingModuleThreadingModelV1>(), 0, "kNone"},
      {StaticType::Get<TracingModuleThreadingModelV1>(), 1, "kMainThread"},
      {StaticType::Get<TracingModuleThreadingModelV1>(), 2, "kDedicated"},
      {StaticType::Get<TracingModuleThreadingModelV1>(), 3, "kSequential"},
      {StaticType::Get<TracingModuleThreadingModelV1>(), 4, "kConcurrent"},
      {StaticType::Get<TracingModuleThreadingModelV1>(), 5, "kParallel"},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    const char* found = registry.EnumValueName(n.type, n.value);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, n.name);
  }
  const TypeDescription* module = registry.FindType(StaticType::Get<TracingModuleV1>());
  std::vector<std::string> members;
  for (const auto& field : module->fields) members.push_back(field.name);
  // The order of the fields is checked as well as their names.
  EXPECT_EQ(members, (std::vector<std::string>{"moduleId", "name", "type", "threadingModel"}));
}

// Binds a JSON argument into a value as the API's adapters do.
template <typename T>
T Bind(const BindingRegistry& registry, const std::string& json, BindingResult* status = nullptr) {
  T value{};
  BindingResult local;
  // A test that expects a failed binding passes status to inspect it; for the others the result
  // stays local.
  BindingResult& result = status ? *status : local;
  const BindingResult parsed = ParseJson(json);
  EXPECT_TRUE(parsed.Succeeded());
  ValueToNativeStruct(result, &value, parsed.value, "value", registry.FindType(StaticType::Get<T>()),
                      &registry, 0);
  return value;
}

TEST_F(TracingTest, ApiValuesBecomeRecords) {
  BindingRegistry registry;
  RegisterTracingApiTypes(registry);
  {
    Tracing tracing(Settings());
    tracing.RecordApiPhaseBegin(Bind<TracingPhaseBeginV1>(registry, R"({"when":0,"name":"Default"})"));
    tracing.RecordApiPhaseBegin(
        Bind<TracingPhaseBeginV1>(registry, R"({"when":0,"name":"Minor","importance":"minor"})"));
    // Recorded before the event so that its name is known by then: the event's source "Shop" is
    // written as the id 12, while "Bank" matches no module and stays a name.
    tracing.RecordApiModule(Bind<TracingModuleV1>(
        registry, R"({"moduleId":12,"name":"Shop","type":"kFrontEndPlugin","threadingModel":"kParallel"})"));
    tracing.RecordApiEvent(Bind<TracingEventV1>(
        registry, R"({"when":0,"name":"Bought","src":"Shop","dest":"Bank","tags":"x","details":"q\"d"})"));
    tracing.RecordApiPhaseEnd(Bind<TracingPhaseEndV1>(registry, R"({"name":"Default"})"));

    BindingResult status;
    // An unknown enumeration name fails the binding, and the value is never recorded, so the file
    // still has just two phase begins.
    Bind<TracingPhaseBeginV1>(registry, R"({"name":"Bad","importance":"huge"})", &status);
    EXPECT_FALSE(status.Succeeded());
  }
  const rapidjson::Document document = ParseOnlyFile();
  const auto begins = Entries(document, "pb1");
  ASSERT_EQ(begins.size(), 2u);
  // A phase without an importance is recorded as 2, major. The importance is written as a string,
  // the module type and threading model as numbers.
  EXPECT_STREQ((*begins[0])["im"].GetString(), "2");
  EXPECT_STREQ((*begins[1])["im"].GetString(), "1");
  EXPECT_EQ((*begins[0])["ts"].GetUint64(), 0u);
  const auto modules = Entries(document, "sm1");
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ((*modules[0])["mi"].GetUint(), 12u);
  EXPECT_EQ((*modules[0])["mt"].GetInt(), 4);
  EXPECT_EQ((*modules[0])["tm"].GetInt(), 5);
  const auto events = Entries(document, "e1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ((*events[0])["ts"].GetUint64(), 0u);
  EXPECT_EQ((*events[0])["sm"].GetUint(), 12u);
  EXPECT_STREQ((*events[0])["dn"].GetString(), "Bank");
  EXPECT_STREQ((*events[0])["de"].GetString(), "q\"d");
}

// Each text of an API record is cut to kMaxTraceApiTextBytes as it is
// recorded, before a character that would cross the bound.
TEST_F(TracingTest, ApiTextsAreCutOnACharacterStart) {
  // One character of three bytes in UTF-8, so a cut can fall inside it.
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string text;
    size_t written;  // bytes of each text in the file
  };
  // With a bound of 4096, 4095 letters and the euro sign make 4098 bytes; cutting at 4096 would
  // keep one byte of the sign, so the cut moves back to 4095. With 4093 letters the sign ends
  // exactly at the bound and stays.
  const Case cases[] = {
      {"long text", std::string(60'000, 'x'), kMaxTraceApiTextBytes},
      {"character across the bound", std::string(kMaxTraceApiTextBytes - 1, 'a') + euro,
       kMaxTraceApiTextBytes - 1},
      {"character ending at the bound", std::string(kMaxTraceApiTextBytes - 3, 'a') + euro,
       kMaxTraceApiTextBytes},
      {"short text", "Shop", 4},
  };
  BindingRegistry registry;
  RegisterTracingApiTypes(registry);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(LogDirectory(), ec);
    const std::string& t = c.text;
    {
      Tracing tracing(Settings());
      tracing.RecordApiModule(Bind<TracingModuleV1>(
          registry, R"({"moduleId":1,"name":")" + t + R"(","type":"kUnknown","threadingModel":"kNone"})"));
      tracing.RecordApiEvent(Bind<TracingEventV1>(
          registry, R"({"when":0,"name":")" + t + R"(","src":")" + t + R"(","dest":")" + t +
                        R"(","tags":")" + t + R"(","details":")" + t + R"("})"));
      tracing.RecordApiPhaseBegin(
          Bind<TracingPhaseBeginV1>(registry, R"({"when":0,"name":")" + t + R"(","importance":"minor"})"));
      tracing.RecordApiPhaseEnd(Bind<TracingPhaseEndV1>(registry, R"({"when":0,"name":")" + t + R"("})"));
    }
    const rapidjson::Document document = ParseOnlyFile();
    const auto modules = Entries(document, "sm1");
    const auto events = Entries(document, "e1");
    const auto begins = Entries(document, "pb1");
    const auto ends = Entries(document, "pe1");
    ASSERT_EQ(modules.size(), 1u);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(begins.size(), 1u);
    ASSERT_EQ(ends.size(), 1u);
    // Lengths first, so that a text left whole fails with a short message.
    const std::string written = t.substr(0, c.written);
    // An ASSERT inside the lambda leaves only the lambda, so the other keys are still checked.
    auto expectWritten = [&written](const rapidjson::Value& value, const char* key) {
      ASSERT_TRUE(value.HasMember(key)) << key;
      EXPECT_EQ(value[key].GetStringLength(), written.size()) << key;
      // Compared as a truth value so that a mismatch does not print both texts in full.
      EXPECT_TRUE(value[key].GetString() == written) << key;
    };
    expectWritten(*modules[0], "na");
    expectWritten(*begins[0], "na");
    expectWritten(*ends[0], "na");
    const rapidjson::Value& event = *events[0];
    for (const char* key : {"na", "tg", "de"}) expectWritten(event, key);
    // A name the module map keeps is written as the module's id.
    for (const char* key : {"sn", "dn"}) {
      if (event.HasMember(key)) expectWritten(event, key);
    }
    // A module name above kMaxTraceModuleNameBytes is not kept in the module map, so the event
    // names its source in full instead of giving an id.
    EXPECT_EQ(event.HasMember("sm"), c.written <= kMaxTraceModuleNameBytes);
  }
}

TEST(TracingTimeTest, WallClockTimesConvertToTheSteadyBase) {
  // The ticks are tenths of a microsecond: 10,000,000 of them make one second, or 1,000,000
  // microseconds.
  const uint64_t wallNow = WallClockTicksSince1970() / 10;
  const uint64_t converted = Tracing::WallClockToTraceTime(wallNow - 5'000'000);
  const uint64_t steadyNow = Tracing::NowMicroseconds();
  // The two clocks are read one after the other, so the result can only be close; 50 milliseconds
  // are allowed.
  EXPECT_NEAR(static_cast<double>(converted), static_cast<double>(steadyNow) - 5'000'000.0, 50'000.0);

  // Zero is kept as it is instead of being converted as a moment in 1970.
  EXPECT_EQ(Tracing::WallClockToTraceTime(0), 0u);

  const uint64_t before = Tracing::NowMicroseconds();
  // A time one hour ahead is brought back to the present, so it lies between the two readings
  // around the call.
  const uint64_t future = Tracing::WallClockToTraceTime(wallNow + 3'600'000'000ull);
  const uint64_t after = Tracing::NowMicroseconds();
  EXPECT_GE(future, before);
  EXPECT_LE(future, after);
}

TEST(TraceRecordBatchTest, SwapClearAndEmptiness) {
  TraceRecordBatch live;
  EXPECT_TRUE(live.IsEmpty());
  live.dispatcherInfos.push_back(std::make_unique<DispatcherInfoRecord>());
  EXPECT_FALSE(live.IsEmpty());
  TraceRecordBatch local;
  // Swapping with an empty batch empties live and hands its one record over to local.
  live.Swap(local);
  EXPECT_TRUE(live.IsEmpty());
  EXPECT_EQ(local.RecordCount(), 1u);
  local.modules.push_back(std::make_unique<ModuleRecord>());
  local.jobs.push_back(std::make_unique<JobRecord>());
  // Clear must keep the vectors' memory, so that a batch used again does not have to grow from
  // nothing.
  const size_t capacity = local.jobs.capacity();
  local.Clear();
  EXPECT_TRUE(local.IsEmpty());
  EXPECT_EQ(local.jobs.capacity(), capacity);
}

}  // namespace
}  // namespace Kest
