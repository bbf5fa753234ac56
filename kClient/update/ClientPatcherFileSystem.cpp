/*
 * Redirects operations on a file being replaced to a new image beside it, using one map from
 * normalised file path to image path. OpenForWrite adds an entry through BeginReplacement, other
 * overrides look it up with ImageOf or Resolve, and CommitReplacements or DiscardReplacements
 * empties the map. Calls qualified with PosixFileSystem:: act on exactly the path given, where an
 * unqualified call would be redirected again. A caller that wants the new files must commit before
 * the object is destroyed, since the destructor discards what is still pending.
 */
#include "kClient/update/ClientPatcherFileSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/Logger.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/OsFailure.h"
#include "patcher/base/Path.h"
#include "platform/ConfinedPath.h"
#include "platform/FileSystem.h"
#include "platform/PathSync.h"
#include "platform/Win32Error.h"

namespace Kest::Client {

namespace {

// Shared by SelfUpdateImagePath and the stale-image scan in BeginReplacement, which must agree:
// "/app/run" in process 42 gets "/app/run.self-update-42", and the scan looks for names starting
// with "run.self-update-".
constexpr const char* kImageMarker = ".self-update-";

Failure WithContext(Failure failure, const char* context) {
  failure.PrependContext(context);
  return failure;
}

// `to` as a second name of `from`, replacing a file already there.
MaybeType<Failure, void> LinkAside(const std::string& root, const std::string& from,
                                   const std::string& to) {
  Platform::FileSystem& layer = Platform::GetFileSystem();
  Platform::ConfinedLocation source;
  Platform::ConfinedLocation target;
  if (!Platform::LocatePath({root}, from, false, &source) ||
      !Platform::LocatePath({root}, to, false, &target)) {
    return MakeOsFailure(to);
  }
  // A hard link copies no data: both names refer to the same file, so the running program is
  // untouched.
  if (layer.LinkAt(source.Directory(), source.Name(), target.Directory(), target.Name())) {
    return kSuccess;
  }
  // Linking never overwrites, so a "~" left by an earlier update gives EEXIST; that name is
  // unlinked and the link tried once more. Any other error is final.
  if (Platform::GetLastErrno() != EEXIST ||
      !layer.UnlinkAt(target.Directory(), target.Name(), false) ||
      !layer.LinkAt(source.Directory(), source.Name(), target.Directory(), target.Name())) {
    return MakeOsFailure(to);
  }
  return kSuccess;
}

// fsync of a folder, so that a rename in it is on disk.
MaybeType<Failure, void> SyncFolder(const std::string& folder) {
  if (!Platform::SyncFolder(Platform::GetFileSystem(), folder.c_str())) return MakeOsFailure(folder);
  return kSuccess;
}

}  // namespace

std::string SelfUpdateImagePath(const std::string& path, long pid) {
  return path + kImageMarker + std::to_string(pid);
}

SelfUpdateFileSystem::SelfUpdateFileSystem(const std::string& installRoot)
    : PosixFileSystem(Options{{Path::Normalise(installRoot)}, "/sys"}),
      root_(Path::Normalise(installRoot)) {}

SelfUpdateFileSystem::~SelfUpdateFileSystem() { DiscardReplacements(); }

// Returns a copy, not a reference into the map, because another thread may erase the entry once
// the lock is released.
std::optional<std::string> SelfUpdateFileSystem::ImageOf(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(replacementsMutex_);
  if (replacements_.empty()) return std::nullopt;
  const auto found = replacements_.find(Path::Normalise(path));
  if (found == replacements_.end()) return std::nullopt;
  return found->second;
}

std::string SelfUpdateFileSystem::Resolve(const std::string& path) {
  auto image = ImageOf(path);
  return image ? *image : path;
}

// The entry goes even if the image could not be deleted, so later operations on the path reach the
// real file again. Does nothing for a path without an image.
void SelfUpdateFileSystem::Forget(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(replacementsMutex_);
  const auto found = replacements_.find(Path::Normalise(path));
  if (found == replacements_.end()) return;
  PosixFileSystem::RemoveFile(found->second);
  replacements_.erase(found);
}

MaybeType<Failure, FileHandle> SelfUpdateFileSystem::OpenForWrite(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(replacementsMutex_);
  // A file already being replaced is reopened at its existing image, which keeps what earlier
  // writes put there instead of starting from a fresh copy.
  if (auto image = ImageOf(path)) return PosixFileSystem::OpenForWrite(*image);
  const std::string normal = Path::Normalise(path);
  bool whole = std::find(wholeOnly_.begin(), wholeOnly_.end(), normal) != wholeOnly_.end();
  if (whole) {
    // Checked before the open below, which might create the file. Only an existing plain file is
    // replaced whole; a missing file, a directory or a symlink is opened the ordinary way.
    auto entry = PosixFileSystem::GetEntry(normal);
    whole = !entry.IsFailure() && !entry.GetValue().isDirectory &&
            entry.GetValue().symlinkTarget.empty();
  }
  auto opened = PosixFileSystem::OpenForWrite(path);
  if (whole && !opened.IsFailure()) {
    // This handle only showed that the file can be opened for writing. Nothing is written through
    // it; the caller gets a handle on the image instead, and no "~" name is made as the file is
    // not running.
    CloseFile(opened.GetValue());
    return BeginReplacement(normal, false);
  }
  // Only a running executable is in use here; any other refusal stands.
  if (!opened.IsFailure() || opened.GetFailure().code != FailureCode::AccessDenied ||
      Platform::GetLastErrno() != ETXTBSY) {
    return opened;
  }
  return BeginReplacement(normal, true);
}

void SelfUpdateFileSystem::ReplaceWhole(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(replacementsMutex_);
  // Affects only later OpenForWrite calls, so it must come before the patcher run. Naming a path
  // twice does no harm, as the list is only searched.
  wholeOnly_.push_back(Path::Normalise(path));
}

// Expects a normalised path and the mutex held, both of which OpenForWrite provides. The map entry
// is added last, so a failure at any earlier step leaves operations on the path going to the old
// program.
MaybeType<Failure, FileHandle> SelfUpdateFileSystem::BeginReplacement(const std::string& path,
                                                                      bool inUse) {
  // The old program keeps its name until the new one is whole; "~" is a
  // second name for one in use, which stays.
  if (inUse) {
    LogPrintf(kLogOkay, kLogGen, "Self-update: Renaming in-use file %s -> %s~", path.c_str(),
              path.c_str());
    if (auto linked = LinkAside(root_, path, path + "~"); linked.IsFailure()) {
      return WithContext(linked.GetFailure(), "Error renaming in-use file");
    }
  }
  // Images of a dead run go first (the install lock keeps out a live one).
  const std::string image = SelfUpdateImagePath(path, static_cast<long>(::getpid()));
  const std::string folder = Path::GetParent(path);
  const std::string stale = Path::GetFileName(path) + kImageMarker;
  // Cleaning up is best effort: a folder that cannot be listed does not stop the replacement.
  if (auto listed = PosixFileSystem::ListFiles(folder, false, false, nullptr); !listed.IsFailure()) {
    for (const DirectoryEntry& entry : listed.GetValue()) {
      if (entry.path.starts_with(stale)) PosixFileSystem::RemoveFile(Path::Join(folder, entry.path));
    }
  }
  const auto abandon = [&](Failure failure) -> MaybeType<Failure, FileHandle> {
    PosixFileSystem::RemoveFile(image);
    return WithContext(std::move(failure), "Error copying back in-use file");
  };
  // The path has no map entry yet, so the overrides that the base Copy reopens through still
  // resolve it to the old program and not to the image being written.
  if (auto copied = PosixFileSystem::Copy(path, image); copied.IsFailure()) {
    return abandon(copied.GetFailure());
  }
  auto opened = PosixFileSystem::OpenForWrite(image);
  if (opened.IsFailure()) return abandon(opened.GetFailure());
  // The copy is a new file: it takes the executable bit over, which the
  // patcher's records say the file still has.
  auto entry = PosixFileSystem::GetEntry(path);
  if (!entry.IsFailure() && entry.GetValue().isExecutable) {
    if (auto marked = SetExecutable(opened.GetValue(), true); marked.IsFailure()) {
      CloseFile(opened.GetValue());
      return abandon(marked.GetFailure());
    }
  }
  // From here on reads, sizes and listings of the file show the image.
  replacements_.emplace(path, image);
  return opened;
}

MaybeType<Failure, FileHandle> SelfUpdateFileSystem::OpenForRead(const std::string& path) {
  return PosixFileSystem::OpenForRead(Resolve(path));
}

MaybeType<Failure, FileHandle> SelfUpdateFileSystem::CreateForWrite(const std::string& path) {
  return PosixFileSystem::CreateForWrite(Resolve(path));
}

MaybeType<Failure, uint64_t> SelfUpdateFileSystem::GetFileSize(const std::string& path) {
  return PosixFileSystem::GetFileSize(Resolve(path));
}

MaybeType<Failure, uint64_t> SelfUpdateFileSystem::GetModificationTime(const std::string& path) {
  return PosixFileSystem::GetModificationTime(Resolve(path));
}

MaybeType<Failure, DirectoryEntry> SelfUpdateFileSystem::GetEntry(const std::string& path) {
  auto image = ImageOf(path);
  if (!image) return PosixFileSystem::GetEntry(path);
  auto entry = PosixFileSystem::GetEntry(*image);
  // The caller sees the name it asked for, not the image's.
  if (!entry.IsFailure()) entry.GetValue().path = path;
  return entry;
}

MaybeType<Failure, std::vector<DirectoryEntry>> SelfUpdateFileSystem::ListFiles(
    const std::string& directory, bool includeDirectories, bool recursive,
    CancellationToken* token) {
  auto listed = PosixFileSystem::ListFiles(directory, includeDirectories, recursive, token);
  std::lock_guard<std::recursive_mutex> hold(replacementsMutex_);
  if (listed.IsFailure() || replacements_.empty()) return listed;
  const std::string folder = Path::Normalise(directory);
  std::vector<DirectoryEntry>& entries = listed.GetValue();
  for (const auto& [file, image] : replacements_) {
    // Listed paths are relative to the folder, so they are joined to it before being compared with
    // the map's full paths.
    std::erase_if(entries, [&](const DirectoryEntry& entry) {
      return Path::Join(folder, entry.path) == image;
    });
    auto facts = PosixFileSystem::GetEntry(image);
    // Without facts for the image, the file keeps its own in the listing.
    if (facts.IsFailure()) continue;
    for (DirectoryEntry& entry : entries) {
      // With "run" of 100 bytes and its image of 120 bytes in the folder, the listing ends up with
      // a single entry "run" of 120 bytes.
      if (Path::Join(folder, entry.path) != file) continue;
      entry.size = facts.GetValue().size;
      entry.modificationTime = facts.GetValue().modificationTime;
      entry.isExecutable = facts.GetValue().isExecutable;
    }
  }
  return listed;
}

MaybeType<Failure, void> SelfUpdateFileSystem::RemoveFile(const std::string& path) {
  // The image goes first; left in the map, it would be renamed into place by CommitReplacements
  // and bring the deleted file back.
  Forget(path);
  auto removed = PosixFileSystem::RemoveFile(path);
  if (removed.IsFailure() && removed.GetFailure().code == FailureCode::AccessDenied) {
    return kSuccess;
  }
  return removed;
}

MaybeType<Failure, void> SelfUpdateFileSystem::Move(const std::string& from,
                                                    const std::string& to) {
  std::lock_guard<std::recursive_mutex> hold(replacementsMutex_);
  // What lands on a file being replaced is whole: its image goes.
  Forget(to);
  auto image = ImageOf(from);
  if (!image) return PosixFileSystem::Move(from, to);
  // What moves is the new content, straight from the image. If this fails the entry stays, so the
  // image is still committed or discarded later.
  auto moved = PosixFileSystem::Move(*image, to);
  if (moved.IsFailure()) return moved;
  replacements_.erase(Path::Normalise(from));
  // The old program still sits under the source name and must go too, or the move would leave a
  // file behind.
  return PosixFileSystem::RemoveFile(from);
}

MaybeType<Failure, void> SelfUpdateFileSystem::Copy(const std::string& from,
                                                    const std::string& to) {
  std::lock_guard<std::recursive_mutex> hold(replacementsMutex_);
  // A pending image for the target would otherwise overwrite the copied file at commit.
  Forget(to);
  return PosixFileSystem::Copy(Resolve(from), to);
}

MaybeType<Failure, void> SelfUpdateFileSystem::CommitReplacements() {
  std::lock_guard<std::recursive_mutex> hold(replacementsMutex_);
  MaybeType<Failure, void> result = kSuccess;
  while (!replacements_.empty() && !result.IsFailure()) {
    // Copied out of the map because the erase below destroys the entry they come from.
    const std::string file = replacements_.begin()->first;
    const std::string image = replacements_.begin()->second;
    // Opened only to be flushed: the data must be on disk before the rename, or a power loss could
    // leave the file's name on incomplete content.
    auto opened = PosixFileSystem::OpenForRead(image);
    if (opened.IsFailure()) {
      result = std::move(opened.GetFailure());
      break;
    }
    result = FlushFile(opened.GetValue());
    CloseFile(opened.GetValue());
    if (!result.IsFailure()) result = PosixFileSystem::Move(image, file);
    if (!result.IsFailure()) {
      // Erased before the folder sync, so that if the sync fails DiscardReplacements no longer
      // counts this file as pending.
      replacements_.erase(file);
      LogPrintf(kLogOkay, kLogGen, "Self-update: Replaced %s", file.c_str());
      result = SyncFolder(Path::GetParent(file));
    }
  }
  if (result.IsFailure()) {
    // Removes the image that failed and those not reached; files already renamed keep their new
    // content.
    DiscardReplacements();
    return WithContext(std::move(result.GetFailure()), "Error replacing in-use file");
  }
  return kSuccess;
}

// Does nothing on an empty map, so the destructor has no effect after a full commit. Failed
// removals are ignored.
void SelfUpdateFileSystem::DiscardReplacements() {
  std::lock_guard<std::recursive_mutex> hold(replacementsMutex_);
  for (const auto& [file, image] : replacements_) PosixFileSystem::RemoveFile(image);
  replacements_.clear();
}

}  // namespace Kest::Client
