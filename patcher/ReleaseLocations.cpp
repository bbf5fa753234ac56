/*
 * Cuts a manifest URL above its last two components to get the release's base, relative path and
 * id, refusing a URL that leaves no usable base.
 */
#include "patcher/ReleaseLocations.h"

#include <cstdlib>

#include "patcher/base/Path.h"

namespace Kest {

MaybeType<Failure, ReleaseLocations> DeriveReleaseLocations(const std::string& manifestUrl,
                                                            const std::string& bundleBaseUrl) {
  ReleaseLocations locations;
  const std::string normal = Path::Normalise(manifestUrl);
  locations.manifestBase = Path::GetParent(Path::GetParent(normal));
  const size_t base = locations.manifestBase.size();
  const size_t scheme = normal.find("://");
  if (locations.manifestBase.empty() || base + 1 >= normal.size() || normal[base] != '/' ||
      (scheme != std::string::npos && base <= scheme + 3) || Path::IsRoot(locations.manifestBase)) {
    return Failure("Invalid manifest URL {url}", manifestUrl);
  }
  locations.relativeManifestPath = normal.substr(base + 1);
  const std::string name = Path::GetFileName(normal);
  // Parsing stops at the first character that is not a hex digit, so 00000000DEADBEEF.manifest
  // gives 0xDEADBEEF; a name without leading hex digits gives 0, not a failure.
  locations.releaseId = std::strtoull(name.c_str(), nullptr, 16);
  locations.bundleBase = bundleBaseUrl.empty() ? locations.manifestBase : bundleBaseUrl;
  return locations;
}

}  // namespace Kest
