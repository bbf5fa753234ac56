// The answer file of the publisher-library stand-ins and the record of their
// calls. The file is JSON, named by the environment variable
// KEST_REGIONAL_STANDIN; its "record" member names a file to which every call
// appends one JSON line {"call": name, "slot": n, "id": n} ("slot" and "id"
// only where they apply). Without the variable every answer is its default
// and nothing is recorded. Single-threaded, as the host's calls are.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Kest::StandIn {

class StandInConfig {
 public:
  // Reads the answer file again (a new session of the library).
  void Load();

  int64_t Int(const char* name, int64_t fallback) const;
  bool Bool(const char* name) const;  // false when absent
  bool Has(const char* name) const;
  std::string Text(const char* name, const char* fallback) const;
  // A byte value: the member `name` + "Hex" decoded from hex when present,
  // else the bytes of the text member `name`, else `fallback`.
  std::vector<uint8_t> Bytes(const std::string& name, const char* fallback) const;
  // The texts of an array member (non-texts skipped).
  std::vector<std::string> Texts(const char* name) const;

  // Appends one record line; slot and id below 0 are left out.
  void Record(const char* call, int slot = -1, int id = -1) const;

 private:
  rapidjson::Document document_;
  std::string recordPath_;
};

// The stand-in's one configuration, loaded on first use.
StandInConfig& Config();

}  // namespace Kest::StandIn
