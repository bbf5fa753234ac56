/*
 * Turns a "directory/pattern" text into a cursor over the matching entries, and chains several
 * cursors into one. OpenFileFind reads the directory up front and filters it by pattern, so
 * FileFind merely moves an index over a finished list. Its constructor and Next both end in
 * SkipUnwanted, so the cursor stands on an entry it may report or is invalid.
 */
#include "foundation/EntrySource.h"

#include <algorithm>
#include <cstring>

namespace Kest {

FileFind::FileFind(std::vector<Platform::DirectoryEntry> entries, bool directoriesOnly)
    : entries_(std::move(entries)), directoriesOnly_(directoriesOnly) {
  SkipUnwanted();
}

// Stays put when the current entry is acceptable; with directoriesOnly_ and file, file, directory
// left, index_ goes from 0 to 2.
void FileFind::SkipUnwanted() {
  while (index_ < entries_.size() && directoriesOnly_ && !entries_[index_].isDirectory) ++index_;
}

void FileFind::Next() {
  if (index_ < entries_.size()) ++index_;
  SkipUnwanted();
}

const char* FileFind::GetName() { return IsValid() ? entries_[index_].name.c_str() : ""; }

bool FileFind::IsDirectory() { return IsValid() && entries_[index_].isDirectory; }

bool FileFind::IsReadOnly() { return IsValid() && entries_[index_].readOnly; }

std::unique_ptr<EntrySource> OpenFileFind(const char* pathWithPattern, bool directoriesOnly,
                                          bool kindsOnly) {
  std::vector<Platform::DirectoryEntry> entries;
  if (pathWithPattern) {
    const char* slash = std::strrchr(pathWithPattern, '/');
    std::string directory(".");
    const char* pattern = pathWithPattern;
    if (slash) {
      const size_t length = static_cast<size_t>(slash - pathWithPattern);
      directory.assign(length == 0 ? "/" : pathWithPattern, std::max<size_t>(length, 1));
      pattern = slash + 1;
    }
    std::vector<Platform::DirectoryEntry> all;
    Platform::FileSystem& files = Platform::GetFileSystem();
    // An empty pattern, as in "saves/", skips the read and gives an invalid source.
    const bool read = pattern[0] != '\0' &&
                      (kindsOnly ? files.ReadDirectoryKinds(directory.c_str(), &all)
                                 : files.ReadDirectory(directory.c_str(), &all));
    if (read) {
      for (auto& entry : all) {
        if (Platform::MatchesSearchPattern(entry.name.c_str(), pattern)) {
          entries.push_back(std::move(entry));
        }
      }
    }
  }
  return std::make_unique<FileFind>(std::move(entries), directoriesOnly);
}

EntrySourceStack::EntrySourceStack(std::vector<std::unique_ptr<EntrySource>> sources) {
  for (auto& source : sources) {
    if (source && source->IsValid()) sources_.push_back(std::move(source));
  }
}

void EntrySourceStack::Next() {
  if (sources_.empty()) return;
  sources_.front()->Next();
  // Only the front source moved and the others were valid when stored, so the new front needs no
  // check.
  if (!sources_.front()->IsValid()) sources_.erase(sources_.begin());
}

const char* EntrySourceStack::GetName() {
  return sources_.empty() ? "" : sources_.front()->GetName();
}

bool EntrySourceStack::IsDirectory() { return !sources_.empty() && sources_.front()->IsDirectory(); }

bool EntrySourceStack::IsReadOnly() { return !sources_.empty() && sources_.front()->IsReadOnly(); }

}  // namespace Kest
