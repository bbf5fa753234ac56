/*
 * Converts between full plugin names and their short name and kind, and answers questions about
 * kinds. The two PluginName constructors work in opposite directions over the same prefixes, one
 * cutting the prefix off and the other putting it on. An unrecognized prefix or kind is logged and
 * replaced by a placeholder, so construction goes on.
 */
#include "Module/kPluginManager/PluginName.h"

#include "Module/kPluginManager/PluginLog.h"

namespace Kest::Client {
namespace {

// Must equal the length of each prefix below, because the short name is cut at this fixed
// position.
constexpr size_t kPrefixLength = 7;
constexpr std::string_view kBackendPrefix = "kpf-be-";
constexpr std::string_view kFrontendPrefix = "kpf-fe-";
constexpr std::string_view kUnknownPrefix = "kpf-xx-";

}  // namespace

const PluginType BackendPluginType{"backend", ""};

std::string FormatText(const PluginType& type) { return type.type + ":" + type.subtype; }

std::string GetTypeFromFullName(std::string_view fullName) {
  if (fullName.starts_with(kBackendPrefix)) return "backend";
  if (fullName.starts_with(kFrontendPrefix)) return "frontend";
  PluginLog(kLogError,
            "GetTypeFromFullName() called with a fullName of \"%1\" whose type can't be "
            "determined",
            fullName);
  return "unknown";
}

std::string GetFullNameFromShortNameAndType(std::string_view shortName, const PluginType& type) {
  std::string_view prefix = kUnknownPrefix;
  if (type.type == "backend") {
    prefix = kBackendPrefix;
  } else if (type.type == "frontend") {
    prefix = kFrontendPrefix;
  } else {
    PluginLog(kLogError,
              "GetFullNameFromShortNameAndType(\"%1\", \"%2\") called with an unknown type",
              shortName, type);
  }
  std::string fullName(prefix);
  fullName += shortName;
  return fullName;
}

// The size test keeps substr in range, which would throw for a start past the end.
// "kpf-be-cookie-jar" gives "cookie-jar" and "backend"; "kpf-be-" gives an empty short name. An
// empty text logs an error through the type lookup, which the default constructor does not.
PluginName::PluginName(std::string_view name)
    : fullName(name),
      shortName(name.size() > kPrefixLength ? name.substr(kPrefixLength) : std::string_view()),
      type{GetTypeFromFullName(name), ""} {}

PluginName::PluginName(std::string_view shortText, const PluginType& kind)
    : fullName(GetFullNameFromShortNameAndType(shortText, kind)),
      shortName(shortText),
      type(kind) {}

bool IsFullPluginName(std::string_view text) { return text.starts_with("kpf-"); }

bool IsBackendPlugin(const PluginType& type) { return type.type == "backend"; }

bool IsFrontendPlugin(const PluginType& type) { return type.type == "frontend"; }

bool IsLoadableBackendPlugin(const PluginType& type) {
  return type.type == "backend" && type.subtype != "asset";
}

bool IsIntegrationPlugin(const PluginType& type) {
  return type.type == "backend" && type.subtype == "integration";
}

// Built on the first call and shared from then on, so the reference stays valid for callers to
// keep.
const std::set<PluginName>& BuiltInBackendPlugins() {
  static const std::set<PluginName> names = [] {
    std::set<PluginName> made;
    for (const char* name : {"kpf-be-cookie-jar", "kpf-be-data-store", "kpf-be-plugin-manager",
                             "kpf-be-process-control", "kpf-be-kestclient", "kpf-be-telemetry",
                             "kpf-be-tracing", "kpf-be-system"}) {
      made.emplace(name);
    }
    return made;
  }();
  return names;
}

}  // namespace Kest::Client
