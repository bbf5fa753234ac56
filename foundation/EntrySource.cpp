#include "foundation/EntrySource.h"

#include <cstring>

namespace Kest {

FileFind::FileFind(std::vector<Platform::DirectoryEntry> entries, bool directoriesOnly)
    : entries_(std::move(entries)), directoriesOnly_(directoriesOnly) {
  SkipUnwanted();
}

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

std::unique_ptr<EntrySource> OpenFileFind(const char* pathWithPattern, bool directoriesOnly) {
  std::vector<Platform::DirectoryEntry> entries;
  if (pathWithPattern) {
    const char* slash = std::strrchr(pathWithPattern, '/');
    std::string directory;
    const char* pattern = pathWithPattern;
    if (slash) {
      directory.assign(pathWithPattern, static_cast<size_t>(slash - pathWithPattern));
      if (directory.empty()) directory = "/";
      pattern = slash + 1;
    } else {
      directory = ".";
    }
    std::vector<Platform::DirectoryEntry> all;
    if (pattern[0] != '\0' && Platform::GetFileSystem().ReadDirectory(directory.c_str(), &all)) {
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
  if (!sources_.front()->IsValid()) sources_.erase(sources_.begin());
}

const char* EntrySourceStack::GetName() {
  return sources_.empty() ? "" : sources_.front()->GetName();
}

bool EntrySourceStack::IsDirectory() { return !sources_.empty() && sources_.front()->IsDirectory(); }

bool EntrySourceStack::IsReadOnly() { return !sources_.empty() && sources_.front()->IsReadOnly(); }

}  // namespace Kest
