/*
 * Sorts the differences between an install tree, its database rows and an optional manifest into
 * missing, inconsistent and extra entries. VerifyInstall indexes the listing by path, looks up
 * each trusted row in it, and then reports the files that no trusted row names. Alongside, a
 * working set starts from the listed directories and shrinks as ignored entries and matched files
 * account for their ancestors; what is left is extra. An ignored entry can only remove directories
 * already in the set, so the listing has to name a directory before its contents.
 */
#include "patcher/install/InstallVerifier.h"

#include <algorithm>
#include <utility>

#include "foundation/Clock.h"
#include "patcher/install/UpdatePlan.h"

namespace Kest {

namespace {

// An empty target is how both rows and listed entries denote a regular file.
std::string DescribeKind(const std::string& symlinkTarget) {
  return symlinkTarget.empty() ? std::string("regular file") : "symlink to " + symlinkTarget;
}

// The division turns 100 ns ticks into whole seconds, so two times that differ by less than a
// second can log as the same text although they compare unequal.
std::string FormatFileTime(uint64_t fileTime) {
  return FormatIso8601Utc(static_cast<int64_t>(FileTimeToUnixTicks(fileTime) / 10000000));
}

}  // namespace

// Without a star a pattern matches only at a path boundary: "logs" covers "logs" and "logs/a" but
// not "logs2", while "logs*" covers all three. A lone "*" matches every path.
bool IsIgnoredEntry(const std::string& path, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (!pattern.empty() && pattern.back() == '*') {
      if (path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0 &&
          path.size() >= pattern.size() - 1) {
        return true;
      }
    } else if (path.size() >= pattern.size() && path.compare(0, pattern.size(), pattern) == 0 &&
               (path.size() == pattern.size() || path[pattern.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Stopping at the first absent ancestor saves work: whoever removed it went on to those above.
// After "a/b/c.txt" has removed "a/b" and "a", "a/b/d.txt" ends on its first lookup. The path
// itself is not removed, and the test for 0 keeps end - 1 from wrapping.
void RemoveAncestorDirectories(std::set<std::string>& directories, const std::string& path) {
  size_t end = path.rfind('/');
  while (end != std::string::npos && end != 0) {
    const auto found = directories.find(path.substr(0, end));
    if (found == directories.end()) return;
    directories.erase(found);
    end = path.rfind('/', end - 1);
  }
}

std::map<std::string, const ManifestFile*> SelectManifestFiles(const Manifest& manifest,
                                                                const std::set<std::string>& tags) {
  std::map<std::string, const ManifestFile*> files;
  const uint64_t mask = ManifestTagMask(manifest, tags);
  for (const ManifestFile* file : manifest.Files()) {
    // The map keeps the pointers handed out by the manifest, not copies, so the manifest must
    // outlive the map and the VerificationResult that receives it.
    if (IsManifestFileSelected(*file, mask)) files.emplace(manifest.GetFilePath(file->id()), file);
  }
  return files;
}

InstallVerifier::InstallVerifier(PatchLogger logger, FileSystem& fileSystem)
    : logger_(std::move(logger)), fileSystem_(fileSystem) {}

MaybeType<Failure, VerificationResult> InstallVerifier::VerifyInstall(const VerificationRequest& request) {
  VerificationResult result;
  std::vector<DirectoryEntry> listing;
  // Without a root the listing stays empty, so the rows all end up missing and nothing is extra.
  const auto exists = fileSystem_.Exists(request.installRoot);
  if (!exists.IsFailure() && exists.GetValue()) {
    auto listed = fileSystem_.ListFiles(request.installRoot, true, true, request.token);
    if (listed.IsFailure()) {
      return std::move(listed.GetFailure().PrependContext("Error listing contents of install path"));
    }
    listing = std::move(listed.GetValue());
  }

  std::set<std::string> directories;
  for (DirectoryEntry& entry : listing) {
    if (IsIgnoredEntry(entry.path, request.ignoredEntries)) {
      // An ignored entry still accounts for its parents; otherwise a directory kept only for
      // ignored content would be reported as extra.
      RemoveAncestorDirectories(directories, entry.path);
      continue;
    }
    if (entry.isDirectory) directories.insert(entry.path);
    std::string path = entry.path;
    result.diskEntries.emplace(std::move(path), std::move(entry));
  }

  // Iterating this map by path is what puts the result lists in order without a sort.
  std::map<std::string, PatchDatabase::FileRow> rows;
  std::vector<PatchDatabase::FileRow> untrusted;
  auto selected = request.database->SelectFiles([&](const PatchDatabase::FileRow& row) -> MaybeType<Failure, void> {
    if (IsTrustedFileRow(row)) {
      rows.emplace(row.path, row);
    } else {
      untrusted.push_back(row);
    }
    return kSuccess;
  });
  if (selected.IsFailure()) {
    return std::move(selected.GetFailure().PrependContext("Error enumerating files in database"));
  }
  if (request.manifest != nullptr) result.manifestFiles = SelectManifestFiles(*request.manifest, request.selectedTags);

  // Each failed check moves on to the next row, so a row lands in at most one list and only its
  // first mismatch is logged.
  for (const auto& [path, row] : rows) {
    const auto disk = result.diskEntries.find(path);
    if (disk == result.diskEntries.end()) {
      logger_.LogVerbose("File {path} is missing", path);
      result.missingFiles.push_back(row);
      continue;
    }
    const DirectoryEntry& entry = disk->second;
    // The directory stays in the working set here, so it is also reported as extra unless
    // something below it accounts for it.
    if (entry.isDirectory) {
      logger_.LogVerbose("{path} is a directory instead of a file", path);
      result.missingFiles.push_back(row);
      continue;
    }
    // This comes before the remaining checks so that the parents of an inconsistent file do not
    // count as extra.
    RemoveAncestorDirectories(directories, path);
    if (row.symlink != entry.symlinkTarget) {
      logger_.LogVerbose("File {path} is a {existingKind} instead of a {expectedKind}", path,
                         DescribeKind(entry.symlinkTarget), DescribeKind(row.symlink));
      result.inconsistentFiles.push_back(row);
      continue;
    }
    if (entry.size != row.size) {
      logger_.LogVerbose("File {path} is {existingSize} bytes instead of {expectedSize} bytes", path, entry.size,
                         row.size);
      result.inconsistentFiles.push_back(row);
      continue;
    }
    if (entry.modificationTime != row.timestamp) {
      logger_.LogVerbose("File {path} has a timestamp of {existingTime} instead of {expectedTime}", path,
                         FormatFileTime(entry.modificationTime), FormatFileTime(row.timestamp));
      result.inconsistentFiles.push_back(row);
      continue;
    }
    if (auto chunks = CheckChunks(*request.database, row); chunks.IsFailure()) {
      logger_.LogFailureVerbose(
          chunks.GetFailure().AddContext("Error verifying consistency of chunks for file {path}", path));
      result.inconsistentFiles.push_back(row);
      continue;
    }
    const auto manifestFile = result.manifestFiles.find(path);
    // An entry found here implies a manifest, which makes the dereference below valid. A file
    // without a parameter set is inconsistent; a set above version 3 passes uncompared; up to 3,
    // type, version and all three sizes must agree.
    if (manifestFile != result.manifestFiles.end() && row.symlink.empty() && row.chunkingVersion != 0) {
      const ManifestFile& file = *manifestFile->second;
      const ChunkingParameterSet* set = request.manifest->FindChunkingParams(file.chunking_parameter_set_id());
      const bool consistent =
          set != nullptr &&
          (set->version() > 3 ||
           (row.type == static_cast<int32_t>(file.type()) && row.chunkingVersion == set->version() &&
            row.minChunkSize == set->min_chunk_size() && row.chunkSize == set->chunk_size() &&
            row.maxChunkSize == set->max_chunk_size()));
      if (!consistent) {
        logger_.LogVerbose("File {path} has inconsistent chunking parameters", path);
        result.inconsistentFiles.push_back(row);
      }
    }
  }

  // Rows that name no file below the root are missing, whatever lies at
  // their path; a file there is extra.
  if (!untrusted.empty()) {
    for (PatchDatabase::FileRow& row : untrusted) {
      logger_.LogVerbose("File {path} is missing", row.path);
      result.missingFiles.push_back(std::move(row));
    }
    // The untrusted rows were appended behind an already sorted list: "b", "d" followed by "a" has
    // to become "a", "b", "d".
    std::stable_sort(result.missingFiles.begin(), result.missingFiles.end(),
                     [](const PatchDatabase::FileRow& a, const PatchDatabase::FileRow& b) { return a.path < b.path; });
  }

  // Inconsistent files have a row and are skipped here. Symlinks count as files.
  for (const auto& [path, entry] : result.diskEntries) {
    if (entry.isDirectory || rows.count(path) != 0) continue;
    logger_.LogVerbose("File {path} is not part of the install", path);
    result.extraFiles.push_back(path);
  }
  // Parents come before children ("x", then "x/y"), so code that deletes empty directories has to
  // walk the list backwards.
  for (const std::string& path : directories) {
    logger_.LogVerbose("Directory {path} is not part of the install", path);
    result.extraDirectories.push_back(path);
  }
  return result;
}

// Chunks must arrive in ascending offset order, since one that starts before the previous end
// counts as overlapping; gaps and a file without chunks pass. For a size of 100, 0+60 and 60+40
// fit, but 60+41 fails because 41 exceeds 100 - 60.
MaybeType<Failure, void> InstallVerifier::CheckChunks(PatchDatabase& database, const PatchDatabase::FileRow& row) {
  uint64_t end = 0;
  return database.SelectChunks(row.pathId, 0, PatchDatabase::kAllOffsets,
                               [&](const PatchDatabase::ChunkRow& chunk) -> MaybeType<Failure, void> {
                                 if (chunk.offset < end) {
                                   return Failure("Overlapping chunk at offset {offset}", chunk.offset);
                                 }
                                 // Testing the offset first keeps the subtraction from wrapping,
                                 // and subtracting avoids an overflow in offset + size.
                                 if (chunk.offset > row.size || chunk.size > row.size - chunk.offset) {
                                   return Failure("Too many chunks in database");
                                 }
                                 end = chunk.offset + chunk.size;
                                 return kSuccess;
                               });
}

}  // namespace Kest
