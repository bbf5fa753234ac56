/*
 * Checks the conversion between DiscoveryInstance and the registry's JSON in both directions, with
 * no network and no client. The writing tests compare the text of BuildInstanceJson; the reading
 * tests parse a literal and hand the document to ReadDiscoveryInstance, which fills a map keyed by
 * hostName. The two directions are not mirror images: the lease is written as
 * evictionDurationInSecs but read from durationInSecs, and Amazon metadata is written with
 * hyphenated keys but read from camelCase ones. The round trip at the end therefore compares
 * fields whose form is shared.
 */
#include "services/DiscoveryInstance.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

namespace Kest {
namespace {

// The returned document owns the strings and values inside it, so callers keep it in a local for
// as long as they read from it. A parse error is a non-fatal failure that prints the text; the
// caller still gets a document and goes on.
rapidjson::Document ParseDocument(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str());
  EXPECT_FALSE(document.HasParseError()) << text;
  return document;
}

// Reads one instance object into a fresh map, starting from `start` when it
// is given under the same hostName.
DiscoveryInstance ReadOne(const std::string& json, const DiscoveryInstance* start = nullptr) {
  std::unordered_map<std::string, DiscoveryInstance> instances;
  // Stored under its own hostName, so the reader updates this record when the JSON names the same
  // host. With another hostName the map would hold two entries and the size check below would
  // fail.
  if (start != nullptr) instances[start->hostName] = *start;
  rapidjson::Document document = ParseDocument(json);
  ReadDiscoveryInstance(instances, document, "STORE");
  EXPECT_EQ(instances.size(), 1u) << json;
  // begin() must not be dereferenced on an empty map; a default instance lets the remaining checks
  // of the case report instead.
  return instances.empty() ? DiscoveryInstance{} : instances.begin()->second;
}

TEST(DiscoveryInstance, StatusAndDataCenterTexts) {
  EXPECT_STREQ(InstanceStatusName(InstanceStatus::kNone), "");
  EXPECT_STREQ(InstanceStatusName(InstanceStatus::kOutOfService), "OUT_OF_SERVICE");
  // Numbers outside the named statuses must give the empty text as well, on both sides of the
  // range: 6 and -1 both come from a cast.
  EXPECT_STREQ(InstanceStatusName(static_cast<InstanceStatus>(6)), "");
  EXPECT_STREQ(InstanceStatusName(static_cast<InstanceStatus>(-1)), "");
  EXPECT_EQ(ParseInstanceStatus("STARTING"), InstanceStatus::kStarting);
  // The match is exact: letter case and blanks on either side count. Whatever does not match
  // becomes kNone, which is written back as an empty text.
  for (const char* text : {"up", "UP ", " UP", "", "Up"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseInstanceStatus(text), InstanceStatus::kNone);
  }
  EXPECT_EQ(ParseDataCenterName("Amazon"), DataCenterName::kAmazon);
  // The spelling that the writer emits and the reader accepts is "MyOwn".
  EXPECT_EQ(ParseDataCenterName("myown"), DataCenterName::kNone);
}

TEST(DiscoveryInstance, WritesTheRegistrationBody) {
  DiscoveryInstance instance;
  instance.hostName = "127.0.0.1:4567";
  instance.app = "KESTCLIENT.testhost";
  instance.ipAddr = "127.0.0.1";
  instance.metadata["version"] = "1.0";
  // Comparing the whole text fixes the key order and the absence of blanks. It also fixes the
  // defaults of the fields not set above: status UP, data center MyOwn, both ports disabled with
  // 0, no leaseInfo. One metadata entry keeps the expected text independent of the iteration order
  // of the unordered map.
  EXPECT_EQ(BuildInstanceJson(instance),
            R"({"instance":{"hostName":"127.0.0.1:4567","app":"KESTCLIENT.testhost",)"
            R"("ipAddr":"127.0.0.1","status":"UP","vipAddress":"",)"
            R"("port":{"@enabled":"false","$":"0"},"securePort":{"@enabled":"false","$":"0"},)"
            R"("dataCenterInfo":{"name":"MyOwn"},"metadata":{"version":"1.0"}}})");
}

TEST(DiscoveryInstance, WrittenFormsOfEachField) {
  // One change to an otherwise default instance and the fragment it must produce. Fragments
  // suffice because the full layout is pinned by the test above.
  struct Case {
    const char* name;
    std::function<void(DiscoveryInstance&)> change;
    const char* expected;  // a part of the body
    const char* absent;    // a text the body must not hold, or null
  };
  // Ports are written as text, with "@enabled" derived from the number: 0 gives "false", 8080
  // gives "true". In the case without metadata the fragment ends in two braces, which shows that
  // the instance object closes directly after dataCenterInfo.
  const Case cases[] = {
      {"status 0 writes an empty text", [](auto& i) { i.status = InstanceStatus::kNone; },
       R"("status":"")", nullptr},
      {"enabled port", [](auto& i) { i.port = 8080; }, R"("port":{"@enabled":"true","$":"8080"})",
       nullptr},
      {"secure port", [](auto& i) { i.securePort = 443; },
       R"("securePort":{"@enabled":"true","$":"443"})", nullptr},
      {"lease 0 writes no leaseInfo", [](auto& i) { i.leaseDurationSeconds = 0; }, R"("status")",
       "leaseInfo"},
      {"lease", [](auto& i) { i.leaseDurationSeconds = 90; },
       R"("leaseInfo":{"evictionDurationInSecs":90})", nullptr},
      {"no metadata", [](auto& i) { i.metadata.clear(); }, R"("name":"MyOwn"}})", "metadata"},
      {"vip addresses joined", [](auto& i) { i.vipAddress = {"a", "b"}; },
       R"("vipAddress":"a,b")", nullptr},
      {"Amazon writes all eleven keys",
       [](auto& i) { i.dataCenterInfo.name = DataCenterName::kAmazon; },
       R"("dataCenterInfo":{"name":"Amazon","metadata":{"ami-launch-index":"",)"
       R"("local-hostname":"","availability-zone":"","instance-id":"","public-ipv4":"",)"
       R"("public-hostname":"","ami-manifest-path":"","local-ipv4":"","hostname":"",)"
       R"("ami-id":"","instance-type":""}})",
       nullptr},
      {"quotes and controls are escaped", [](auto& i) { i.hostName = "a\"b\n"; },
       R"("hostName":"a\"b\n")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryInstance instance;
    // Set before the change runs, so that the escaping case can replace it.
    instance.hostName = "h";
    c.change(instance);
    const std::string body = BuildInstanceJson(instance);
    EXPECT_NE(body.find(c.expected), std::string::npos) << body;
    if (c.absent != nullptr) {
      EXPECT_EQ(body.find(c.absent), std::string::npos) << body;
    }
    // The body is one JSON object.
    EXPECT_TRUE(ParseDocument(body).IsObject());
  }
}

TEST(DiscoveryInstance, ReadsTheRegistrysInstanceForms) {
  // The values differ from the defaults, so a case can tell a field that was kept from one that
  // was reset. A port object that is disabled or malformed in "@enabled" keeps 1111, while a
  // missing vipAddress drops "old" and a missing durationInSecs turns 5 into 0.
  DiscoveryInstance start;
  start.hostName = "h";
  start.port = 1111;
  start.securePort = 2222;
  start.leaseDurationSeconds = 5;
  start.vipAddress = {"old"};
  // Shows when the nested metadata is overwritten: Amazon replaces it even with empty texts, MyOwn
  // leaves it alone.
  start.dataCenterInfo.metadata.amiId = "kept";

  struct Case {
    const char* name;
    const char* json;
    std::function<void(const DiscoveryInstance&)> check;
  };
  // Numbers are cut down, not rejected. The port text " +8080x" skips the blank and the sign and
  // stops at x, giving 8080; 65537 is 65536 + 1, so 16 bits leave 1. The lease 4294967386 is 2^32
  // + 90, so the low 32 bits leave 90. A value of the wrong JSON type reads as 0. The huge port
  // has no expected value: the case passes when the read returns.
  const Case cases[] = {
      {"status up reads 0", R"({"hostName":"h","status":"up"})",
       [](auto& i) { EXPECT_EQ(i.status, InstanceStatus::kNone); }},
      {"status UP", R"({"hostName":"h","status":"UP"})",
       [](auto& i) { EXPECT_EQ(i.status, InstanceStatus::kUp); }},
      {"port as a string", R"({"hostName":"h","port":{"@enabled":"true","$":" +8080x"}})",
       [](auto& i) { EXPECT_EQ(i.port, 8080); }},
      {"$ as a number reads 0", R"({"hostName":"h","port":{"@enabled":"true","$":8080}})",
       [](auto& i) { EXPECT_EQ(i.port, 0); }},
      {"@enabled as a boolean keeps the port",
       R"({"hostName":"h","port":{"@enabled":true,"$":"8080"}})",
       [](auto& i) { EXPECT_EQ(i.port, 1111); }},
      {"disabled port keeps the port", R"({"hostName":"h","port":{"@enabled":"false","$":"1"}})",
       [](auto& i) { EXPECT_EQ(i.port, 1111); }},
      {"port keeps 16 bits", R"({"hostName":"h","port":{"@enabled":"true","$":"65537"}})",
       [](auto& i) { EXPECT_EQ(i.port, 1); }},
      {"huge port wraps without overflow",
       R"({"hostName":"h","port":{"@enabled":"true","$":"-99999999999999999999999"}})",
       [](auto&) {}},
      {"secure port", R"({"hostName":"h","securePort":{"@enabled":"true","$":"443"}})",
       [](auto& i) { EXPECT_EQ(i.securePort, 443); }},
      {"[a,b] reads two vip addresses", R"({"hostName":"h","vipAddress":"[a,b]"})",
       [](auto& i) { EXPECT_EQ(i.vipAddress, (std::vector<std::string>{"a", "b"})); }},
      {"a,,b keeps the empty entry", R"({"hostName":"h","vipAddress":"a,,b"})",
       [](auto& i) { EXPECT_EQ(i.vipAddress, (std::vector<std::string>{"a", "", "b"})); }},
      {"a final comma adds nothing", R"({"hostName":"h","vipAddress":"a,"})",
       [](auto& i) { EXPECT_EQ(i.vipAddress, (std::vector<std::string>{"a"})); }},
      {"missing vipAddress reads none", R"({"hostName":"h"})",
       [](auto& i) { EXPECT_TRUE(i.vipAddress.empty()); }},
      {"lease duration", R"({"hostName":"h","leaseInfo":{"durationInSecs":90}})",
       [](auto& i) { EXPECT_EQ(i.leaseDurationSeconds, 90); }},
      {"64-bit lease keeps the low 32 bits",
       R"({"hostName":"h","leaseInfo":{"durationInSecs":4294967386}})",
       [](auto& i) { EXPECT_EQ(i.leaseDurationSeconds, 90); }},
      {"negative lease", R"({"hostName":"h","leaseInfo":{"durationInSecs":-1}})",
       [](auto& i) { EXPECT_EQ(i.leaseDurationSeconds, -1); }},
      {"lease as text reads 0", R"({"hostName":"h","leaseInfo":{"durationInSecs":"90"}})",
       [](auto& i) { EXPECT_EQ(i.leaseDurationSeconds, 0); }},
      {"evictionDurationInSecs is not read",
       R"({"hostName":"h","leaseInfo":{"evictionDurationInSecs":90}})",
       [](auto& i) { EXPECT_EQ(i.leaseDurationSeconds, 0); }},
      {"metadata keeps only non-empty strings",
       R"({"hostName":"h","metadata":{"a":"x","b":"","c":5,"d":null}})",
       [](auto& i) {
         // Comparing the whole map also catches an entry that should have been dropped: the empty
         // text, the number and the null.
         EXPECT_EQ(i.metadata, (std::unordered_map<std::string, std::string>{{"a", "x"}}));
       }},
      {"Amazon reads the camelCase keys",
       R"({"hostName":"h","dataCenterInfo":{"name":"Amazon","metadata":{"amiLaunchIndex":"1",)"
       R"("localHostName":"2","availabilityZone":"3","instanceId":"4","publicIpv4":"5",)"
       R"("publicHostName":"6","amiManifestPath":"7","localIpv4":"8","hostname":"9",)"
       R"("amiId":"10","instanceType":"11"}}})",
       [](auto& i) {
         const DataCenterMetadata& m = i.dataCenterInfo.metadata;
         EXPECT_EQ(i.dataCenterInfo.name, DataCenterName::kAmazon);
         // Every field holds its own number, so joining them in order gives 1 to 11 in a row. A
         // key read into the wrong field, or not read, changes the joined text.
         EXPECT_EQ(m.amiLaunchIndex + m.localHostName + m.availabilityZone + m.instanceId +
                       m.publicIpv4 + m.publicHostName + m.amiManifestPath + m.localIpv4 +
                       m.hostName + m.amiId + m.instanceType,
                   "1234567891011");
       }},
      {"Amazon with the hyphenated keys reads empty texts",
       R"({"hostName":"h","dataCenterInfo":{"name":"Amazon","metadata":{"ami-id":"x"}}})",
       [](auto& i) { EXPECT_EQ(i.dataCenterInfo.metadata.amiId, ""); }},
      {"MyOwn keeps the metadata fields",
       R"({"hostName":"h","dataCenterInfo":{"name":"MyOwn","metadata":{"amiId":"x"}}})",
       [](auto& i) {
         EXPECT_EQ(i.dataCenterInfo.name, DataCenterName::kMyOwn);
         // The "x" in the JSON is ignored because the name is not Amazon.
         EXPECT_EQ(i.dataCenterInfo.metadata.amiId, "kept");
       }},
      {"app is the caller's name", R"({"hostName":"h","app":"other"})",
       [](auto& i) { EXPECT_EQ(i.app, "STORE"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ReadOne copies start into a new map, so no case sees what an earlier one changed.
    c.check(ReadOne(c.json, &start));
  }
}

TEST(DiscoveryInstance, IgnoresObjectsWithoutAStringHostNameAndMergesDuplicates) {
  std::unordered_map<std::string, DiscoveryInstance> instances;
  // None of these may create an entry: hostName missing, not a string or empty, and roots that are
  // not objects. The array is refused even though it holds a valid instance. One map serves all
  // six, so a single check after the loop covers them.
  for (const char* json : {R"({"ipAddr":"1"})", R"({"hostName":5})", R"({"hostName":""})",
                           R"([{"hostName":"h"}])", R"("h")", "null"}) {
    rapidjson::Document document = ParseDocument(json);
    ReadDiscoveryInstance(instances, document, "A");
  }
  EXPECT_TRUE(instances.empty());

  rapidjson::Document first = ParseDocument(R"({"hostName":"h","ipAddr":"1","status":"UP"})");
  rapidjson::Document second = ParseDocument(R"({"hostName":"h","status":"DOWN"})");
  ReadDiscoveryInstance(instances, first, "A");
  ReadDiscoveryInstance(instances, second, "A");
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances["h"].status, InstanceStatus::kDown);
  // The second object has no ipAddr, and the "1" of the first does not survive: a duplicate host
  // updates the existing record, and a missing text is read as empty.
  EXPECT_EQ(instances["h"].ipAddr, "");
}

TEST(DiscoveryInstance, LookUpsOnMissingMembersGiveNull) {
  rapidjson::Document document = ParseDocument(R"({"a":{"b":"text"},"n":1})");
  EXPECT_EQ(GetJsonStringMember(GetJsonMember(document, "a"), "b"), "text");
  // A lookup that finds nothing gives a null value which can be searched again, so callers can
  // chain lookups without testing each step.
  EXPECT_EQ(GetJsonStringMember(GetJsonMember(GetJsonMember(document, "x"), "y"), "b"), "");
  EXPECT_EQ(GetJsonStringMember(document, "n"), "");
  // Looking inside a number also gives null. rapidjson's own operator[] requires an object there.
  EXPECT_TRUE(GetJsonMember(GetJsonMember(document, "n"), "b").IsNull());
}

TEST(DiscoveryInstance, BodyReadsBackThroughTheReader) {
  DiscoveryInstance instance;
  instance.hostName = "host:1";
  instance.ipAddr = "10.1.1.1";
  instance.status = InstanceStatus::kDown;
  instance.port = 7001;
  instance.vipAddress = {"x", "y"};
  // The reader drops empty metadata texts, so two entries go in and one is expected back.
  instance.metadata = {{"k", "v"}, {"empty", ""}};
  rapidjson::Document document = ParseDocument(BuildInstanceJson(instance));
  std::unordered_map<std::string, DiscoveryInstance> instances;
  // The writer wraps the instance in an outer object, while the reader expects the inner one.
  ReadDiscoveryInstance(instances, document["instance"], "APP");
  // at() throws when the host is missing, which fails the test; operator[] would insert a default
  // instance and hide the cause.
  const DiscoveryInstance& read = instances.at("host:1");
  EXPECT_EQ(read.ipAddr, "10.1.1.1");
  EXPECT_EQ(read.status, InstanceStatus::kDown);
  EXPECT_EQ(read.port, 7001);
  EXPECT_EQ(read.vipAddress, instance.vipAddress);
  EXPECT_EQ(read.metadata, (std::unordered_map<std::string, std::string>{{"k", "v"}}));
}

}  // namespace
}  // namespace Kest
