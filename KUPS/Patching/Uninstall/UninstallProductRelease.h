// Removing one installed release of a project or solution without harming
// the others: its "S_OK" first, then the managed and archived files no other
// installed release lists in the same version (a solution: the project
// releases no other valid solution release configures), then its folder.
// One thread per call; the progress object serves only for cancellation.
#pragma once

#include <cstdint>
#include <string>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/RepositoryPaths.h"

namespace Kest::KUPS::Patching {

class AutoUpdateProgress;
struct ProductTarget;

// Uninstalls the release; the chain of a failure is wrapped in "Failed to
// uninstall product, ..." with the cause's code (2 when cancelled).
// `progress` is borrowed and may be null.
Common::ErrorPtr UninstallProductReleaseWithProgress(const std::string& root,
                                                     const std::string& name,
                                                     Common::ProductKind kind, uint32_t version,
                                                     AutoUpdateProgress* progress);
Common::ErrorPtr UninstallProductReleaseWithProgress(const ProductTarget& target,
                                                     uint32_t version,
                                                     AutoUpdateProgress* progress);

// The project part: its managed and archived files that no other installed
// release needs.
Common::ErrorPtr UninstallProjectReleaseWithProgress(const std::string& root,
                                                     const std::string& project, uint32_t version,
                                                     AutoUpdateProgress* progress);

// The solution part: the project releases no other valid solution release
// configures, then the solution release's folder.
Common::ErrorPtr UninstallSolutionReleaseWithProgress(const std::string& root,
                                                      const std::string& solution,
                                                      uint32_t version,
                                                      AutoUpdateProgress* progress);

}  // namespace Kest::KUPS::Patching
