// The four text manifests read the same bytes: each loads or fails cleanly,
// and what loads holds only safe names.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/ManifestNames.h"
#include "KUPS/Common/PackageManifest.h"
#include "KUPS/Common/SolutionManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/kups-text-fuzz-" + std::to_string(::getpid());
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, out);
  std::fclose(out);

  using namespace Kest::KUPS::Common;
  SolutionManifest solution;
  if (solution.Load(path) >= 0) {
    for (const auto& p : solution.mProjects)
      if (!IsSafeManifestName(p.name)) std::abort();
    for (const auto& c : solution.mConfigurations)
      if (!IsSafeManifestName(c.name)) std::abort();
  }
  ConfigurationManifest configuration;
  if (!configuration.Load(path)) {
    for (const auto& p : configuration.mProjects)
      if (!IsSafeManifestName(p)) std::abort();
  }
  PackageManifest package;
  package.Load(path);
  for (const auto& p : package.mPackages)
    if (!IsSafeManifestName(p.name)) std::abort();
  // Rows sorted once after the read: still in order and unique.
  for (size_t i = 1; i < package.mRows.size(); ++i)
    if (!Kest::KUPS::LessNoCase{}(package.mRows[i - 1].file, package.mRows[i].file)) std::abort();
  PatchManifest patch;
  patch.Load(path);
  for (const auto& r : patch.mRows)
    if (!IsSafeManifestPath(r.name) || r.name.empty()) std::abort();
  std::remove(path.c_str());
  return 0;
}
