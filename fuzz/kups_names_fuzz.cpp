// Names from manifests and servers: whatever the checker accepts stays inside
// the folder it is joined to.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KUPS/Common/ManifestNames.h"
#include "foundation/Path.h"

namespace {

constexpr const char* kRoot = "/r/KUPS/projects/p/releases/0.0.0.1/deploy";

// True when the joined path is the root or below it, with no ".." or "."
// component after it.
bool StaysInside(const std::string& name) {
  char joined[4096];
  const char* parts[] = {kRoot, name.c_str()};
  if (!Kest::JoinPaths(joined, sizeof joined, 2, parts)) return true;  // nothing built
  const std::string_view path(joined);
  const std::string_view root(kRoot);
  if (path.substr(0, root.size()) != root) return false;
  std::string_view rest = path.substr(root.size());
  if (!rest.empty() && rest.front() != '/') return false;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    if (part == ".." || part == ".") return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const bool path = Kest::KUPS::Common::IsSafeManifestPath(name);
  const bool single = Kest::KUPS::Common::IsSafeManifestName(name);
  if (path && !StaysInside(name)) std::abort();
  if (single && (!path || name.empty() || name.find_first_of("/\\") != std::string::npos))
    std::abort();
  return 0;
}
