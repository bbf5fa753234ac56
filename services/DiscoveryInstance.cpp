/*
 * Converts one instance record to the JSON body that registers it, and reads the registry's own
 * JSON form of an instance back into the same record type. The two directions share the status,
 * data-center and metadata-key tables, but their layouts differ, so output of the builder is not
 * always valid input for the reader. Reading runs through the member look-ups, where an absent or
 * wrongly typed member becomes null and then an empty text or zero. No mutable state is shared;
 * records belong to the caller.
 */
#include "services/DiscoveryInstance.h"

#include <array>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/StringUtil.h"

namespace Kest {
namespace {

// Indexed by the numeric value of InstanceStatus, so the order here must follow the enumerators.
constexpr std::array<const char*, 6> kStatusNames = {"", "UP", "DOWN", "STARTING",
                                                     "OUT_OF_SERVICE", "UNKNOWN"};

// Each metadata field with the key the registration body writes and the key
// the registry's answers use.
struct MetadataKey {
  const char* written;
  const char* read;
  std::string DataCenterMetadata::*field;
};
// The member pointers let writing and reading loop over the same rows, so a new field needs one
// row and a larger array size. Row order is also the order of the keys in the registration body.
constexpr std::array<MetadataKey, 11> kDataCenterMetadataKeys = {{
    {"ami-launch-index", "amiLaunchIndex", &DataCenterMetadata::amiLaunchIndex},
    {"local-hostname", "localHostName", &DataCenterMetadata::localHostName},
    {"availability-zone", "availabilityZone", &DataCenterMetadata::availabilityZone},
    {"instance-id", "instanceId", &DataCenterMetadata::instanceId},
    {"public-ipv4", "publicIpv4", &DataCenterMetadata::publicIpv4},
    {"public-hostname", "publicHostName", &DataCenterMetadata::publicHostName},
    {"ami-manifest-path", "amiManifestPath", &DataCenterMetadata::amiManifestPath},
    {"local-ipv4", "localIpv4", &DataCenterMetadata::localIpv4},
    {"hostname", "hostname", &DataCenterMetadata::hostName},
    {"ami-id", "amiId", &DataCenterMetadata::amiId},
    {"instance-type", "instanceType", &DataCenterMetadata::instanceType},
}};

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteString(JsonWriter& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Both values go out as JSON strings, not as a boolean and a number: 8080 gives
// {"@enabled":"true","$":"8080"}, and 0 gives "false" with "0".
void WritePort(JsonWriter& writer, const char* key, uint16_t port) {
  writer.Key(key);
  writer.StartObject();
  writer.Key("@enabled");
  writer.String(port != 0 ? "true" : "false");
  writer.Key("$");
  WriteString(writer, std::to_string(port));
  writer.EndObject();
}

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Leading white space, an optional sign, then decimal digits up to the first
// other character; no digits give 0. Wraps instead of overflowing and keeps
// the low 16 bits.
uint16_t ParsePortText(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  // Either sign is consumed here, because the increment happens whichever way the comparison turns
  // out.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  // Unsigned arithmetic keeps the wrap well defined: "-1" becomes 4294967295, whose low 16 bits
  // are 65535. Likewise "65616" comes out as 80.
  if (negative) value = 0u - value;
  return static_cast<uint16_t>(value);
}

// Assigns port only when "@enabled" is the string "true"; a JSON boolean true does not count. In
// other cases the caller's value stays as it was.
void ReadPort(const rapidjson::Value& value, const char* key, uint16_t& port) {
  const rapidjson::Value& member = GetJsonMember(value, key);
  if (GetJsonStringMember(member, "@enabled") == "true")
    port = ParsePortText(GetJsonStringMember(member, "$"));
}

// "[a,b]" and "a,b" give a and b; "a,,b" keeps the empty entry; a delimiter
// at the very end adds none.
void ReadVipAddresses(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '[') rest.remove_prefix(1);
  size_t position = 0;
  // For "[a,b]" the scan sees "a,b]": a ends at 1, b starts at 2 and ends at the bracket at 3, and
  // position 4 equals the size, so no empty entry follows. Without a closing delimiter, end is the
  // size and position passes it, which also stops the loop.
  while (position < rest.size()) {
    size_t end = rest.find_first_of(",]", position);
    if (end == std::string_view::npos) end = rest.size();
    out.emplace_back(rest.substr(position, end - position));
    position = end + 1;
  }
}

}  // namespace

const char* InstanceStatusName(InstanceStatus status) {
  // The range check uses the signed value, so a negative or too large status cast from an integer
  // never indexes the table.
  const auto index = static_cast<int32_t>(status);
  return index >= 1 && index <= 5 ? kStatusNames[static_cast<size_t>(index)] : "";
}

InstanceStatus ParseInstanceStatus(std::string_view text) {
  for (int32_t i = 1; i <= 5; ++i)
    if (text == kStatusNames[static_cast<size_t>(i)]) return static_cast<InstanceStatus>(i);
  return InstanceStatus::kNone;
}

DataCenterName ParseDataCenterName(std::string_view text) {
  if (text == "MyOwn") return DataCenterName::kMyOwn;
  if (text == "Amazon") return DataCenterName::kAmazon;
  return DataCenterName::kNone;
}

const char* DataCenterNameText(DataCenterName name) {
  switch (name) {
    case DataCenterName::kMyOwn: return "MyOwn";
    case DataCenterName::kAmazon: return "Amazon";
    default: return "";
  }
}

const rapidjson::Value& GetJsonMember(const rapidjson::Value& value, const char* name) {
  // Static because callers receive a reference, which must outlive this call. A reference to a
  // found member instead points into value and is valid only as long as that document is alive and
  // unchanged.
  static const rapidjson::Value null;
  // RapidJSON allows FindMember on objects only, so this test has to come first.
  if (!value.IsObject()) return null;
  auto found = value.FindMember(name);
  return found == value.MemberEnd() ? null : found->value;
}

std::string GetJsonStringMember(const rapidjson::Value& value, const char* name) {
  const rapidjson::Value& member = GetJsonMember(value, name);
  if (!member.IsString()) return {};
  return std::string(member.GetString(), member.GetStringLength());
}

std::string BuildInstanceJson(const DiscoveryInstance& instance) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("instance");
  writer.StartObject();
  writer.Key("hostName");
  WriteString(writer, instance.hostName);
  writer.Key("app");
  WriteString(writer, instance.app);
  writer.Key("ipAddr");
  WriteString(writer, instance.ipAddr);
  writer.Key("status");
  writer.String(InstanceStatusName(instance.status));
  writer.Key("vipAddress");
  WriteString(writer, JoinStrings(instance.vipAddress, ",", 0, instance.vipAddress.size()));
  WritePort(writer, "port", instance.port);
  WritePort(writer, "securePort", instance.securePort);
  writer.Key("dataCenterInfo");
  writer.StartObject();
  writer.Key("name");
  writer.String(DataCenterNameText(instance.dataCenterInfo.name));
  // The cloud fields are written for kAmazon alone, with all eleven keys present even where a text
  // is empty.
  if (instance.dataCenterInfo.name == DataCenterName::kAmazon) {
    writer.Key("metadata");
    writer.StartObject();
    for (const auto& key : kDataCenterMetadataKeys) {
      writer.Key(key.written);
      WriteString(writer, instance.dataCenterInfo.metadata.*key.field);
    }
    writer.EndObject();
  }
  writer.EndObject();
  // Zero means no lease was given, so the whole object is left out. The key differs from
  // "durationInSecs", which ReadDiscoveryInstance looks for.
  if (instance.leaseDurationSeconds != 0) {
    writer.Key("leaseInfo");
    writer.StartObject();
    writer.Key("evictionDurationInSecs");
    writer.Int(instance.leaseDurationSeconds);
    writer.EndObject();
  }
  if (!instance.metadata.empty()) {
    writer.Key("metadata");
    writer.StartObject();
    for (const auto& [name, text] : instance.metadata) {
      // The writer takes a string in key position as the member name. Map iteration makes the
      // order of these members unspecified.
      WriteString(writer, name);
      WriteString(writer, text);
    }
    writer.EndObject();
  }
  writer.EndObject();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void ReadDiscoveryInstance(std::unordered_map<std::string, DiscoveryInstance>& instances,
                           const rapidjson::Value& value, const std::string& applicationName) {
  std::string hostName = GetJsonStringMember(value, "hostName");
  if (hostName.empty()) return;
  // The key is copied into the map here, before the next line moves hostName away; swapping the
  // two would file the record under a moved-from string.
  DiscoveryInstance& record = instances[hostName];
  record.hostName = std::move(hostName);
  record.app = applicationName;
  record.ipAddr = GetJsonStringMember(value, "ipAddr");
  ReadVipAddresses(GetJsonStringMember(value, "vipAddress"), record.vipAddress);
  record.status = ParseInstanceStatus(GetJsonStringMember(value, "status"));
  ReadPort(value, "port", record.port);
  ReadPort(value, "securePort", record.securePort);

  const rapidjson::Value& dataCenter = GetJsonMember(value, "dataCenterInfo");
  record.dataCenterInfo.name = ParseDataCenterName(GetJsonStringMember(dataCenter, "name"));
  if (record.dataCenterInfo.name == DataCenterName::kAmazon) {
    const rapidjson::Value& metadata = GetJsonMember(dataCenter, "metadata");
    for (const auto& key : kDataCenterMetadataKeys)
      record.dataCenterInfo.metadata.*key.field = GetJsonStringMember(metadata, key.read);
  }

  // A 64-bit value keeps its low 32 bits.
  const rapidjson::Value& lease = GetJsonMember(GetJsonMember(value, "leaseInfo"), "durationInSecs");
  // IsUint64 takes every non-negative integer, leaving the negative ones to IsInt64. So 4294967297
  // is stored as 1 and -1 as -1, while fractions, strings and a missing lease give 0.
  if (lease.IsUint64())
    record.leaseDurationSeconds = static_cast<int32_t>(static_cast<uint32_t>(lease.GetUint64()));
  else if (lease.IsInt64())
    record.leaseDurationSeconds = static_cast<int32_t>(static_cast<uint32_t>(lease.GetInt64()));
  else
    record.leaseDurationSeconds = 0;

  // The record may come from an earlier answer, so keys the registry no longer sends have to be
  // dropped first.
  record.metadata.clear();
  const rapidjson::Value& metadata = GetJsonMember(value, "metadata");
  if (metadata.IsObject()) {
    for (const auto& member : metadata.GetObject()) {
      if (!member.value.IsString() || member.value.GetStringLength() == 0) continue;
      // Assignment through the index operator makes the last of several equal names win.
      record.metadata[std::string(member.name.GetString(), member.name.GetStringLength())] =
          std::string(member.value.GetString(), member.value.GetStringLength());
    }
  }
}

}  // namespace Kest
