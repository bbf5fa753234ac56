/*
 * Checks the text records written for remoting traffic and the hook that runs for each HTTP
 * response. The fixture holds one ready-made GET exchange; a test changes its fields and then
 * either formats it with Record() or hands it to OnHttpResponse, which may log a line and add a
 * record to a SchedulerTraceWriter. Times are fixed constants, so whole records can be compared as
 * text. Where exact text would be unwieldy, the output is parsed back as JSON.
 */
#include "services/RemotingTrace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/Base64.h"
#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "remoting/binding/FunctionBinding.h"
#include "remoting/server/HttpResponse.h"
#include "remoting/server/RestTransport.h"
#include "services/tests/TraceTestSupport.h"

namespace Kest {
namespace {

// 2018-12-03T10:20:30.123Z in 100-nanosecond units since 1970.
constexpr int64_t kRequestTicks = 15438324301230000;
// In milliseconds, unlike the request's ticks. It appears in the records as the response time
// 10:20:31.456Z, 1.333 seconds after the request.
constexpr uint64_t kNowMs = 1543832431456;

class RemotingTraceTest : public ::testing::Test {
 protected:
  RemotingTraceTest() : route_(&function_) {
    function_.name = "Users.Get";
    // The log lines show this pattern and not the actual target, which keeps the values in the
    // path out of the log.
    route_.fields.path = "/users/{userToken}";
    context_.startTicks = kRequestTicks;
    context_.method = static_cast<uint32_t>(HttpMethod::Get);
    context_.target = "/users/abc";
    context_.route = &route_;
    response_.status = 200;
  }

  // Formats the exchange as it stands at the time of the call, so a test has to make its changes
  // first.
  std::string Record() { return FormatHttpExchangeRecord(response_, context_, kNowMs); }

  // Declared before route_, which is given its address, so that it is built earlier and destroyed
  // later. context_ in turn points to route_.
  FunctionDescription function_;
  RestRoute route_;
  HttpRequestContext context_;
  HttpResponseData response_;
};

// Each part has its own encoding. Query names and values are percent-encoded, so "a/b c" becomes
// a%2Fb%20c; header values are only JSON-escaped; bodies are Base64, so "{}" becomes e30= and "ok"
// becomes b2s=. The request headers come out in key order although x-quote was set first.
TEST_F(RemotingTraceTest, HttpRecordHasTheFixedShape) {
  context_.query["a b"] = "a/b c";
  context_.headers["x-quote"] = "say \"hi\"\\";
  context_.headers["accept"] = "*/*";
  context_.body = "{}";
  response_.headers["content-type"] = "application/json";
  response_.body = {'o', 'k'};
  EXPECT_EQ(Record(),
            "{\n"
            "  \"protocol\": \"http\",\n"
            "  \"request\": {\n"
            "    \"timestamp\": \"2018-12-03T10:20:30.123Z\",\n"
            "    \"method\": \"GET\",\n"
            "    \"uri\": \"/users/abc\",\n"
            "    \"query\": {\n"
            "      \"a%20b\": \"a%2Fb%20c\"\n"
            "    },\n"
            "    \"headers\": {\n"
            "      \"accept\": \"*/*\",\n"
            "      \"x-quote\": \"say \\\"hi\\\"\\\\\"\n"
            "    },\n"
            "    \"body\": \"e30=\"\n"
            "  },\n"
            "  \"response\": {\n"
            "    \"timestamp\": \"2018-12-03T10:20:31.456Z\",\n"
            "    \"code\": 200,\n"
            "    \"headers\": {\n"
            "      \"content-type\": \"application/json\"\n"
            "    },\n"
            "    \"body\": \"b2s=\"\n"
            "  }\n"
            "}");
}

// The line break after the opening brace and the one before the closing brace are both written
// even with no entries between them.
TEST_F(RemotingTraceTest, EmptyQueryLeavesAnEmptyLine) {
  EXPECT_NE(Record().find("    \"query\": {\n\n    },\n"), std::string::npos);
}

TEST_F(RemotingTraceTest, SecretsAreRedacted) {
  context_.target = "/users/s3cr%2Ft?x=1";
  // The target carries the token percent-encoded while the path parameter holds it decoded, so the
  // two must be matched across the encoding. The query part is dropped from the uri altogether.
  context_.pathParameters["userToken"] = "s3cr/t";
  // This parameter's value also occurs in the path, and "/users/" is still expected in the uri:
  // the parameter's name decides what is hidden, not merely its being a path parameter.
  context_.pathParameters["other"] = "users";
  context_.headers["Authorization"] = "Basic abc";
  context_.headers["cookie"] = "sid=1";
  context_.headers["session"] = "plainpass";
  response_.headers["set-cookie"] = "sid=2";
  context_.body = R"(["--remoting-auth-token=hunter2", "--login.password=pw", "--port=1"])";
  const std::string record = Record();
  for (const char* secret : {"s3cr", "Basic abc", "sid=", "hunter2", "pw", "plainpass"}) {
    EXPECT_EQ(record.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(record.find("\"uri\": \"/users/<redacted>\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"Authorization\": \"<redacted>\""), std::string::npos);
  EXPECT_NE(record.find("\"set-cookie\": \"<redacted>\""), std::string::npos);
  EXPECT_NE(record.find("\"session\": \"<redacted>\""), std::string::npos);
  // The record holds the body as Base64, where the plain search above cannot see, so the whole
  // encoded text is compared. The array is written anew, which drops the spaces after the commas,
  // and --port=1 keeps its value.
  const std::string body = Base64Encode(std::string_view(
      R"(["--remoting-auth-token=<redacted>","--login.password=<redacted>","--port=1"])"));
  EXPECT_NE(record.find(body), std::string::npos);
}

// Arguments are rewritten only in a body that parses as an array made up of strings. An array with
// a number in it, an unclosed array, plain text and an empty body are encoded byte for byte,
// spaces included.
TEST_F(RemotingTraceTest, BodiesThatAreNotTextArraysStayWhole) {
  for (const char* body : {"[\"a\", 1]", "[\"--remoting-auth-token=x\"", "not json", ""}) {
    SCOPED_TRACE(body);
    context_.body = body;
    EXPECT_NE(Record().find("\"body\": \"" + Base64Encode(std::string_view(body)) + "\""),
              std::string::npos);
  }
}

TEST_F(RemotingTraceTest, HostileTextsStayValidJson) {
  std::string hostile(10000, 'v');
  for (size_t i = 0; i < hostile.size(); i += 5) hostile[i] = "\"\\\x02\n/"[i % 5];
  context_.target = "/" + hostile;
  context_.headers[hostile] = hostile;
  context_.query[hostile] = hostile;
  response_.headers["x"] = hostile;
  rapidjson::Document document;
  // Parsing back and comparing with the original string shows that escaping loses nothing, in
  // header names as well as in values.
  ParseJson(Record(), document);
  ASSERT_TRUE(document.IsObject());
  EXPECT_EQ(document["request"]["headers"][hostile.c_str()].GetString(), hostile);
  EXPECT_EQ(document["request"]["uri"].GetString(), "/" + hostile);
}

// With the reply fields left at their defaults the response has a timestamp and no body. Reply
// kinds 1 and 2 both add the reply as Base64, in the same form.
TEST(RemotingTrace, WebSocketRecords) {
  const std::string reply = "[3,\"id\",1]";
  WebSocketExchange exchange;
  exchange.messageStartTicks = kRequestTicks;
  exchange.messageText = "[2,\"id\",\"uri\"]";
  EXPECT_EQ(FormatWebSocketExchangeRecord(exchange, kNowMs),
            "{\n"
            "  \"protocol\": \"websocket\",\n"
            "  \"request\": {\n"
            "    \"timestamp\": \"2018-12-03T10:20:30.123Z\",\n"
            "    \"body\": \"" +
                Base64Encode(exchange.messageText) +
                "\"\n"
                "  },\n"
                "  \"response\": {\n"
                "    \"timestamp\": \"2018-12-03T10:20:31.456Z\"\n"
                "  }\n"
                "}");
  for (int32_t kind : {1, 2}) {
    exchange.replyKind = kind;
    exchange.replyBytes = {reinterpret_cast<const uint8_t*>(reply.data()), reply.size()};
    EXPECT_NE(FormatWebSocketExchangeRecord(exchange, kNowMs)
                  .find("\"timestamp\": \"2018-12-03T10:20:31.456Z\",\n    \"body\": \"" +
                        Base64Encode(reply) + "\"\n  }\n}"),
              std::string::npos);
  }
}

// The switch changes both whether and how a status is logged. 2xx is silent either way and 401 and
// 403 are warnings either way, but 404 is logged only with the switch on, and 101 and 302 become
// errors with it off.
TEST_F(RemotingTraceTest, ResponseHookLogsByStatusAndSwitch) {
  struct Case {
    int32_t status;
    bool developer;
    int32_t level;  // -1: nothing logged
    LogCategory category;
  };
  const Case cases[] = {
      {101, true, kLogOkay, kLogGen},
      {200, true, -1, 0},
      {299, true, -1, 0},
      {302, true, kLogWarn, kLogDbg},
      {404, true, kLogOkay, kLogGen},
      {401, true, kLogWarn, kLogDbg},
      {403, true, kLogWarn, kLogDbg},
      {400, true, kLogError, kLogDbg},
      {500, true, kLogError, kLogDbg},
      {101, false, kLogError, kLogDbg},
      {204, false, -1, 0},
      {302, false, kLogError, kLogDbg},
      {404, false, -1, 0},
      {401, false, kLogWarn, kLogDbg},
      {403, false, kLogWarn, kLogDbg},
      {400, false, kLogError, kLogDbg},
      {500, false, kLogError, kLogDbg},
  };
  AcquireLogger();
  // Lets the lowest level in the table through; otherwise a filtered line would look the same as
  // one that was not logged.
  SetMinimumLogLevel(kLogOkay);
  context_.target = "/users/secret-value";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.developer ? " on" : " off"));
    // A new capture for each case, so that Find cannot match the line of an earlier one.
    CapturedLog log;
    response_.status = c.status;
    OnHttpResponse(c.developer, nullptr, response_, context_);
    CapturedLog::Line line;
    const bool logged = log.Find("Remoting| HTTP Response", &line);
    ASSERT_EQ(logged, c.level >= 0);
    if (!logged) continue;
    EXPECT_EQ(line.message, "                  Remoting| HTTP Response " +
                                std::to_string(c.status) + " to GET '/users/{userToken}'");
    EXPECT_EQ(line.level, c.level);
    EXPECT_EQ(line.categories, c.category);
  }
  // Unknown methods are not logged.
  CapturedLog log;
  context_.method = static_cast<uint32_t>(HttpMethod::Other);
  // A status that is logged as an error for GET, so the silence can only come from the method.
  response_.status = 500;
  OnHttpResponse(true, nullptr, response_, context_);
  CapturedLog::Line line;
  EXPECT_FALSE(log.Find("HTTP Response", &line));
  ReleaseLogger();
}

TEST_F(RemotingTraceTest, ResponseHookRecordsOnlyWithTheSwitch) {
  TraceFolder folder;
  const std::string path = folder.Path("remoting.json");
  // The empty first path means no scheduler file; only the remoting file is of interest here.
  SchedulerTraceWriter writer("", path, false);
  OnHttpResponse(false, &writer, response_, context_);
  EXPECT_EQ(writer.RemotingRecordCount(), 0u);
  OnHttpResponse(true, &writer, response_, context_);
  OnHttpResponse(true, &writer, response_, context_);
  writer.Close();
  // A record offered after Close is neither counted nor written, so the count stays at 2 and the
  // file stays complete.
  OnHttpResponse(true, &writer, response_, context_);
  EXPECT_EQ(writer.RemotingRecordCount(), 2u);
  const std::string text = ReadWhole(path);
  EXPECT_EQ(text.substr(0, 17), "{\n\"requests\": [\n{");
  // The end of one record, the comma between the two and the start of the next.
  EXPECT_NE(text.find("}\n},\n{\n"), std::string::npos);
  rapidjson::Document document;
  ParseJson(text, document);
  EXPECT_EQ(document["requests"].Size(), 2u);
}

}  // namespace
}  // namespace Kest
