// Cleaning a release's deploy folder: entries that collide in kind with the
// release (a file where the release has a folder, or the reverse) are
// removed, then empty folders. Entries the release does not name stay. Links
// are removed as themselves, never walked into. One thread per call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/ReleaseManifest.h"

namespace Kest::KUPS::Common {

// Removes every empty folder below `root` (and the root itself when asked and
// no file was found anywhere); logged. False when a removal failed; the walk
// goes on after it.
bool DeleteEmptySubdirectories(const char* root, bool removeRoot);

// Cleans <root>/projects/<project>/releases/<version>/deploy against the
// loose files of `manifest`. Failed with a message when the path does not
// fit in 260 characters (or the name is no single safe component), when an
// entry could not be removed, or when empty folders could not be removed.
ErrorPtr DeleteLocalNonReleaseFiles(const std::string& project, uint32_t version,
                                    const ReleaseManifest& manifest, const std::string& root);

// The solution's projects with their loaded manifests (borrowed; null
// entries are skipped).
using SolutionReleaseManifests = std::vector<std::pair<std::string, const ReleaseManifest*>>;

// The same for <root>/solutions/<solution>/releases/<version>/deploy against
// the manifests of all the solution's projects.
ErrorPtr DeleteLocalNonReleaseFiles(const std::string& solution, uint32_t version,
                                    const SolutionReleaseManifests& projects,
                                    const std::string& root);

}  // namespace Kest::KUPS::Common
