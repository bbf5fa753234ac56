/*
 * Loads the system settings tree and lays command line overrides over it. LoadSystemSettings picks
 * the path, reads it through ReadSettingsFile and treats each outcome but a successful read as
 * fatal, logging the details first. It then goes through a table of overrides: OverrideValue finds
 * the text for a row, and SetInEveryRegion writes it into each region record. The landing page
 * option is applied last, at the root of the tree.
 */
#include "kClient/settings/SystemSettings.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "foundation/CommandLineOptions.h"
#include "foundation/FatalReport.h"
#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/StringUtil.h"
#include "kClient/settings/SettingsTree.h"

namespace Kest::Client {
namespace {

// One server override: the option, else the legacy launch parameter(s).
struct ServerOverride {
  // May differ from the option's name: the heartbeat row reads
  // "servers.kmx.kmx_heartbeat_interval" but writes a member ending in "_seconds".
  const char* member;   // dotted path inside each region record
  const char* option;
  const char* legacy;
  const char* legacyAlternative;  // may be null
  const char* legacySuffix;       // appended to the legacy value; may be null
};

constexpr ServerOverride kServerOverrides[] = {
    {"servers.chat.chat_host", "servers.chat.chat_host", "t.chathost", nullptr, nullptr},
    {"servers.chat.chat_port", "servers.chat.chat_port", "t.chatport", nullptr, nullptr},
    {"servers.store.store_url", "servers.store.store_url", "t.storeurl", nullptr, nullptr},
    {"servers.wayfarn_service_location", "servers.wayfarn_service_location", "t.location", nullptr,
     nullptr},
    {"servers.chat.allow_self_signed_cert", "servers.chat.allow_self_signed_cert",
     "t.chatselfsigned", nullptr, nullptr},
    {"servers.lcds.lcds_host", "servers.lcds.lcds_host", "t.lcdshost", nullptr, nullptr},
    {"servers.lcds.lcds_port", "servers.lcds.lcds_port", "t.lcdsport", nullptr, nullptr},
    {"servers.lcds.login_queue_url", "servers.lcds.login_queue_url", "t.lq", nullptr,
     "/login-queue/rest/queues/vsg"},
    {"ksn_platform_id", "ksn_platform_id", "t.ksn_platform_id", nullptr, nullptr},
    {"servers.lcds.use_tls", "servers.lcds.use_tls", "t.lcdstls", "t.ldcstls", nullptr},
    {"servers.kmx.kmx_url", "servers.kmx.kmx_url", "t.kmxurl", nullptr, nullptr},
    {"servers.kmx.kmx_heartbeat_interval_seconds", "servers.kmx.kmx_heartbeat_interval",
     "t.kmxheartbeatinterval", nullptr, nullptr},
};

std::optional<std::string> OverrideValue(const ServerOverride& row,
                                         std::span<const std::string> arguments) {
  // The current option wins over both legacy spellings and is used as given, without the suffix.
  if (auto value = GetOptionValue(row.option, arguments)) return value;
  auto legacy = GetOptionValue(row.legacy, arguments);
  // The second spelling is looked up only when the first is absent; of the rows above, only
  // use_tls has one, "t.ldcstls" beside "t.lcdstls".
  if (!legacy && row.legacyAlternative != nullptr) {
    legacy = GetOptionValue(row.legacyAlternative, arguments);
  }
  // The legacy login queue parameter holds just the base: "t.lq" with the value HOST yields
  // "HOST/login-queue/rest/queues/vsg".
  if (legacy && row.legacySuffix != nullptr) *legacy += row.legacySuffix;
  return legacy;
}

// Writes text at the dotted member path of every region record.
void SetInEveryRegion(BindingProperty& system, const char* member, const std::string& text) {
  // A tree without region_data is left as it is, so the overrides do not add that member to it.
  if (!system.IsStructure() || !system.HasMember("region_data")) return;
  BindingMembers* regions = system["region_data"].Members();
  // region_data may be present without being a structure; then there are no records to write to.
  if (regions == nullptr) return;
  const std::vector<std::string> names = SplitString(member, ".");
  for (auto& [name, record] : *regions) {
    // For "servers.chat.chat_port" the walk goes from the record through servers and chat to
    // chat_port. The value is stored as text, for ports and flags too.
    BindingProperty* node = &record;
    for (const std::string& part : names) node = &(*node)[part];
    *node = text;
  }
}

}  // namespace

BindingProperty LoadSystemSettings(const std::string& fileName,
                                   std::span<const std::string> arguments) {
  std::string path = fileName;
  if (auto overridden = GetOptionValue("system-yaml-override", arguments)) {
    // Replaces the given name altogether, so the messages below name the override and not the
    // default file.
    path = *overridden;
    LogPrintf(kLogAlways, kLogGen, "'system.yaml' path override: '%s'", path.c_str());
  }
  SettingsFileRead read = ReadSettingsFile(path);
  if (read.outcome != SettingsFileRead::Outcome::kRead) {
    // ReadSettingsFile leaves the reason empty for a missing file, so the message is built here in
    // the form it uses for other open errors.
    const std::string reason = read.outcome == SettingsFileRead::Outcome::kMissing
                                   ? "Couldn't open file: " + path + ": " + std::strerror(ENOENT)
                                   : read.reason;
    LogPrintf(kLogError, kLogDbg, "%s", reason.c_str());
    // The fatal text names the file as given, often without its folder.
    std::error_code error;
    // A relative path depends on the working directory, so the log spells out the folder that was
    // searched. If it cannot be resolved, this hint is skipped and the fatal report still follows.
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (!error) {
      LogPrintf(kLogError, kLogDbg, "The system settings file \"%s\" is taken from the folder '%s'",
                path.c_str(), absolute.parent_path().string().c_str());
      // A file that was read but does not parse was cut or damaged: say
      // which one to replace.
      if (read.outcome == SettingsFileRead::Outcome::kDamaged) {
        LogPrintf(kLogError, kLogDbg,
                  "The system settings file '%s' is damaged or not YAML: remove it and put a "
                  "whole copy in its place.",
                  absolute.string().c_str());
      }
    }
    const std::string message = Format("Failed to load system settings file: \"%1\"", path);
    // The fatal report comes after the log lines, because the process ends here and nothing
    // written later would appear.
    FatalAssertionFailure("ALE-CA900FE5", message.c_str());
  }
  BindingProperty system = std::move(read.value);
  for (const ServerOverride& row : kServerOverrides) {
    // Only rows with a value on the command line are written; the others keep what the file says.
    if (auto value = OverrideValue(row, arguments)) SetInEveryRegion(system, row.member, *value);
  }
  // Sits at the root of the tree and not in the region records, hence outside the table.
  if (auto landing = GetOptionValue("landing-url", arguments)) system["landing_url"] = *landing;
  return system;
}

}  // namespace Kest::Client
