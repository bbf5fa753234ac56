// Runs the python test-tree builder (kupsbuild.py) from the tests.
#pragma once

#include <string>

namespace Kest::KUPS::TestSupport {

// Runs "/usr/bin/python3 kupsbuild.py <arguments>"; true when it exits 0.
bool RunKupsBuild(const std::string& arguments);

// Writes `json` (a list of entries) to <folder>/entries.json and the
// manifest, with the named damage ("none" for a sound file), to `out`.
bool BuildRlsm(const std::string& folder, const std::string& out, const std::string& json,
               const std::string& damage = "none");

// Writes `json` (a list of {"name", "data" or "size"}) to
// <folder>/kaf.json and the archive pair `index` and `index`.dat with the
// named damage ("none" for a sound pair).
bool BuildKaf(const std::string& folder, const std::string& index, const std::string& json,
              const std::string& damage = "none");

// Writes `json` (a tree description, see kupsbuild.py) to <root>/../tree.json
// and the installed release below `root`.
bool BuildTree(const std::string& root, const std::string& json);

// Writes `json` (a patch spec, see kupsbuild.py patches) to <folder>/patches.json
// and the patches, new files and patch manifest below the server folder `root`.
bool BuildPatches(const std::string& folder, const std::string& root, const std::string& json);

// Writes `json` to `out`.json and the text manifest of `kind` ("solution",
// "configuration", "package", "patch") to `out`.
bool BuildTextManifest(const std::string& kind, const std::string& out, const std::string& json);

}  // namespace Kest::KUPS::TestSupport
