/*
 * Posts JSON to the tracing endpoints over a local HTTP server, then reads back the trace that the
 * Tracing service wrote. The fixture gives a case its own log folder, a new Tracing, and a server
 * on which the tracing functions are registered against that Tracing. Entries destroys the Tracing
 * before it parses the folder, so a case makes its posts first and its trace checks afterwards.
 * The last test leaves the fixture aside and builds the module on a test host, to look at its log
 * lines and what it registers.
 */
#include "kClient/api/TracingAppModule.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/tests/CapturedLog.h"
#include "kClient/tests/HttpTestServer.h"
#include "kClient/tests/ModuleTestHost.h"
#include "services/CompactJsonWriter.h"
#include "services/Tracing.h"
#include "services/tests/WorkingDirectory.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;
using Kest::Testing::WorkingDirectory;
using Testing::HttpTestServer;

// Initialised at namespace scope, so the working directory is set up before gtest runs a case; the
// fixture's log paths are built from it.
const auto* const kEnvironment =
    Kest::Testing::InstallWorkingDirectory("kest-tracing-api");

// The "when" of an event is wall-clock time in microseconds since the epoch.
// Tracing::NowMicroseconds is a separate reading, compared below with the trace's time base, so
// the two must not be mixed.
uint64_t WallMicroseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The tracing functions on a server over a Tracing service writing to the
// test's own log folder; the trace is read once the service is gone.
class TracingApi : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The folder is the program's for every run of the case: a repeat starts
    // without the trace of the run before.
    std::error_code ec;
    fs::remove_all(fs::path(WorkingDirectory::Path()) / "Logs" / name_, ec);
    TracingSettings settings;
    settings.logDirectoryName = name_;
    settings.fileNameStem = "kestclient";
    settings.buildInfo = "{}";
    // The trace picks its time base somewhere inside the constructor, so a reading on either side
    // brackets it. A reading r of this clock then lies between r - baseHigh_ and r - baseLow_ on
    // the trace's time line.
    baseLow_ = Tracing::NowMicroseconds();
    tracing_ = std::make_unique<Tracing>(settings);
    baseHigh_ = Tracing::NowMicroseconds();
    RegisterTracingApi(http_.Server(), *tracing_);
    ASSERT_TRUE(http_.Start());
  }

  // Gives back the HTTP status. Callers divide it by 100, so that any success code passes: 200 /
  // 100 and 204 / 100 are both 2.
  int Post(const std::string& path, const std::string& body) {
    return http_.Request("POST", path, body).status;
  }

  // The entries of one kind in the finished trace.
  std::vector<rapidjson::Value> Entries(const char* kind) {
    // Destroying the service finishes the trace on disk. The endpoints were registered with a
    // reference to this object, so nothing may be posted after this point; calling Entries again
    // is fine, as it resets an empty pointer and reads the files anew.
    tracing_.reset();
    std::vector<rapidjson::Value> found;
    for (const auto& file : fs::directory_iterator(fs::path(WorkingDirectory::Path()) / "Logs" /
                                                   name_)) {
      std::ifstream in(file.path());
      std::stringstream text;
      text << in.rdbuf();
      document_.Parse(text.str().c_str());
      // A file that is not one whole JSON object is passed over rather than reported; the callers'
      // size checks are what notice a missing entry.
      if (document_.HasParseError() || !document_.IsObject()) continue;
      // The entries are deep copies held in document_'s allocator. Parsing the next file does not
      // clear that allocator, so they stay valid for as long as the fixture does.
      for (auto& entry : document_["entries"].GetArray())
        if (entry["t"] == kind) found.emplace_back(entry, document_.GetAllocator());
    }
    return found;
  }

  std::string name_;
  uint64_t baseLow_ = 0;  // the trace's time base lies between these
  uint64_t baseHigh_ = 0;
  HttpTestServer http_;
  std::unique_ptr<Tracing> tracing_;
  rapidjson::Document document_;
};

// The name goes into the JSON unescaped, so it must hold no quotes or backslashes. Event(5, "x")
// gives when 5 and name "x", with the other fields fixed.
std::string Event(uint64_t when, const char* name) {
  return R"({"when":)" + std::to_string(when) + R"(,"name":")" + name +
         R"(","src":"ux","dest":"host","tags":"a b","details":"d"})";
}

TEST_F(TracingApi, EventTimesKeepTheirDistanceOnTheTraceTimeLine) {
  // Times before the trace began are written as its start: let two seconds
  // of trace pass first.
  while (Tracing::NowMicroseconds() < baseHigh_ + 2'050'000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // At least 2.05 seconds of trace have passed by now, so now - 2'000'000 still falls after the
  // trace's start and keeps its own time instead of being moved to 0.
  const uint64_t now = WallMicroseconds();
  EXPECT_EQ(Post("/tracing/v1/trace/event", Event(now - 2'000'000, "earlier")) / 100, 2);
  EXPECT_EQ(Post("/tracing/v1/trace/event", Event(now, "later")) / 100, 2);
  EXPECT_EQ(Post("/tracing/v1/trace/event", Event(0, "zero")) / 100, 2);
  // Taken on both sides of the future event, since its time is replaced by the moment at which the
  // post is handled.
  const uint64_t before = Tracing::NowMicroseconds();
  EXPECT_EQ(Post("/tracing/v1/trace/event", Event(now + 3'600'000'000ull, "future")) / 100, 2);
  const uint64_t after = Tracing::NowMicroseconds();

  const std::vector<rapidjson::Value> events = Entries("e1");
  ASSERT_EQ(events.size(), 4u);
  // Signed values, so that a wrong order shows up as a negative distance and not as a huge
  // unsigned one.
  const int64_t earlier = static_cast<int64_t>(events[0]["ts"].GetUint64());
  const int64_t later = static_cast<int64_t>(events[1]["ts"].GetUint64());
  EXPECT_NEAR(static_cast<double>(later - earlier), 2'000'000.0, 1'000.0);
  EXPECT_EQ(events[2]["ts"].GetUint64(), 0u);
  // A future time counts as the present.
  EXPECT_GE(events[3]["ts"].GetUint64(), before - baseHigh_);
  // The lower bound subtracts the later base and the upper bound the earlier one, so they hold
  // wherever the base fell. With a base between 100 and 103, before 500 and after 510, the time
  // must lie in 397 to 410.
  EXPECT_LE(events[3]["ts"].GetUint64(), after - baseLow_);
  // No module named "host" was recorded in this trace, so the destination is written as text.
  EXPECT_STREQ(events[1]["dn"].GetString(), "host");
}

TEST_F(TracingApi, PhasesAndModulesAreRecorded) {
  EXPECT_EQ(Post("/tracing/v1/trace/phase/begin",
                 R"({"when":0,"name":"Load","importance":"minor"})") / 100, 2);
  EXPECT_EQ(Post("/tracing/v1/trace/phase/end", R"({"when":0,"name":"Load"})") / 100, 2);
  EXPECT_EQ(Post("/tracing/v1/trace/module",
                 R"({"moduleId":3,"name":"Shop","type":"kFrontEndPlugin",)"
                 R"("threadingModel":"kParallel"})") / 100, 2);
  const std::vector<rapidjson::Value> modules = Entries("sm1");
  ASSERT_EQ(modules.size(), 1u);
  // The type and threading model arrive as enumerator names but are written as numbers:
  // "kParallel" becomes 5 and "kFrontEndPlugin" becomes 4.
  EXPECT_EQ(modules[0]["tm"].GetInt(), 5);
  EXPECT_EQ(modules[0]["mt"].GetInt(), 4);
}

// The writer keeps module names for the whole trace: a name past
// kMaxTraceModuleNameBytes still gets its "sm1" line but is not kept, so
// events name that module by text; a name within the bound by its id.
TEST_F(TracingApi, LongModuleNamesAreNotKept) {
  // One byte over the bound and exactly on it, so a shift of the limit by one in either direction
  // fails the test.
  const std::string longName(kMaxTraceModuleNameBytes + 1, 'm');
  const std::string shortName(kMaxTraceModuleNameBytes, 'n');
  for (const auto& [id, name] : {std::pair{41, longName}, std::pair{42, shortName}}) {
    EXPECT_EQ(Post("/tracing/v1/trace/module",
                   R"({"moduleId":)" + std::to_string(id) + R"(,"name":")" + name +
                       R"(","type":"kFrontEndPlugin","threadingModel":"kParallel"})") /
                  100,
              2);
  }
  // One event covers both outcomes: its source is the name that was not kept, its destination the
  // one that was.
  EXPECT_EQ(Post("/tracing/v1/trace/event", R"({"when":0,"name":"e","src":")" + longName +
                                                R"(","dest":")" + shortName +
                                                R"(","tags":"","details":""})") /
                100,
            2);
  EXPECT_EQ(Entries("sm1").size(), 2u);
  const std::vector<rapidjson::Value> events = Entries("e1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].HasMember("sm"));
  ASSERT_TRUE(events[0].HasMember("sn"));
  EXPECT_EQ(events[0]["sn"].GetString(), longName);
  ASSERT_TRUE(events[0].HasMember("dm"));
  EXPECT_EQ(events[0]["dm"].GetUint(), 42u);
}

TEST_F(TracingApi, BodiesThatDoNotBindAreRefused) {
  struct Case {
    const char* name;
    const char* path;
    const char* body;
  } cases[] = {
      {"event without when", "/tracing/v1/trace/event",
       R"({"name":"n","src":"s","dest":"d","tags":"t","details":"x"})"},
      {"unknown importance", "/tracing/v1/trace/phase/begin",
       R"({"when":0,"name":"n","importance":"huge"})"},
      {"no body", "/tracing/v1/trace/phase/end", ""},
      {"not a structure", "/tracing/v1/trace/module", "[1]"},
      {"cut short", "/tracing/v1/trace/event", R"({"when":)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bodies fail for different reasons, so any error status is accepted.
    EXPECT_GE(Post(c.path, c.body), 400);
  }
  EXPECT_TRUE(Entries("e1").empty());
}

TEST(TracingAppModule, LogsItsStartAndStopAndRegistersOnItsServer) {
  CapturedLog log;
  Testing::TestModuleHost host;
  CapturedLog::Line line;
  {
    // The inner scope destroys the module while the host and the log still exist; the stop line
    // can be looked for only after that.
    TracingAppModule module(host, host.GetTracing());
    EXPECT_EQ(module.Name(), "tracing");
    ASSERT_TRUE(log.Find("TracingAppModule started", &line));
    EXPECT_EQ(line.level, kLogAlways);
    EXPECT_EQ(line.categories, kLogDbg | kLogGen);
    module.RegisterApi(host.Server());
    EXPECT_TRUE(host.Server().HasFunction("PostTracingV1TracePhaseBegin"));
    const TypeDescription* event = host.Server().FindTypeByName("TracingEventV1");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->tags, std::vector<std::string>{"Tracing"});
  }
  EXPECT_TRUE(log.Find("TracingAppModule stopped", &line));
}

}  // namespace
}  // namespace Kest::Client
