// One instance of an application in the service registry, its status and
// data-center enumerations, and the JSON body that registers it.
//
// Plain values and free functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>

namespace Kest {

// Status reported to the registry; the texts are the wire values.
enum class InstanceStatus : int32_t {
  kNone = 0,  // ""
  kUp = 1,
  kDown = 2,
  kStarting = 3,
  kOutOfService = 4,
  kUnknown = 5,
};

enum class DataCenterName : int32_t {
  kNone = 0,  // ""
  kMyOwn = 1,
  kAmazon = 2,
};

// Cloud metadata of an instance. The registration body and the registry's
// answers name these fields differently (see kDataCenterMetadataKeys in the
// source).
struct DataCenterMetadata {
  std::string amiLaunchIndex;
  std::string localHostName;
  std::string availabilityZone;
  std::string instanceId;
  std::string publicIpv4;
  std::string publicHostName;
  std::string amiManifestPath;
  std::string localIpv4;
  std::string hostName;
  std::string amiId;
  std::string instanceType;
};

struct DataCenterInfo {
  DataCenterName name = DataCenterName::kMyOwn;
  DataCenterMetadata metadata;
};

struct DiscoveryInstance {
  std::string hostName;  // also the instance's identity in URLs and cache keys
  std::string app;
  std::string ipAddr;
  std::vector<std::string> vipAddress;
  InstanceStatus status = InstanceStatus::kUp;
  uint16_t port = 0;        // 0: not enabled
  uint16_t securePort = 0;  // 0: not enabled
  DataCenterInfo dataCenterInfo;
  int32_t leaseDurationSeconds = 0;  // 0: not given
  std::unordered_map<std::string, std::string> metadata;
};

// "UP", "DOWN", ...; empty for kNone and for values outside 1..5.
const char* InstanceStatusName(InstanceStatus status);
// The status whose text equals text exactly; kNone for any other text.
InstanceStatus ParseInstanceStatus(std::string_view text);
// kMyOwn for "MyOwn", kAmazon for "Amazon", kNone for anything else.
DataCenterName ParseDataCenterName(std::string_view text);
const char* DataCenterNameText(DataCenterName name);

// The named member of an object, or a JSON null when value is not an object
// or has no such member, so chains of look-ups never fail.
const rapidjson::Value& GetJsonMember(const rapidjson::Value& value, const char* name);
// The text of the named member when it is a JSON string; otherwise empty.
std::string GetJsonStringMember(const rapidjson::Value& value, const char* name);

// The registration body {"instance":{...}}, compact.
std::string BuildInstanceJson(const DiscoveryInstance& instance);

// Reads one instance object of the registry into instances, keyed by its
// "hostName"; an object without a string hostName is ignored. An existing
// record is updated in place. app receives applicationName as given.
void ReadDiscoveryInstance(std::unordered_map<std::string, DiscoveryInstance>& instances,
                           const rapidjson::Value& value, const std::string& applicationName);

}  // namespace Kest
