/*
 * Checks how the host's native structs are described in a binding registry and how they convert to
 * and from binding values. The fixture fills one registry per test with the builtins and the
 * host's types and events. Tests look descriptions up by name or by static type, then run
 * StructToValue or ValueToStruct through them. The last test declares things again to show that
 * the first registration stays in force.
 */
#include "kClient/core/HostApiTypes.h"

#include <gtest/gtest.h>

#include <string>

#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/Registry.h"

namespace Kest::Client {
namespace {

class HostApiTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These untagged registrations come before anything a test adds. As the first declaration
    // wins, they are the ones every lookup in the tests sees.
    registry_.RegisterBuiltins();
    DeclareHostResourceEvents(registry_);
    RegisterPluginManagerTypes(registry_);
    RegisterProcessControlProcessType(registry_);
    RegisterRegionLocaleType(registry_);
    RegisterBuildInfoType(registry_);
  }

  // Finds the description by the static type of T, so T must have been registered in SetUp. A
  // failed conversion is reported but does not stop the test, and the value is returned as it
  // stands.
  template <typename T>
  BindingProperty Write(const T& native) {
    BindingResult out;
    registry_.StructToValue(out, &native, registry_.FindType(StaticType::Get<T>()));
    EXPECT_TRUE(out.Succeeded());
    return out.value;
  }

  BindingRegistry registry_;
};

TEST_F(HostApiTypesTest, TypesAreNamedByTheirIdentity) {
  const char* names[] = {"#DC24D2AD", "#A54F35FD", "#F4E3B901", "#FA58397C",
                         "#338B924E", "#2B98A36D", "#51BFC81B"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const TypeDescription* type = registry_.FindTypeByName(name);
    // Stops the test at the first missing name, since the next lines read through the pointer.
    ASSERT_NE(type, nullptr);
    EXPECT_TRUE(type->tags.empty());
    EXPECT_TRUE(type->description.empty());
  }
  EXPECT_EQ(registry_.FindTypeByName("#51BFC81B")->fields.size(), 10u);
}

// An optional that holds 0.0f is treated like an empty one: the member is left out altogether, not
// written as 0 or null. The status member is written in all three cases.
TEST_F(HostApiTypesTest, CountdownIsWrittenOnlyWhenWaitingAndNotZero) {
  struct Case {
    const char* name;
    std::optional<float> countdown;
    bool written;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"zero", 0.0f, false},
      {"waiting", 12.5f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessControlProcess process;
    process.status = "running";
    process.restartCountdownSeconds = c.countdown;
    const BindingProperty value = Write(process);
    EXPECT_EQ(value.GetMember("status").AsString(), "running");
    EXPECT_EQ(value.HasMember("restart-countdown-seconds"), c.written);
    if (c.written) {
      // 12.5 has an exact float form, so widening it to double allows an exact comparison.
      EXPECT_EQ(value.GetMember("restart-countdown-seconds").AsDouble(), 12.5);
    }
  }
}

TEST_F(HostApiTypesTest, CountdownReadsBack) {
  const TypeDescription* type = registry_.FindType(StaticType::Get<ProcessControlProcess>());
  BindingProperty value;
  value["status"] = "s";
  value["restart-countdown-seconds"] = 3.0;
  ProcessControlProcess process;
  BindingResult status;
  registry_.ValueToStruct(status, &process, value, "process", type, 0);
  ASSERT_TRUE(status.Succeeded()) << status.GetErrorMessage();
  ASSERT_TRUE(process.restartCountdownSeconds.has_value());
  EXPECT_EQ(*process.restartCountdownSeconds, 3.0f);

  // 1e300 is far above the largest float, about 3.4e38, so the conversion must fail. The same
  // struct still holds 3.0 from the first read, which shows that a failed read also empties the
  // optional instead of leaving the old countdown.
  value["restart-countdown-seconds"] = 1e300;
  BindingResult tooBig;
  registry_.ValueToStruct(tooBig, &process, value, "process", type, 0);
  EXPECT_FALSE(tooBig.Succeeded());
  EXPECT_FALSE(process.restartCountdownSeconds.has_value());
}

TEST_F(HostApiTypesTest, ResourceEventWritesEnumByName) {
  PluginResourceEvent event;
  event.uri = "/kestclient/region-locale";
  event.eventType = PluginResourceEventType::Update;
  event.data["region"] = "NA";
  // Members come out in alphabetical order, not in the order they were set above: data, eventType,
  // uri. The enum is written as "Update" and not as a number.
  EXPECT_EQ(WriteJson(Write(event), &registry_, ""),
            "{\"data\":{\"region\":\"NA\"},\"eventType\":\"Update\",\"uri\":\"/kestclient/region-locale\"}");
}

TEST_F(HostApiTypesTest, EventsAndFirstDeclarationWins) {
  const EventDescription* general = registry_.FindEvent("OnJsonApiEvent");
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->description, "Fired when a resource is changed.");
  EXPECT_TRUE(general->tags.empty());
  for (const char* topic :
       {"OnJsonApiEvent_kestclient_region-locale_request", "OnJsonApiEvent_kestclient_region-locale",
        "OnJsonApiEvent_kestclient_ux-state_request", "OnJsonApiEvent_kestclient_pre-shutdown_begin",
        "OnJsonApiEvent_kestclient_new-args", "OnJsonApiEvent_process-control_v1_process",
        "OnJsonApiEvent_kestclient_v1_bugsplat"}) {
    EXPECT_TRUE(registry_.HasEvent(topic)) << topic;
  }
  // A later declaration with a tag (as modules make) changes nothing.
  RegisterPluginResourceTypes(registry_, "kclient");
  DeclareGeneralResourceEvent(registry_, "kclient");
  EXPECT_TRUE(registry_.FindEvent("OnJsonApiEvent")->tags.empty());
  EXPECT_TRUE(registry_.FindType(StaticType::Get<PluginResourceEvent>())->tags.empty());
  // Adding the same static type under another name must not replace its description, so the three
  // fields remain.
  registry_.AddType(4, "Other", StaticType::Get<PluginResourceEvent>(), false);
  EXPECT_EQ(registry_.FindType(StaticType::Get<PluginResourceEvent>())->fields.size(), 3u);
}

}  // namespace
}  // namespace Kest::Client
