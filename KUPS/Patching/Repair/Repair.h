// The full repair of a legacy product: every folder and file under the KUPS
// root is discovered, what belongs to an installed release and is intact is
// kept, everything else is deleted, releases that are no longer complete
// lose their "S_OK", and then every component is updated, which downloads
// what is missing. One thread per call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/HTTPConnection.h"
#include "KUPS/Common/Result.h"
#include "KUPS/Patching/Install/ProductTarget.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"

namespace Kest {
class TelemetryEventContext;
}

namespace Kest::KUPS::Patching {

class AutoUpdateProgress;

// Repairs the tree of `first` (its kups_root), then updates each of
// `components` in order through the product entry point with `certificates`
// (may be null), `progress` (borrowed; its token cancels), `stats` and
// `cdnData`. Null on success; "Repair failed to remove bad files" (the
// cleaning's code, 2 when cancelled) or "Repair failed to update product"
// wrapping the first failed update, after which no other component runs.
Common::ErrorPtr Repair(const ProductTarget& first, const std::vector<ProductTarget>& components,
                        const Common::SSLCertificates* certificates, AutoUpdateProgress* progress,
                        TelemetryEventContext* stats, Common::CdnDataMap& cdnData);

namespace RepairSteps {

// Lists every folder below `root` (the root as ""), with its files except
// those directly in "system" and those whose names contain ".log"; folders
// and files in LessNoCase order. 0, or E_ABORT when cancelled.
HRESULT DiscoverFiles(const std::string& root, std::vector<DiscoveredDirectory>& folders,
                      AutoUpdateProgress& progress);

// Sizes every discovered file (0 when it cannot be sized) and adds them to
// the processing total. 0, or E_ABORT when cancelled.
HRESULT GetFileSizes(std::vector<DiscoveredDirectory>& folders, const std::string& root,
                     AutoUpdateProgress& progress);

// Cleans the discovered tree below `root` (see Repair). `discovery` is the
// result of DiscoverFiles. 0, E_ABORT when cancelled, else the failure.
HRESULT RemoveBadFiles(const std::string& root, std::vector<DiscoveredDirectory>& folders,
                       HRESULT discovery, AutoUpdateProgress& progress);

}  // namespace RepairSteps
}  // namespace Kest::KUPS::Patching
