// The four text manifests read the same bytes: each loads or fails cleanly,
// and what loads holds only safe names. The package manifest loads twice:
// whole, and with a bound on its rows.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/ManifestNames.h"
#include "KUPS/Common/PackageManifest.h"
#include "KUPS/Common/SolutionManifest.h"

namespace {

using Kest::KUPS::Common::PackageManifest;

// Rows sorted once after the read: still in order and unique; each package
// the sum of its rows' sizes, each spelling of mNames used by a row.
void CheckPackageManifest(const PackageManifest& manifest) {
  using Kest::KUPS::LessNoCase;
  std::map<std::string, uint32_t, LessNoCase> totals;
  std::vector<bool> used(manifest.mNames.size(), false);
  for (size_t i = 0; i < manifest.mRows.size(); ++i) {
    const PackageManifest::Row& row = manifest.mRows[i];
    if (i > 0 && !LessNoCase{}(manifest.mRows[i - 1].file, row.file)) std::abort();
    if (row.package >= manifest.mNames.size()) std::abort();
    used[row.package] = true;
    totals[manifest.PackageOf(row)] += row.size;
  }
  if (std::find(used.begin(), used.end(), false) != used.end()) std::abort();
  if (totals.size() != manifest.mPackages.size()) std::abort();
  size_t i = 0;
  for (const auto& [name, total] : totals) {
    const PackageManifest::Package& package = manifest.mPackages[i++];
    if (LessNoCase{}(name, package.name) || LessNoCase{}(package.name, name) ||
        package.totalSize != total || !Kest::KUPS::Common::IsSafeManifestName(package.name)) {
      std::abort();
    }
  }
}

}  // namespace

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
  const Kest::KUPS::HRESULT whole = package.Load(path);
  CheckPackageManifest(package);
  // Again with a bound on the rows, taken from the first octet (the header
  // line, which no row reads): at most `bound` of the whole load's rows, as
  // many as it has up to that; a failure when it has more, and what the
  // whole load gives when it succeeds.
  const size_t bound = size > 0 ? data[0] % 8u : 0;
  PackageManifest bounded;
  const Kest::KUPS::HRESULT cut = bounded.Load(path, bound);
  CheckPackageManifest(bounded);
  if (bounded.mRows.size() != std::min(bound, package.mRows.size())) std::abort();
  for (const PackageManifest::Row& row : bounded.mRows) {
    PackageManifest::Entry entry;
    if (package.Find(row.file, &entry) < 0 || entry.file != row.file ||
        entry.package != bounded.PackageOf(row) || entry.offset != row.offset ||
        entry.size != row.size || entry.fifth != row.fifth) {
      std::abort();
    }
  }
  if (package.mRows.size() > bound && cut >= 0) std::abort();
  if (cut >= 0 && (whole < 0 || bounded.mRows.size() != package.mRows.size())) std::abort();
  PatchManifest patch;
  patch.Load(path);
  for (const auto& r : patch.mRows)
    if (!IsSafeManifestPath(r.name) || r.name.empty()) std::abort();
  std::remove(path.c_str());
  return 0;
}
