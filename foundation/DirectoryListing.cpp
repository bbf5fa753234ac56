/*
 * Builds directory listings in layers. File providers supply entry names, DirectoryListing adds
 * paths, the walkers open a further listing for each directory they enter, and FilteredListing
 * drops unwanted entries on top. Within a listing, SetSubdirectory fixes the current directory and
 * BuildPaths then joins it with the name source_ stands on. The ready_ flag says that those paths
 * belong to the current entry, so moving the source clears it until they are rebuilt.
 */
#include "foundation/DirectoryListing.h"

#include "foundation/CString.h"

#include <cstring>

namespace Kest {
namespace {

// Joins two parts into a kMaxPath buffer; false when it does not fit.
bool Join2(char (&out)[kMaxPath], const char* a, const char* b) {
  const char* parts[] = {a, b};
  return JoinPaths(out, kMaxPath, 2, parts);
}

// Copies text normalised into a kMaxPath buffer; false when it does not fit.
bool CopyNormalized(char (&out)[kMaxPath], const char* text) {
  // NormalizePathSeparators takes no buffer size, so the length is checked first. The longest text
  // accepted has kMaxPath - 1 characters, leaving room for the terminator.
  if (!text || std::strlen(text) >= kMaxPath) {
    out[0] = '\0';
    return false;
  }
  NormalizePathSeparators(text, out, false);
  return true;
}

// Passes only entries with a matching name (unless the pattern is empty) and
// only directories when asked.
class FilteredListing final : public DirectoryListing {
 public:
  FilteredListing(std::shared_ptr<DirectoryListing> inner, std::string pattern,
                  bool directoriesOnly)
      : inner_(std::move(inner)), pattern_(std::move(pattern)), directoriesOnly_(directoriesOnly) {
    SkipRejected();
  }

  // The base part of this object stays a null listing, so every accessor has to forward to inner_.
  // One left out would answer with empty base data.
  bool IsValid() override { return inner_->IsValid(); }
  void Next() override {
    inner_->Next();
    SkipRejected();
  }
  const char* GetName() override { return inner_->GetName(); }
  bool IsDirectory() override { return inner_->IsDirectory(); }
  bool IsReadOnly() override { return inner_->IsReadOnly(); }
  const char* GetRootPath() override { return inner_->GetRootPath(); }
  const char* GetDirectoryPath() override { return inner_->GetDirectoryPath(); }
  const char* GetRelativePath() override { return inner_->GetRelativePath(); }
  const char* GetFullPath() override { return inner_->GetFullPath(); }
  std::shared_ptr<EntrySource> GetSource() override { return inner_->GetSource(); }

 private:
  bool Passes() {
    if (directoriesOnly_ && !inner_->IsDirectory()) return false;
    return pattern_.empty() || MatchWildcard(inner_->GetName(), pattern_.c_str());
  }
  void SkipRejected() {
    while (inner_->IsValid() && !Passes()) inner_->Next();
  }

  std::shared_ptr<DirectoryListing> inner_;
  std::string pattern_;
  bool directoriesOnly_;
};

}  // namespace

// ---- DirectoryListing ----

DirectoryListing::DirectoryListing(const char* root, std::shared_ptr<EntrySource> source)
    : source_(std::move(source)) {
  SetRoot(root);
  SkipUnfit();
}

void DirectoryListing::SetRoot(const char* root) {
  CopyNormalized(root_, root);
  std::strcpy(directoryPath_, root_);
  subdirectory_[0] = '\0';
}

void DirectoryListing::SetSubdirectory(const char* subdirectory) {
  CopyNormalized(subdirectory_, subdirectory);
  Join2(directoryPath_, root_, subdirectory_);
}

// With root "data", subdirectory "a/b" and name "c.txt", the relative path is "a/b/c.txt" and the
// full path "data/a/b/c.txt".
bool DirectoryListing::BuildPaths() {
  ready_ = false;
  if (!source_ || !source_->IsValid()) return false;
  const char* name = source_->GetName();
  ready_ = Join2(relativePath_, subdirectory_, name) && Join2(fullPath_, directoryPath_, name);
  return ready_;
}

void DirectoryListing::SkipUnfit() {
  while (source_ && source_->IsValid() && !BuildPaths()) source_->Next();
}

bool DirectoryListing::IsValid() { return source_ && source_->IsValid() && ready_; }

void DirectoryListing::Next() {
  ready_ = false;
  if (!source_ || !source_->IsValid()) return;
  source_->Next();
  SkipUnfit();
}

const char* DirectoryListing::GetName() { return IsValid() ? source_->GetName() : ""; }

bool DirectoryListing::IsDirectory() { return IsValid() && source_->IsDirectory(); }

bool DirectoryListing::IsReadOnly() { return IsValid() && source_->IsReadOnly(); }

std::shared_ptr<DirectoryListing> ListDirectory(const char* pathWithPattern, uint32_t flags) {
  char normalized[kMaxPath];
  if (!CopyNormalized(normalized, pathWithPattern)) return std::make_shared<DirectoryListing>();
  char root[kMaxPath] = {};
  if (const char* slash = std::strrchr(normalized, '/')) {
    std::memcpy(root, normalized, static_cast<size_t>(slash - normalized));
    root[slash - normalized] = '\0';
  }
  std::vector<std::unique_ptr<EntrySource>> sources;
  for (size_t i = 0; i < GetFileProviderCount(); ++i) {
    auto source = GetFileProvider(i)->OpenDirectory(normalized, flags);
    // Sources without entries are dropped here, so the default provider is also asked when the
    // registered ones open the directory but have nothing to list.
    if (source && source->IsValid()) sources.push_back(std::move(source));
  }
  if (sources.empty()) {
    auto source = GetDefaultFileProvider().OpenDirectory(normalized, flags);
    if (source && source->IsValid()) sources.push_back(std::move(source));
  }
  std::shared_ptr<EntrySource> merged;
  if (sources.size() == 1) {
    merged = std::move(sources.front());
  } else {
    merged = std::make_shared<EntrySourceStack>(std::move(sources));
  }
  return std::make_shared<DirectoryListing>(root, std::move(merged));
}

// ---- breadth first ----

bool BreadthFirstWalker::Open(const char* root, uint32_t flags, int depthLimit) {
  // Checked here because SetRoot does not report a root that is too long. An empty directory still
  // opens successfully, and the walk is then invalid from the start.
  if (!root || std::strlen(root) >= kMaxPath) return false;
  flags_ = flags;
  depthLimit_ = depthLimit;
  depth_ = 0;
  SetRoot(root);
  OpenLevel();
  Settle();
  return true;
}

// The new source is a listing with paths of its own, but the walker takes just names and
// attributes from it and builds paths relative to the walk's root. A pattern that does not fit
// gives a null listing, which Settle treats as an empty level.
void BreadthFirstWalker::OpenLevel() {
  char pattern[kMaxPath];
  if (Join2(pattern, directoryPath_, "*")) {
    source_ = ListDirectory(pattern, flags_);
  } else {
    source_ = std::make_shared<DirectoryListing>();
  }
}

void BreadthFirstWalker::QueueIfDirectory() {
  if (!source_->IsDirectory()) return;
  // With a limit of 1, directories found at depth 0 are queued with depth 1, and those found at
  // depth 1 are not queued.
  if (depthLimit_ >= 0 && depth_ >= depthLimit_) return;
  pending_.emplace_back(relativePath_, depth_ + 1);
}

// Stops on an entry whose paths are built, or when the level and the queue are both exhausted.
// Directories are queued as they are yielded and taken from the front, so with "a" and "b" on top,
// both come before "a/c". A directory whose paths do not fit is skipped and never entered.
void BreadthFirstWalker::Settle() {
  for (;;) {
    while (source_->IsValid()) {
      if (BuildPaths()) {
        QueueIfDirectory();
        return;
      }
      source_->Next();
    }
    if (pending_.empty()) return;
    // The pair is moved into a new object first, since pop_front destroys the queued one.
    auto [subdirectory, depth] = std::move(pending_.front());
    pending_.pop_front();
    depth_ = depth;
    SetSubdirectory(subdirectory.c_str());
    OpenLevel();
  }
}

void BreadthFirstWalker::Next() {
  ready_ = false;
  if (!source_ || !source_->IsValid()) return;
  source_->Next();
  Settle();
}

// ---- depth first ----

bool DepthFirstWalker::Open(const char* root, uint32_t flags, int depthLimit) {
  if (!root || std::strlen(root) >= kMaxPath) return false;
  flags_ = flags;
  depthLimit_ = depthLimit;
  SetRoot(root);
  char pattern[kMaxPath];
  if (!Join2(pattern, root_, "*")) return false;
  source_ = ListDirectory(pattern, flags_);
  SkipUnfit();
  return true;
}

// A directory "a" holding "x", followed by "b", comes out as "a", "a/x", "a", "b". On the second
// "a" resumed_ is set, which stops the walk from entering it again. The number of suspended levels
// is the current depth, so a limit of 0 never descends, and a directory that is not entered is
// yielded once.
void DepthFirstWalker::Next() {
  if (!IsValid()) return;
  bool descend = !resumed_ && source_->IsDirectory() &&
                 (depthLimit_ < 0 || static_cast<int>(suspended_.size()) < depthLimit_);
  resumed_ = false;
  ready_ = false;
  char pattern[kMaxPath];
  if (descend && Join2(pattern, fullPath_, "*")) {
    // The suspended listing stays positioned on the directory being entered, so restoring it later
    // finds that same entry.
    suspended_.push_back({subdirectory_, source_});
    std::string subdirectory = relativePath_;
    SetSubdirectory(subdirectory.c_str());
    source_ = ListDirectory(pattern, flags_);
  } else {
    source_->Next();
  }
  SkipUnfit();
  if (source_->IsValid() || suspended_.empty()) return;
  // The level is exhausted: yield the directory it was entered from again.
  Level level = std::move(suspended_.back());
  suspended_.pop_back();
  SetSubdirectory(level.subdirectory.c_str());
  source_ = std::move(level.listing);
  // The paths still describe the level just left. They are rebuilt after SetSubdirectory has
  // restored the parent.
  BuildPaths();
  resumed_ = true;
}

std::shared_ptr<DirectoryListing> ListDirectoryMatching(const char* directory, const char* pattern,
                                                        uint32_t flags, int depthLimit) {
  uint32_t walkFlags = flags & ~kListOrderMask;
  std::shared_ptr<DirectoryListing> walker;
  if ((flags & kListOrderMask) == kListDepthFirst) {
    auto depthFirst = std::make_shared<DepthFirstWalker>();
    if (!depthFirst->Open(directory, walkFlags, depthLimit)) {
      return std::make_shared<DirectoryListing>();
    }
    walker = std::move(depthFirst);
  } else {
    auto breadthFirst = std::make_shared<BreadthFirstWalker>();
    if (!breadthFirst->Open(directory, walkFlags, depthLimit)) {
      return std::make_shared<DirectoryListing>();
    }
    walker = std::move(breadthFirst);
  }
  bool directoriesOnly = (flags & kListDirectoriesOnly) != 0;
  // The filter sits outside the walker, so directories whose names do not match are hidden but
  // still walked, and "*.txt" finds files below them.
  if (pattern && std::strcmp(pattern, "*") != 0) {
    return std::make_shared<FilteredListing>(std::move(walker), pattern, directoriesOnly);
  }
  if (directoriesOnly) return std::make_shared<FilteredListing>(std::move(walker), "", true);
  return walker;
}

}  // namespace Kest
