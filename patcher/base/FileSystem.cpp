/*
 * Holds the file-system operations that need no platform code of their own: a listing cut down to
 * its paths and a range copy, both built on the interface's virtual methods, and a file time
 * conversion.
 */
#include "patcher/base/FileSystem.h"

#include <algorithm>
#include <memory>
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

MaybeType<Failure, void> FileSystem::CopyRange(FileHandle from, uint64_t fromOffset, FileHandle to,
                                               uint64_t toOffset, uint64_t size) {
  // Caps the buffer at 1 MiB and keeps each step within the 32-bit size of ReadAt and WriteAt. A
  // copy of 2.5 MiB takes steps of 1, 1 and 0.5 MiB.
  constexpr uint64_t kStep = 1 << 20;
  if (size == 0) return kSuccess;
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(std::min(size, kStep));
  for (uint64_t done = 0; done < size;) {
    const auto step = static_cast<uint32_t>(std::min(size - done, kStep));
    // A failure midway leaves the earlier steps written in `to`; nothing is rolled back.
    if (auto r = ReadAt(from, fromOffset + done, buffer.get(), step); r.IsFailure()) return r;
    if (auto r = WriteAt(to, toOffset + done, buffer.get(), step); r.IsFailure()) return r;
    done += step;
  }
  return kSuccess;
}

uint64_t FileTimeToUnixTicks(uint64_t fileTime) {
  // Without the comparison the unsigned subtraction would wrap to a huge time for anything before
  // 1970.
  return fileTime > Platform::kFileTimeOfUnixEpoch ? fileTime - Platform::kFileTimeOfUnixEpoch : 0;
}

}  // namespace Kest
