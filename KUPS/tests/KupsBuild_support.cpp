/*
 * Gives C++ tests their input files by running a Python script through the shell. Each Build
 * function first writes its JSON to a file, then names that file on the script's command line, and
 * success means that the script exited with 0.
 */
#include "KUPS/tests/KupsBuild.h"

#include <cstdlib>
#include <fstream>

namespace Kest::KUPS::TestSupport {

bool RunKupsBuild(const std::string& arguments) {
  // The -B option keeps Python from leaving bytecode files in the source tree. The arguments pass
  // through the shell, so callers quote their paths, and a path must not contain a single quote.
  const std::string command = std::string("/usr/bin/python3 -B '") + KEST_SOURCE_DIR +
                              "/KUPS/tests/kupsbuild.py' " + arguments;
  return std::system(command.c_str()) == 0;
}

bool BuildRlsm(const std::string& folder, const std::string& out, const std::string& json,
               const std::string& damage) {
  const std::string entries = folder + "/entries.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script reads it.
  std::ofstream(entries) << json;
  return RunKupsBuild("rlsm '" + out + "' '" + entries + "' --damage " + damage);
}

bool BuildKaf(const std::string& folder, const std::string& index, const std::string& json,
              const std::string& damage) {
  const std::string entries = folder + "/kaf.json";
  std::ofstream(entries) << json;
  return RunKupsBuild("kaf '" + index + "' '" + entries + "' --damage " + damage);
}

bool BuildTree(const std::string& root, const std::string& json) {
  const std::string spec = root + "/../tree.json";
  std::ofstream(spec) << json;
  return RunKupsBuild("tree '" + root + "' '" + spec + "'");
}

bool BuildPatches(const std::string& folder, const std::string& root, const std::string& json) {
  const std::string spec = folder + "/patches.json";
  std::ofstream(spec) << json;
  return RunKupsBuild("patches '" + root + "' '" + spec + "'");
}

bool BuildTextManifest(const std::string& kind, const std::string& out, const std::string& json) {
  const std::string spec = out + ".json";
  std::ofstream(spec) << json;
  return RunKupsBuild("text " + kind + " '" + out + "' '" + spec + "'");
}

}  // namespace Kest::KUPS::TestSupport
