/*
 * Matches the name of the running executable against a fixed product table and derives the
 * installation root from the working directory. IdentifyProduct reads the file name, cuts its
 * extension and lets LookUpProduct copy the matching row; the root is settled only after that.
 * Outside legacy mode the working directory is taken as it is and launcherMode keeps its default
 * of false.
 */
#include "kClient/settings/ProductIdentity.h"

#include <strings.h>

#include "KUPS/Common/RepositoryPaths.h"
#include "foundation/FatalReport.h"
#include "foundation/Format.h"
#include "foundation/Path.h"

namespace Kest::Client {
namespace {

struct KnownProduct {
  const char* baseName;
  const char* solutionName;
  const char* projectName;
  uint32_t kind;
  const char* executableName;
};

constexpr KnownProduct kProducts[] = {
    {"vantorclient", "vantor_client_sln", "vantor_client", 1, "VantorClient.exe"},
    {"ovex", "ovex", "ovex", 0, "Ovex.exe"},
};

// False for an unknown base name (fields untouched).
bool LookUpProduct(const std::string& baseName, ProductIdentity& identity) {
  for (const KnownProduct& product : kProducts) {
    // The whole name has to match apart from case: "OVEX" finds the second row, "ovex2" finds
    // none.
    if (strcasecmp(baseName.c_str(), product.baseName) != 0) continue;
    identity.solutionName = product.solutionName;
    identity.projectName = product.projectName;
    identity.kind = product.kind;
    identity.executableName = product.executableName;
    return true;
  }
  return false;
}

}  // namespace

bool IsLauncherMode(const std::string& directory) {
  return DirectoryExists(JoinPath({directory.c_str(), kLegacyRootName}).c_str());
}

ProductIdentity IdentifyProduct(bool legacyMode, const std::string& workingDirectory) {
  char fileName[kMaxPath] = {};
  if (!GetExecutableFileName(sizeof fileName, fileName)) {
    ReportAssertionFailure("ALE-8A13EBBK", "The executable's file name could not be read.",
                           __FILE__, __LINE__, __func__);
    // An empty name matches no row, so a failed read goes on to the unknown-executable report
    // below.
    fileName[0] = '\0';
  }
  std::string baseName = fileName;
  const size_t dot = baseName.rfind('.');
  // Only the last dot cuts: "Ovex.exe" becomes "Ovex", and a name without a dot is used whole.
  if (dot != std::string::npos) baseName.resize(dot);

  ProductIdentity identity;
  if (!LookUpProduct(baseName, identity)) {
    const std::string message = Format("Unknown executable %1", static_cast<const char*>(fileName));
    FatalAssertionFailure("ALE - 6D838C11", message.c_str());
  }

  if (!legacyMode) {
    identity.installRoot = workingDirectory;
    return identity;
  }
  identity.launcherMode = IsLauncherMode(workingDirectory);
  if (identity.launcherMode) {
    identity.installRoot = workingDirectory;
  } else {
    const std::string root = KUPS::Common::GetRootPath(workingDirectory.c_str());
    identity.installRoot = GetParentDirectory(root.c_str());
  }
  return identity;
}

}  // namespace Kest::Client
