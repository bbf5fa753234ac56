/*
 * Checks the host's run state: auth tokens, new command-line arguments, the platform id, zoom
 * scale and affinity. Calls go either through the in-process endpoints or directly to the
 * RunInformation object, and the results are read from the answers, the fired events and the
 * values the callbacks note in the fixture. SetUp starts one object with default settings, and the
 * endpoints stay tied to it. A test that needs other settings calls Start again and must then use
 * run_ directly.
 */
#include "kClient/process/RunInformation.h"

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"
#include "kClient/core/HostApiTypes.h"
#include "kClient/api/HostEndpoints.h"
#include "kClient/tests/HostTestSupport.h"
#include "kClient/tests/InProcessEndpoints.h"

namespace Kest::Client {
namespace {

// Method numbers handed to Call; they have to agree with the numbering used there.
constexpr int32_t kDelete = 1;
constexpr int32_t kGet = 2;
constexpr int32_t kPost = 6;
constexpr int32_t kPut = 7;

// Keeps each started object alive until the test ends and collects what the two callbacks report.
class RunInformationTest : public InProcessEndpoints {
 protected:
  void SetUp() override {
    // The base class goes first because the following lines use its server. Authentication and
    // event declarations come before Start, which registers the endpoints.
    InProcessEndpoints::SetUp();
    auth_.Install(server_);
    DeclareHostResourceEvents(server_);
    Start({});
  }
  // Takes the settings by value, so the callbacks can be added without changing the caller's copy.
  void Start(RunInformationSettings settings) {
    settings.setCrashReporterAppIdentifier = [this](const std::string& id) { reported_.push_back(id); };
    settings.showUx = [this] { ++shown_; };
    // Must happen before the settings are moved into the new object.
    auth_.Attach(settings);
    // The endpoints stay bound to the first object (a second registration
    // changes nothing); later ones are called directly.
    auto run = std::make_unique<RunInformation>(server_, std::move(settings));
    if (run_ == nullptr) {
      info_.run = run.get();
      RegisterHostEndpoints(server_, info_);
    }
    // The endpoints and info_ still point to the first object, so a replaced one is stored and not
    // destroyed. On the first call this merely stores a null pointer.
    later_.push_back(std::move(run_));
    run_ = std::move(run);
  }
  // Tokens are kept as hashes made with the host user name, so the plain token has to be hashed
  // the same way before the lookup.
  bool Accepted(const std::string& token) {
    return auth_.Tokens().Contains(server_.HashPassword(kHostUserName, token));
  }
  static std::string Topics(const std::vector<Fired>& fired) {
    std::string topics;
    for (const Fired& f : fired) topics += f.topic + ";";
    return topics;
  }

  LogEverything logging_;
  TestHostAuth auth_;
  HostRunInformation info_;
  std::unique_ptr<RunInformation> run_;
  std::vector<std::unique_ptr<RunInformation>> later_;
  std::vector<std::string> reported_;
  int shown_ = 0;
};

// Adding a token twice gives 409 and removing it twice gives 404, so neither call silently accepts
// a repeat.
TEST_F(RunInformationTest, InProcessCallersAddAndRemoveTokens) {
  Answer answer = Call(kPut, "/kestclient/v1/auth-tokens/abc");
  EXPECT_EQ(answer.error, "");
  EXPECT_TRUE(Accepted("abc"));
  answer = Call(kPut, "/kestclient/v1/auth-tokens/abc");
  EXPECT_EQ(answer.error, "AuthToken already exists.");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(Call(kDelete, "/kestclient/v1/auth-tokens/abc").error, "");
  EXPECT_FALSE(Accepted("abc"));
  answer = Call(kDelete, "/kestclient/v1/auth-tokens/abc");
  EXPECT_EQ(answer.error, "AuthToken not found.");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(auth_.Tokens().Size(), 0u);
}

TEST_F(RunInformationTest, CallersWithATransportOrNoContextAreRefused) {
  // Added directly to the store, so the refused removal below has a real token that it must leave
  // alone.
  auth_.Tokens().Add(server_.HashPassword(kHostUserName, "kept"));
  // Any transport object marks a call that came over a connection.
  RemotingRequestContext overConnection;
  // The pointer does not lead to a real transport; the code under test may compare it with null
  // but must not follow it.
  overConnection.transport = reinterpret_cast<RemotingTransport*>(&overConnection);
  for (RemotingRequestContext* context : {&overConnection, static_cast<RemotingRequestContext*>(nullptr)}) {
    RemotingResult added = run_->AddAuthToken(context, "new");
    EXPECT_EQ(added.http.status, 403);
    EXPECT_EQ(added.status.GetErrorMessage(), "External requests are unauthorized.");
    RemotingResult removed = run_->RemoveAuthToken(context, "kept");
    EXPECT_EQ(removed.http.status, 403);
  }
  EXPECT_FALSE(Accepted("new"));
  EXPECT_TRUE(Accepted("kept"));
  EXPECT_EQ(auth_.Tokens().Size(), 1u);
}

TEST_F(RunInformationTest, NewArgumentsAreLoggedShownAndFired) {
  RunInformationSettings settings;
  settings.launchUx = true;
  // Replaces the object from SetUp, so run_ now has launchUx set.
  Start(settings);
  Watch("OnJsonApiEvent_kestclient_new-args");
  Watch("OnJsonApiEvent");
  CapturedLog log;
  // An empty string still counts as an argument, hence the 2 in the log line. An empty list is
  // processed as well and shows the UX again.
  run_->TakeNewArguments({"--foo", ""});
  run_->TakeNewArguments({});
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("Processing 2 new args", &line));
  EXPECT_TRUE(log.Find("Processing 0 new args", &line));
  EXPECT_EQ(shown_, 2);
  const auto fired = TakeFired();
  EXPECT_EQ(Topics(fired), "OnJsonApiEvent_kestclient_new-args;OnJsonApiEvent;"
                           "OnJsonApiEvent_kestclient_new-args;OnJsonApiEvent;");
  // Each call fires its own topic and then the general one, so indexes 1 and 3 are the general
  // events of the first and second call.
  EXPECT_EQ(Json(fired[1].payload), R"({"data":["--foo",""],"eventType":"Update","uri":"/kestclient/new-args"})");
  EXPECT_EQ(Json(fired[3].payload), R"({"data":[],"eventType":"Update","uri":"/kestclient/new-args"})");
}

TEST_F(RunInformationTest, WithoutLaunchUxNewArgumentsDoNotShowIt) {
  run_->TakeNewArguments({"x"});
  EXPECT_EQ(shown_, 0);
}

TEST_F(RunInformationTest, TraceIsNotEnabled) {
  const Answer answer = Call(kGet, "/kestclient/trace");
  EXPECT_EQ(answer.error, "Tracing not enabled");
  EXPECT_EQ(answer.status, 404);
}

// A posted value is joined to the parent client with an underscore, so "x" and "pc" give "x_pc".
// An empty value gives the parent alone, and a missing or empty parent leaves the value unchanged.
TEST_F(RunInformationTest, PlatformIdJoinsTheParentClient) {
  const struct {
    const char* name;
    std::vector<std::string> processArguments;
    const char* posted;
    const char* id;
  } cases[] = {
      {"empty with parent", {"--parent-client=pc"}, "", "pc"},
      {"value with parent", {"--x", "--parent-client=pc"}, "x", "x_pc"},
      {"no parent", {"--other"}, "x", "x"},
      {"empty parent", {"--parent-client="}, "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunInformationSettings settings;
    settings.crashReportAppIdentifier = "start";
    settings.processArguments = c.processArguments;
    Start(settings);
    // The starting id is taken as it is; the parent is joined only when an id is set.
    EXPECT_EQ(run_->GetPlatformId(), "start");
    // Drops the ids reported by earlier rows or during the start, so that only the next call
    // counts.
    reported_.clear();
    Watch("OnJsonApiEvent_kestclient_v1_bugsplat");
    run_->SetPlatformId(c.posted);
    EXPECT_EQ(run_->GetPlatformId(), c.id);
    EXPECT_EQ(reported_, std::vector<std::string>{c.id});
    const auto fired = TakeFired();
    ASSERT_EQ(fired.size(), 1u);
    // The event carries the joined id, not the posted one.
    EXPECT_EQ(Json(fired[0].payload), std::string(R"({"data":")") + c.id +
                                          R"(","eventType":"Update","uri":"/kestclient/v1/bugsplat/platform-id"})");
  }
}

TEST_F(RunInformationTest, PlatformIdEndpoints) {
  EXPECT_EQ(Json(Call(kGet, "/kestclient/v1/bugsplat/platform-id").body), R"("")");
  ASSERT_EQ(Call(kPut, "/kestclient/v1/bugsplat/platform-id", R"("abc")").error, "");
  // These calls reach the object from SetUp, which has no parent client, so the id comes back
  // unchanged.
  EXPECT_EQ(Json(Call(kGet, "/kestclient/v1/bugsplat/platform-id").body), R"("abc")");
  EXPECT_EQ(reported_, std::vector<std::string>{"abc"});
}

// Before any call the zoom scale reads -1.0 and the affinity is empty. One zoom change, one
// affinity change and two deletes, each fired under two topics, make the eight events.
TEST_F(RunInformationTest, ZoomScaleAndAffinityKeepTheLastValueAndFire) {
  Watch("OnJsonApiEvent_kestclient_zoom-scale");
  Watch("OnJsonApiEvent_kestclient_affinity");
  Watch("OnJsonApiEvent");
  EXPECT_EQ(Json(Call(kGet, "/kestclient/zoom-scale").body), "-1.0");
  EXPECT_EQ(Json(Call(kGet, "/kestclient/affinity").body), R"({"currentAffinity":""})");
  ASSERT_EQ(Call(kPost, "/kestclient/zoom-scale?newZoomScale=1.25").error, "");
  EXPECT_EQ(Json(Call(kGet, "/kestclient/zoom-scale").body), "1.25");
  ASSERT_EQ(Call(kPost, "/kestclient/affinity?newAffinity=eu").error, "");
  EXPECT_EQ(Json(Call(kGet, "/kestclient/affinity").body), R"({"currentAffinity":"eu"})");
  ASSERT_EQ(Call(kDelete, "/kestclient/affinity").error, "");
  ASSERT_EQ(Call(kDelete, "/kestclient/affinity").error, "");
  EXPECT_EQ(Json(Call(kGet, "/kestclient/affinity").body), R"({"currentAffinity":""})");
  const auto fired = TakeFired();
  ASSERT_EQ(fired.size(), 8u);
  EXPECT_EQ(fired[0].topic, "OnJsonApiEvent_kestclient_zoom-scale");
  EXPECT_EQ(Json(fired[1].payload), R"({"data":1.25,"eventType":"Update","uri":"/kestclient/zoom-scale"})");
  EXPECT_EQ(Json(fired[3].payload), R"({"data":"eu","eventType":"Update","uri":"/kestclient/affinity"})");
  // Delete fires also when the affinity was already empty.
  EXPECT_EQ(Json(fired[5].payload), R"({"data":null,"eventType":"Delete","uri":"/kestclient/affinity"})");
  EXPECT_EQ(Json(fired[7].payload), R"({"data":null,"eventType":"Delete","uri":"/kestclient/affinity"})");
  // Text that is not a number is refused with an error. The events were taken before this call, so
  // it has no influence on the count above.
  EXPECT_NE(Call(kPost, "/kestclient/zoom-scale?newZoomScale=big").error, "");
}

}  // namespace
}  // namespace Kest::Client
