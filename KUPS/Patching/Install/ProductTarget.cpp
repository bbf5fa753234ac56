/*
 * Builds a product's server and local paths and derives targets for other products at the same
 * location. The path methods all reach GetRoot, so the root index alone decides between the server
 * tree and the local tree.
 */
#include "KUPS/Patching/Install/ProductTarget.h"

#include "foundation/FatalReport.h"

namespace Kest::KUPS::Patching {

const std::string& ProductDescriptor::GetRoot(int root) const {
  if (root == kRemoteRoot) {
    if (remote_path.empty()) AssertFailed("ALE-4A32FD60");
    return remote_path;
  }
  if (root == kLocalRoot) {
    if (kups_root.empty()) AssertFailed("ALE-4A32FD61");
    return kups_root;
  }
  FatalAssertionFailure("ALE-4A32FD70");
}

std::string ProductDescriptor::GetReleasesPath(int root) const {
  return Common::GetReleasesPath(GetRoot(root), id, Kind());
}

std::string ProductDescriptor::GetReleasePath(int root, uint32_t version) const {
  return Common::GetReleasePath(GetRoot(root), id, Kind(), version);
}

std::string ProductDescriptor::GetOkFilePath(int root, uint32_t version) const {
  return Common::GetOkFilePath(GetRoot(root), id, Kind(), version);
}

std::string ProductDescriptor::GetDeployPath(int root, uint32_t version) const {
  return Common::GetDeployPath(GetRoot(root), id, Kind(), version);
}

std::string ProductDescriptor::GetReleaseListingPath(int root) const {
  // Region "eu" gives ".../releases/releaselisting_eu".
  return GetReleasesPath(root) + (region.empty() ? "releaselisting" : "releaselisting_" + region);
}

std::string ProductDescriptor::GetPatchManifestPath(uint32_t targetVersion,
                                                    uint32_t sourceVersion) const {
  return GetReleasePath(kRemoteRoot, targetVersion) + "patchmanifests/" +
         VersionToString(sourceVersion) + ".patchmanifest";
}

ProductTarget ProductTarget::ForProduct(const std::string& productId, int32_t productType,
                                        bool copyToSolution) const {
  ProductTarget target;
  // Copies the location slice only. The fields of the product are set below, and history stays at
  // its default, kHistoryNone, whatever this target holds.
  static_cast<ProductLocation&>(target) = *this;
  target.id = productId;
  target.type = productType;
  target.copy_to_solution = copyToSolution;
  return target;
}

bool ProductTarget::UseTls() const { return Common::UseSSL(use_tls, hostname); }

}  // namespace Kest::KUPS::Patching
