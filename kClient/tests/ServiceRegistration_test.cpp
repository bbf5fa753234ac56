/*
 * Checks how the client announces itself to service registries. MakeRegistryInstance turns a
 * RegistryIdentity into the record to send, and ServiceRegistration hands that record to one
 * client for the configured URLs and another for the command line URL. A Recorder stands in for
 * the real clients by supplying the factory, and its log shows what was made and called, in order.
 * The factory and its clients point back to the Recorder, so it has to be declared before the
 * registration and outlive it. The last test uses the default factory against a fake registry over
 * HTTP.
 */
#include "kClient/api/ServiceRegistration.h"

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/settings/LegacyPeerToPeerSetting.h"
#include "kClient/tests/SettingsTestSupport.h"
#include "services/tests/DiscoveryFakeRegistry.h"

namespace Kest::Client {
namespace {

using namespace SettingsTesting;

// Records what the host asks of each client it makes.
struct Recorder {
  // Writes to the owner's log rather than its own, so the entries remain after the registration
  // has destroyed its clients. The constructor logs too, which makes the creation of a client
  // visible even if nothing is registered with it.
  struct Client final : IRegistryClient {
    Client(Recorder& owner, std::vector<std::string> servers) : owner(owner) {
      owner.log.push_back("make " + Join(servers));
    }
    void RegisterInstance(const DiscoveryInstance& instance) override {
      owner.log.push_back("register " + instance.app + " " + instance.hostName);
      owner.instances.push_back(instance);
    }
    void UnregisterInstance(const std::string& app, const std::string& id) override {
      owner.log.push_back("unregister " + app + " " + id);
    }
    // Brackets each item so that the borders between servers show: two servers give "[a][b]", one
    // server containing a comma gives "[a,b]", and an empty list gives no text at all.
    static std::string Join(const std::vector<std::string>& items) {
      std::string text;
      for (const auto& item : items) text += "[" + item + "]";
      return text;
    }
    Recorder& owner;
  };
  // With fail set, the factory returns null and logs nothing, which plays a client that cannot be
  // created.
  RegistryClientFactory Factory(bool fail = false) {
    return [this, fail](InstallSettings*, const std::vector<std::string>& servers)
               -> std::unique_ptr<IRegistryClient> {
      if (fail) return nullptr;
      return std::make_unique<Client>(*this, servers);
    };
  }
  std::vector<std::string> log;
  std::vector<DiscoveryInstance> instances;
};

class ServiceRegistrationTest : public ::testing::Test {
 protected:
  ServiceRegistrationTest() : context_(sink_, "", "") {}
  // The argument is YAML text pasted in as it stands, so the caller chooses the node type: "[...]"
  // makes a list and a quoted string makes a scalar. An empty argument leaves the key out, and the
  // "other" entry keeps "servers" a map.
  std::unique_ptr<InstallSettings> Settings(const std::string& urls) {
    const std::string system =
        "default_region: NA\n"
        "region_data:\n"
        "  NA:\n"
        "    available_locales: [en_US]\n"
        "    default_locale: en_US\n"
        "    servers:\n" +
        (urls.empty() ? std::string("      other: 1\n")
                      : "      service_discovery_urls: " + urls + "\n");
    return std::make_unique<InstallSettings>(&context_, folder_.Path().string(),
                                             folder_ / "Config/settings.yaml", Yaml(system),
                                             Yaml("install:\n  globals:\n    region: NA\n"
                                                  "    locale: en_US\n"),
                                             ImportLegacyPeerToPeerSetting);
  }
  // The build ids include a negative number and the largest 32-bit signed value, so their
  // conversion to metadata text is tried at the edges.
  static RegistryIdentity Identity() {
    RegistryIdentity identity;
    identity.applicationName = "vantorclient";
    identity.listenAddress = "127.0.0.1";
    identity.port = 4567;
    identity.build.version = "15.3.2.771";
    identity.build.contentBuildId = -5;
    identity.build.codeBuildId = 7;
    identity.build.gameDataBuildId = 2147483647;
    identity.build.branch = "main";
    identity.build.patchlineVisibleName = "Live";
    return identity;
  }

  ScratchFolder folder_;
  RecordingSink sink_;
  TelemetryEventContext context_;
};

TEST(RegistryInstance, RecordAndMetadata) {
  RegistryIdentity identity;
  identity.applicationName = "vc";
  identity.listenAddress = "127.0.0.2";
  identity.port = 50000;
  identity.build.version = "1.2.3.4";
  identity.build.contentBuildId = -1;
  DiscoveryInstance instance = MakeRegistryInstance(identity);
  EXPECT_EQ(instance.hostName, "127.0.0.1:50000");
  EXPECT_EQ(instance.app, "KESTCLIENT.vc");
  EXPECT_EQ(instance.ipAddr, "127.0.0.2");
  EXPECT_EQ(instance.vipAddress, std::vector<std::string>{"kestclient-local"});
  // The port number fills one of two fields. Without useHttp it is the secure port and the plain
  // one stays 0; with useHttp set, further down, the plain port gets the 50000.
  EXPECT_EQ(instance.port, 0);
  EXPECT_EQ(instance.securePort, 50000);
  EXPECT_EQ(instance.metadata["app-version"], "1.2.3");
  EXPECT_EQ(instance.metadata["service-location"], "kestclient-local");
  EXPECT_EQ(instance.metadata["content-build-id"], "-1");
  // Pins the number of metadata entries, so adding or dropping a key has to be matched here.
  EXPECT_EQ(instance.metadata.size(), 11u);
  identity.useHttp = true;
  EXPECT_EQ(MakeRegistryInstance(identity).port, 50000);

  const struct {
    const char* version;
    const char* expected;
  } versions[] = {{"1.2.3.4", "1.2.3"}, {"17", "17"}, {"", ""}, {".5", ""}, {"1.", "1"}};
  for (const auto& v : versions) EXPECT_EQ(RegistryAppVersion(v.version), v.expected) << v.version;
}

TEST_F(ServiceRegistrationTest, ConfiguredAndCommandLineClients) {
  auto settings = Settings("[\"http://a/eureka\", \"http://b/eureka\"]");
  Recorder recorder;
  {
    ServiceRegistration registration(recorder.Factory());
    // The text after "=" is passed on as one server. Its comma does not split it, which is why the
    // log below shows a single pair of brackets.
    registration.Register(Identity(), settings.get(),
                          {"--x", "--register-with-service-discovery-url=127.0.0.1:9,http://c"});
    registration.Unregister();
  }
  // The configured client is made and registered before the command line client is made. The log
  // is read after the registration has been destroyed, so the two unregister lines also show that
  // destruction does not unregister a second time.
  EXPECT_EQ(recorder.log, (std::vector<std::string>{
                              "make [http://a/eureka][http://b/eureka]",
                              "register KESTCLIENT.vantorclient 127.0.0.1:4567",
                              "make [127.0.0.1:9,http://c]",
                              "register KESTCLIENT.vantorclient 127.0.0.1:4567",
                              "unregister KESTCLIENT.vantorclient 127.0.0.1:4567",
                              "unregister KESTCLIENT.vantorclient 127.0.0.1:4567",
                          }));
  const DiscoveryInstance& instance = recorder.instances.at(0);
  EXPECT_EQ(instance.metadata.at("app-version"), "15.3.2");
  EXPECT_EQ(instance.metadata.at("content-build-id"), "-5");
  EXPECT_EQ(instance.metadata.at("game-data-build-id"), "2147483647");
  EXPECT_EQ(instance.metadata.at("patchline-visible-name"), "Live");
}

TEST_F(ServiceRegistrationTest, NothingConfiguredMeansNoClientAndNoLine) {
  auto settings = Settings("");
  Recorder recorder;
  ServiceRegistration registration(recorder.Factory());
  {
    CapturedLog quiet;
    // The option without "=" and a value does not count as a URL, so it makes no client.
    registration.Register(Identity(), settings.get(), {"--register-with-service-discovery-url"});
    registration.Unregister();
    EXPECT_TRUE(quiet.Lines().empty());
  }
  EXPECT_TRUE(recorder.log.empty());
  // A scalar where the list belongs is not a list either; an empty list is.
  auto scalar = Settings("\"http://a\"");
  registration.Register(Identity(), scalar.get(), {});
  EXPECT_FALSE(registration.HasConfiguredClient());
  auto empty = Settings("[]");
  // An empty list still makes a client, with no servers, and registers with it. These are the
  // Recorder's first entries, since the two earlier Register calls made nothing.
  registration.Register(Identity(), empty.get(), {});
  EXPECT_EQ(recorder.log, std::vector<std::string>({"make ", "register KESTCLIENT.vantorclient "
                                                                 "127.0.0.1:4567"}));
}

TEST_F(ServiceRegistrationTest, ClientsThatCannotStartAreLoggedAndSkipped) {
  auto settings = Settings("[\"http://a\"]");
  CapturedLog log;
  Recorder recorder;
  ServiceRegistration registration(recorder.Factory(true));
  registration.Register(Identity(), settings.get(),
                        {"--register-with-service-discovery-url=http://b"});
  // Unregistering with no client made has to be harmless and must add no error to the two checked
  // below.
  registration.Unregister();
  // Collects errors alone, so lines of other levels do not affect the comparison.
  std::vector<std::string> errors;
  for (const auto& line : log.Lines()) {
    if (line.level == kLogError) errors.push_back(line.message);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Failed to create the config discovery client.",
                        "Failed to create the command line discovery client.",
                    }));
}

TEST_F(ServiceRegistrationTest, RealClientPostsTheInstanceToTheRegistry) {
  Testing::FakeRegistry registry;
  ASSERT_FALSE(registry.Entry().empty());
  auto settings = Settings("[\"" + registry.BaseUrl() + "\"]");
  RegistryIdentity identity = Identity();
  ServiceRegistration registration;
  registration.Register(identity, settings.get(), {});
  // The client lower-cases application names in its URLs.
  const auto posts = registry.WaitFor("POST", "/v2/apps/kestclient.vantorclient", 1, 30000);
  // Must stop the test on a wrong count, because posts[0] is read next. The body is likewise
  // checked to be an object before a member is looked up, as rapidjson asserts on anything else.
  ASSERT_EQ(posts.size(), 1u);
  rapidjson::Document body;
  body.Parse(posts[0].body.c_str());
  ASSERT_TRUE(body.IsObject()) << posts[0].body;
  const auto& instance = body["instance"];
  EXPECT_STREQ(instance["hostName"].GetString(), "127.0.0.1:4567");
  EXPECT_STREQ(instance["vipAddress"].GetString(), "kestclient-local");
  EXPECT_STREQ(instance["metadata"]["app-version"].GetString(), "15.3.2");
  EXPECT_STREQ(instance["metadata"]["content-build-id"].GetString(), "-5");
}

}  // namespace
}  // namespace Kest::Client
