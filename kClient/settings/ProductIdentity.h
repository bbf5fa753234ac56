// Which of the two products the running executable is, where its
// installation root lies, and whether it runs as the launcher of a legacy
// installation. Built once on the main thread before logging starts.
#pragma once

#include <cstdint>
#include <string>

namespace Kest::Client {

struct ProductIdentity {
  std::string solutionName;    // the product's legacy solution (or project) folder
  std::string projectName;     // the product's legacy project folder
  uint32_t kind = 0;           // 1 installed as a legacy solution, 0 as a project
  std::string executableName;  // started by the version launcher and by restarts
  std::string installRoot;
  bool launcherMode = false;   // running from the root of a legacy installation
};

// The legacy repository folder under an install root.
inline constexpr const char* kLegacyRootName = "KUPS";

// True when `directory` holds a "KUPS" directory.
bool IsLauncherMode(const std::string& directory);

// Identifies the product from the executable's file name (cut at its last
// '.', compared without regard to case with "vantorclient" and "ovex"); any
// other name is a fatal report. The install root is the working directory,
// except in legacy mode outside launcher mode, where it is the parent of the
// repository root found in the working directory.
ProductIdentity IdentifyProduct(bool legacyMode, const std::string& workingDirectory);

}  // namespace Kest::Client
