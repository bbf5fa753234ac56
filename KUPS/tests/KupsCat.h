// Reads archived files of an installed release back through the kups-cat
// tool (KEST_KUPSCAT, defined for the KUPS tests), and the local
// descriptors of test project "app" and test solution "game".
#pragma once

#include <cstdio>
#include <string>

#include "KUPS/Patching/Install/ProductTarget.h"

namespace Kest::KUPS::Testing {

// The bytes kups-cat prints for `quotedPaths` (each in single quotes,
// separated by spaces) of the release whose deploy folder is `deploy`, run
// from `workDir`; its exit status goes to `status`.
inline std::string KupsCatBytes(const std::string& workDir, const std::string& deploy,
                                const std::string& quotedPaths, int& status) {
  const std::string command = "cd '" + workDir + "' && '" KEST_KUPSCAT "' --wd '" + deploy +
                              "'" + quotedPaths + " 2>/dev/null";
  status = -1;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  status = ::pclose(pipe);
  return out;
}

// Project "app" of region "EUW" below `root`, served from "/remote".
inline Patching::ProductTarget AppTarget(const std::string& root) {
  Patching::ProductTarget target;
  target.id = "app";
  target.remote_path = "/remote";
  target.kups_root = root;
  target.region = "EUW";
  return target;
}

// Solution "game" of region "EUW" in configuration "en_US" below `root`,
// served from "/remote", copied into its deploy folder.
inline Patching::ProductTarget GameSolutionTarget(const std::string& root) {
  Patching::ProductTarget target;
  target.id = "game";
  target.type = 1;
  target.remote_path = "/remote";
  target.kups_root = root;
  target.region = "EUW";
  target.locale = "en_US";
  target.copy_to_solution = true;
  return target;
}

}  // namespace Kest::KUPS::Testing
