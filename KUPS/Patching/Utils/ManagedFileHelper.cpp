/*
 * Gives access to a project's file archives, one manager per version, and checks stored files
 * against release manifests. ManagedFs creates a manager on first use and keeps it, so that
 * changes made by AddFile and RemoveFile stay with it until Flush has the archives written.
 * LocateManifestFile turns a manifest entry into a path, offset and size, whichever way the
 * release stores it. ProcessFileArchives checks one version's archived files, deletes those that
 * are unlisted or bad and rewrites the archives. AdjustACL works apart from the archives and
 * resets the access control of discovered files.
 */
#include "KUPS/Patching/Utils/ManagedFileHelper.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/Buffer.h"
#include "KUPS/Common/EntryDigestCheck.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/ScopedFileClose.h"
#include "KUPS/Common/SharedFile.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Common/ZLibHelper.h"
#include "KUPS/Patching/Utils/OperationLog.h"
#include "foundation/Path.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS::Patching {
namespace {

using namespace Internal;
using FileSystem::Impl::IManager;

constexpr const char* kGetManager = "Kest::KUPS::Patching::ManagedFs::GetManager";
constexpr const char* kAddFile = "Kest::KUPS::Patching::ManagedFs::AddFile";
constexpr const char* kRemoveFile = "Kest::KUPS::Patching::ManagedFs::RemoveFile";
constexpr const char* kFindFile = "Kest::KUPS::Patching::ManagedFs::FindFile";
constexpr const char* kExtractFile = "Kest::KUPS::Patching::ManagedFs::ExtractFile";
constexpr const char* kFlush = "Kest::KUPS::Patching::ManagedFs::Flush";
constexpr const char* kProcess = "Kest::KUPS::Patching::ProcessFileArchives";
constexpr const char* kAdjustAcl = "Kest::KUPS::Patching::AdjustACL";
// A format string, not a finished message: each user passes its own function name for the "%s".
constexpr const char* kNoManager = "%s: Failed to find file system manager";
// The copy buffer of a flush and of the repair's archive rewrite.
constexpr size_t kCopyBufferSize = 0xA00000;

void Entry(const char* format, auto... arguments) {
  LogPrintf(kLogOkay, Log::DetailCategories(), format, arguments...);
}

// Names and sources may arrive as null, and a null pointer must not reach "%s" or a string
// concatenation.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

// The logged last error as a result, E_FAIL when the system left none.
HRESULT LastErrorResult(const char* function) {
  // Call this before other logging or cleanup, which could replace the system's last error. The
  // result is negative in each case, so a failed step cannot be mistaken for success by a `result
  // < 0` test.
  const HRESULT result = Log::Internal::LogGetLastError(function);
  return result < 0 ? result : kEFail;
}

// Sets the current file and ticks under the progress lock; true when the
// run is cancelled.
bool TickCancelled(AutoUpdateProgress* progress, const char* name) {
  // Without a progress object there is nobody to cancel, so the run goes on.
  if (progress == nullptr) return false;
  // One hold covers the file name, the tick and the reading of the flag, so another thread taking
  // this lock cannot change the progress between them.
  std::lock_guard<std::recursive_mutex> hold(progress->GetLock());
  progress->SetCurrentFile(name).InternalTick(0);
  return progress->GetCancelRequested();
}

// Reads `size` bytes at `offset` of the data file; 0 or the failure.
HRESULT ReadEntry(const std::string& dataPath, uint32_t offset, uint32_t size,
                  std::unique_ptr<uint8_t[]>& bytes) {
  FILE* in = nullptr;
  // Bound to the address of `in` before the open, so it closes whatever file is open on each
  // return below.
  Common::ScopedFileClose closeIn(&in);
  if (Reader::kups_fopen_s(&in, dataPath.c_str(), "rb") != 0 || in == nullptr) {
    const HRESULT result = LastErrorResult(kExtractFile);
    LogFailure("%s: Failed to open archive file \"%s\".", kExtractFile, dataPath.c_str());
    return result;
  }
  if (fseeko(in, static_cast<off_t>(offset), SEEK_SET) != 0) {
    const HRESULT result = LastErrorResult(kExtractFile);
    Log::Internal::LogFileError(kExtractFile, in);
    LogFailure("%s: Failed to seek to location %u in archive %s", kExtractFile, offset,
          dataPath.c_str());
    return result;
  }
  // Sized in 64 bits: an entry of 0xFFFFFFFF bytes must not wrap to 0.
  bytes.reset(new uint8_t[static_cast<uint64_t>(size) + 1]);
  // A short read is a failure, since `offset` and `size` come from the archive's index and the
  // data file should hold them in full. A size of 0 succeeds: nothing is read, and the buffer
  // still has its one extra byte.
  if (std::fread(bytes.get(), 1, size, in) != size) {
    const HRESULT result = LastErrorResult(kExtractFile);
    Log::Internal::LogFileError(kExtractFile, in);
    LogFailure("%s: Failed to read %u bytes from archive.", kExtractFile, size);
    return result;
  }
  return kSOk;
}

// Writes the bytes to a new file; 0 or the failure (a failed close too).
HRESULT WriteOutput(const std::string& path, const uint8_t* bytes, uint32_t size) {
  FILE* out = nullptr;
  Common::ScopedFileClose closeOut(&out);
  // This mode empties an existing file, so an earlier output at the same path is replaced, not
  // appended to.
  if (Reader::kups_fopen_s(&out, path.c_str(), "w+b") != 0 || out == nullptr) {
    const HRESULT result = LastErrorResult(kExtractFile);
    LogFailure("%s: Failed to open destination file \"%s\".", kExtractFile, path.c_str());
    return result;
  }
  const bool written = std::fwrite(bytes, 1, size, out) == size;
  // The close is checked because buffered bytes may reach the disk only then, and a full disk
  // would show up here. After a failed write the explicit close is skipped and the scoped close
  // does it.
  if (!written || closeOut.Close() != 0) {
    const HRESULT result = LastErrorResult(kExtractFile);
    LogFailure("%s: Failed to write %u bytes to destination.", kExtractFile, size);
    return result;
  }
  return kSOk;
}

}  // namespace

// Opens nothing; a version's archives are first touched when GetManager is asked for them.
ManagedFs::ManagedFs(std::string root, std::string project, AutoUpdateProgress* progress)
    : mRoot(std::move(root)), mProject(std::move(project)), mProgress(progress) {}

// Writes what the owner did not flush, but the failure is dropped here. Callers that must know the
// outcome call Flush themselves first.
ManagedFs::~ManagedFs() { Flush(); }

// Returns the cached manager of the version or creates it for the project's archive folder. One
// manager per version matters: pending changes live in it, and a second one would not see them.
// The lock covers the map, while the shared pointer keeps the manager alive for the caller after
// the lock is released.
std::shared_ptr<IManager> ManagedFs::GetManager(uint32_t version) {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  if (auto found = mManagers.find(version); found != mManagers.end()) return found->second;
  const std::string folder = mRoot + "/projects/" + mProject + "/" +
                             Common::kFileArchivesFolderName + "/" + VersionToString(version);
  std::shared_ptr<IManager> manager = FileSystem::Impl::Main::Get().CreateManager(folder, "");
  // A failed creation is not cached, so the next call for this version tries again.
  if (manager == nullptr) {
    LogFailure("%s: Failed to create file system manager for \"%s\" release 0x%08x", kGetManager,
          mProject.c_str(), version);
    return nullptr;
  }
  mManagers.emplace(version, manager);
  return manager;
}

// Hands the file to the version's manager; the archives are written by a later Flush. Until that
// has succeeded, the caller should not count on the archive copy alone.
HRESULT ManagedFs::AddFile(uint32_t version, const char* name, const char* source) {
  Entry("%s: %s, 0x%08x, %s, %s", kAddFile, mProject.c_str(), version, Text(name), Text(source));
  std::shared_ptr<IManager> manager = GetManager(version);
  if (manager == nullptr) {
    LogFailure(kNoManager, kAddFile);
    return kEFail;
  }
  // A refused add must fail: a caller would otherwise delete its only copy.
  if (!manager->Add(name, source, mProgress)) {
    LogFailure("%s: Failed to add \"%s\".", kAddFile, Text(name));
    return kEFail;
  }
  return kSOk;
}

// Marks the name as deleted in the version's manager; as with AddFile, the archive files are
// written by Flush. A name the manager refuses to delete gives E_FAIL.
HRESULT ManagedFs::RemoveFile(uint32_t version, const char* name) {
  LogInfo("%s: %s, 0x%08x, %s", kRemoveFile, mProject.c_str(), version, Text(name));
  std::shared_ptr<IManager> manager = GetManager(version);
  if (manager == nullptr) {
    LogFailure(kNoManager, kRemoveFile);
    return kEFail;
  }
  if (!manager->Delete(name, mProgress)) {
    LogFailure("%s: Failed to delete \"%s\".", kRemoveFile, Text(name));
    return kEFail;
  }
  return kSOk;
}

// Finds where an archived file's bytes lie: the data file's full path and the range inside it.
// `path` must not be null. It is written even when the name is not found, so only the return value
// tells whether the outputs can be used.
bool ManagedFs::FindFile(uint32_t version, const char* name, std::string* path, uint32_t* offset,
                         uint32_t* size) {
  Entry("%s: %s, 0x%08x, %s", kFindFile, mProject.c_str(), version, Text(name));
  std::shared_ptr<IManager> manager = GetManager(version);
  if (manager == nullptr) {
    LogFailure(kNoManager, kFindFile);
    return false;
  }
  std::string dataFile;
  const bool found = manager->Find(name, &dataFile, offset, size);
  *path = JoinPath({manager->GetRootDirectory().c_str(), dataFile.c_str()});
  return found;
}

// Copies one archived file out, in two steps: the stored bytes are read whole into memory, then
// written to the target. With kExtractInflate they go to a temporary file first, which is
// decompressed into the target.
HRESULT ManagedFs::ExtractFile(uint32_t version, const char* name, uint32_t flags,
                               const std::string& destination) {
  Entry("%s: %s, 0x%08x, %s, %s", kExtractFile, mProject.c_str(), version, Text(name),
        destination.c_str());
  std::shared_ptr<IManager> manager = GetManager(version);
  if (manager == nullptr) {
    LogFailure(kNoManager, kExtractFile);
    return kEFail;
  }
  std::string dataFile;
  uint32_t offset = 0;
  uint32_t size = 0;
  if (!manager->Find(name, &dataFile, &offset, &size)) {
    LogFailure("%s: Failed to find \"%s\".", kExtractFile, Text(name));
    return kEFail;
  }
  const std::string folder = manager->GetRootDirectory();
  std::unique_ptr<uint8_t[]> bytes;
  if (HRESULT result = ReadEntry(folder + "\\" + dataFile, offset, size, bytes); result < 0) {
    return result;
  }
  // An empty destination puts the file under its own name into the archive folder itself.
  const std::string target = destination.empty() ? folder + "\\" + Text(name) : destination;
  const bool inflate = (flags & kExtractInflate) != 0;
  const std::string output =
      inflate ? Common::LocalFileSystemHelper::CreateTempFilePath(mRoot.c_str()) : target;
  // Only the temporary path can be empty here, which means that no temporary file could be
  // created.
  if (output.empty()) return LastErrorResult(kExtractFile);
  HRESULT result = WriteOutput(output, bytes.get(), size);
  if (inflate) {
    // Decompression runs only on a completely written copy; otherwise the write's failure is kept
    // as the result.
    if (result >= 0) {
      if (Common::ErrorPtr failure = Common::ZLibHelper::DecompressFile(output.c_str(),
                                                                        target.c_str())) {
        result = Common::ToHResult(failure->code);
      }
    }
    // The temporary copy is never needed again, whatever happened.
    ForceDeleteFile(output.c_str());
  }
  return result;
}

// Has each cached manager write its archives and stops at the first failure, leaving the remaining
// managers unwritten. The lock is held throughout, so no manager is added while the map is being
// walked. The managers stay cached, and a later call, such as the destructor's, goes through them
// again.
Common::ErrorPtr ManagedFs::Flush() {
  std::lock_guard<std::recursive_mutex> hold(mLock);
  // Leaves before the 10 MiB copy buffer is allocated, as for a ManagedFs that was never asked for
  // a version.
  if (mManagers.empty()) return nullptr;
  Common::Buffer buffer(kCopyBufferSize);
  for (auto& [version, manager] : mManagers) {
    if (Common::ErrorPtr failure = manager->WriteArchiveFiles(buffer, mProgress)) {
      return Common::WrapFailure(kFlush, "Failed to write out archive files", std::move(failure));
    }
  }
  return nullptr;
}

// Maps an entry to its bytes. For an entry of version 5 in release 7, an archived or managed file
// is looked up under version 5, where releases can share it, and a plain one in the deploy folder
// of release 7. For the last two `out.path` is set before the file is tested, so it names the
// place tried even when the result is false.
bool LocateManifestFile(ManagedFs& files, const Common::ReleaseManifestEntry& entry,
                        const std::string& projectPath, uint32_t releaseVersion,
                        ManifestFileLocation& out) {
  using Flags = Common::ReleaseManifestFlags;
  // Archived is tested before managed, so an entry with both flags is read from the archive.
  if ((entry.flags & Flags::Archived) != 0) {
    return files.FindFile(entry.version, entry.path.c_str(), &out.path, &out.offset, &out.size);
  }
  if ((entry.flags & Flags::Managed) != 0) {
    out.path = projectPath + "/" + Common::kManagedFilesFolderName + "/" +
               VersionToString(entry.version) + "/" + entry.path;
  } else {
    out.path = projectPath + "/" + Common::kReleasesFolderName + "/" +
               VersionToString(releaseVersion) + "/" + Common::kDeployFolderName + "/" + entry.path;
  }
  if (!FileExists(out.path.c_str())) return false;
  // The size comes back signed with -1 for failure, so it must be tested before the cast, which
  // would turn -1 into 4294967295.
  const int32_t size = GetRegularFileSize(out.path.c_str());
  if (size == -1) return false;
  out.size = static_cast<uint32_t>(size);
  // A loose file is used whole, so its range starts at 0; only archived entries have another
  // offset.
  out.offset = 0;
  return true;
}

namespace {

// One archived entry of ProcessFileArchives.
struct ArchivedEntry {
  // The range of the entry's stored bytes inside its data file, which other entries share.
  uint32_t offset = 0;
  uint32_t size = 0;
  std::string name;
};

// Only Match keeps the file in the archive. Unlisted is kept apart from Failed because its bytes
// are not reported to the progress timer.
enum class EntryCheck { Unlisted, Failed, Mismatch, Match };

// Finds the manifest entry for an archived file and compares the stored bytes with it. The first
// manifest that lists the name as archived in this version decides; later ones are not asked.
EntryCheck CheckArchivedEntry(const std::string& dataPath, const ArchivedEntry& item,
                              uint32_t version,
                              const std::vector<std::unique_ptr<Common::ReleaseManifest>>& manifests,
                              const CancellationToken* token) {
  using Flags = Common::ReleaseManifestFlags;
  const Common::ReleaseManifestEntry* listed = nullptr;
  for (const auto& manifest : manifests) {
    listed = manifest->FindEntry(item.name, version, Flags::Archived, 0);
    if (listed != nullptr) break;
  }
  if (listed == nullptr) return EntryCheck::Unlisted;
  // Limited to the entry's own range, since a digest over the whole data file would take in its
  // neighbours.
  Common::FileDigestSource stored(dataPath.c_str(), static_cast<int32_t>(item.offset), item.size,
                                  token);
  switch (Common::CheckEntryDigest(listed->flags, listed->md5, listed->size,
                                   Common::EntryBytes::kStored, stored)
              .match) {
    case Common::EntryMatch::kMatch:
      return EntryCheck::Match;
    case Common::EntryMatch::kMismatch:
      return EntryCheck::Mismatch;
    case Common::EntryMatch::kUnsupported:
      LogFailure("%s: Unsupported compression specified for: \"%s\".", kProcess, item.name.c_str());
      return EntryCheck::Failed;
    case Common::EntryMatch::kUnread:
      // Bytes that could not be read leave the switch and end as Failed, the same outcome as an
      // unsupported compression.
      break;
  }
  return EntryCheck::Failed;
}

// The entries of the manager by data file (ascending), each in offset order.
HRESULT GroupEntries(IManager& manager, std::map<std::string, std::vector<ArchivedEntry>>& byData) {
  std::vector<std::string> names;
  manager.GetContents(names);
  for (std::string& name : names) {
    std::string dataFile;
    ArchivedEntry item;
    // The name was just listed by the same manager, so not finding it means its index does not
    // agree with itself, and the whole check is given up.
    if (!manager.Find(name.c_str(), &dataFile, &item.offset, &item.size)) {
      LogFailure("%s: Failed to find previously enumerated file in archive", kProcess);
      return kEFail;
    }
    // Moved only after Find has used the name; `names` is not read again for this entry.
    item.name = std::move(name);
    byData[dataFile].push_back(std::move(item));
  }
  for (auto& [dataFile, items] : byData) {
    // Offset order lets each data file be read front to back: entries found at 900, 0 and 300 are
    // checked as 0, 300, 900.
    std::sort(items.begin(), items.end(), [](const ArchivedEntry& a, const ArchivedEntry& b) {
      return a.offset < b.offset;
    });
  }
  return kSOk;
}

// Checks all entries first, collecting the names to delete, and changes the archive only
// afterwards, so the collected offsets hold while they are in use. Names that pass go into
// `validated`. `progress` and `timer` may be null.
HRESULT CheckAndRewrite(ManagedFs& files, uint32_t version,
                        const std::vector<std::unique_ptr<Common::ReleaseManifest>>& manifests,
                        const std::string& prefix, std::set<std::string>& validated,
                        AutoUpdateProgress* progress, AutoUpdateProgress::AutoTimer* timer) {
  std::shared_ptr<IManager> manager = files.GetManager(version);
  if (manager == nullptr) {
    LogFailure("%s: Failed to get file system manager", kProcess);
    return kEFail;
  }
  std::map<std::string, std::vector<ArchivedEntry>> byData;
  if (HRESULT result = GroupEntries(*manager, byData); result < 0) return result;
  const CancellationToken* token = progress != nullptr ? progress->GetCancellationToken() : nullptr;
  const std::string root = manager->GetRootDirectory();
  std::vector<std::string> doomed;
  for (const auto& [dataFile, items] : byData) {
    const std::string dataPath = root + "/" + dataFile;
    for (const ArchivedEntry& item : items) {
      // Stopping here leaves the archive as it was, since no delete has been made yet.
      if (TickCancelled(progress, item.name.c_str())) return kEAbort;
      const EntryCheck check = CheckArchivedEntry(dataPath, item, version, manifests, token);
      const char* name = item.name.c_str();
      switch (check) {
        case EntryCheck::Unlisted:
          LogInfo("%s: Failed to match in release manifest.  File will be deleted from file "
               "archive: \"%s\"",
               kProcess, name);
          doomed.push_back(item.name);
          // Goes on to the next entry and past the timer below, so an unlisted file's bytes are
          // not counted as completed. The other outcomes use `break` and are counted, bad files
          // included.
          continue;
        case EntryCheck::Failed:
          LogInfo("%s: Failed to compute MD5.  File will be deleted from file archive: \"%s\"",
               kProcess, name);
          doomed.push_back(item.name);
          break;
        case EntryCheck::Mismatch:
          LogInfo("%s: MD5 mismatch.  File will be deleted from file archive: \"%s\"", kProcess,
               name);
          doomed.push_back(item.name);
          break;
        case EntryCheck::Match:
          LogInfo("%s: Validated managed filearchives file with MD5 check: \"%s\"", kProcess, name);
          // The key is the folder prefix plus the archived name: parts "a" and "b" with "c.dll"
          // give "a/b/c.dll".
          validated.insert(prefix + item.name);
          break;
      }
      if (timer != nullptr) timer->DeltaBytesCompleted(item.size);
    }
  }
  for (const std::string& name : doomed) {
    // Tested before each delete, the first one included: a cancel that cut a digest read short
    // could have put a good file on the list.
    if (IsCancelRequested(progress)) return kEAbort;
    if (!manager->Delete(name.c_str(), nullptr)) {
      LogFailure("%s: Failed to delete an archive file marked for deletion", kProcess);
      return kEFail;
    }
  }
  if (IsCancelRequested(progress)) return kEAbort;
  Common::Buffer buffer(kCopyBufferSize);
  // Runs even when nothing was doomed. No progress object is passed, so the cancel test just above
  // is the last one before the archives are written.
  if (Common::ErrorPtr failure = manager->WriteArchiveFiles(buffer, nullptr)) {
    LogFailure("%s: Failed to write archives", kProcess);
    return Common::ToHResult(failure->code);
  }
  return kSOk;
}

}  // namespace

HRESULT ProcessFileArchives(const std::string& root, const std::string& project, uint32_t version,
                            const std::vector<std::unique_ptr<Common::ReleaseManifest>>& manifests,
                            const std::vector<std::string>& folderParts,
                            std::set<std::string>& validated, AutoUpdateProgress* progress) {
  // Declared first, so the timer ends before the set's destruction flushes
  // what is still pending.
  ManagedFs files(root, project, progress);
  // Exists only with a progress object, as it is built on a reference to one; CheckAndRewrite
  // receives null otherwise.
  std::optional<AutoUpdateProgress::AutoTimer> timer;
  if (progress != nullptr) {
    timer.emplace(*progress, AutoUpdateProgress::kProcessingWork,
                  AutoUpdateProgress::kCodeDiscovery);
  }
  std::string prefix;
  // Each part gets a trailing slash, so no parts give an empty prefix and the archived name is
  // used as it is.
  for (const std::string& part : folderParts) prefix += part + "/";
  return CheckAndRewrite(files, version, manifests, prefix, validated, progress,
                         timer ? &*timer : nullptr);
}

// Resets the access control of the files in each folder, not of the folders themselves. The first
// failure or a cancel ends the run, and files already reset stay so.
HRESULT AdjustACL(const std::vector<DiscoveredDirectory>& folders, const std::string& base,
                  AutoUpdateProgress* progress) {
  Platform::FileSystem& fileSystem = Platform::GetFileSystem();
  for (const DiscoveredDirectory& folder : folders) {
    // An empty path stands for the base folder itself; joining it like the others would give a
    // double slash.
    const std::string prefix = folder.path.empty() ? base + "/" : base + "/" + folder.path + "/";
    for (const DiscoveredFile& file : folder.files) {
      if (TickCancelled(progress, file.name.c_str())) return kEAbort;
      const std::string path = prefix + file.name;
      if (!fileSystem.ResetAccessControl(path.c_str())) {
        std::string text;
        // The error text is fetched before the log call, which could replace the system's last
        // error.
        Log::Internal::GetErrorText(Platform::GetLastError(), text);
        LogFailure("%s: SetNamedSecurityInfo() failed for \"%s\" (%s).", kAdjustAcl, path.c_str(),
              text.c_str());
        return kEFail;
      }
    }
  }
  return kSOk;
}

}  // namespace Kest::KUPS::Patching
