/*
 * Drives the logger from line formatting to delivery. An entry made by LogPrintf passes the
 * logger's minimum level and excluded categories, then the level and masks of each attached
 * target, and ends in that target's Write, where CaptureTarget formats and keeps it. Logger
 * settings and attached targets are shared by the whole process, so tests hold a logger reference
 * while they run, and dropping the last reference resets that state.
 */
#include "foundation/Logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LogTargets.h"
#include "foundation/tests/ChildCase.h"
#include "platform/DebugOutput.h"
#include "platform/NativeThread.h"

namespace Kest {
namespace {

// Records the formatted lines it receives.
class CaptureTarget : public LogTarget {
 public:
  explicit CaptureTarget(const char* lineTemplate = "#L|#M") { SetLineTemplate(lineTemplate); }
  // Detaching here, while mutex_ and lines_ still exist, keeps the logger from calling Write on a
  // half-destroyed target. The base destructor runs only after both members are gone.
  ~CaptureTarget() override { Detach(); }
  bool Write(const LogEntry& entry) override {
    char line[kLogLineSize];
    FormatLine(line, entry);
    // Formatting goes into a local buffer outside the lock; the append needs it because several
    // threads may log while another reads the lines.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
    return true;
  }
  // Returns a copy, so a caller can walk through it without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Holds a logger reference so each test starts from a fresh default logger.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { AcquireLogger(); }
  void TearDown() override { ReleaseLogger(); }
};

LogEntry MakeEntry(const char* message, int32_t level = kLogWarn, LogCategory categories = 0) {
  LogEntry entry;
  // Single-digit fields and 42 milliseconds make missing zero padding visible: the expected text
  // is 09:05:03.042.
  entry.time = DateTime{2019, 4, 7, 9, 5, 3, 42};
  entry.level = level;
  entry.categories = categories;
  entry.message = message;
  return entry;
}

// Formats into a buffer of exactly size bytes, and checks on the way that the returned length is
// that of the terminated text, even when the line was cut.
std::string Line(const char* lineTemplate, const LogEntry& entry, size_t size = kLogLineSize) {
  std::vector<char> buffer(size);
  const size_t length = FormatLogLine(buffer.data(), size, lineTemplate, entry);
  EXPECT_EQ(length, std::strlen(buffer.data()));
  return buffer.data();
}

TEST_F(LoggerTest, ExpandsLineTemplates) {
  char thread[16];
  std::snprintf(thread, sizeof thread, "%08X", Platform::CurrentNativeThreadId());
  // Levels are right-aligned to six characters, so OKAY gets two leading spaces and ALWAYS none. A
  // doubled hash gives one hash, and an unknown code loses its hash but keeps its letter. A
  // newline is added only when the expanded text does not end with one already.
  struct Case {
    const char* name;
    const char* lineTemplate;
    LogEntry entry;
    std::string expected;
  } cases[] = {
      {"default", kDefaultLogLineTemplate, MakeEntry("hi", kLogError, 0x41),
       "2019-04-07T09:05:03.042|  ERROR| DBG;NET| hi\n"},
      {"levels", "#L#L", MakeEntry("", kLogOkay), "  OKAY  OKAY\n"},
      {"always", "#L", MakeEntry("", kLogAlways), "ALWAYS\n"},
      {"console", "#E(#T): #L| #M", MakeEntry("m"),
       std::string("foundation_tests(") + thread + "):   WARN| m\n"},
      {"doubled hash", "##M", MakeEntry("x"), "#M\n"},
      {"unknown code", "#x#M", MakeEntry("y"), "xy\n"},
      {"message with newline", "#M", MakeEntry("line\n"), "line\n"},
      {"empty", "", MakeEntry(""), "\n"},
      {"no categories", "[#G]", MakeEntry("", kLogWarn, 0), "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Line(c.lineTemplate, c.entry), c.expected);
  }
  // The value is not fixed, so only its shape is checked: six characters, a dot, three more
  // characters and the newline make 11.
  const std::string h = Line("#H", MakeEntry(""));
  ASSERT_EQ(h.size(), 11u) << h;
  EXPECT_EQ(h[6], '.');
}

TEST_F(LoggerTest, CutLinesEndWithOneNewline) {
  const std::string message(5000, 'm');
  const std::string line = Line("#M", MakeEntry(message.c_str()));
  EXPECT_EQ(line.size(), kLogLineSize - 1);
  EXPECT_EQ(line.back(), '\n');
  // Six bytes hold four characters of text, the newline and the terminator, so abcdefgh is cut to
  // abcd. In the next case the text fits its four bytes and keeps its own newline.
  EXPECT_EQ(Line("abc#M", MakeEntry("defgh"), 6), "abcd\n");
  EXPECT_EQ(Line("#M", MakeEntry("a\n"), 4), "a\n");
}

TEST_F(LoggerTest, DateTimeTexts) {
  char buffer[64];
  const DateTime t{2019, 4, 7, 9, 5, 3, 7};
  FormatLogDateTime(buffer, sizeof buffer, t);
  EXPECT_STREQ(buffer, "2019-04-07T09:05:03.007");
  // Colons cannot stand in Windows file names; this form has hyphens in the time and drops the
  // milliseconds.
  FormatDateTimeForFileName(buffer, sizeof buffer, t);
  EXPECT_STREQ(buffer, "2019-04-07T09-05-03");
}

// The table is the process's and the case fills it: it runs in a child
// process.
TEST(LogCategories, RegistersAndNamesSlots) {
  if (!TestSupport::InChildCase("KEST_LOG_CATEGORIES_CHILD")) {
    TestSupport::ExpectChildCasePasses("KEST_LOG_CATEGORIES_CHILD");
    return;
  }
  char buffer[512];
  // Names follow bit order, so 0x41, with bits 0 and 6 set, reads DBG;NET. The case for an
  // unregistered slot needs bit 63 to be free still, so this table has to run before the slots are
  // filled below.
  struct Case {
    const char* name;
    LogCategory mask;
    const char* expected;
  } cases[] = {
      {"two", 0x41, "DBG;NET"}, {"none", 0, ""},
      {"unregistered slot", LogCategory{1} << 63, "???"},
      {"all built-in", 0xFF, "DBG;GEN;XTR;PRF;MEM;DSK;NET;TST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FormatLogCategories(buffer, sizeof buffer, c.mask);
    EXPECT_STREQ(buffer, c.expected);
  }
  // Five bytes leave room for four characters and the terminator, so the text stops after the
  // first separator.
  FormatLogCategories(buffer, 5, 0x41);
  EXPECT_STREQ(buffer, "DBG;");

  // Registering a known name gives back its existing mask and uses no new slot, for built-in and
  // added names alike.
  EXPECT_EQ(RegisterLogCategory("NET"), kLogNet);
  const LogCategory first = RegisterLogCategory("QQA");
  EXPECT_NE(first, 0u);
  EXPECT_EQ(RegisterLogCategory("QQA"), first);
  // Fill every slot: the 65th name gets no mask.
  LogCategory last = first;
  // The names run from ZAA to ZCL. The eight built-in names and QQA leave at most 55 slots, so 64
  // attempts are enough to fill the table, and the loop stops at the first zero mask.
  for (int i = 0; i < 64; ++i) {
    const char name[4] = {'Z', static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26), 0};
    const LogCategory mask = RegisterLogCategory(name);
    if (mask == 0) break;
    last = mask;
  }
  EXPECT_EQ(last, LogCategory{1} << 63);
  EXPECT_EQ(RegisterLogCategory("NEW"), 0u);
  FormatLogCategories(buffer, sizeof buffer, LogCategory{1} << 63);
  EXPECT_EQ(buffer[0], 'Z');
}

TEST_F(LoggerTest, DispatchAppliesEachTargetsFilters) {
  // Within a target one excluded bit is enough to reject an entry, one included bit is enough to
  // accept it, and an included mask of zero accepts any category that is not excluded. An entry
  // without categories passes both masks. In the last two cases the target itself would accept the
  // entry, but the logger's defaults, minimum kLogWarn and excluded kLogXtr, drop it first.
  struct Case {
    const char* name;
    int32_t targetLevel;
    LogCategory included;
    LogCategory excluded;
    int32_t level;
    LogCategory categories;
    bool received;
  } cases[] = {
      {"level below target", kLogError, 0, 0, kLogWarn, kLogTst, false},
      {"level at target", kLogWarn, 0, 0, kLogWarn, kLogTst, true},
      {"no categories passes", kLogWarn, kLogGen, kLogTst, kLogWarn, 0, true},
      {"included GEN gets DBG|GEN", kLogWarn, kLogGen, 0, kLogWarn, kLogDbg | kLogGen, true},
      {"included GEN misses DBG", kLogWarn, kLogGen, 0, kLogWarn, kLogDbg, false},
      {"excluded GEN misses GEN", kLogWarn, 0, kLogGen, kLogWarn, kLogGen, false},
      {"excluded GEN misses DBG|GEN", kLogWarn, 0, kLogGen, kLogWarn, kLogDbg | kLogGen, false},
      {"okay dropped by default", kLogOkay, 0, 0, kLogOkay, kLogTst, false},
      {"XTR dropped by default", kLogOkay, 0, 0, kLogError, kLogXtr | kLogTst, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed at the end of each round, which detaches it, so no target of an earlier case is
    // still attached.
    CaptureTarget target;
    target.SetLevel(c.targetLevel);
    target.SetCategories(c.included, c.excluded);
    target.Attach();
    LogPrintf(c.level, c.categories, "%s", "entry");
    EXPECT_EQ(target.Lines().size(), c.received ? 1u : 0u);
  }
}

TEST_F(LoggerTest, IncludedMaskLosesExcludedBits) {
  CaptureTarget target;
  // Exclusion wins where the masks overlap: NET is taken out of the included mask and stays in the
  // excluded one.
  target.SetCategories(kLogGen | kLogNet, kLogNet);
  EXPECT_EQ(target.GetIncludedCategories(), kLogGen);
  EXPECT_EQ(target.GetExcludedCategories(), kLogNet);
}

TEST_F(LoggerTest, MinimumLevelAndExclusionsAreSettable) {
  CaptureTarget target;
  // An okay line has to pass two thresholds, the target's here and the logger's below, so both are
  // lowered.
  target.SetLevel(kLogOkay);
  target.Attach();
  SetMinimumLogLevel(kLogOkay);
  LogPrintf(kLogOkay, kLogTst, "okay %d", 1);
  // The new mask replaces the default exclusion instead of adding to it. That is why the XTR line
  // below arrives while the TST error is dropped.
  SetExcludedLogCategories(kLogTst);
  LogPrintf(kLogError, kLogTst, "excluded");
  LogPrintf(kLogError, kLogXtr, "extra %s", "verbose");
  EXPECT_EQ(target.Lines(), (std::vector<std::string>{"  OKAY|okay 1\n", " ERROR|extra verbose\n"}));
}

TEST_F(LoggerTest, LongMessagesAreCut) {
  CaptureTarget target("#M");
  target.Attach();
  const std::string message(5000, 'x');
  LogPrintf(kLogWarn, kLogTst, "%s", message.c_str());
  ASSERT_EQ(target.Lines().size(), 1u);
  // 4095 characters of message; the line adds its newline within 4096.
  EXPECT_EQ(target.Lines()[0].size(), kLogLineSize - 1);
}

TEST_F(LoggerTest, BuiltInConsoleTargets) {
  ASSERT_NE(GetStdErrLogTarget(), nullptr);
  EXPECT_TRUE(GetStdErrLogTarget()->IsAttached());
  EXPECT_TRUE(GetDebuggerConsoleLogTarget()->IsAttached());
  EXPECT_FALSE(GetStdOutLogTarget()->IsAttached());
  // Discards earlier debug output, so the later comparison covers only the lines logged here.
  Platform::TakeDebugOutput();
  char thread[16];
  std::snprintf(thread, sizeof thread, "%08X", Platform::CurrentNativeThreadId());
  const std::string expected =
      std::string("foundation_tests(") + thread + "):   WARN| to the console 5\n";

  testing::internal::CaptureStderr();
  LogPrintf(kLogWarn, kLogDbg, "to the console %d", 5);
  // Both console targets must skip this line, since the standard error and debugger texts are each
  // compared with the first line alone.
  LogPrintf(kLogWarn, kLogGen, "general lines skip standard error");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(Platform::TakeDebugOutput(), expected);

  testing::internal::CaptureStdout();
  GetStdOutLogTarget()->Attach();
  LogPrintf(kLogWarn, kLogGen, "plain %s", "text");
  // The DBG bit keeps the entry off standard output although GEN is set as well.
  LogPrintf(kLogWarn, kLogDbg | kLogGen, "not on standard output");
  // Flushed before the capture is read, so no text is left waiting in a buffer.
  GetStdOutLogTarget()->Flush();
  Platform::TakeDebugOutput();
  // Anything written to standard error while detaching is caught here and thrown away unchecked.
  testing::internal::CaptureStderr();
  GetStdOutLogTarget()->Detach();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "plain text\n");
  testing::internal::GetCapturedStderr();
}

TEST(LoggerLifetime, ReleasingTheLastReferenceResets) {
  // This test does without the fixture, whose own reference would keep the release below from
  // being the last one.
  AcquireLogger();
  SetMinimumLogLevel(kLogOkay);
  SetExcludedLogCategories(0);
  StdErrLogTarget* before = GetStdErrLogTarget();
  ASSERT_NE(before, nullptr);
  CaptureTarget target;
  target.Attach();
  // The last release also detaches targets that are still attached, so the local target is already
  // detached when its destructor runs.
  ReleaseLogger();
  EXPECT_EQ(GetStdErrLogTarget(), nullptr);
  EXPECT_FALSE(target.IsAttached());

  testing::internal::CaptureStderr();
  // Logging without a reference brings up a new logger with default settings. The old one had been
  // opened for okay lines, so silence here shows that its minimum level did not carry over.
  LogPrintf(kLogOkay, kLogDbg, "dropped by the fresh logger's minimum level");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(GetMinimumLogLevel(), kLogWarn);
  EXPECT_EQ(GetExcludedLogCategories(), kLogXtr);
  ASSERT_NE(GetStdErrLogTarget(), nullptr);
  EXPECT_TRUE(GetStdErrLogTarget()->IsAttached());
  // A release without a reference leaves the logger alone.
  ReleaseLogger();
  EXPECT_NE(GetStdErrLogTarget(), nullptr);
  Platform::TakeDebugOutput();
}

TEST_F(LoggerTest, ConcurrentLinesAreNeitherLostNorTorn) {
  CaptureTarget target("#M");
  target.Attach();
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogPrintf(kLogWarn, kLogTst, "thread %d line %d end", t, i);
    });
  // The lines are counted only after every writer has finished.
  for (auto& thread : threads) thread.join();
  std::map<std::string, int> seen;
  for (const auto& line : target.Lines()) ++seen[line];
  // The 8 * 2000 = 16,000 messages are all different, so a lost line makes the map smaller and a
  // torn one adds a key that nobody logged. The loop then asks for each text by name; a missing
  // one would be created with count 0 and fail.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      ASSERT_EQ(seen["thread " + std::to_string(t) + " line " + std::to_string(i) + " end\n"], 1);
}

TEST_F(LoggerTest, ConfigureReplacesSettings) {
  CaptureTarget target;
  LogTargetSettings settings;
  settings.level = kLogError;
  settings.included = kLogNet;
  settings.lineTemplate = "<#M>";
  // Configure attaches the target as well as replacing its level, masks and template, so no Attach
  // call is needed before logging.
  target.Configure(settings);
  EXPECT_TRUE(target.IsAttached());
  LogPrintf(kLogWarn, kLogNet, "too low");
  LogPrintf(kLogError, kLogTst, "other category");
  LogPrintf(kLogError, kLogNet, "kept");
  EXPECT_EQ(target.Lines(), std::vector<std::string>{"<kept>\n"});
}

}  // namespace
}  // namespace Kest
