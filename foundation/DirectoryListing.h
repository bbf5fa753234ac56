// Directory listings: entry sources that know their root and the relative
// and full path of every entry, merged over the file providers, and walkers
// that descend into subdirectories breadth first or depth first.
//
// Entries of one directory come in name order. Paths are built in buffers of
// kMaxPath characters; entries whose paths do not fit are skipped. A listing
// is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/EntrySource.h"
#include "foundation/FileProvider.h"
#include "foundation/Path.h"

namespace Kest {

class DirectoryListing : public EntrySource {
 public:
  // A null listing: invalid, every path empty.
  DirectoryListing() = default;
  // A listing of source's entries below root.
  DirectoryListing(const char* root, std::shared_ptr<EntrySource> source);

  bool IsValid() override;
  // Moves on, skipping entries whose paths do not fit.
  void Next() override;
  const char* GetName() override;
  bool IsDirectory() override;
  bool IsReadOnly() override;

  virtual const char* GetRootPath() { return root_; }
  // Root joined with the current subdirectory.
  virtual const char* GetDirectoryPath() { return directoryPath_; }
  // Subdirectory joined with the entry's name.
  virtual const char* GetRelativePath() { return relativePath_; }
  // Directory path joined with the entry's name.
  virtual const char* GetFullPath() { return fullPath_; }
  // The source that supplies the entries (null for a null listing).
  virtual std::shared_ptr<EntrySource> GetSource() { return source_; }

 protected:
  // Builds the current entry's paths; false (and not ready) when they do not
  // fit.
  bool BuildPaths();
  // Advances the source until an entry's paths fit or it is exhausted.
  void SkipUnfit();
  void SetRoot(const char* root);
  void SetSubdirectory(const char* subdirectory);

  bool ready_ = false;  // the current entry's paths were built
  char root_[kMaxPath] = {};
  char subdirectory_[kMaxPath] = {};
  char directoryPath_[kMaxPath] = {};
  char relativePath_[kMaxPath] = {};
  char fullPath_[kMaxPath] = {};
  std::shared_ptr<EntrySource> source_;
};

// Lists "directory/pattern" through every registered provider (their valid
// sources chained in table order), or through the default provider alone
// when none gives one. The root is the part before the last '/'.
std::shared_ptr<DirectoryListing> ListDirectory(const char* pathWithPattern, uint32_t flags);

// Walks directory and its subdirectories: depth first when flags bits 0-1
// are 2 (a directory is yielded before its content and again after it),
// breadth first otherwise (all entries of a directory before those of its
// subdirectories). depthLimit -1 is unlimited, 0 lists the top only. A
// pattern other than "*" passes only names matching it (case-insensitive);
// kListDirectoriesOnly passes only directories. Entries come with paths
// relative to directory. A null listing when the walk cannot be opened.
std::shared_ptr<DirectoryListing> ListDirectoryMatching(const char* directory, const char* pattern,
                                                        uint32_t flags, int depthLimit);

// The breadth-first walker.
class BreadthFirstWalker final : public DirectoryListing {
 public:
  bool Open(const char* root, uint32_t flags, int depthLimit);
  void Next() override;

 private:
  void Settle();
  void QueueIfDirectory();
  void OpenLevel();

  uint32_t flags_ = 0;
  int depthLimit_ = -1;
  int depth_ = 0;  // of the directory being read
  std::deque<std::pair<std::string, int>> pending_;  // relative path, depth
};

// The depth-first walker.
class DepthFirstWalker final : public DirectoryListing {
 public:
  bool Open(const char* root, uint32_t flags, int depthLimit);
  void Next() override;

 private:
  struct Level {
    std::string subdirectory;
    std::shared_ptr<EntrySource> listing;
  };

  uint32_t flags_ = 0;
  int depthLimit_ = -1;
  std::vector<Level> suspended_;
  bool resumed_ = false;  // the current entry is a directory already walked
};

}  // namespace Kest
