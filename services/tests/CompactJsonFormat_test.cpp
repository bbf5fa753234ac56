/*
 * Checks the text of the trace format: one JSON object for a record, followed by a comma and a
 * line feed, and the header and footer that enclose such lines. The first test compares whole
 * lines for a table of records, the second feeds in hostile text and lets a JSON parser judge the
 * result, and the third joins header and footer into a document without records. The fixture
 * supplies what the lines depend on, a start time and a map from module names to ids; no file is
 * involved.
 */
#include "services/CompactJsonFormat.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <rapidjson/document.h>

namespace Kest {
namespace {

// Subtracted from a record's time to give "ts": 1'001'500 becomes 1500. Being above zero, it lets
// a case place a record just before it, at 999'999, which must give 0 and not a wrapped unsigned
// number.
constexpr uint64_t kStart = 1'000'000;

class CompactJsonFormatTest : public ::testing::Test {
 protected:
  CompactJsonFormatTest() {
    // The one described module: Alpha is written as its id in "sm" or "dm", while Beta and Gamma,
    // absent from the map, are written as text in "sn" or "dn".
    modules_["Alpha"] = 7;
    context_.startUs = kStart;
    // The context points at the fixture's map and holds no copy, so modules_ must outlive it;
    // being declared first, it is destroyed last.
    context_.modules = &modules_;
  }

  TraceModuleMap modules_;
  TraceLineContext context_;
};

// Whether an empty text is left out depends on the kind: "e1" omits empty modules, tags and
// details and "sd1" an empty "de", but "rp1" keeps "er":"". The "se1" rows keep 77 and 3 in the
// record and change only the last number: 1 writes "di":3, 4 writes "ci":77, and 0, 5 and 6 write
// neither.
TEST_F(CompactJsonFormatTest, FormsEachKindsMembersInOrder) {
  struct Case {
    const char* name;
    // The generic lambdas let each row pick an AppendTraceLine overload by its record type. "su1"
    // and "ns1" share ModuleEventRecord, so those rows pass the kind as well.
    std::function<void(std::string&, const TraceLineContext&)> form;
    const char* expected;
  } cases[] = {
      {"e1 described source, no destination",
       [](auto& out, auto& c) {
         AppendTraceLine(out, TraceEventRecord{kStart + 5, "ev", "Alpha", "", "", ""}, c);
       },
       R"({"t":"e1","ts":5,"na":"ev","sm":7},)"},
      {"e1 undescribed source, described destination, tags and details",
       [](auto& out, auto& c) {
         AppendTraceLine(out, TraceEventRecord{kStart + 6, "ev", "Beta", "Alpha", "t1", "d"}, c);
       },
       R"({"t":"e1","ts":6,"na":"ev","sn":"Beta","dm":7,"tg":"t1","de":"d"},)"},
      {"e1 no modules at all",
       [](auto& out, auto& c) {
         AppendTraceLine(out, TraceEventRecord{kStart, "ev", "", "Gamma", "", ""}, c);
       },
       R"({"t":"e1","ts":0,"na":"ev","dn":"Gamma"},)"},
      {"pb1 importance as quoted text",
       [](auto& out, auto& c) { AppendTraceLine(out, PhaseBeginRecord{kStart + 9, "Init", 2}, c); },
       R"({"t":"pb1","ts":9,"na":"Init","im":"2"},)"},
      {"pb1 negative importance",
       [](auto& out, auto& c) { AppendTraceLine(out, PhaseBeginRecord{kStart + 9, "Init", -1}, c); },
       R"({"t":"pb1","ts":9,"na":"Init","im":"-1"},)"},
      {"pe1 relative time",
       [](auto& out, auto& c) { AppendTraceLine(out, PhaseEndRecord{kStart + 1500, "Init"}, c); },
       R"({"t":"pe1","ts":1500,"na":"Init"},)"},
      {"pe1 before the start is 0",
       [](auto& out, auto& c) { AppendTraceLine(out, PhaseEndRecord{kStart - 1, "Early"}, c); },
       R"({"t":"pe1","ts":0,"na":"Early"},)"},
      {"sm1",
       [](auto& out, auto& c) { AppendTraceLine(out, ModuleRecord{4294967295u, "M", -3, 5}, c); },
       R"({"t":"sm1","mi":4294967295,"na":"M","mt":-3,"tm":5},)"},
      {"su1", [](auto& out, auto& c) { AppendTraceLine(out, "su1", ModuleEventRecord{kStart + 1, "OnX", 3}, c); },
       R"({"t":"su1","ts":1,"mi":3,"na":"OnX"},)"},
      {"ns1", [](auto& out, auto& c) { AppendTraceLine(out, "ns1", ModuleEventRecord{kStart + 2, "OnY", 4}, c); },
       R"({"t":"ns1","ts":2,"mi":4,"na":"OnY"},)"},
      {"di1", [](auto& out, auto& c) { AppendTraceLine(out, DispatcherInfoRecord{0, "Main Thread"}, c); },
       R"({"t":"di1","di":0,"na":"Main Thread"},)"},
      {"dw1", [](auto& out, auto& c) { AppendTraceLine(out, DispatcherWakeRecord{kStart + 3, 0, 2}, c); },
       R"({"t":"dw1","ts":3,"sd":0,"dd":2},)"},
      {"sd1 without details",
       [](auto& out, auto& c) {
         // The largest 64-bit number must come out digit for digit; a detour through a signed
         // integer or a double would change it.
         AppendTraceLine(out, JobRecord{18446744073709551615ull, 0, "Job", 1, 2, ""}, c);
       },
       R"({"t":"sd1","ji":18446744073709551615,"pi":0,"na":"Job","sm":1,"dm":2},)"},
      {"sd1 with details",
       [](auto& out, auto& c) { AppendTraceLine(out, JobRecord{5, 4, "Job", 1, 2, "why"}, c); },
       R"({"t":"sd1","ji":5,"pi":4,"na":"Job","sm":1,"dm":2,"de":"why"},)"},
      {"se1 started carries di",
       [](auto& out, auto& c) { AppendTraceLine(out, JobEventRecord{kStart + 4, 5, 77, 3, 1}, c); },
       R"({"t":"se1","ts":4,"ji":5,"di":3,"ty":1},)"},
      {"se1 paused carries ci",
       [](auto& out, auto& c) { AppendTraceLine(out, JobEventRecord{kStart + 4, 5, 77, 3, 4}, c); },
       R"({"t":"se1","ts":4,"ji":5,"ci":77,"ty":4},)"},
      {"se1 queued carries neither",
       [](auto& out, auto& c) { AppendTraceLine(out, JobEventRecord{kStart + 4, 5, 77, 3, 0}, c); },
       R"({"t":"se1","ts":4,"ji":5,"ty":0},)"},
      {"se1 resumed carries neither",
       [](auto& out, auto& c) { AppendTraceLine(out, JobEventRecord{kStart + 4, 5, 77, 3, 5}, c); },
       R"({"t":"se1","ts":4,"ji":5,"ty":5},)"},
      {"se1 finished carries neither",
       [](auto& out, auto& c) { AppendTraceLine(out, JobEventRecord{kStart + 4, 5, 77, 3, 6}, c); },
       R"({"t":"se1","ts":4,"ji":5,"ty":6},)"},
      {"er1 flag as 0 or 1",
       [](auto& out, auto& c) {
         // The last value is 2 so that the row tells a flag reduced to 0 or 1 from a number that
         // is merely copied.
         AppendTraceLine(out, ExternalRequestRecord{kStart + 8, 9, 2, 6, "https://h/p", 3, 10, 30, 2}, c);
       },
       R"({"t":"er1","ts":8,"ri":9,"mi":2,"me":6,"ur":"https://h/p","hc":3,"bl":10,"to":30,"ia":1},)"},
      {"re1 failed request",
       [](auto& out, auto& c) { AppendTraceLine(out, ExternalResponseRecord{kStart + 8, 9, -1, 0, 0, 0}, c); },
       R"({"t":"re1","ts":8,"ri":9,"cr":-1,"rc":0,"hc":0,"bl":0},)"},
      {"lr1",
       [](auto& out, auto& c) { AppendTraceLine(out, LocalRequestRecord{kStart + 1, 2, 3, "dst", "Get", 4}, c); },
       R"({"t":"lr1","ts":1,"ri":2,"mi":3,"ds":"dst","mn":"Get","pc":4},)"},
      {"rl1",
       [](auto& out, auto& c) {
         AppendTraceLine(out, LocalResponseRecord{kStart + 1, 2, "type", 1, 255, "oops"}, c);
       },
       R"({"t":"rl1","ts":1,"ri":2,"rt":"type","ie":1,"sc":255,"ms":"oops"},)"},
      {"pr1",
       [](auto& out, auto& c) { AppendTraceLine(out, ProxyRequestRecord{kStart + 1, 2, 3, "svc", "Call"}, c); },
       R"({"t":"pr1","ts":1,"ri":2,"mi":3,"sv":"svc","mn":"Call"},)"},
      {"rp1",
       [](auto& out, auto& c) { AppendTraceLine(out, ProxyResponseRecord{kStart + 1, 2, 64, "ok", ""}, c); },
       R"({"t":"rp1","ts":1,"ri":2,"ps":64,"st":"ok","er":""},)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    c.form(out, context_);
    // The raw strings stop at the comma, so the line feed that ends a line is added here.
    EXPECT_EQ(out, std::string(c.expected) + "\n");
  }
}

TEST_F(CompactJsonFormatTest, EveryTextIsEscapedAndLinesStayWhole) {
  const std::string longName(10'000, 'n');
  // The 8 counts the bytes q, quote, b, backslash, c, line feed, 0x01 and 0xFF; with the 10'000
  // letters the text has 10'008. JSON requires the control characters to be escaped, and 0xFF
  // occurs in no valid UTF-8.
  const std::string hostile = std::string("q\"b\\c\n\x01\xFF", 8).append(longName);
  std::string out;
  AppendTraceLine(out, TraceEventRecord{kStart, hostile, hostile, hostile, hostile, hostile}, context_);
  AppendTraceLine(out, JobRecord{1, 0, hostile, 0, 0, hostile}, context_);
  AppendTraceLine(out, LocalResponseRecord{kStart, 1, hostile, 0, 0, hostile}, context_);
  AppendTraceLine(out, ExternalRequestRecord{kStart, 1, 0, 0, hostile, 0, 0, 0, 0}, context_);

  size_t lines = 0;
  // A line feed copied raw from a text would cut its line early, and the byte before the cut would
  // then not be the comma asserted below.
  for (size_t begin = 0; begin < out.size();) {
    const size_t end = out.find('\n', begin);
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(out[end - 1], ',');
    const std::string line = out.substr(begin, end - 1 - begin);
    rapidjson::Document document;
    // Without this flag the parser accepts invalid UTF-8 inside strings, and an 0xFF left in the
    // line would go unnoticed.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(line.data(), line.size());
    ASSERT_FALSE(document.HasParseError()) << "line " << lines;
    ASSERT_TRUE(document.HasMember("t"));
    const char* key = document["t"] == "e1" ? "na" : document["t"] == "sd1" ? "na"
                      : document["t"] == "rl1" ? "ms" : "ur";
    const std::string value = document[key].GetString();
    // One byte is replaced by the three of U+FFFD: 10'008 - 1 + 3 = 10'010.
    EXPECT_EQ(value.size(), hostile.size() - 1 + 3);  // 0xFF became U+FFFD
    EXPECT_EQ(value.substr(0, 6), "q\"b\\c\n");
    ++lines;
    begin = end + 1;
  }
  EXPECT_EQ(lines, 4u);
}

TEST_F(CompactJsonFormatTest, HeaderListsSortedEscapedNamesAndBuildInfoVerbatim) {
  // Given out of order: sorting by byte value puts the capital T (0x54) before a (0x61) and b
  // (0x62).
  const TraceNameSet names = {"b\"x", "Timer: A-", "a"};
  const std::string header =
      FormTraceHeader("2026-12-12T21-30-00", 1765574400000000ull, R"({"AppName":"Kest"})", names);
  EXPECT_EQ(header,
            "{\n"
            "\"header\":\n"
            "{\n"
            "\"TraceFormatVersion\": \"1\",\n"
            "\"LocalDateTime\": \"2026-12-12T21-30-00\",\n"
            "\"InitialSystemClockTimestamp\": 1765574400000000,\n"
            "\"BuildInfo\": {\"AppName\":\"Kest\"},\n"
            "\"RecurringJobNames\": [\"Timer: A-\", \"a\", \"b\\\"x\"]\n"
            "},\n"
            "\"entries\": [\n");
  const std::string document = header + std::string(kTraceFooter);
  rapidjson::Document parsed;
  parsed.Parse(document.data(), document.size());
  ASSERT_FALSE(parsed.HasParseError());
  // The one entry is the footer's own. It follows the last record's comma, which JSON would not
  // allow directly before the closing bracket.
  EXPECT_EQ(parsed["entries"].Size(), 1u);
  EXPECT_NE(FormTraceHeader("d", 0, "{}", TraceNameSet{}).find("\"RecurringJobNames\": []\n"),
            std::string::npos);
}

}  // namespace
}  // namespace Kest
