// The one check of names that manifests and servers hand to the legacy
// patcher before they become local paths. JoinPaths restarts at an absolute
// part, and ".." climbs, so an unchecked name could reach outside the tree.
#pragma once

#include <string_view>

namespace Kest::KUPS::Common {

// A relative path inside a release: components split at "/" and "\"; false
// when it starts with "/" or "\", or a component is "." or "..", or is
// "KUPS" in any letter case (the repository root's name), or holds ":", NUL
// or a control byte (below 0x20, or 0x7F). Empty components are legal
// ("data//x").
bool IsSafeManifestPath(std::string_view path);

// A project, solution, configuration or package name: exactly one non-empty
// component that IsSafeManifestPath accepts.
bool IsSafeManifestName(std::string_view name);

}  // namespace Kest::KUPS::Common
