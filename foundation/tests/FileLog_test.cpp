/*
 * Exercises the log targets that write to files: FileLogTarget, which writes as a line is logged,
 * and AsyncFileLogger, which queues lines for a writer thread, together with the pruning of old
 * files and the log of a whole run. The fixture gives each test a temporary directory and a hold
 * on the logger. A target attaches on Open or Start, receives what LogPrintf sends and detaches on
 * Close. Tests of the writer's wake-up rules use the Slow settings, so that a line in the file is
 * the result of one known cause.
 */
#include "foundation/FileLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/tests/CapturedLog.h"
#include "platform/EventWaitFault.h"

namespace Kest {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A file that cannot be opened gives an empty string, so a polling test can simply try again.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The newline at the end of the text does not produce an extra empty element, so the size equals
// the number of lines written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls until the predicate holds or the bound passes.
bool WaitUntil(const std::function<bool()>& done, milliseconds bound = milliseconds(5000)) {
  // The steady clock is not moved by changes to the system time. The predicate is tested before
  // the time, so it runs at least once even with a bound of zero.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AcquireLogger();
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kest-filelog-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The closing slash lets tests append a file name directly.
    dir_ = std::string(pattern) + "/";
  }
  void TearDown() override {
    // The targets are locals of the test body and are gone by now, so the directory is removed
    // after the last writer has closed its file.
    ReleaseLogger();
    fs::remove_all(dir_);
  }

  static LogTargetSettings Settings(const char* lineTemplate = "#L| #M") {
    LogTargetSettings settings;
    settings.level = kLogOkay;
    settings.lineTemplate = lineTemplate;
    return settings;
  }
  FileLogSettings FileSettings(const std::string& name) const {
    FileLogSettings settings;
    settings.pathTemplate = dir_ + name;
    return settings;
  }
  // Keeps the writer from writing on its own during a test. The second number is the queue length
  // that wakes it, as the batch of 100 lines further down shows.
  static AsyncFileLoggerSettings Slow() { return AsyncFileLoggerSettings{60000, 100}; }

  std::string dir_;
};

TEST_F(FileLogTest, OpenNamesTheFileAndWritesTheHeaderFirst) {
  SetMinimumLogLevel(kLogError + 10);  // the header does not go through the logger
  FileLogTarget target;
  target.Open(Settings(), FileSettings("#D_#P_x.log"));
  ASSERT_TRUE(target.IsOpen());
  EXPECT_TRUE(target.IsAttached());
  const std::string name = fs::path(target.GetPath()).filename();
  // "#D" becomes the date and time and "#P" the process id. The time in the name uses dashes,
  // while the header line inside the file uses colons.
  EXPECT_TRUE(std::regex_match(
      name, std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d_)" + std::to_string(getpid()) + "_x.log")))
      << name;
  EXPECT_STREQ(target.GetName(), name.c_str());
  // The threshold raised above would stop a warning, so it is lowered before the line is logged.
  SetMinimumLogLevel(kLogWarn);
  LogPrintf(kLogWarn, kLogTst, "line %d", 1);
  // The file is read while the target is still open, so the line must have reached it without a
  // flush or a close.
  const auto lines = Lines(ReadFile(target.GetPath()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(ALWAYS\| Logging started at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")))
      << lines[0];
  EXPECT_EQ(lines[1], "  WARN| line 1");
}

TEST_F(FileLogTest, PathWithoutCodesKeepsItsNameWithSlashes) {
  // The directory must exist beforehand, because Open does not create one; the missing directory
  // case in the next test relies on that.
  fs::create_directory(dir_ + "sub");
  FileLogTarget target;
  target.Open(Settings(), FileSettings("sub\\plain.log"), "initial\n", 8);
  EXPECT_EQ(target.GetPath(), dir_ + "sub/plain.log");
  target.Close();
  EXPECT_EQ(ReadFile(dir_ + "sub/plain.log"), "initial\n");  // initial data replaces the header
}

TEST_F(FileLogTest, OpenFailureIsSilentAndDetached) {
  struct Case {
    const char* name;
    // The row with the NUL byte gives the length 7 explicitly: five characters, the NUL and "y".
    // Without it the string would end at "x.log". The check after the loop makes sure that no file
    // of that shortened name was created.
    std::string path;
  } cases[] = {
      {"missing directory", "missing/dir/x.log"},
      {"NUL byte", std::string("x.log\0y", 7)},
      {"4000 characters", std::string(4000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileLogTarget target;
    target.Open(Settings(), FileSettings(c.path));
    EXPECT_FALSE(target.IsOpen());
    EXPECT_FALSE(target.IsAttached());
    LogPrintf(kLogWarn, kLogTst, "dropped");
    // An unopened target accepts an entry and drops it, so the caller sees no error.
    EXPECT_TRUE(target.Write(LogEntry{}));
  }
  EXPECT_FALSE(fs::exists(dir_ + "x.log"));
}

TEST_F(FileLogTest, SizeLimitWritesOneNoticeThenCounts) {
  FileLogTarget target;
  FileLogSettings settings = FileSettings("limit.log");
  settings.maximumSize = 100;
  // Initial data of length 0 takes the header's place, so the count starts at 0.
  target.Open(Settings("#M"), settings, "", 0);
  const std::string line(29, 'x');  // 30 bytes with the newline
  for (int i = 0; i < 6; ++i) LogPrintf(kLogWarn, kLogTst, "%s", line.c_str());
  EXPECT_TRUE(target.IsLimitReached());
  // Three lines make 90 bytes, and the fourth crosses the limit but is still written whole, giving
  // 120. The last two are dropped, 60 bytes. The notice itself is not counted.
  EXPECT_EQ(target.GetBytesWritten(), 120u);
  EXPECT_EQ(target.GetBytesDropped(), 60u);
  const auto lines = Lines(ReadFile(target.GetPath()));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], line);
  EXPECT_EQ(lines[4],
            "Max log file size reached: 100. No more entries will be written to the log file.");
  // Opening again starts over: the file is emptied and the limit is no longer reached.
  target.Open(Settings("#M"), settings, "", 0);
  EXPECT_FALSE(target.IsLimitReached());
  LogPrintf(kLogWarn, kLogTst, "again");
  EXPECT_EQ(ReadFile(target.GetPath()), "again\n");
}

TEST_F(FileLogTest, AsyncSizeLimitQueuesOneNoticeThenCounts) {
  AsyncFileLogger logger;
  FileLogSettings settings = FileSettings("async-limit.log");
  settings.maximumSize = 100;
  logger.Start(Settings("#M"), settings, Slow());
  const std::string line(29, 'x');  // 30 bytes with the newline
  // The header line ("Logging started at ...", 43 bytes) counts too.
  for (int i = 0; i < 6; ++i) LogPrintf(kLogWarn, kLogTst, "%s", line.c_str());
  EXPECT_TRUE(logger.IsLimitReached());
  // The header's 43 bytes and two lines of 30 make 103, which passes the limit. The other four
  // lines are the 120 dropped bytes.
  EXPECT_EQ(logger.GetBytesWritten(), 103u);
  EXPECT_EQ(logger.GetBytesDropped(), 120u);
  // The notice wakes the writer.
  const std::string notice =
      "Max log file size reached: 100. No more entries will be written to the log file.";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(logger.GetPath()).find(notice) != std::string::npos; }));
  // Past the limit even an error is dropped, although its level would otherwise wake the writer.
  LogPrintf(kLogError, kLogTst, "after the limit");
  logger.Close();
  const auto lines = Lines(ReadFile(logger.GetPath()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], line);
  EXPECT_EQ(lines[2], line);
  EXPECT_EQ(lines[3], notice);

  // A closed logger can be started again, with its counters back at zero.
  logger.Start(Settings("#M"), settings, Slow());
  EXPECT_FALSE(logger.IsLimitReached());
  EXPECT_EQ(logger.GetBytesDropped(), 0u);
}

TEST_F(FileLogTest, DiskFullFailsSilently) {
  // Silently: no other target hears of the failed writes, and the full file
  // counts its lines as one on a disk with room does.
  CapturedLog others;
  // Has the same settings but a disk with room, so it supplies the byte count the full target must
  // match. Both start with a header of the same length.
  FileLogTarget reference;
  reference.Open(Settings(), FileSettings("room.log"));
  FileLogTarget sync;
  FileLogSettings full;
  // This Linux device opens normally but refuses each write for lack of space.
  full.pathTemplate = "/dev/full";
  sync.Open(Settings(), full);
  EXPECT_TRUE(sync.IsOpen());
  AsyncFileLogger async;
  async.Start(Settings(), full, AsyncFileLoggerSettings{10, 100});
  for (int i = 0; i < 200; ++i) LogPrintf(kLogError, kLogTst, "line %d", i);
  FlushLogs();
  // The writer drops what it could not write instead of keeping it queued.
  EXPECT_TRUE(WaitUntil([&] { return async.QueuedLineCount() == 0; }));

  const std::vector<CapturedLog::Line> heard = others.Lines();
  // Exactly the 200 logged lines: a target that logged its own write error would add to them, and
  // could set off another failing write.
  ASSERT_EQ(heard.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(heard[i].level, kLogError);
    EXPECT_EQ(heard[i].message, "line " + std::to_string(i));
  }
  // The counter tells what was handed to the file and not what the disk took. The reference's real
  // file size, compared below, ties the number to actual bytes.
  EXPECT_EQ(sync.GetBytesWritten(), reference.GetBytesWritten());
  EXPECT_EQ(sync.GetBytesDropped(), 0u);
  EXPECT_FALSE(sync.IsLimitReached());
  reference.Close();
  EXPECT_EQ(fs::file_size(dir_ + "room.log"), reference.GetBytesWritten());
  // Close must return even though the writer can never get its lines onto the disk.
  async.Close();
  sync.Close();
  EXPECT_FALSE(async.IsOpen());
}

TEST_F(FileLogTest, AsyncWriterWakesForErrorsThresholdAndFlush) {
  AsyncFileLogger logger;
  logger.Start(Settings("#M"), FileSettings("async.log"), Slow());
  const std::string path = logger.GetPath();
  auto contains = [&](const char* text) { return ReadFile(path).find(text) != std::string::npos; };

  // An error wakes the writer at once, although the queue is far below the threshold.
  LogPrintf(kLogError, kLogTst, "error line");
  EXPECT_TRUE(WaitUntil([&] { return contains("error line"); }));

  LogPrintf(kLogWarn, kLogTst, "lone warning");
  // That something does not happen cannot be polled for, so the test waits a fixed time and then
  // looks.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(contains("lone warning"));
  FlushLogs();
  EXPECT_TRUE(WaitUntil([&] { return contains("lone warning"); }));

  // The flush above emptied the queue, so these 99 lines stay one short of the threshold and the
  // next one reaches it. The full stop keeps a number from matching the start of a longer one.
  for (int i = 1; i < 100; ++i) LogPrintf(kLogWarn, kLogTst, "batch %d.", i);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(contains("batch 99."));
  LogPrintf(kLogWarn, kLogTst, "batch 100.");
  EXPECT_TRUE(WaitUntil([&] { return contains("batch 100."); }));
}

// The crash report path's wait: it returns once a flushed queue is in the
// file, and does not claim so while nothing woke the writer.
TEST_F(FileLogTest, WaitUntilWrittenSeesTheQueueReachTheFile) {
  AsyncFileLogger logger;
  logger.Start(Settings("#M"), FileSettings("wait.log"), Slow());
  const std::string path = logger.GetPath();
  // The header line woke the writer once; after that pass only a flush,
  // an error or the threshold wakes it.
  ASSERT_TRUE(logger.WaitUntilWritten(5000));
  LogPrintf(kLogWarn, kLogTst, "queued before the crash");
  // False means that the time ran out with lines still unwritten; waiting does not itself wake the
  // writer.
  EXPECT_FALSE(logger.WaitUntilWritten(100));
  EXPECT_EQ(ReadFile(path).find("queued before the crash"), std::string::npos);
  // The flush wakes the writer, and the wait after it confirms that the lines are in the file.
  logger.Flush();
  EXPECT_TRUE(logger.WaitUntilWritten(5000));
  EXPECT_NE(ReadFile(path).find("queued before the crash"), std::string::npos);
  logger.Close();
}

// Lines the writer has taken from the queue count once they are in the
// file, not before: a writer held in its write (a pipe nobody reads) has not
// written them.
TEST_F(FileLogTest, WaitUntilWrittenWaitsForTheWriteInProgress) {
  const std::string path = dir_ + "held.log";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // The reading end is opened first, because opening a pipe for writing blocks until it has a
  // reader. Without blocking, this open returns at once, and the reads further down stop when the
  // pipe is empty.
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  AsyncFileLogger logger;
  logger.Start(Settings("#M"), FileSettings("held.log"), Slow());
  ASSERT_TRUE(logger.IsOpen());
  ASSERT_TRUE(logger.WaitUntilWritten(5000));  // the header
  // A full pipe holds the writer's next write until the test reads.
  const int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'f');
  // The filler does not block, so the loop ends when the pipe has no room. The logger's writer
  // uses its own descriptor and is left waiting.
  while (write(filler, block.data(), block.size()) > 0) {
  }
  close(filler);

  LogPrintf(kLogWarn, kLogTst, "taken but not yet written");
  logger.Flush();
  // The writer has swapped the queue out and is in its write.
  ASSERT_TRUE(WaitUntil([&] { return logger.QueuedLineCount() == 0; }));
  // The queue is empty, yet the line is not in the file; a check of the queue's length alone would
  // wrongly report success here.
  EXPECT_FALSE(logger.WaitUntilWritten(100));

  std::string read;
  char buffer[65536];
  // Reading makes room in the pipe and so releases the writer. The filler blocks come out first,
  // hence the search in everything read so far.
  EXPECT_TRUE(WaitUntil([&] {
    for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) read.append(buffer, got);
    return read.find("taken but not yet written") != std::string::npos;
  }));
  EXPECT_TRUE(logger.WaitUntilWritten(5000));
  // The logger closes while the pipe still has a reader, since writing to a pipe without one
  // raises SIGPIPE.
  logger.Close();
  close(reader);
}

TEST_F(FileLogTest, CloseWritesEveryQueuedLine) {
  AsyncFileLogger logger;
  logger.Start(Settings("#M"), FileSettings("close.log"), Slow());
  // Fifty warnings are below the threshold, so it is Close that gets them written.
  for (int i = 0; i < 50; ++i) LogPrintf(kLogWarn, kLogTst, "queued %d", i);
  logger.Close();
  EXPECT_FALSE(logger.IsAttached());
  const auto lines = Lines(ReadFile(logger.GetPath()));
  // The header and 50 lines make 51, and the last index holding the last message shows that the
  // order was kept.
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines[50], "queued 49");
}

TEST_F(FileLogTest, FailedWaitsDoNotStopTheWriter) {
  AsyncFileLogger logger;
  logger.Start(Settings("#M"), FileSettings("fault.log"), Slow());
  const std::string path = logger.GetPath();
  auto contains = [&](const char* text) { return ReadFile(path).find(text) != std::string::npos; };
  Platform::FailNextEventWaits(3);
  LogPrintf(kLogError, kLogTst, "before the failure");
  EXPECT_TRUE(WaitUntil([&] { return contains("before the failure"); }));
  // Waits until the writer has run through all three failures, so the next line tests the state
  // after them.
  EXPECT_TRUE(WaitUntil([] { return Platform::PendingEventWaitFailures() == 0; }));
  LogPrintf(kLogError, kLogTst, "after the failure");
  EXPECT_TRUE(WaitUntil([&] { return contains("after the failure"); }));
  // A warning does not wake the writer, so this line depends on the writer still being alive to do
  // its last pass at Close.
  LogPrintf(kLogWarn, kLogTst, "at close");
  logger.Close();
  EXPECT_TRUE(contains("at close"));
}

TEST_F(FileLogTest, ManyThreadsLoseAndTearNoLine) {
  AsyncFileLogger logger;
  logger.Start(Settings("#M"), FileSettings("threads.log"), AsyncFileLoggerSettings{});
  constexpr int kThreads = 8;
  constexpr int kLines = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogPrintf(kLogWarn, kLogTst, "t%d l%d end", t, i);
    });
  // The threads are joined before Close, so no line can arrive after the logger has detached.
  for (auto& thread : threads) thread.join();
  logger.Close();
  std::ifstream in(logger.GetPath());
  std::string line;
  std::getline(in, line);  // header
  // One flag for each line that was sent. A repeated line fails at its flag, and the total of
  // 800000 at the end shows that none is missing.
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  size_t count = 0;
  while (std::getline(in, line)) {
    int t = -1;
    int i = -1;
    char end[4] = {};
    // The width in "%3s" leaves room for the NUL in the four-byte array. A line torn or mixed with
    // another fails to give all three fields or the closing "end".
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d l%d %3s", &t, &i, end), 3) << line;
    ASSERT_STREQ(end, "end");
    // The range is checked before the numbers are used as indices.
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
    ASSERT_FALSE(seen[t][i]) << line;
    seen[t][i] = true;
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads) * kLines);
}

TEST_F(FileLogTest, PruningKeepsTheNewestFiles) {
  for (int i = 0; i < 12; ++i) {
    // Starting at 10 keeps the seconds at two digits, so the names sort in the same order as the
    // times.
    const std::string path = dir_ + "2020-01-01T00-00-" + std::to_string(10 + i) + "_1_client.log";
    std::ofstream(path) << "x";
    // Files created in a loop would have nearly equal times, so touch sets them a second apart.
    const std::string touch =
        "touch -d '2020-01-01 00:00:" + std::to_string(10 + i) + "' '" + path + "'";
    ASSERT_EQ(std::system(touch.c_str()), 0);
  }
  std::ofstream(dir_ + "other.txt") << "x";
  DeleteOldLogFiles(dir_, "client.log", 10);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.insert(entry.path().filename());
  // A limit of 10 leaves nine logs, which makes room for the one about to be created, so the three
  // oldest of twelve go. The tenth entry is the file with another name, which pruning does not
  // touch.
  EXPECT_EQ(left.size(), 10u);
  EXPECT_TRUE(left.count("other.txt"));
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(left.count("2020-01-01T00-00-" + std::to_string(10 + i) + "_1_client.log"));
  // A directory that does not exist is passed over without an error.
  DeleteOldLogFiles(dir_ + "absent/", "client.log", 10);
}

TEST_F(FileLogTest, RunLogFileNamesPrunesAndLogsAllButExtra) {
  for (int i = 0; i < 11; ++i) {
    const std::string path = dir_ + "old" + std::to_string(i) + "_host.log";
    std::ofstream(path) << "x";
    // The ages differ by an hour each, since these names carry no date to order them by.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(i + 1));
  }
  {
    auto log = CreateFileLog(dir_, "host");
    EXPECT_EQ(GetFileLogger(), &log->GetLogger());
    // The path is copied now, because the global one is empty once the log is gone and the file is
    // read after that.
    const std::string path = GetFileLogPath();
    EXPECT_TRUE(std::regex_match(
        fs::path(path).filename().string(),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d_)" + std::to_string(getpid()) + "_host.log")));
    EXPECT_EQ(GetMinimumLogLevel(), kLogOkay);
    EXPECT_EQ(GetExcludedLogCategories(), kLogXtr);
    LogPrintf(kLogOkay, kLogTst, "informational");
    // The level would pass, but the extra category is excluded, and the exclusion wins.
    LogPrintf(kLogError, kLogTst | kLogXtr, "extra");
    // Destroying the log writes out the queue and closes the file, so it is complete when it is
    // read below.
    log.reset();
    EXPECT_EQ(GetFileLogger(), nullptr);
    EXPECT_EQ(GetFileLogPath(), "");
    const auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0],
                                 std::regex(R"(\d{6}\.\d{3}\| ALWAYS\| Logging started at .*)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{6}\.\d{3}\|   OKAY\| informational)")))
        << lines[1];
  }
  size_t logs = 0;
  // The comparison adds 1 for a log file and 0 for anything else.
  for (const auto& entry : fs::directory_iterator(dir_)) logs += entry.path().extension() == ".log";
  EXPECT_EQ(logs, 10u);  // 9 earlier files and this run's
}

}  // namespace
}  // namespace Kest
