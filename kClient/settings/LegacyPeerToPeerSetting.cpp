/*
 * Carries one legacy switch into the install tree; disableP2P has the opposite sense and wins over
 * enableSwarmGet when both have a value.
 */
#include "kClient/settings/LegacyPeerToPeerSetting.h"

namespace Kest::Client {

void ImportLegacyPeerToPeerSetting(BindingProperty& install,
                                   const KUPS::Common::SettingsFile& userSettings) {
  const std::string enableSwarmGet = userSettings.Get("enableSwarmGet");
  const std::string disableP2P = userSettings.Get("disableP2P");
  if (!disableP2P.empty()) {
    // The match is exact, so "TRUE" also gives "true".
    install["patchline"]["p2p_enabled"] = disableP2P == "true" ? "false" : "true";
  } else if (!enableSwarmGet.empty()) {
    install["patchline"]["p2p_enabled"] = enableSwarmGet;
  }
}

}  // namespace Kest::Client
