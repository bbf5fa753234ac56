// The dispatch behind the product entry point, open to tests that drive it
// over their own server.
#pragma once

#include <cstdint>

#include "KUPS/Patching/Install/UpdateProduct.h"

namespace Kest::Patching {

// Runs the update (type 1: solution, else project; `operation` 0 update,
// 1 install; anything else ends the process) for the newest listed release.
KUPS::Common::ErrorPtr UpdateProduct(const KUPS::Patching::ProductTarget& target, int operation,
                                     KUPS::Patching::IRemoteFileServer* server,
                                     KUPS::Patching::AutoUpdateProgress* progress,
                                     const KUPS::Patching::StatReporterFactory& factory,
                                     TelemetryEventContext* stats, uint32_t* installedVersion,
                                     KUPS::Patching::VersionChosenCallback* versionChosen,
                                     const KUPS::Patching::TestOptions* testOptions);

}  // namespace Kest::Patching
