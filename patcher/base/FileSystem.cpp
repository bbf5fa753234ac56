#include "patcher/base/FileSystem.h"

#include <utility>

#include "platform/Clock.h"

namespace Kest {

MaybeType<Failure, std::vector<std::string>> FileSystem::ListFilePaths(const std::string& directory,
                                                                       bool includeDirectories,
                                                                       bool recursive,
                                                                       CancellationToken* token) {
  auto listing = ListFiles(directory, includeDirectories, recursive, token);
  if (listing.IsFailure()) return std::move(listing.GetFailure());
  std::vector<std::string> paths;
  paths.reserve(listing.GetValue().size());
  for (DirectoryEntry& entry : listing.GetValue()) paths.push_back(std::move(entry.path));
  return paths;
}

uint64_t FileTimeToUnixTicks(uint64_t fileTime) {
  return fileTime > Platform::kFileTimeOfUnixEpoch ? fileTime - Platform::kFileTimeOfUnixEpoch : 0;
}

}  // namespace Kest
