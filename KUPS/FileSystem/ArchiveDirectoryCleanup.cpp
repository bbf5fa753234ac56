/*
 * Cleans one archive folder in passes that hand results to each other only through the disk. Names
 * are joined to the folder in fixed buffers, and partners are looked up ignoring case, so a pair
 * counts as whole even when its two files differ in case. The order matters: files a rewrite set
 * aside must get their names back before the later passes judge what is an orphan or a foreign
 * file. The pending deletions come last, and their list is handed back to the caller.
 */
#include "KUPS/FileSystem/ArchiveDirectoryCleanup.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "KUPS/Common/LogError.h"
#include "KUPS/FileSystem/ArchiveFormat.h"
#include "foundation/CString.h"
#include "foundation/DirectoryListing.h"
#include "foundation/FileProvider.h"
#include "foundation/Path.h"
#include "foundation/Stream.h"

namespace Kest::KUPS::Reader {
namespace {

constexpr const char* kRestore = "Kest::KUPS::Reader::RestoreSetAsidePairs";
constexpr const char* kMismatched = "Kest::KUPS::Reader::DeleteMismatchedFiles";
constexpr const char* kNonArchive = "Kest::KUPS::Reader::DeleteNonArchiveFiles";
constexpr const char* kPending = "Kest::KUPS::Reader::DeleteFilesPending";

// folder joined with `name` into a 260-character buffer; false (logged under
// `function`) when it does not fit.
bool JoinOrLog(const char* function, const char* folder, const char* name, char* buffer) {
  const char* parts[] = {folder, name};
  if (JoinPaths(buffer, kMaxPath, 2, parts)) return true;
  LogPrintf(kLogError, Log::FailureCategories(),
            "%s: The path \"%s/%s\" exceeds the maximum length for processing!", function, folder,
            name);
  return false;
}

// A pending-delete line that names a file of the folder itself.
bool IsBareName(const char* name) {
  // Neither name holds a separator, so the character check below would let both through, and they
  // stand for folders rather than files.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  // A colon is refused along with both slashes, since on some systems it marks a drive, as in
  // "c:x".
  return std::strpbrk(name, "/\\:") == nullptr;
}

}  // namespace

bool PendingDeleteList::Contains(const char* name) const {
  for (const char* line : mLines->GetLines()) {
    if (strcasecmp(line, name) == 0) return true;
  }
  return false;
}

void RestoreSetAsidePairs(const char* folder) {
  // Only index files match: "a.kaf.tmp" ends in the pattern's ".kaf.tmp", while its data file
  // "a.kaf.dat.tmp" does not and is found through the index.
  const std::string pattern = std::string("*.") + FileSystem::kIndexExtension + kSetAsideSuffix;
  char path[kMaxPath];
  if (!JoinOrLog(kRestore, folder, pattern.c_str(), path)) return;
  const size_t cut = std::strlen(kSetAsideSuffix);
  auto listing = ListDirectory(path, kListLegacyArchivesOff);
  for (; listing && listing->IsValid(); listing->Next()) {
    if (listing->IsDirectory()) continue;
    const std::string aside = listing->GetName();
    // With ".tmp" cut is 4, so the 9 characters of "a.kaf.tmp" become "a.kaf".
    const std::string index = aside.substr(0, aside.size() - cut);
    // An index under its own name means the rewrite got as far as replacing the pair, so the old
    // one must not be moved over it.
    if (!FileSystem::FindFileNoCase(folder, index).empty()) continue;
    char indexPath[kMaxPath];
    char dataPath[kMaxPath];
    const std::string data = index + ".dat";
    if (!JoinOrLog(kRestore, folder, index.c_str(), indexPath) ||
        !JoinOrLog(kRestore, folder, data.c_str(), dataPath)) {
      continue;
    }
    LogPrintf(kLogWarn, Log::FailureCategories(),
              "%s: Putting back the archive \"%s\" that a rewrite set aside.", kRestore, indexPath);
    // The data first: an index back in place marks the pair whole.
    const std::string dataAside = FileSystem::FindFileNoCase(folder, data + kSetAsideSuffix);
    // Finding no data file set aside is no failure: a restore that stopped between its two moves
    // leaves exactly that, and the index still has to go back. When the data is there but cannot
    // be moved, the index stays aside, so it does not vouch for a pair whose data is missing.
    if (!dataAside.empty() && !MoveFilePath(dataAside.c_str(), dataPath, kMoveReplaceExisting)) {
      Log::Internal::LogLastError(kRestore);
      continue;
    }
    if (!MoveFilePath(listing->GetFullPath(), indexPath, kMoveReplaceExisting)) {
      Log::Internal::LogLastError(kRestore);
    }
  }
}

void DeleteMismatchedFiles(const char* folder, const char* extension,
                           const char* partnerExtension) {
  const std::string pattern = std::string("*.") + extension;
  char path[kMaxPath];
  if (!JoinOrLog(kMismatched, folder, pattern.c_str(), path)) return;
  // The extension is counted without its dot, so the dot stays with the stem: for "kaf", "a.kaf"
  // is cut to "a." and the partner extension is appended directly.
  const size_t cut = std::strlen(extension);
  auto listing = ListDirectory(path, kListLegacyArchivesOff);
  for (; listing && listing->IsValid(); listing->Next()) {
    if (listing->IsDirectory()) continue;
    const std::string name = listing->GetName();
    // For a name shorter than the extension the subtraction below would wrap to a huge length, and
    // substr would then return the whole name as the stem.
    if (name.size() < cut) continue;
    const std::string partner = name.substr(0, name.size() - cut) + partnerExtension;
    // The 1 is the slash. A path of 259 characters is the longest that fits kMaxPath with its
    // terminator; with a longer partner path the file is kept rather than judged.
    if (std::string(folder).size() + 1 + partner.size() >= kMaxPath) continue;
    if (!FileSystem::FindFileNoCase(folder, partner).empty()) continue;
    LogPrintf(kLogOkay, Log::ProgressCategories(),
              "%s: Found an archive file \"%s\" missing its partner. This can occur if the file "
              "was locked while patching. Deleting!",
              kMismatched, listing->GetFullPath());
    ForceDeleteFile(listing->GetFullPath());
  }
}

void DeleteNonArchiveFiles(const char* folder) {
  char path[kMaxPath];
  if (!JoinOrLog(kNonArchive, folder, "*", path)) return;
  const std::string dataPattern = std::string("*.") + FileSystem::kDataExtension;
  const std::string indexPattern = std::string("*.") + FileSystem::kIndexExtension;
  auto listing = ListDirectory(path, kListLegacyArchivesOff);
  for (; listing && listing->IsValid(); listing->Next()) {
    if (listing->IsDirectory()) continue;
    const char* name = listing->GetName();
    // What a rewrite set aside matches none of these patterns, as its names end in ".tmp", so
    // leftovers of a replaced pair are deleted here. That is why RestoreSetAsidePairs has to run
    // first.
    if (MatchWildcard(name, dataPattern.c_str()) || MatchWildcard(name, indexPattern.c_str()) ||
        MatchWildcard(name, kPendingDeleteFileName)) {
      continue;
    }
    LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: Found file \"%s\" to delete.",
              kNonArchive, listing->GetFullPath());
    ForceDeleteFile(listing->GetFullPath());
  }
}

std::unique_ptr<PendingDeleteList> DeleteFilesPending(const char* folder) {
  char listPath[kMaxPath];
  // A null result covers both a list path that is too long and a list that could not be loaded;
  // callers cannot tell the two apart.
  if (!JoinOrLog(kPending, folder, kPendingDeleteFileName, listPath)) return nullptr;
  std::unique_ptr<TextLines> lines = LoadTextFileLines(listPath);
  if (!lines) return nullptr;
  // Set only when a file that exists could not be deleted. Blank lines, invalid names, overlong
  // paths and missing files leave it false, so they do not keep the list alive.
  bool failed = false;
  for (const char* line : lines->GetLines()) {
    if (*line == '\0') continue;
    // The writer only writes bare names; anything else could reach outside.
    if (!IsBareName(line)) {
      LogPrintf(kLogWarn, Log::FailureCategories(),
                "%s: Skipping invalid pending delete entry \"%s\"", kPending, line);
      continue;
    }
    char path[kMaxPath];
    if (!JoinOrLog(kPending, folder, line, path)) continue;
    // The name as the disk spells it; a missing file counts as deleted.
    const std::string existing = FileSystem::FindFileNoCase(folder, line);
    if (existing.empty()) continue;
    if (ForceDeleteFile(existing.c_str()) == 0) {
      LogPrintf(kLogWarn, Log::FailureCategories(),
                "%s: Failed to delete \"%s\". Another process may have it locked!", kPending,
                existing.c_str());
      failed = true;
    }
  }
  // After a failure the list stays on disk, so the next clean-up tries its names again; those
  // already gone then count as deleted.
  if (!failed) ForceDeleteFile(listPath);
  // The lines were loaded before the list file was deleted, so the caller can still ask which
  // names were pending, including those whose deletion failed.
  return std::make_unique<PendingDeleteList>(std::move(lines));
}

std::unique_ptr<PendingDeleteList> ArchiveDirectoryCleanup(const char* folder) {
  RestoreSetAsidePairs(folder);
  DeleteMismatchedFiles(folder, FileSystem::kIndexExtension, FileSystem::kDataExtension);
  DeleteMismatchedFiles(folder, FileSystem::kDataExtension, FileSystem::kIndexExtension);
  DeleteNonArchiveFiles(folder);
  return DeleteFilesPending(folder);
}

}  // namespace Kest::KUPS::Reader
