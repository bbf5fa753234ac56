// Where a release lives, derived from its manifest URL: the manifest URL is
// "<manifest base>/<directory>/<release id in hex>...", for example
// "https://cdn/product/releases/00000000DEADBEEF.manifest". Pure; any
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Failure.h"

namespace Kest {

struct ReleaseLocations {
  uint64_t releaseId = 0;            // the last component's leading hex digits
  std::string manifestBase;          // the URL less its last two components
  std::string bundleBase;            // the given bundle base, else the manifest base
  std::string relativeManifestPath;  // the URL after the manifest base and its "/"
};

// {Unspecified, "Invalid manifest URL {url}"} when the URL has no two
// components below a base.
MaybeType<Failure, ReleaseLocations> DeriveReleaseLocations(const std::string& manifestUrl,
                                                            const std::string& bundleBaseUrl);

}  // namespace Kest
