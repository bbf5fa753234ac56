#include "KUPS/Common/ManifestNames.h"

namespace Kest::KUPS::Common {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsBadByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F || c == ':';
}

// The repository's own folder name, in any letter case: below it the file
// layer confines paths, so a name holding it would move that boundary.
bool IsRepositoryFolderName(std::string_view part) {
  constexpr std::string_view kRoot = "kups";
  if (part.size() != kRoot.size()) return false;
  for (size_t i = 0; i < kRoot.size(); ++i)
    if ((part[i] | 0x20) != kRoot[i]) return false;
  return true;
}

bool IsSafeComponent(std::string_view part) {
  if (part == "." || part == ".." || IsRepositoryFolderName(part)) return false;
  for (char c : part)
    if (IsBadByte(c)) return false;
  return true;
}

}  // namespace

bool IsSafeManifestPath(std::string_view path) {
  if (!path.empty() && IsSeparator(path.front())) return false;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !IsSeparator(path[i])) continue;
    if (!IsSafeComponent(path.substr(start, i - start))) return false;
    start = i + 1;
  }
  return true;
}

bool IsSafeManifestName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (IsSeparator(c)) return false;
  return IsSafeComponent(name);
}

}  // namespace Kest::KUPS::Common
