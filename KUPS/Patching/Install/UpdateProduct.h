// The entry points of the legacy patcher: a product update over a new
// connection, and the project entry points it dispatches to (the solution
// ones are in InstallSolutionRelease.h). One thread at a time per call.
#pragma once

#include <cstdint>
#include <string>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/HTTPConnection.h"
#include "KUPS/Patching/Install/Operation.h"
#include "KUPS/Patching/Install/ProductTarget.h"

namespace Kest {
class TelemetryEventContext;
}

namespace Kest::KUPS::Patching {

// Installs or updates the project to `requestedVersion` (0xFFFFFFFF: the
// newest listed); writes the installed version when an operation ran.
Common::ErrorPtr UpdateProjectImpl(const ProductTarget& target, uint32_t requestedVersion,
                                   uint32_t* installedVersion, IRemoteFileServer* server,
                                   AutoUpdateProgress* progress,
                                   const StatReporterFactory& factory,
                                   TelemetryEventContext* stats,
                                   VersionChosenCallback* versionChosen,
                                   const TestOptions* testOptions);

// Installs the project release beside the installed ones; `installedVersion`
// may be null.
Common::ErrorPtr InstallProjectRelease(const ProductTarget& target, uint32_t requestedVersion,
                                       uint32_t* installedVersion, IRemoteFileServer* server,
                                       AutoUpdateProgress* progress,
                                       const StatReporterFactory& factory,
                                       TelemetryEventContext* stats,
                                       VersionChosenCallback* versionChosen);

}  // namespace Kest::KUPS::Patching

namespace Kest::Patching {

// Opens a connection (TLS trusting `certificates`, plain HTTP without) and
// updates the product through it: `operation` 0 updates in place, 1 installs
// beside the old releases. Once the connection exists, its primary address
// and CDN data are written to the outputs whatever the result.
KUPS::Common::ErrorPtr UpdateProductWithNewConnectionAndNoStatReporting(
    const KUPS::Patching::ProductTarget& target, int operation,
    const KUPS::Common::SSLCertificates* certificates, KUPS::Patching::AutoUpdateProgress* progress,
    TelemetryEventContext* stats, uint32_t* installedVersion,
    KUPS::Patching::VersionChosenCallback* versionChosen, std::string* primaryAddress,
    KUPS::Common::CdnDataMap& cdnData, const KUPS::Patching::TestOptions* testOptions);

}  // namespace Kest::Patching
