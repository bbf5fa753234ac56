// The chunk patcher's file system for a self-update, confined to the
// install root. A running executable cannot be rewritten in place: it keeps
// a second name "<name>~", and its writes go to a new image beside it
// ("<name>.self-update-<pid>", a copy of it, with its executable bit), which
// stands in for it in every operation by path until CommitReplacements puts
// the image in place whole. Until then the executable's own name holds the
// old program, so a failure or a kill at any step leaves one that starts.
// A file named with ReplaceWhole (the program the restart runs) is written
// the same way even when nothing runs it. Deleting a file in use leaves it.
//
// Thread-safe, as the patcher calls it: the replacements are guarded (a
// recursive mutex: the base Copy reopens through the overrides).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "patcher/base/PosixFileSystem.h"

namespace Kest::Client {

class SelfUpdateFileSystem final : public PosixFileSystem {
 public:
  explicit SelfUpdateFileSystem(const std::string& installRoot);
  // Removes the new images that were not put in place.
  ~SelfUpdateFileSystem() override;

  // A file in use (ETXTBSY) gets its new image: "Error renaming in-use file"
  // when the second name cannot be made, "Error copying back in-use file"
  // when the copy cannot be made whole (the partial copy goes).
  MaybeType<Failure, FileHandle> OpenForWrite(const std::string& path) override;
  MaybeType<Failure, FileHandle> OpenForRead(const std::string& path) override;
  MaybeType<Failure, FileHandle> CreateForWrite(const std::string& path) override;
  MaybeType<Failure, uint64_t> GetFileSize(const std::string& path) override;
  MaybeType<Failure, uint64_t> GetModificationTime(const std::string& path) override;
  MaybeType<Failure, DirectoryEntry> GetEntry(const std::string& path) override;
  // Files being replaced are listed with their new image's facts; the
  // images themselves are not listed.
  MaybeType<Failure, std::vector<DirectoryEntry>> ListFiles(const std::string& directory,
                                                            bool includeDirectories, bool recursive,
                                                            CancellationToken* token) override;
  // AccessDenied counts as removed (the file is left behind).
  MaybeType<Failure, void> RemoveFile(const std::string& path) override;
  MaybeType<Failure, void> Move(const std::string& from, const std::string& to) override;
  MaybeType<Failure, void> Copy(const std::string& from, const std::string& to) override;

  // Writes to `path` go through a new image from now on, in use or not,
  // once it exists.
  void ReplaceWhole(const std::string& path);

  // Puts each new image in place: synced, renamed over its file, the
  // folder synced. The first failure ("Error replacing in-use file: ...")
  // ends it; the images not yet in place are removed and their files keep
  // the old program.
  MaybeType<Failure, void> CommitReplacements();
  // Removes the new images: their files keep the old program.
  void DiscardReplacements();

 private:
  // With `inUse` the old program first gets its second name "~".
  MaybeType<Failure, FileHandle> BeginReplacement(const std::string& path, bool inUse);
  // The new image standing in for `path` (normalised), if any.
  std::optional<std::string> ImageOf(const std::string& path);
  std::string Resolve(const std::string& path);
  // Drops the image of `path`, removing it from disk.
  void Forget(const std::string& path);

  const std::string root_;  // normalised install root
  // File (normalised) -> its new image's path. Guarded by replacementsMutex_.
  std::recursive_mutex replacementsMutex_;
  std::map<std::string, std::string> replacements_;
  std::vector<std::string> wholeOnly_;  // normalised; guarded as above
};

// The name of a file's new image during a self-update of process `pid`.
std::string SelfUpdateImagePath(const std::string& path, long pid);

}  // namespace Kest::Client
