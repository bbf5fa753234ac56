// Entry sources: cursors over the entries of one directory.
//
// A source stands on one entry at a time; `Next` moves on and the source
// becomes invalid after the last entry. `FileFind` reads a disk directory;
// file providers may supply sources of their own, and `EntrySourceStack`
// chains several. A source is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace Kest {

class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // The cursor stands on an entry.
  virtual bool IsValid() = 0;
  virtual void Next() = 0;
  // The entry's name without a directory part ("" when invalid).
  virtual const char* GetName() = 0;
  virtual bool IsDirectory() = 0;
  virtual bool IsReadOnly() = 0;
};

// A search of one disk directory, entries sorted by name. "." and ".." never
// appear; symbolic links are never directories.
class FileFind final : public EntrySource {
 public:
  FileFind(std::vector<Platform::DirectoryEntry> entries, bool directoriesOnly);
  bool IsValid() override { return index_ < entries_.size(); }
  void Next() override;
  const char* GetName() override;
  bool IsDirectory() override;
  bool IsReadOnly() override;

 private:
  void SkipUnwanted();

  std::vector<Platform::DirectoryEntry> entries_;  // matching the pattern
  size_t index_ = 0;                               // current entry
  bool directoriesOnly_;
};

// Starts a search of "directory/pattern" ('*' and '?', case-insensitive);
// with directoriesOnly only directories are reported; with kindsOnly the
// entries are not stat-ed (ReadDirectoryKinds) and are never read-only. The
// source is invalid at once when the directory cannot be read or nothing
// matches.
std::unique_ptr<EntrySource> OpenFileFind(const char* pathWithPattern, bool directoriesOnly,
                                          bool kindsOnly = false);

// Several sources used front first; an exhausted source is destroyed and the
// next one's current entry follows.
class EntrySourceStack final : public EntrySource {
 public:
  explicit EntrySourceStack(std::vector<std::unique_ptr<EntrySource>> sources);
  bool IsValid() override { return !sources_.empty(); }
  void Next() override;
  const char* GetName() override;
  bool IsDirectory() override;
  bool IsReadOnly() override;

 private:
  std::vector<std::unique_ptr<EntrySource>> sources_;  // only valid ones, front first
};

}  // namespace Kest
