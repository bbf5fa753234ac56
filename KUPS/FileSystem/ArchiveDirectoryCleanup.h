// The clean-up of an archive folder before its archives are loaded, by the
// archive manager and by the runtime reader (which gives the functions their
// names). Any thread; the disk is the only state.
#pragma once

#include <memory>
#include <string>

#include "foundation/TextFile.h"

namespace Kest::KUPS::Reader {

inline constexpr const char* kPendingDeleteFileName = "pendingdelete.txt";
// Appended to the names of an old pair's files while a rewrite sets them
// aside ("<name>.kaf.tmp", "<name>.kaf.dat.tmp").
inline constexpr const char* kSetAsideSuffix = ".tmp";

// The lines of an archive folder's "pendingdelete.txt" as loaded.
class PendingDeleteList {
 public:
  explicit PendingDeleteList(std::unique_ptr<TextLines> lines) : mLines(std::move(lines)) {}
  // Whether a line equals `name` ignoring ASCII case.
  bool Contains(const char* name) const;
  const TextLines& Lines() const { return *mLines; }

 private:
  std::unique_ptr<TextLines> mLines;
};

// Puts back the pairs a rewrite set aside and did not replace: for each
// "<index>.tmp" whose index is no file, the data file set aside (if any)
// takes "<index>.dat" (over a new one that got in), then the index its name.
// Files set aside beside a replaced index are left to DeleteNonArchiveFiles.
void RestoreSetAsidePairs(const char* folder);

// Deletes the files of `folder` whose names end in "." + extension and whose
// partner (the name with that ending replaced by "." + partner extension,
// matched ignoring case) is no file.
void DeleteMismatchedFiles(const char* folder, const char* extension,
                           const char* partnerExtension);

// Deletes the files of `folder` that are neither index nor data files nor
// "pendingdelete.txt".
void DeleteNonArchiveFiles(const char* folder);

// Deletes the files named by the folder's "pendingdelete.txt" (bare names,
// matched ignoring case), then the list itself when every deletion worked.
// The loaded list, or null when there is none.
std::unique_ptr<PendingDeleteList> DeleteFilesPending(const char* folder);

// Pairs set aside put back, mismatched index files, mismatched data files,
// foreign files, then the pending deletions; the pending list (or null).
std::unique_ptr<PendingDeleteList> ArchiveDirectoryCleanup(const char* folder);

}  // namespace Kest::KUPS::Reader
