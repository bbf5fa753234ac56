// Plugin names and kinds. A full name is a seven-character prefix that tells
// the kind ("kpf-be-" backend, "kpf-fe-" frontend) followed by the short
// name, as in "kpf-be-cookie-jar". Plain values: safe on any thread.
#pragma once

#include <compare>
#include <set>
#include <string>
#include <string_view>

namespace Kest::Client {

// The kind of a plugin: "backend", "frontend", "unknown" or whatever a
// description declares, refined by a subtype ("asset", "integration", "").
struct PluginType {
  std::string type;
  std::string subtype;

  bool operator==(const PluginType&) const = default;
};

// "type:subtype", through Format's "%1".
std::string FormatText(const PluginType& type);

// The name of one plugin. Equal and ordered by full name only; an empty full
// name means unset.
class PluginName {
 public:
  // Four empty texts.
  PluginName() = default;
  // From a full name: the short name is everything after the seventh
  // character (empty for a shorter name) and the type comes from the prefix;
  // an unknown prefix gives "unknown" and an error line.
  explicit PluginName(std::string_view fullName);
  // From a short name and a kind: the kind's prefix and the short name; a
  // kind other than backend and frontend gives "kpf-xx-" and an error line.
  // The name keeps both texts of the kind.
  PluginName(std::string_view shortName, const PluginType& type);

  bool IsSet() const { return !fullName.empty(); }

  bool operator==(const PluginName& other) const { return fullName == other.fullName; }
  std::strong_ordering operator<=>(const PluginName& other) const {
    return fullName <=> other.fullName;
  }

  std::string fullName;
  std::string shortName;
  PluginType type;
};

// The full name, through Format's "%1".
inline std::string FormatText(const PluginName& name) { return name.fullName; }

// "backend" for "kpf-be-", "frontend" for "kpf-fe-", else "unknown" with an
// error line.
std::string GetTypeFromFullName(std::string_view fullName);
// The kind's prefix followed by shortName ("kpf-xx-" and an error line for
// a kind other than backend and frontend).
std::string GetFullNameFromShortNameAndType(std::string_view shortName, const PluginType& type);
// True when text begins with "kpf-".
bool IsFullPluginName(std::string_view text);

// Kind predicates over a declared kind (exact, case-sensitive).
bool IsBackendPlugin(const PluginType& type);
bool IsFrontendPlugin(const PluginType& type);
// Backend and not an asset-only plugin: it has a library.
bool IsLoadableBackendPlugin(const PluginType& type);
bool IsIntegrationPlugin(const PluginType& type);

// The kind a backend plugin's name is built with from a short name.
extern const PluginType BackendPluginType;

// The built-in backends any plugin may call without declaring a dependency.
const std::set<PluginName>& BuiltInBackendPlugins();

// The scheduler owner under which plugins' outgoing HTTP requests run.
inline constexpr char WebQueueName[] = "internet";

}  // namespace Kest::Client
