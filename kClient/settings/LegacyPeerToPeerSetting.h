// The import of the legacy peer-to-peer switch of "user.cfg".
#pragma once

#include "KUPS/Common/SettingsFile.h"
#include "remoting/binding/BindingProperty.h"

namespace Kest::Client {

// Sets install's patchline.p2p_enabled from the legacy file: "false" when
// disableP2P is "true", "true" for any other non-empty disableP2P; without
// disableP2P, a non-empty enableSwarmGet is copied as it is. Nothing changes
// when neither key has a value.
void ImportLegacyPeerToPeerSetting(BindingProperty& install,
                                   const KUPS::Common::SettingsFile& userSettings);

}  // namespace Kest::Client
