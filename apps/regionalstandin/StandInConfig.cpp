/*
 * Answers lookups by name from a JSON object kept in memory and appends a line per recorded call
 * to a file that the same object names. Load replaces both the object and the record path, and the
 * lookups read whatever the last Load left. A member that is absent or of the wrong type gives the
 * fallback, false or an empty list rather than an error.
 */
#include "apps/regionalstandin/StandInConfig.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Kest::StandIn {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void StandInConfig::Load() {
  // RapidJSON's member lookup needs an object, and a new document is null, so this must precede
  // the early return below.
  document_.SetObject();
  recordPath_.clear();
  const char* path = std::getenv("KEST_REGIONAL_STANDIN");
  if (path == nullptr) return;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  document_.Parse(text.str().c_str());
  if (document_.HasParseError() || !document_.IsObject()) {
    std::fprintf(stderr, "regional stand-in: %s is not a JSON object\n", path);
    // An unreadable file ends here too, since its empty text does not parse; recording then stays
    // off.
    document_.SetObject();
  }
  recordPath_ = Text("record", "");
}

bool StandInConfig::Has(const char* name) const { return document_.HasMember(name); }

int64_t StandInConfig::Int(const char* name, int64_t fallback) const {
  const auto member = document_.FindMember(name);
  // A number written as 1.0 is a double to RapidJSON and so gives the fallback.
  return member != document_.MemberEnd() && member->value.IsInt64() ? member->value.GetInt64()
                                                                     : fallback;
}

bool StandInConfig::Bool(const char* name) const {
  const auto member = document_.FindMember(name);
  return member != document_.MemberEnd() && member->value.IsBool() && member->value.GetBool();
}

std::string StandInConfig::Text(const char* name, const char* fallback) const {
  const auto member = document_.FindMember(name);
  if (member == document_.MemberEnd() || !member->value.IsString()) return fallback;
  return std::string(member->value.GetString(), member->value.GetStringLength());
}

std::vector<uint8_t> StandInConfig::Bytes(const std::string& name, const char* fallback) const {
  const std::string hexName = name + "Hex";
  // The Hex member wins by being present, even when empty or not a string; the fallback is then
  // not used.
  if (Has(hexName.c_str())) {
    const std::string hex = Text(hexName.c_str(), "");
    std::vector<uint8_t> bytes;
    // Decoding stops at the first bad pair and drops an odd last digit: "4a6f7" gives 0x4A, 0x6F.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      const int high = HexDigit(hex[i]);
      const int low = HexDigit(hex[i + 1]);
      if (high < 0 || low < 0) break;
      bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
  }
  const std::string text = Text(name.c_str(), fallback);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<std::string> StandInConfig::Texts(const char* name) const {
  std::vector<std::string> texts;
  const auto member = document_.FindMember(name);
  if (member == document_.MemberEnd() || !member->value.IsArray()) return texts;
  for (const auto& item : member->value.GetArray()) {
    if (item.IsString()) texts.emplace_back(item.GetString(), item.GetStringLength());
  }
  return texts;
}

void StandInConfig::Record(const char* call, int slot, int id) const {
  if (recordPath_.empty()) return;
  std::FILE* file = std::fopen(recordPath_.c_str(), "ae");
  if (file == nullptr) return;
  // The name is written unescaped, so it must hold no quotes or backslashes.
  std::fprintf(file, "{\"call\":\"%s\"", call);
  if (slot >= 0) std::fprintf(file, ",\"slot\":%d", slot);
  if (id >= 0) std::fprintf(file, ",\"id\":%d", id);
  std::fputs("}\n", file);
  std::fclose(file);
}

StandInConfig& Config() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static StandInConfig* config = [] {
    auto* loaded = new StandInConfig;
    loaded->Load();
    return loaded;
  }();
  return *config;
}

}  // namespace Kest::StandIn
