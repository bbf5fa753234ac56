// Plugin API tables on the server: registration of a C table, the checks
// that refuse hostile tables, calls through the registered functions and
// their guard, streamed answers, and the export of descriptions and routes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "remoting/binding/BuiltinTypes.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/Builtins.h"
#include "remoting/server/CallGuard.h"
#include "remoting/server/InProcessCall.h"
#include "remoting/server/PluginApiTables.h"
#include "remoting/server/RemotingBindingModule.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/server/RouteExport.h"

namespace Kest {
namespace {

// A copy of a packed field, so that no reference binds to it.
template <typename T>
T Val(T value) {
  return value;
}

// ---- A small plugin ---------------------------------------------------------

void AnswerText(PluginResponse* out, const char* text) {
  SetPluginVariantString(&out->body, text);
  out->release = &FreePluginResponse;
}

// Echoes what reached the plugin as one line, so a test can check the arguments, their order and
// the header count in a single comparison, as in "pong n=3 color=Green odd=null headers=0".
extern "C" void PingHandler(PluginResponse* out, const PluginCall* call) {
  std::string text = "pong";
  for (uint32_t i = 0; i < call->argumentCount; ++i) {
    const PluginNamedValue& value = call->arguments[i];
    text += std::string(" ") + value.name + "=";
    // Only string, signed and null values are printed. Any other kind leaves nothing after the
    // "=", which shows up as a mismatch in the expected text.
    if (value.value.type == kPluginVariantString) {
      text += static_cast<const char*>(value.value.payload.data.pointer);
    } else if (value.value.type == kPluginVariantSigned) {
      text += std::to_string(value.value.payload.signedValue);
    } else if (value.value.type == kPluginVariantNull) {
      text += "null";
    }
  }
  text += " headers=" + std::to_string(call->headerCount);
  AnswerText(out, text.c_str());
}

// Answers with a fixed text, so a test can tell this handler from PingHandler when two records
// share a name.
extern "C" void SecondPingHandler(PluginResponse* out, const PluginCall*) {
  AnswerText(out, "second");
}

// The table's storage: records linked in the order they are added.
struct EchoTable {
  // The records point at other members of the same object, so an EchoTable must stay where it was
  // built: a copy would still link into the original. Tests spoil single members after
  // construction and then pass the address of table.
  EchoTable() {
    inner[0] = {nullptr, "x", "An x.", 0, {kPluginTypeInt32, 0, nullptr}, 0};
    // The type is given by name only, and the record for Inner comes after Outer in the list.
    // Field types can therefore be resolved only once the later type names are known too.
    outerFields[0] = {nullptr, "inner", "Declared later.", 0, {kPluginTypeStruct, 0, "Inner"}, 1};
    colors[0] = {&colors[1], "Red", nullptr, 1};
    colors[1] = {nullptr, "Green", "green", 2};
    // The last number counts the members in whichever list is set, fields or enumerators. Outer
    // has one field; Color further down has two enumerators and a null field list.
    types[0] = {&types[1], "Outer", "echo", 8, "Outer.", typeTags, 1, outerFields, nullptr, 1};
    types[1] = {&types[2], "Inner", nullptr, 4, nullptr, nullptr, 0, inner, nullptr, 1};
    types[2] = {&types[3], "Color", nullptr, 4, nullptr, nullptr, 0, nullptr, colors, 2};
    // A repeated name: only the first record counts.
    types[3] = {nullptr, "Inner", "second", 99, nullptr, nullptr, 0, nullptr, nullptr, 0};
    // Both event records carry the same name but different payload types. The test expects Inner
    // and "Fired.", which come from this first one.
    events[0] = {&events[1], "OnEcho", "echo", "Inner", "Fired.", eventTags, 1};
    events[1] = {nullptr, "OnEcho", "other", "Outer", "second", nullptr, 0};

    // The last value is the optional flag. Only n is required, so a call that leaves it out is
    // refused, while color and odd may be missing and reach the handler as null.
    arguments[0] = {&arguments[1], "n", "A count.", {kPluginTypeInt32, 0, nullptr}, 0};
    arguments[1] = {&arguments[2], "color", nullptr, {kPluginTypeEnum, 0, "Color"}, 1};
    // Neither 20 nor 21 is taken as a known kind: registration accepts the record and the test
    // expects None for both the kind and the element kind.
    arguments[2] = {nullptr, "odd", nullptr, {20, 21, nullptr}, 1};
    locations[0] = {&locations[1], kPluginArgumentQuery};
    locations[1] = {&locations[2], kPluginArgumentQuery};
    // An unknown location is not refused either; the route is expected to show Automatic for this
    // argument.
    locations[2] = {&locations[3], 9};
    locations[3] = {nullptr, kPluginArgumentQuery};  // one more than needed
    identityNames[0] = "a.b";
    identities[0] = {nullptr, identityNames, 1};

    PluginFunctionRecord& ping = functions[0];
    // Clears the record first, so the fields not set below are zero or null rather than
    // indeterminate.
    ping = PluginFunctionRecord{};
    ping.next = &functions[1];
    ping.userData = this;
    ping.name = "EchoPing";
    ping.nameSpace = "echo";
    ping.arguments = arguments;
    ping.argumentCount = 3;
    ping.returnType = {kPluginTypeString, 0, nullptr};
    ping.description = "Ping.";
    ping.tags = functionTags;
    ping.tagCount = 2;
    ping.handler = &PingHandler;
    ping.argumentLocations = locations;
    // The trailing slash is deliberate: the route must keep the path as written, and the calls in
    // the tests use it too.
    ping.path = "/echo/v1/ping/";
    ping.method = kPluginMethodGet;
    ping.privilege = kPluginPrivilegeNone;

    PluginFunctionRecord& again = functions[1];
    // This also copies the next pointer, which leads to this very record. The next line must
    // replace it, or the list would loop on itself and never reach the third record.
    again = ping;
    again.next = &functions[2];
    again.handler = &SecondPingHandler;
    again.path = "/echo/v1/other";

    PluginFunctionRecord& purge = functions[2];
    purge = PluginFunctionRecord{};
    purge.name = "EchoPurge";
    purge.handler = &SecondPingHandler;
    purge.path = "/echo/v1/cache";
    // A method without a constant of its own is given as Other plus its text; a caller has to pass
    // both to reach the route.
    purge.method = kPluginMethodOther;
    purge.methodText = "PURGE";
    purge.privilege = kPluginPrivilegeAdmin;
    purge.identityLists = identities;
    purge.identityListCount = 1;

    // The counts are the lengths of the linked lists, repeated names included: three functions
    // with two distinct names, four types with three, two events with one.
    table = {functions, 3, types, 4, events, 2};
  }

  const char* typeTags[1] = {"t"};
  const char* eventTags[1] = {"e"};
  const char* functionTags[2] = {"first", "second"};
  const char* identityNames[1];
  PluginFieldRecord inner[1];
  PluginFieldRecord outerFields[1];
  PluginEnumeratorRecord colors[2];
  PluginTypeRecord types[4];
  PluginEventRecord events[2];
  PluginArgumentRecord arguments[3];
  PluginArgumentLocation locations[4];
  PluginIdentityList identities[1];
  PluginFunctionRecord functions[3];
  PluginApiTable table;
};

class PluginApiRegistration : public ::testing::Test {
 protected:
  void SetUp() override { server_.RegisterBuiltins(); }

  // Keeps the module in the fixture, because destroying it makes the plugin's functions
  // unavailable. Lines reported during registration are collected in log_.
  void Register(const PluginApiTable* table) {
    module_ = RegisterPluginApi(server_, table,
                                [this](std::string_view line) { log_.emplace_back(line); });
  }

  // An in-process call of path with method through the current routes.
  std::string Call(int32_t method, const char* path, const char* methodText = nullptr) {
    // The routes are read from the server anew for each call, so the table reflects whatever is
    // registered at that moment.
    RestRouteTable routes;
    routes.Refresh(server_, "/", {});
    PluginCall call{};
    call.method = method;
    call.path = path;
    call.methodText = methodText;
    PluginResponseOwner response;
    CallRemotingFunction(&server_, &response.Get(), &call, routes);
    const PluginResponse& out = response.Get();
    // Kept in the fixture because the method returns only text; a test that cares about the status
    // reads it after the call.
    status_ = out.httpStatus;
    // An error takes precedence over the body. Both the error and the body text are copied into
    // the returned string before the response goes out of scope.
    if (out.errorText != nullptr) return std::string("error: ") + out.errorText;
    // Checked before the cast below, since the payload is a text pointer only for a string.
    // Another kind is returned as its number, so a failed comparison shows what arrived.
    if (out.body.type != kPluginVariantString) return "kind " + std::to_string(out.body.type);
    return static_cast<const char*>(out.body.payload.data.pointer);
  }

  RemotingServer server_;
  // Declared after server_, so it is destroyed before the server it was registered on.
  std::unique_ptr<RemotingBindingModule> module_;
  std::vector<std::string> log_;
  int32_t status_ = 0;
};

TEST_F(PluginApiRegistration, RegistersTypesEventsAndFunctionsFirstNameWins) {
  EchoTable echo;
  Register(&echo.table);
  // Stops here if the table was refused, since the lookups below would only fail one by one; the
  // refusal text is printed with the failure.
  ASSERT_TRUE(module_->Refusal().empty()) << module_->Refusal();
  EXPECT_TRUE(log_.empty());

  const TypeDescription* outer = server_.FindTypeByName("Outer");
  const TypeDescription* inner = server_.FindTypeByName("Inner");
  const TypeDescription* color = server_.FindTypeByName("Color");
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(color, nullptr);
  EXPECT_EQ(outer->staticType->id, 0x1BE7EF8Eu);
  // The name held by the static type is "#" and the id in hexadecimal, not the name from the
  // table, which is the key for FindTypeByName.
  EXPECT_STREQ(outer->staticType->name, "#1BE7EF8E");
  ASSERT_EQ(outer->fields.size(), 1u);
  EXPECT_EQ(outer->fields[0].type.kind, BindingTypeKind::Struct);
  EXPECT_EQ(outer->fields[0].type.type, inner);  // declared later in the table
  EXPECT_TRUE(outer->fields[0].optional);
  EXPECT_EQ(outer->nameSpace, "echo");
  EXPECT_EQ(outer->tags, std::vector<std::string>{"t"});
  // The first Inner record gives 4 and the repeated one 99, so this value shows which of them was
  // used.
  EXPECT_EQ(inner->size, 4);  // the repeated record is not read
  EXPECT_TRUE(inner->description.empty());
  EXPECT_TRUE(color->isEnum);
  EXPECT_EQ(color->values.at("Green").value, 2);

  const EventDescription* event = server_.FindEvent("OnEcho");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->type, inner);
  EXPECT_EQ(event->description, "Fired.");

  const FunctionDescription* ping = server_.FindFunction("EchoPing");
  ASSERT_NE(ping, nullptr);
  // The module's own tag is put in front of the tags from the table, whose order is kept.
  EXPECT_EQ(ping->tags, (std::vector<std::string>{kRemotingBindingModuleTag, "first", "second"}));
  ASSERT_EQ(ping->arguments.size(), 3u);
  EXPECT_EQ(ping->arguments[1].declaredType.kind, BindingTypeKind::Enum);
  EXPECT_EQ(ping->arguments[1].declaredType.type, color);
  EXPECT_EQ(ping->arguments[2].declaredType.kind, BindingTypeKind::None);  // kind 20
  EXPECT_EQ(ping->arguments[2].declaredType.elementKind, BindingTypeKind::None);
  const RestRouteFields fields = server_.FindRestRoute(ping)->Snapshot();
  EXPECT_EQ(fields.path, "/echo/v1/ping/");  // as given
  EXPECT_EQ(fields.method, HttpMethod::Get);
  // Three arguments take the first three location records: query, query, and the unknown 9 as
  // Automatic. The fourth record is left over and does no harm, whereas a list that is too short
  // is refused.
  EXPECT_EQ(fields.argumentLocations,
            (std::vector<ArgumentLocation>{ArgumentLocation::Query, ArgumentLocation::Query,
                                           ArgumentLocation::Automatic}));

  const FunctionDescription* purge = server_.FindFunction("EchoPurge");
  ASSERT_NE(purge, nullptr);
  const RestRoute* purgeRoute = server_.FindRestRoute(purge);
  EXPECT_EQ(purgeRoute->Snapshot().method, HttpMethod::Other);
  EXPECT_EQ(purgeRoute->Snapshot().customMethod, "PURGE");
  EXPECT_EQ(purgeRoute->privilege, kPluginPrivilegeAdmin);
  EXPECT_EQ(purgeRoute->requiredIdentities, (RemotingIdentityAlternatives{{"a.b"}}));

  // The first handler of a repeated name serves; the second never registers.
  EXPECT_EQ(Call(kPluginMethodGet, "/echo/v1/ping/?n=3&color=Green"),
            "pong n=3 color=Green odd=null headers=0");
  // This path belongs only to the second EchoPing record. As the record was skipped, no route
  // leads there.
  EXPECT_EQ(Call(kPluginMethodGet, "/echo/v1/other"), "error: Invalid function");
  // Values are checked against the declared kinds before the plugin runs.
  EXPECT_NE(Call(kPluginMethodGet, "/echo/v1/ping/?n=abc").find("error: "), std::string::npos);
  // Blue is not an enumerator of Color, so the call ends in an error and never reaches the
  // handler.
  EXPECT_NE(Call(kPluginMethodGet, "/echo/v1/ping/?n=1&color=Blue").find("error: "),
            std::string::npos);
  EXPECT_EQ(Call(kPluginMethodGet, "/echo/v1/ping/"), "error: A value for 'n' is required.");
  // A number in the query is accepted for an enum and turned into its name: 2 arrives as Green.
  // The negative n shows that the sign survives the conversion from text.
  EXPECT_EQ(Call(kPluginMethodGet, "/echo/v1/ping/?n=-4&color=2"),
            "pong n=-4 color=Green odd=null headers=0");
  // The route asks for admin privilege and the identity a.b, and this in-process call supplies
  // neither. It is still expected to be served.
  EXPECT_EQ(Call(kPluginMethodOther, "/echo/v1/cache", "PURGE"), "second");
}

// The number is passed here as a signed variant in the argument list rather than as query text.
// The handler must still see the enumerator's name, so 1 arrives as Red.
TEST_F(PluginApiRegistration, EnumNumbersCrossAsNames) {
  EchoTable echo;
  Register(&echo.table);
  PluginNamedValue values[1] = {{"color", {}}};
  values[0].value.type = kPluginVariantSigned;
  values[0].value.payload.signedValue = 1;
  RestRouteTable routes;
  routes.Refresh(server_, "/", {});
  PluginCall call{};
  call.method = kPluginMethodGet;
  // One argument comes from the query and the other from the list. The answer names them in
  // declared order, n before color, wherever they came from.
  call.path = "/echo/v1/ping/?n=5";
  call.arguments = values;
  call.argumentCount = 1;
  PluginResponseOwner response;
  CallRemotingFunction(&server_, &response.Get(), &call, routes);
  ASSERT_EQ(Val(response.Get().body.type), kPluginVariantString);
  EXPECT_STREQ(static_cast<const char*>(response.Get().body.payload.data.pointer),
               "pong n=5 color=Red odd=null headers=0");
}

TEST_F(PluginApiRegistration, DestroyedModuleAnswersFunctionNoLongerAvailable) {
  EchoTable echo;
  Register(&echo.table);
  EXPECT_EQ(Call(kPluginMethodOther, "/echo/v1/cache", "PURGE"), "second");
  // Destroying the module withdraws the plugin but leaves its function and route on the server.
  // The next call therefore still finds the route and gets a 404 with its own message instead of
  // "Invalid function".
  module_.reset();
  EXPECT_EQ(Call(kPluginMethodOther, "/echo/v1/cache", "PURGE"),
            "error: Function no longer available");
  EXPECT_EQ(status_, 404);
  EXPECT_NE(server_.FindFunction("EchoPurge"), nullptr);  // stays registered
}

// ---- Hostile tables ---------------------------------------------------------

TEST_F(PluginApiRegistration, RefusesHostileTablesWhole) {
  // One way to spoil a valid table. The lambdas capture nothing, so they convert to the plain
  // function pointer; reason is the exact text the refusal must have.
  struct Case {
    const char* name;
    void (*spoil)(EchoTable&);
    const char* reason;
  };
  // The event count of 65537 is refused for its size although the list holds only two records, so
  // the limit is applied before the list is found to be short. A count equal to the limit passes
  // that check, which the enumerator case below relies on.
  const Case cases[] = {
      {"function list short", [](EchoTable& t) { t.table.functionCount = 4; },
       "the function list ends after 3 of 4 records"},
      {"count above limit", [](EchoTable& t) { t.table.eventCount = 65537; },
       "the event count 65537 is above 65536"},
      {"argument list short", [](EchoTable& t) { t.functions[0].argumentCount = 4; },
       "the argument list ends after 3 of 4 records"},
      {"fewer locations", [](EchoTable& t) { t.locations[1].next = nullptr; },
       "the argument location list ends after 2 of 3 records"},
      {"function without name", [](EchoTable& t) { t.functions[2].name = nullptr; },
       "a function has no name"},
      {"argument without name", [](EchoTable& t) { t.arguments[1].name = ""; },
       "an argument has no name"},
      {"type without name", [](EchoTable& t) { t.types[3].name = nullptr; }, "a type has no name"},
      {"field without name", [](EchoTable& t) { t.inner[0].name = nullptr; },
       "a field has no name"},
      {"enumerator without name", [](EchoTable& t) { t.colors[1].name = nullptr; },
       "an enumerator has no name"},
      {"event without name", [](EchoTable& t) { t.events[1].name = nullptr; },
       "an event has no name"},
      {"event without payload type", [](EchoTable& t) { t.events[1].payloadTypeName = nullptr; },
       "the event \"OnEcho\" has no payload type name"},
      {"fields and enumerators", [](EchoTable& t) { t.types[1].enumerators = t.colors; },
       "the type \"Inner\" has fields and enumerators"},
      {"null tag", [](EchoTable& t) { t.functionTags[1] = nullptr; }, "a function tag is null"},
      {"tags missing", [](EchoTable& t) { t.types[0].tags = nullptr; },
       "the type tag list is null"},
      {"identity names short", [](EchoTable& t) { t.identities[0].names = nullptr; },
       "the identity name list is null"},
      {"next cycle",
       [](EchoTable& t) {
         // The third record now leads back to the second. The count has to be raised as well,
         // because a walk of three records would stop before following this link.
         t.functions[2].next = &t.functions[1];
         t.table.functionCount = 1000;
       },
       "the function list links back to an earlier record"},
      {"self cycle of enumerators",
       [](EchoTable& t) {
         t.colors[0].next = &t.colors[0];
         // The highest count that is still allowed, so the refusal has to come from noticing the
         // loop and not from the limit.
         t.types[2].memberCount = 65536;
       },
       "the enumerator list links back to an earlier record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a server and a table of its own, so nothing spoiled or registered by one case
    // can affect the next.
    RemotingServer server;
    EchoTable echo;
    c.spoil(echo);
    std::vector<std::string> log;
    auto module = RegisterPluginApi(server, &echo.table,
                                    [&](std::string_view line) { log.emplace_back(line); });
    EXPECT_EQ(module->Refusal(), c.reason);
    // Exactly one line is logged for a refusal: the reason wrapped by PluginTableRefusalText.
    EXPECT_EQ(log, std::vector<std::string>{PluginTableRefusalText(c.reason)});
    // Most cases spoil just one record, yet the intact ones must be missing as well. The whole
    // table has to be checked before the first registration.
    EXPECT_EQ(server.FindFunction("EchoPing"), nullptr);
    EXPECT_EQ(server.FindTypeByName("Outer"), nullptr);
    EXPECT_EQ(server.FindEvent("OnEcho"), nullptr);
  }
}

// A null table is not a refusal: a module is still returned, with an empty reason and nothing
// logged.
TEST_F(PluginApiRegistration, NullTableRegistersNothing) {
  Register(nullptr);
  EXPECT_TRUE(module_->Refusal().empty());
  EXPECT_TRUE(log_.empty());
}

// ---- Answers ----------------------------------------------------------------

struct StreamState {
  std::string data;
  size_t offset = 0;
  int closed = 0;
  uint32_t overReport = 0;  // added to every reported length
};

// On entry length is the room in the buffer, on return the bytes written; more tells whether data
// is left. With 10000 bytes and a 4096-byte buffer the reads give 4096, 4096 and 1808, and only
// the last one clears more.
extern "C" uint8_t ReadState(void* context, uint8_t* buffer, uint32_t* length, uint8_t* more) {
  auto* state = static_cast<StreamState*>(context);
  const size_t count = std::min<size_t>(*length, state->data.size() - state->offset);
  std::memcpy(buffer, state->data.data() + state->offset, count);
  state->offset += count;
  *length = static_cast<uint32_t>(count) + state->overReport;
  *more = state->offset < state->data.size() ? 1 : 0;
  return 1;
}

// Counts instead of setting a flag, so a second close would be noticed.
extern "C" void CloseState(void* context) { ++static_cast<StreamState*>(context)->closed; }

TEST(PluginAnswer, CopiesFormatStatusHeadersAndStreamsTheBody) {
  auto state = std::make_shared<CallGuard>();
  StreamState stream{std::string(10000, 'z')};
  PluginHeader headers[3] = {{"X-A", "one"}, {"x-a", "two"}, {"X-B", "b"}};
  PluginResponse response{};
  // The response carries both a body value and a stream. The test expects the stream to be passed
  // on in the result.
  SetPluginVariantString(&response.body, "ignored by the stream");
  response.hasFormat = 1;
  response.format = 3;
  response.httpStatus = 201;
  response.contentType = "application/x-msgpack";
  response.headers = headers;
  response.headerCount = 3;
  response.readBody = &ReadState;
  response.closeBody = &CloseState;
  response.bodySize = stream.data.size();
  response.bodyContext = &stream;

  RemotingResult result;
  PluginResponseToResult(result, response, state);
  // Freed by hand, as this response has no release hook. The checks below run after this, so the
  // result must not depend on the freed value.
  FreePluginVariant(&response.body);
  EXPECT_TRUE(result.Succeeded());
  EXPECT_TRUE(result.Format().set);
  EXPECT_EQ(result.Format().format, 3);
  EXPECT_EQ(result.http.status, 201);
  // The content type becomes an ordinary header, and header names are stored in lower case. X-A
  // and x-a thus fall on the same key.
  EXPECT_EQ(result.http.headers.at("content-type"), "application/x-msgpack");
  EXPECT_EQ(result.http.headers.at("x-a"), "two");  // the later value
  EXPECT_EQ(result.http.headers.at("x-b"), "b");
  ASSERT_NE(result.stream, nullptr);
  EXPECT_EQ(result.stream->Size(), 10000u);

  std::string got;
  uint8_t buffer[4096];
  bool more = true;
  while (more) {
    // Must be set again in every round, because Read overwrites it with the number of bytes
    // delivered.
    uint32_t length = sizeof buffer;
    ASSERT_TRUE(result.stream->Read(buffer, length, more));
    got.append(reinterpret_cast<char*>(buffer), length);
  }
  EXPECT_EQ(got, stream.data);
  // Destroying the stream is what closes it, and the guard is still open here, so the plugin's
  // close runs exactly once.
  result.stream.reset();
  EXPECT_EQ(stream.closed, 1);
}

// The guard is shared with the body stream. Shutting it must end the reads even though the
// plugin's function would still succeed.
TEST(PluginAnswer, StreamFailsAfterDisableAndRefusesOverlongReads) {
  auto state = std::make_shared<CallGuard>();
  StreamState stream{std::string(100, 'q')};
  {
    PluginBodyStream body(&ReadState, &CloseState, 100, &stream, state);
    uint8_t buffer[64];
    uint32_t length = 10;
    bool more = true;
    stream.overReport = 1;  // claims 11 bytes in a 10-byte buffer
    EXPECT_FALSE(body.Read(buffer, length, more));
    stream.overReport = 0;
    length = 10;
    // A refused read does not break the stream: the next one works. ReadState had already moved on
    // by 10 bytes during the refused read, so this one delivers bytes 10 to 19.
    EXPECT_TRUE(body.Read(buffer, length, more));
    EXPECT_EQ(length, 10u);
    state->Disable();
    length = 10;
    // There are still 80 of the 100 bytes left, so the failure comes from the shut guard and not
    // from the end of the data.
    EXPECT_FALSE(body.Read(buffer, length, more));
  }
  // The plugin may be gone once the guard is shut: no close into it.
  EXPECT_EQ(stream.closed, 0);
}

TEST(PluginAnswer, HostileAnswersAreRefusedOrCopiedWithoutCrash) {
  auto state = std::make_shared<CallGuard>();
  {
    PluginResponse response{};
    // A kind that cannot be converted has to become an error in the result instead of a guess at
    // the payload.
    response.body.type = 11;
    RemotingResult result;
    PluginResponseToResult(result, response, state);
    EXPECT_FALSE(result.Succeeded());
    EXPECT_EQ(result.status.GetErrorMessage(),
              "Couldn't assign value to '<result>' of type object because the input is of an "
              "incompatible type ''.");
  }
  {
    PluginResponse response{};
    // The kind is unusable here too, but a plugin's own error text must come through unchanged and
    // not be replaced by a conversion error.
    response.body.type = 0xFFFFFFFFu;
    response.errorText = "both";
    RemotingResult result;
    PluginResponseToResult(result, response, state);
    EXPECT_EQ(result.status.GetErrorMessage(), "both");  // the error wins
  }
  {
    const std::string big(10 * 1024 * 1024, 'x');
    std::vector<std::string> names;
    std::vector<PluginHeader> headers;
    names.reserve(100000);
    for (int i = 0; i < 100000; ++i) names.push_back(std::string("h").append(std::to_string(i)));
    // The pointers are taken only after names is complete. Short strings may keep their text
    // inside the string object, so growth of the vector could leave earlier pointers dangling.
    for (const std::string& name : names) headers.push_back({name.c_str(), "v"});
    PluginResponse response{};
    // The bytes stay with big, which is why this response has no release hook. The length comes
    // from count.
    response.body.type = kPluginVariantBorrowedString;
    response.body.payload.data.pointer = big.c_str();
    response.body.payload.data.count = static_cast<uint32_t>(big.size());
    response.headers = headers.data();
    response.headerCount = static_cast<uint32_t>(headers.size());
    response.contentType = big.c_str();
    RemotingResult result;
    PluginResponseToResult(result, response, state);
    EXPECT_EQ(result.status.value.AsString().size(), big.size());
    // The 100000 names h0 to h99999 are all distinct, and the content type adds one more header.
    EXPECT_EQ(result.http.headers.size(), 100001u);
  }
}

// ---- Guard ------------------------------------------------------------------

struct BlockingCall {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  std::atomic<int> released{0};
};

extern "C" uint8_t BlockUntilReleased(void* context, int, int, int) {
  auto* call = static_cast<BlockingCall*>(context);
  // Counted before entered is set, so once the test sees entered this call is already in the
  // total.
  ++call->calls;
  call->entered = true;
  // Gives up after 5000 sleeps of a millisecond. The future of std::async waits for its thread
  // when destroyed, so without a bound a failed test would hang here.
  for (int i = 0; i < 5000 && !call->release; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 1;
}

extern "C" uint8_t Quick(void* context, int, int, int) {
  ++static_cast<BlockingCall*>(context)->calls;
  return 1;
}

extern "C" void CountRelease(void* context) { ++static_cast<BlockingCall*>(context)->released; }

TEST(PluginCallGuard, DisableWaitsForCallsInFlightThenShuts) {
  auto guard = std::make_shared<CallGuard>();
  BlockingCall blocking;
  // Held by pointer so that the test can destroy the callback at a chosen moment, after the guard
  // is shut.
  auto slow = std::make_unique<GuardedCallback<int, int, int>>(&BlockUntilReleased, &blocking,
                                                               &CountRelease, guard);
  GuardedCallback<int, int, int> quick(&Quick, &blocking, nullptr, guard);

  auto first = std::async(std::launch::async, [&] { return slow->Call(1, 2, 3); });
  // Disable must not start before the slow call is inside the plugin function; otherwise the guard
  // could shut first and there would be nothing to wait for.
  for (int i = 0; i < 5000 && !blocking.entered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(blocking.entered);
  // Runs on its own thread because it blocks until the slow call returns. A timeout in the next
  // check means that it is still waiting.
  auto disabled = std::async(std::launch::async, [&] { guard->Disable(); });
  EXPECT_EQ(disabled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // A call that starts while Disable waits still runs to its end.
  EXPECT_TRUE(quick.Call(0, 0, 0));
  // The quick call has come and gone, and Disable still waits for the slow one.
  EXPECT_EQ(disabled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  blocking.release = true;
  EXPECT_TRUE(first.get());
  ASSERT_EQ(disabled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(guard->Enabled());
  EXPECT_FALSE(quick.Call(0, 0, 0));
  // The slow call and the first quick one. The quick call made after the shutdown was refused
  // without entering the plugin function.
  EXPECT_EQ(blocking.calls, 2);
  slow.reset();
  EXPECT_EQ(blocking.released, 0);  // shut: the release is not run
}

TEST(PluginCallGuard, ReleaseRunsOnceWhileOpen) {
  auto guard = std::make_shared<CallGuard>();
  BlockingCall counts;
  { GuardedCallback<int, int, int> callback(&Quick, &counts, &CountRelease, guard); }
  // The callback was destroyed at the end of the block above with the guard open, so its release
  // hook ran.
  EXPECT_EQ(counts.released, 1);
}

// ---- Export -----------------------------------------------------------------

template <typename Table>
auto SortedEntries(const Table& table) {
  using Entry = std::remove_pointer_t<typename Table::mapped_type>;
  // Collects the pointers from a table keyed by name and sorts them by name, so the order does not
  // depend on how the table is iterated. The entries still belong to the server.
  std::vector<const Entry*> list;
  for (const auto& [name, entry] : table) list.push_back(entry);
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->name < b->name; });
  return list;
}

// A round trip: the descriptions of one server are exported to a C table, registered on a second
// server, and then compared through the same Describe functions on both sides.
TEST(PluginApiExportTest, ExportedDescriptionsRegisterToTheSame) {
  RemotingServer host;
  host.RegisterBuiltins();
  RegisterBuiltinFunctions(host);
  // The enumerators are added out of name order on purpose. The export must list Alpha, value 2,
  // before Zeta, value 1.
  host.AddType(4, "Zeta", StaticType::Get<void>(), true)
      .AddEnumValue("Zeta", 1)
      .AddEnumValue("Alpha", 2, "first by name");
  std::vector<const FunctionDescription*> functions;
  for (const FunctionDescription* function : SortedEntries(host.GetFunctions())) {
    // Only functions with a REST route are exported, since a function record also carries route
    // fields such as path and method.
    if (host.FindRestRoute(function) != nullptr) functions.push_back(function);
  }
  ASSERT_FALSE(functions.empty());
  const auto types = SortedEntries(host.GetTypes());
  const auto events = SortedEntries(host.GetEvents());
  PluginApiExport exported;
  const PluginApiTable& table = exported.Build(host, functions, types, events);
  // The exported table must pass the check that is applied to a plugin's table; a failure prints
  // the reason.
  EXPECT_TRUE(CheckPluginApiTable(&table).empty()) << CheckPluginApiTable(&table);

  const PluginTypeRecord* zeta = table.types;
  while (zeta != nullptr && std::string(zeta->name) != "Zeta") zeta = zeta->next;
  // The walk above ends with null when no Zeta record exists, so this has to hold before its
  // members are read.
  ASSERT_NE(Val(zeta), nullptr);
  ASSERT_EQ(Val(zeta->memberCount), 2u);
  EXPECT_STREQ(zeta->enumerators->name, "Alpha");
  EXPECT_STREQ(zeta->enumerators->next->name, "Zeta");

  // Starts without the built-ins, so whatever the comparisons find here came from the table.
  RemotingServer fresh;
  auto module = RegisterPluginApi(fresh, &table, nullptr);
  ASSERT_TRUE(module->Refusal().empty());
  for (const TypeDescription* type : types) {
    SCOPED_TRACE(type->name);
    const TypeDescription* copy = fresh.FindTypeByName(type->name);
    ASSERT_NE(copy, nullptr);
    const BindingFullTypeHelp a = DescribeType(*type);
    const BindingFullTypeHelp b = DescribeType(*copy);
    EXPECT_EQ(a.nameSpace, b.nameSpace);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.tags, b.tags);
    // The sizes must agree before the loop, which indexes both lists by the same number.
    ASSERT_EQ(a.fields.size(), b.fields.size());
    for (size_t f = 0; f < a.fields.size(); ++f) {
      EXPECT_EQ(a.fields[f].name, b.fields[f].name);
      EXPECT_EQ(a.fields[f].offset, b.fields[f].offset);
      EXPECT_EQ(a.fields[f].type.type, b.fields[f].type.type);
      EXPECT_EQ(a.fields[f].type.elementType, b.fields[f].type.elementType);
      EXPECT_EQ(a.fields[f].optional, b.fields[f].optional);
    }
    ASSERT_EQ(a.values.size(), b.values.size());
    for (size_t v = 0; v < a.values.size(); ++v) {
      EXPECT_EQ(a.values[v].name, b.values[v].name);
      EXPECT_EQ(a.values[v].value, b.values[v].value);
      EXPECT_EQ(a.values[v].description, b.values[v].description);
    }
  }
  for (const EventDescription* event : events) {
    SCOPED_TRACE(event->name);
    const EventDescription* copy = fresh.FindEvent(event->name);
    ASSERT_NE(copy, nullptr);
    const BindingFullEventHelp a = DescribeEvent(*event);
    const BindingFullEventHelp b = DescribeEvent(*copy);
    EXPECT_EQ(a.type.type, b.type.type);
    EXPECT_EQ(a.nameSpace, b.nameSpace);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.tags, b.tags);
  }
  for (const FunctionDescription* function : functions) {
    SCOPED_TRACE(function->name);
    const FunctionDescription* copy = fresh.FindFunction(function->name);
    ASSERT_NE(copy, nullptr);
    BindingFullFunctionHelp a = DescribeFunction(*function);
    BindingFullFunctionHelp b = DescribeFunction(*copy);
    // Needed before front and erase, which are undefined on an empty vector.
    ASSERT_FALSE(b.tags.empty());
    EXPECT_EQ(b.tags.front(), kRemotingBindingModuleTag);
    // The copy has one tag more than the original, the one added by the module. It is removed so
    // that the remaining tags can be compared directly.
    b.tags.erase(b.tags.begin());
    EXPECT_EQ(a.tags, b.tags);
    EXPECT_EQ(a.nameSpace, b.nameSpace);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.help, b.help);
    EXPECT_EQ(a.threadSafe, b.threadSafe);
    EXPECT_EQ(a.returns.type, b.returns.type);
    EXPECT_EQ(a.returns.elementType, b.returns.elementType);
    ASSERT_EQ(a.arguments.size(), b.arguments.size());
    for (size_t i = 0; i < a.arguments.size(); ++i) {
      EXPECT_EQ(a.arguments[i].name, b.arguments[i].name);
      EXPECT_EQ(a.arguments[i].description, b.arguments[i].description);
      EXPECT_EQ(a.arguments[i].type.type, b.arguments[i].type.type);
      EXPECT_EQ(a.arguments[i].type.elementType, b.arguments[i].type.elementType);
      EXPECT_EQ(a.arguments[i].optional, b.arguments[i].optional);
    }
  }
}

TEST(PluginRouteExport, RecordsOfRoutesWithAndWithoutCRecords) {
  RemotingServer server;
  server.SetAdmitWithoutSettings(true);
  server.AddRestEndpoint("GetBare", [](RemotingRequestContext*) { return RemotingResult(); })
      .Path("/bare")
      .Method(HttpMethod::Get);
  server
      .AddRestEndpoint("PutItem", [](RemotingRequestContext*, const std::string&,
                                     int32_t) { return RemotingResult(); })
      .Path("/items/{id}")
      .Method(HttpMethod::Put)
      .PathParameter("id", "Id.")
      .Parameter("count", "Count.", ArgumentLocation::Header);
  RestRoute* bare = server.FindRestRoute(server.FindFunction("GetBare"));
  RestRoute* item = server.FindRestRoute(server.FindFunction("PutItem"));
  // A plain number given to the route directly; the export must carry it over unchanged.
  item->privilege = 254;
  // Two alternatives, one with the names a and b and one with only c. Each becomes one record of a
  // linked list with its own array of names.
  item->requiredIdentities = {{"a", "b"}, {"c"}};

  PluginFunctionRecord records[2] = {};
  // The first C record matches neither route, so the export has to find the record for PutItem by
  // name and not by position.
  records[0].next = &records[1];
  records[0].name = "Other";
  records[1].name = "PutItem";
  records[1].userData = records;
  records[1].description = "Put.";
  records[1].handler = &SecondPingHandler;

  RouteExport exporter;
  const RestRoute* routes[2] = {bare, item};
  const RouteExport::Result result = exporter.Export(routes, records, 2);
  ASSERT_EQ(result.count, 2u);
  const PluginFunctionRecord& first = result.first[0];
  const PluginFunctionRecord& second = *first.next;
  // The exported records lie side by side in an array and are linked as well, in the order of the
  // routes, so a reader may use either way.
  EXPECT_EQ(&second, &result.first[1]);
  EXPECT_EQ(Val(second.next), nullptr);

  // No C record: zeros but for the link and the route fields.
  EXPECT_EQ(Val(first.name), nullptr);
  EXPECT_EQ(Val(first.userData), nullptr);
  EXPECT_EQ(Val(first.argumentCount), 0u);
  // GetBare has no parameters, so there is no location list at all, just as there are no identity
  // lists.
  EXPECT_EQ(Val(first.argumentLocations), nullptr);
  EXPECT_STREQ(first.path, "/bare");
  EXPECT_EQ(Val(first.method), kPluginMethodGet);
  EXPECT_EQ(Val(first.identityLists), nullptr);
  EXPECT_EQ(Val(first.identityListCount), 0u);
  // The method text is an empty string rather than null when the method has a constant of its own.
  EXPECT_STREQ(first.methodText, "");

  EXPECT_STREQ(second.name, "PutItem");
  EXPECT_EQ(Val(second.userData), records);
  EXPECT_STREQ(second.description, "Put.");
  // The handler was set in the C record but is left out of the export, while userData and the
  // description are carried over.
  EXPECT_EQ(Val(second.handler), nullptr);
  EXPECT_STREQ(second.path, "/items/{id}");
  EXPECT_EQ(Val(second.method), kPluginMethodPut);
  EXPECT_EQ(Val(second.privilege), 254);
  ASSERT_NE(Val(second.argumentLocations), nullptr);
  // The locations follow the order in which the parameters were declared: id from the path, then
  // count from a header.
  EXPECT_EQ(Val(second.argumentLocations->location), kPluginArgumentPath);
  ASSERT_NE(Val(second.argumentLocations->next), nullptr);
  EXPECT_EQ(Val(second.argumentLocations->next->location), kPluginArgumentHeader);
  EXPECT_EQ(Val(second.argumentLocations->next->next), nullptr);
  ASSERT_EQ(Val(second.identityListCount), 2u);
  const PluginIdentityList& both = *second.identityLists;
  ASSERT_EQ(Val(both.count), 2u);
  EXPECT_STREQ(both.names[0], "a");
  EXPECT_STREQ(both.names[1], "b");
  ASSERT_NE(Val(both.next), nullptr);
  EXPECT_STREQ(both.next->names[0], "c");
  EXPECT_EQ(Val(both.next->next), nullptr);
}

// ---- In-process body of exact size ---------------------------------------------

TEST(InProcessCallHeapBody, ReadsBodiesWithoutANulBehindThem) {
  RemotingServer server;
  // The handler returns the body it was given, so the response shows what was parsed from the
  // bytes.
  server
      .AddRestEndpoint("PostAny", [](RemotingRequestContext*,
                                     const BindingProperty& body) { return RemotingResult(body); })
      .Path("/any")
      .Method(HttpMethod::Post)
      .BodyParameter("body", "Body.");
  RestRouteTable routes;
  routes.Refresh(server, "/", {});
  struct Case {
    const char* contentType;
    std::string text;
  };
  // The same content in three formats. The binary literal is split before the letter a because a
  // hex escape takes in as many hex digits as follow, and its length of 7 is given explicitly.
  const Case cases[] = {
      {"application/json", "{\"a\":[1,2,3]}"},
      {"application/x-yaml", "a: [1, 2, 3]"},
      {"application/x-msgpack", std::string("\x81\xA1"
                                            "a\x93\x01\x02\x03",
                                            7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    // Exactly the body's bytes on the heap: a read past them is an ASan error.
    auto body = std::make_unique<uint8_t[]>(c.text.size());
    // A std::string keeps a NUL behind its text, which would hide a parser that reads too far. The
    // bytes are therefore copied without it.
    std::memcpy(body.get(), c.text.data(), c.text.size());
    PluginCall call{};
    call.method = kPluginMethodPost;
    call.path = "/any";
    call.contentType = c.contentType;
    call.body = body.get();
    call.bodyLength = static_cast<uint32_t>(c.text.size());
    PluginResponseOwner response;
    CallRemotingFunction(&server, &response.Get(), &call, routes);
    EXPECT_EQ(Val(response.Get().errorText), nullptr);
    ASSERT_EQ(Val(response.Get().body.type), kPluginVariantStructure);
    // Whatever the format, the result is a structure with the single member a.
    EXPECT_EQ(Val(response.Get().body.payload.data.count), 1u);
  }
}

}  // namespace
}  // namespace Kest
