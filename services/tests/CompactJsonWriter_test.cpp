/*
 * Drives CompactJsonWriter against real files and parses what it leaves on disk. The fixture owns
 * a temporary directory, a time base and one writer, which a test may open more than once; helpers
 * build batches and read the files back. In a normal run Init starts the file with the header,
 * each Add appends a batch and Uninit adds the footer, without which the file is not a whole JSON
 * document. Other tests make opening or writing fail and check what the later calls return and
 * what remains in the file.
 */
#include "services/CompactJsonWriter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest {
namespace {

// Has static storage, so the names outlive each fixture's writer whether it copies them or keeps a
// view.
constexpr std::string_view kNames[] = {"Heartbeat"};
constexpr uint64_t kStart = 5'000'000;

// A file that cannot be opened gives an empty string, which Parse then reports as a parse error.
// Binary mode keeps the byte counts exact for the size tests.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The "t" members of a parsed trace file's entries, in order.
std::vector<std::string> Kinds(const rapidjson::Document& document) {
  // Needs a document that parsed: RapidJSON asserts when "entries" or an entry's "t" is not there.
  // The footer's entry is listed too, as "end".
  std::vector<std::string> kinds;
  for (const auto& entry : document["entries"].GetArray()) kinds.push_back(entry["t"].GetString());
  return kinds;
}

class CompactJsonWriterTest : public ::testing::Test {
 protected:
  CompactJsonWriterTest() {
    // Runs after writer_ has been constructed with timeBase_, so the expected times hold only
    // because the writer refers to this object and does not copy it at construction.
    timeBase_.steadyStartUs = kStart;
    timeBase_.wallStartUs = 1'765'574'400'000'000ull;
  }

  bool Init(const std::string& path) { return writer_.Init(path, R"({"AppName":"Kest"})", "2026-12-12T21-30-00"); }

  // Parses the file; fails the test when it is not one JSON document.
  rapidjson::Document Parse(const std::string& path) {
    const std::string text = ReadFile(path);
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void. The caller gets the document even after an error.
    EXPECT_FALSE(document.HasParseError()) << text.substr(0, 2000);
    return document;
  }

  static TraceRecordBatch OneOfEachKind() {
    TraceRecordBatch b;
    // Enqueued against the file's kind order on purpose.
    b.proxyResponses.push_back(std::make_unique<ProxyResponseRecord>(ProxyResponseRecord{kStart, 1, 2, "ok", ""}));
    b.proxyRequests.push_back(std::make_unique<ProxyRequestRecord>(ProxyRequestRecord{kStart, 1, 2, "svc", "m"}));
    b.localResponses.push_back(std::make_unique<LocalResponseRecord>(LocalResponseRecord{kStart, 1, "t", 0, 0, ""}));
    b.localRequests.push_back(std::make_unique<LocalRequestRecord>(LocalRequestRecord{kStart, 1, 2, "d", "m", 0}));
    b.externalResponses.push_back(std::make_unique<ExternalResponseRecord>(ExternalResponseRecord{kStart, 1, 0, 200, 1, 2}));
    b.externalRequests.push_back(std::make_unique<ExternalRequestRecord>(ExternalRequestRecord{kStart, 1, 2, 2, "u", 0, 0, 0, 0}));
    b.jobEvents.push_back(std::make_unique<JobEventRecord>(JobEventRecord{kStart, 9, 0, 0, 0}));
    b.jobs.push_back(std::make_unique<JobRecord>(JobRecord{9, 0, "Job", 0, 0, ""}));
    b.dispatcherWakes.push_back(std::make_unique<DispatcherWakeRecord>(DispatcherWakeRecord{kStart, 0, 1}));
    b.dispatcherInfos.push_back(std::make_unique<DispatcherInfoRecord>(DispatcherInfoRecord{0, "Main Thread"}));
    b.eventsFired.push_back(std::make_unique<ModuleEventRecord>(ModuleEventRecord{kStart, "e", 1}));
    b.unsubscribes.push_back(std::make_unique<ModuleEventRecord>(ModuleEventRecord{kStart, "e", 1}));
    b.subscribes.push_back(std::make_unique<ModuleEventRecord>(ModuleEventRecord{kStart, "e", 1}));
    b.phaseEnds.push_back(std::make_unique<PhaseEndRecord>(PhaseEndRecord{kStart, "p"}));
    b.phaseBegins.push_back(std::make_unique<PhaseBeginRecord>(PhaseBeginRecord{kStart, "p", 2}));
    // The only record here with a time after kStart, so its "ts" is 3. It names Alpha although the
    // module record is added after it, which works because the writer handles a batch's modules
    // first.
    b.events.push_back(std::make_unique<TraceEventRecord>(TraceEventRecord{kStart + 3, "ev", "Alpha", "", "", ""}));
    b.modules.push_back(std::make_unique<ModuleRecord>(ModuleRecord{7, "Alpha", 1, 2}));
    return b;
  }

  static TraceRecordBatch OneEvent(const std::string& name) {
    TraceRecordBatch b;
    // No module record comes with it, so Alpha is written as text, "sn":"Alpha", unless an earlier
    // batch for the same file described it.
    b.events.push_back(std::make_unique<TraceEventRecord>(TraceEventRecord{kStart, name, "Alpha", "", "", ""}));
    return b;
  }

  // The order of these members matters: writer_ is initialized from timeBase_, and it is destroyed
  // before the time base and the directory that holds its files.
  TestSupport::TempDir dir_;
  TraceTimeBase timeBase_;
  CompactJsonWriter writer_{timeBase_, kNames};
};

TEST_F(CompactJsonWriterTest, WritesKindsInFileOrderAndClosesTheDocument) {
  const std::string path = dir_ / "run-tracing.json";
  ASSERT_TRUE(Init(path));
  ASSERT_TRUE(writer_.Add(OneOfEachKind()));
  // A second batch without a module record shows that the map of module ids lasts from one Add to
  // the next.
  ASSERT_TRUE(writer_.Add(OneEvent("later")));
  ASSERT_TRUE(writer_.Uninit());

  const std::string text = ReadFile(path);
  EXPECT_EQ(text.substr(text.size() - kTraceFooter.size()), kTraceFooter);
  // The module described in the same batch is named by id, and stays known.
  EXPECT_NE(text.find("{\"t\":\"e1\",\"ts\":3,\"na\":\"ev\",\"sm\":7},\n"), std::string::npos);
  EXPECT_NE(text.find("{\"t\":\"e1\",\"ts\":0,\"na\":\"later\",\"sm\":7},\n"), std::string::npos);

  const rapidjson::Document document = Parse(path);
  EXPECT_STREQ(document["header"]["TraceFormatVersion"].GetString(), "1");
  EXPECT_STREQ(document["header"]["BuildInfo"]["AppName"].GetString(), "Kest");
  EXPECT_EQ(document["header"]["InitialSystemClockTimestamp"].GetUint64(), timeBase_.wallStartUs);
  // Kinds are grouped within a batch, not across the file: the second batch's "e1" comes after the
  // first batch's "rp1".
  EXPECT_EQ(Kinds(document),
            (std::vector<std::string>{"sm1", "e1", "pb1", "pe1", "su1", "un1", "ns1", "di1", "dw1",
                                      "sd1", "se1", "er1", "re1", "lr1", "rl1", "pr1", "rp1", "e1",
                                      "end"}));
  // A second, independent JSON parser has to accept the file too. This needs Python at that path,
  // and the quotes keep a path with spaces in one piece.
  const std::string command = "/usr/bin/python3 -m json.tool '" + path + "' > /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// The module map is kept for the whole file: once it holds
// kMaxTraceModules names a new name still gets its "sm1" line but is not
// kept (events name it by text), while a name already kept takes a new id.
TEST_F(CompactJsonWriterTest, ModuleMapIsBounded) {
  const std::string path = dir_ / "modules-tracing.json";
  ASSERT_TRUE(Init(path));
  TraceRecordBatch modules;
  // The bound is included, so the batch holds one name more than the map keeps: M0 fills the first
  // place and the name numbered kMaxTraceModules finds none left.
  for (uint32_t i = 0; i <= kMaxTraceModules; ++i) {
    modules.modules.push_back(
        std::make_unique<ModuleRecord>(ModuleRecord{i, "M" + std::to_string(i), 5, 0}));
  }
  ASSERT_TRUE(writer_.Add(modules));
  TraceRecordBatch again;
  // Replacing the id of a kept name needs no new place, so M0 changes from 0 to 5000 even though
  // the map is full.
  again.modules.push_back(std::make_unique<ModuleRecord>(ModuleRecord{5000, "M0", 5, 0}));
  const std::string past = "M" + std::to_string(kMaxTraceModules);
  again.events.push_back(
      std::make_unique<TraceEventRecord>(TraceEventRecord{kStart, "ev", "M0", past, "", ""}));
  ASSERT_TRUE(writer_.Add(again));
  ASSERT_TRUE(writer_.Uninit());

  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("{\"t\":\"sm1\",\"mi\":" + std::to_string(kMaxTraceModules) + ",\"na\":\"" +
                      past + "\""),
            std::string::npos);
  // Both outcomes in one line: the source M0 appears by its new id, the destination past the bound
  // by its text.
  EXPECT_NE(text.find("{\"t\":\"e1\",\"ts\":0,\"na\":\"ev\",\"sm\":5000,\"dn\":\"" + past + "\"}"),
            std::string::npos)
      << text.substr(text.size() - 300);
  const rapidjson::Document document = Parse(path);
  EXPECT_FALSE(document.HasParseError());
}

TEST_F(CompactJsonWriterTest, HostileNamesKeepTheDocumentValid) {
  const std::string path = dir_ / "hostile-tracing.json";
  ASSERT_TRUE(Init(path));
  // The 11 counts the bytes before the letters. 0xC3 opens a two-byte UTF-8 character, but the
  // parenthesis after it cannot continue one, so 0xC3 and 0xFF are both invalid while the
  // parenthesis itself must survive.
  const std::string name = std::string("a\"b\\c\n\t\x01\xC3(\xFF", 11) + std::string(10'000, 'x');
  TraceRecordBatch b = OneEvent(name);
  b.jobs.push_back(std::make_unique<JobRecord>(JobRecord{1, 0, name, 0, 0, name}));
  b.externalRequests.push_back(std::make_unique<ExternalRequestRecord>(
      ExternalRequestRecord{kStart, 1, 2, 2, "/path?q=\"1\"", 0, 0, 0, 0}));
  ASSERT_TRUE(writer_.Add(b));
  ASSERT_TRUE(writer_.Uninit());
  const rapidjson::Document document = Parse(path);
  // The event, the job, the request and the footer's "end", in that order, which is why the
  // request is looked up at index 2.
  ASSERT_EQ(document["entries"].Size(), 4u);
  // Two invalid bytes each grow from one byte to three, hence 4 more than the input.
  EXPECT_EQ(document["entries"][0]["na"].GetStringLength(), name.size() + 4);  // two U+FFFD
  EXPECT_STREQ(document["entries"][2]["ur"].GetString(), "/path?q=\"1\"");
}

TEST_F(CompactJsonWriterTest, InitFailsWithoutAUsablePath) {
  EXPECT_FALSE(Init(""));
  EXPECT_FALSE(Init(dir_.path()));  // a directory
  EXPECT_FALSE(Init(dir_ / "missing/dir/x-tracing.json"));
  // After a failed Init there is no open file, so the other two calls must report failure instead
  // of quietly doing nothing.
  EXPECT_FALSE(writer_.Add(OneEvent("x")));
  EXPECT_FALSE(writer_.Uninit());
  // The failed attempts may leave neither a file nor the missing parent directories behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(CompactJsonWriterTest, SecondInitClosesTheFirstFile) {
  const std::string first = dir_ / "first-tracing.json";
  const std::string second = dir_ / "second-tracing.json";
  ASSERT_TRUE(Init(first));
  ASSERT_TRUE(Init(second));
  // The first file gets its buffered header but no footer, so it ends where the records would
  // start; only Uninit completes a document.
  EXPECT_TRUE(ReadFile(first).ends_with("},\n\"entries\": [\n"));
  ASSERT_TRUE(writer_.Uninit());
  EXPECT_EQ(Kinds(Parse(second)), std::vector<std::string>{"end"});
}

TEST_F(CompactJsonWriterTest, DiskFullFailsEachBatchWithoutGivingUp) {
  // Linux fails each write to this device with ENOSPC, while opening it succeeds. Init therefore
  // returns true, and the error first shows when Add writes the buffer out.
  ASSERT_TRUE(Init("/dev/full"));  // the header waits in the buffer
  EXPECT_FALSE(writer_.Add(OneEvent("a")));
  EXPECT_FALSE(writer_.Add(OneEvent("b")));
  EXPECT_FALSE(writer_.Uninit());
}

TEST_F(CompactJsonWriterTest, FailedBatchIsDroppedAndTheNextOneWritten) {
  const std::string path = dir_ / "full-tracing.json";
  ASSERT_TRUE(Init(path));
  {
    // Writes fail only while this object lives, so the scope covers the first batch and nothing
    // else.
    TestSupport::FailingFileSystem failing;
    failing.failWritesWithErrno = ENOSPC;
    EXPECT_FALSE(writer_.Add(OneEvent("lost")));
  }
  ASSERT_TRUE(writer_.Add(OneEvent("kept")));
  ASSERT_TRUE(writer_.Uninit());
  // That the file parses shows two things: the header, still in the buffer when the write failed,
  // was not lost with the batch, and no part of the lost line was left behind.
  const rapidjson::Document document = Parse(path);
  ASSERT_EQ(Kinds(document), (std::vector<std::string>{"e1", "end"}));
  EXPECT_STREQ(document["entries"][0]["na"].GetString(), "kept");
}

TEST_F(CompactJsonWriterTest, HundredThousandRecordsInOneBatch) {
  const std::string path = dir_ / "large-tracing.json";
  ASSERT_TRUE(Init(path));
  TraceRecordBatch b;
  for (uint32_t i = 0; i < 100'000; ++i) {
    b.events.push_back(std::make_unique<TraceEventRecord>(
        TraceEventRecord{kStart + i, "event", "Alpha", "Beta", "tag", "details"}));
  }
  ASSERT_TRUE(writer_.Add(b));
  ASSERT_TRUE(writer_.Uninit());
  const rapidjson::Document document = Parse(path);
  // The footer's entry makes it one more than the records. The time of the last record, equal to
  // its index, shows that the order was kept.
  ASSERT_EQ(document["entries"].Size(), 100'001u);
  EXPECT_EQ(document["entries"][99'999]["ts"].GetUint64(), 99'999u);
}

// Lines of the log that hold text.
size_t CountLines(const CapturedLog& log, const std::string& text) {
  size_t count = 0;
  // The comparison adds 0 or 1, so a line counts once however often it holds the text.
  for (const auto& line : log.Lines()) count += line.message.find(text) != std::string::npos;
  return count;
}

// With a maximum size the file, footer included, stays within it: the first
// record that does not fit and every later one (of later kinds and batches
// too) are left out and counted, with one line when that starts and one at
// the close; the document stays whole.
TEST_F(CompactJsonWriterTest, SizeBoundLeavesOutAndCountsLaterRecords) {
  SetMinimumLogLevel(kLogOkay);
  // The header and footer alone, then with one event line.
  const std::string measure = dir_ / "measure-tracing.json";
  ASSERT_TRUE(Init(measure));
  ASSERT_TRUE(writer_.Uninit());
  const size_t frame = ReadFile(measure).size();
  // Opening the same path again must start the file afresh; the difference taken below is one
  // line's length only if nothing of the first run is left.
  ASSERT_TRUE(Init(measure));
  ASSERT_TRUE(writer_.Add(OneEvent("e0")));
  ASSERT_TRUE(writer_.Uninit());
  const size_t line = ReadFile(measure).size() - frame;

  struct Case {
    const char* name;
    uint32_t maximum;
    std::vector<size_t> batches;  // events in each batch; the last also has a phase
    size_t kept;                  // events written
  };
  // In the first case the fourth event lacks one byte. An event line takes 42 bytes, so 41 are
  // left, and the phase line of 38 would fit; it is still left out, because nothing is written
  // once a record has been refused.
  const Case cases[] = {
      {"room for three and most of a fourth", static_cast<uint32_t>(frame + 4 * line - 1), {5, 2}, 3},
      {"room for exactly two", static_cast<uint32_t>(frame + 2 * line), {2, 1}, 2},
      {"the header alone is past it", 10, {1, 1}, 0},
      {"no bound", 0, {5, 2}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    const std::string path = dir_ / "bound-tracing.json";
    writer_.SetMaximumSize(c.maximum);
    ASSERT_TRUE(Init(path));
    size_t total = 0;
    for (size_t i = 0; i < c.batches.size(); ++i) {
      TraceRecordBatch b;
      // The name is cut to one digit so that each event line has exactly the length measured
      // above.
      for (size_t k = 0; k < c.batches[i]; ++k, ++total) {
        b.events.push_back(std::make_unique<TraceEventRecord>(
            TraceEventRecord{kStart, "e" + std::to_string(total % 10), "Alpha", "", "", ""}));
      }
      if (i + 1 == c.batches.size()) {
        b.phaseBegins.push_back(std::make_unique<PhaseBeginRecord>(PhaseBeginRecord{kStart, "p", 2}));
        ++total;
      }
      // Leaving records out at the bound is not a failure: Add still returns true, unlike after a
      // write error.
      ASSERT_TRUE(writer_.Add(b));
    }
    const uint64_t dropped = writer_.DroppedRecords();
    ASSERT_TRUE(writer_.Uninit());
    writer_.SetMaximumSize(0);

    const rapidjson::Document document = Parse(path);
    std::vector<std::string> kinds(c.kept, "e1");
    if (c.maximum == 0) kinds.push_back("pb1");
    kinds.push_back("end");
    EXPECT_EQ(Kinds(document), kinds);
    // The added 1 cancels the "end" entry. First case: 8 records, 4 kinds in the file, 8 - 4 + 1 =
    // 5 dropped. Without a bound 8 - 9 wraps below zero and the 1 brings it back to 0.
    EXPECT_EQ(dropped, total - kinds.size() + 1);
    // A bound of 10 is smaller than header and footer, which are written regardless, so the size
    // is checked only where they fit.
    if (c.maximum >= frame) EXPECT_LE(ReadFile(path).size(), c.maximum);
    EXPECT_EQ(CountLines(log, "Max trace file size reached: " + std::to_string(c.maximum) +
                                  ". No more records will be written to " + path + "."),
              dropped > 0 ? 1u : 0u);
    EXPECT_EQ(CountLines(log, std::to_string(dropped) + " trace records were left out of " + path +
                                  " past its size limit."),
              dropped > 0 ? 1u : 0u);
  }
}

TEST_F(CompactJsonWriterTest, EmptyBatchWritesNothing) {
  const std::string path = dir_ / "empty-tracing.json";
  ASSERT_TRUE(Init(path));
  // A batch without records counts as a success and leaves no trace in the entries.
  EXPECT_TRUE(writer_.Add(TraceRecordBatch{}));
  ASSERT_TRUE(writer_.Uninit());
  EXPECT_EQ(Kinds(Parse(path)), std::vector<std::string>{"end"});
}

}  // namespace
}  // namespace Kest
