/*
 * Works out what a project release still needs on disk and carries out the local part of that
 * work. After a version is chosen and a patch looked for, CalculateWorkStep goes through the
 * target manifest, skips what is already there and puts the rest on lists to copy, archive, patch
 * or download, raising the progress totals to match. The step functions then consume the lists.
 * ArchiveFilesStep can add to the download list, so the downloads have to wait for it. List items
 * point into the manifests, which must outlive them.
 */
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <strings.h>
#include <sys/stat.h>
#include <mutex>
#include <string_view>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/CreateDirectoryAndIntermediatePaths.h"
#include "KUPS/Common/EntryDigestCheck.h"
#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/MD5Helper.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/ScopedFileClose.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Common/ZLibHelper.h"
#include "KUPS/FileSystem/FileSysHelper.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Install/ProductTarget.h"
#include "KUPS/Patching/Install/StepSupport.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "KUPS/Patching/Utils/OperationLog.h"
#include "foundation/Clock.h"
#include "foundation/Path.h"
#include "foundation/Process.h"
#include "platform/FileSystem.h"

namespace Kest::KUPS::Patching::UpdateAndInstallShared {
namespace {

using namespace Internal;
using Common::DigestReader;
using Common::EntryBytes;
using Common::EntryMatch;
using Common::ErrorPtr;
using Common::MakeFailure;
using Common::ReleaseManifestEntry;
using Common::WrapFailure;
using Flags = Common::ReleaseManifestFlags;

// Function names as log lines and failures show them. They are fixed texts and do not follow a
// rename of the function.
constexpr const char* kCheckFile = "Kest::KUPS::Patching::UpdateAndInstallShared::CheckFile";
constexpr const char* kCheckFileRemover =
    "Kest::KUPS::Patching::UpdateAndInstallShared::CheckFile::"
    "<lambda_925d50bf48710d6371535e5befc639b3>::operator ()";
constexpr const char* kDoesFileExist =
    "Kest::KUPS::Patching::UpdateAndInstallShared::DoesFileExistWithCorrectMD5";
constexpr const char* kCalculate = "Kest::KUPS::Patching::UpdateAndInstallShared::CalculateWorkStep";
constexpr const char* kFindManifestEntry =
    "Kest::KUPS::Patching::UpdateAndInstallShared::FindManifestEntry";
constexpr const char* kChooseProjectVersion =
    "Kest::KUPS::Patching::UpdateAndInstallShared::ChooseProjectVersion";
constexpr const char* kFindBestPatch =
    "Kest::KUPS::Patching::UpdateAndInstallShared::FindBestPatchForRelease";
constexpr const char* kCopyFilesStep =
    "Kest::KUPS::Patching::UpdateAndInstallShared::CopyFilesStep";
constexpr const char* kArchiveFilesStep =
    "Kest::KUPS::Patching::UpdateAndInstallShared::ArchiveFilesStep";
constexpr const char* kDeleteFromArchivesStep =
    "Kest::KUPS::Patching::UpdateAndInstallShared::DeleteFilesFromArchivesStep";
constexpr const char* kMarkExecutables =
    "Kest::KUPS::Patching::UpdateAndInstallShared::MarkExecutablesStep";
constexpr const char* kRunMeStep =
    "Kest::KUPS::Patching::UpdateAndInstallShared::ExecuteRunMeFilesStep";
constexpr const char* kDeleteFiles = "Kest::KUPS::Patching::DeleteFiles";
constexpr const char* kIsReleaseInstalled =
    "Kest::KUPS::Patching::UpdateAndInstallShared::IsReleaseInstalled";

constexpr const char* kCancelled = "Cancellation request detected, aborting";

// Server flags that ask for compressed storage without saying how the bytes
// are compressed: a failure, not an end of the process.
ErrorPtr UnsupportedCompression(const char* function, const std::string& path,
                                std::source_location where = std::source_location::current()) {
  return MakeFailure(function, "Unsupported compression specified for: \"" + path + "\".",
                     PatchResult::Failed, where);
}

std::string LocalPath(const ProjectScope& scope, uint32_t release,
                      const ReleaseManifestEntry& entry) {
  return scope.root + Common::ConstructLocalFilePath(scope.project, release, entry);
}

// The highest installed release whose manifest holds the entry unchanged
// (path without case, entry version and flags); null when none does.
const Common::ReleaseManifest* FindNewestReleaseHoldingEntry(
    const std::vector<std::unique_ptr<Common::ReleaseManifest>>& installed,
    const ReleaseManifestEntry& entry) {
  const Common::ReleaseManifest* newest = nullptr;
  const auto byPath = [](const ReleaseManifestEntry& a, const ReleaseManifestEntry& b) {
    return LessNoCase{}(a.path, b.path);
  };
  for (const auto& manifest : installed) {
    if (!manifest) continue;
    // The binary search needs the entries sorted by path in this same case-blind order. It yields
    // a range because several entries can share a path, and one of them with the right version and
    // flags is enough.
    const auto [first, last] =
        std::equal_range(manifest->mEntries.begin(), manifest->mEntries.end(), entry, byPath);
    const bool holds = std::any_of(first, last, [&](const ReleaseManifestEntry& candidate) {
      return candidate.version == entry.version && candidate.flags == entry.flags;
    });
    // Compares versions instead of trusting the order of the list: if releases 3, 5 and 4 hold the
    // entry, 5 is returned.
    if (holds && (newest == nullptr || manifest->mVersion > newest->mVersion)) {
      newest = manifest.get();
    }
  }
  return newest;
}

// Finds an entry by path, after turning the path to forward slashes, with a binary search over
// entries sorted by path without case. Returns a pointer into the manifest, or null when the path
// is not there. Duplicates are logged and the first one is taken.
const ReleaseManifestEntry* FindManifestEntry(const Common::ReleaseManifest& manifest,
                                              const std::string& path) {
  const std::string normalized = Common::ToForwardSlashPath(path);
  const auto byPath = [](const ReleaseManifestEntry& a, const std::string& b) {
    return LessNoCase{}(a.path, b);
  };
  // The upper bound passes its arguments the other way round from the lower bound, hence a second
  // comparison.
  const auto byPathReverse = [](const std::string& a, const ReleaseManifestEntry& b) {
    return LessNoCase{}(a, b.path);
  };
  const auto first =
      std::lower_bound(manifest.mEntries.begin(), manifest.mEntries.end(), normalized, byPath);
  const auto last =
      std::upper_bound(first, manifest.mEntries.end(), normalized, byPathReverse);
  if (first == last) return nullptr;
  if (last - first > 1) {
    LogFailure("%s: \"%s\" has multiple entries in manifest. ", kFindManifestEntry, path.c_str());
  }
  return &*first;
}

// The one patch row for the path whose destination is the entry's version.
const Common::PatchManifestEntry* FindPatchEntry(const Common::PatchManifest& patch,
                                                 const ReleaseManifestEntry& entry) {
  const auto byName = [](const Common::PatchManifestEntry& a, const std::string& b) {
    return LessNoCase{}(a.name, b);
  };
  const auto byNameReverse = [](const std::string& a, const Common::PatchManifestEntry& b) {
    return LessNoCase{}(a, b.name);
  };
  const auto first = std::lower_bound(patch.mRows.begin(), patch.mRows.end(), entry.path, byName);
  const auto last = std::upper_bound(first, patch.mRows.end(), entry.path, byNameReverse);
  // No row, several rows for the path, or a row that leads to another version all give null.
  // CalculateWorkStep then plans a whole download, so an unclear patch row is not applied.
  if (last - first != 1 || first->destinationVersion != entry.version) return nullptr;
  return &*first;
}

// A loose file opened once for its check, so that its path is resolved
// once. `present` is false when nothing, or a folder, is at the path (the
// answer of FileExists); a present file that cannot be opened has no stream.
class LooseFile final : private Common::DigestSource {
 public:
  // Keeps a reference to the path, so the string must outlive this object.
  explicit LooseFile(const std::string& path) : mPath(path) {
    // Cleared so that an ENOENT seen below comes from this open and not from an earlier call.
    errno = 0;
    mFile = OpenStdioFile(path.c_str(), "rb");
    if (mFile == nullptr) {
      // Only a missing name is sure to be absent; ask for anything else.
      mPresent = errno != ENOENT && FileExists(path.c_str());
      return;
    }
    // An open can succeed on a folder, so the open handle is asked what it is. If its status
    // cannot be read, the file counts as present and is left to the digest check.
    Platform::FileStatus status;
    mPresent =
        !Platform::GetFileSystem().StatHandle(::fileno(mFile), &status) || !status.isDirectory;
  }
  LooseFile(const LooseFile&) = delete;
  LooseFile& operator=(const LooseFile&) = delete;

  bool Present() const { return mPresent; }
  void Close() { mClose.Close(); }
  // Whether the whole file holds the entry's contents; the file is closed
  // after.
  ErrorPtr IsMD5Correct(const char* function, const ReleaseManifestEntry& entry, bool& correct,
                        const CancellationToken* token,
                        std::source_location where = std::source_location::current()) {
    correct = false;
    if (mFile == nullptr) {
      return MakeFailure(function, "Failed opening " + mPath, PatchResult::Failed, where);
    }
    // Digest has no parameter for the token, so it is handed over through this field.
    mToken = token;
    Common::EntryDigestResult check =
        Common::CheckEntryDigest(entry.flags, entry.md5, entry.size, EntryBytes::kContents, *this);
    correct = check.match == EntryMatch::kMatch;
    return std::move(check.error);
  }

 private:
  // Called back by CheckEntryDigest. It ignores the reader and the size it is given, because a
  // loose file is hashed whole. The stream is closed right away, whatever the result, so the file
  // is no longer open when the caller deletes or replaces it.
  bool Digest(DigestReader, uint32_t, Common::MD5Helper::Md5Bytes& digest, bool&,
              ErrorPtr& error) override {
    error = Common::MD5Helper::ComputeMD5(mFile, mPath.c_str(), digest, mToken);
    mClose.Close();
    return error == nullptr;
  }

  const std::string& mPath;
  FILE* mFile = nullptr;
  // Watches the address of mFile, so it also covers the stream that the constructor opens later. A
  // copy of the object would give the stream two owners, which is why copying is ruled out.
  Common::ScopedFileClose mClose{&mFile};
  bool mPresent = false;
  const CancellationToken* mToken = nullptr;  // of the running IsMD5Correct
};

// Deletes the path on every way out unless the file was found valid.
class InvalidFileRemover {
 public:
  // Keeps a reference to the path, which must live until the destructor has run.
  explicit InvalidFileRemover(const std::string& path) : mPath(path) {}
  ~InvalidFileRemover() {
    if (mValid) return;
    if (!ForceDeleteFile(mPath.c_str())) {
      LogFailure("%s: Failed to delete invalid file \"%s\".", kCheckFileRemover, mPath.c_str());
    }
  }
  InvalidFileRemover(const InvalidFileRemover&) = delete;
  InvalidFileRemover& operator=(const InvalidFileRemover&) = delete;
  void SetValid() { mValid = true; }

 private:
  const std::string& mPath;
  bool mValid = false;
};

// One value for the whole process, set by SetRunMeRunner and read again at each program start.
// Empty means that programs are started directly.
std::vector<std::string>& RunMeRunner() {
  static std::vector<std::string> runner;
  return runner;
}

// A regular file reached without a link below the KUPS root.
bool IsPlainFile(const std::string& path) {
  Platform::FileStatus status;
  return Platform::GetFileSystem().LinkStatus(path.c_str(), &status) && !status.isSymlink &&
         S_ISREG(status.mode);
}

// A Windows executable's name: it ends in ".exe" in any letter case.
bool IsExecutableName(const std::string& path) {
  // The name must be longer than the suffix: "a.EXE" passes, ".exe" alone does not. The length
  // test also keeps the pointer below from landing before the start of the string.
  constexpr std::string_view kSuffix = ".exe";
  return path.size() > kSuffix.size() &&
         strcasecmp(path.c_str() + path.size() - kSuffix.size(), kSuffix.data()) == 0;
}

// Starts the program (through the runner when one is set) and waits for it.
HRESULT RunProgram(const std::string& path) {
  const std::vector<std::string>& runner = RunMeRunner();
  ProcessHandle process;
  bool started = false;
  // Anything but a plain file, a missing one included, is not started and ends in the same failure
  // as a start that went wrong.
  if (IsPlainFile(path)) {
    if (runner.empty()) {
      // The file is executed itself, so it needs its executable mark before the start. With a
      // runner it is only an argument and the mark is not needed.
      started = Platform::GetFileSystem().SetExecutable(path.c_str()) &&
                processSpawnA(path.c_str(), nullptr, std::vector<std::string>{}, &process);
    } else {
      // The first string of the runner is the program and the rest are its leading arguments: a
      // runner of "wrap" and "-q" with the path "/k/a.exe" starts "wrap" with "-q" and "/k/a.exe".
      std::vector<std::string> arguments(runner.begin() + 1, runner.end());
      arguments.push_back(path);
      started = processSpawnA(runner.front().c_str(), nullptr, arguments, &process);
    }
  }
  if (!started) {
    LogFailure("%s: CreateProcess failed for: '%s'", kRunMeStep, path.c_str());
    return kEFail;
  }
  if (WaitForProcessExit(process, 0xFFFFFFFFu) != kProcessWaitExited) {
    LogFailure("%s: Failed to wait for process '%s'", kRunMeStep, path.c_str());
    return kEFail;
  }
  // Success means that the program was started and has ended. Its exit code is not read.
  return kSOk;
}

// Both calls run under the progress lock, so a reader that takes the lock sees the new name
// together with its tick.
void SetCurrentFile(AutoUpdateProgress& progress, const char* path) {
  std::lock_guard lock(progress.GetLock());
  progress.SetCurrentFile(path);
  progress.InternalTick(0);
}

// Appends a whole-file download of the entry and raises the totals for it.
void PlanDownload(const ReleaseManifestEntry& entry, const std::string& path,
                  std::vector<DownloadWork>& downloads, AutoUpdateProgress& progress) {
  downloads.push_back(DownloadWork{&entry, path});
  const bool serverCompressed = (entry.flags & Flags::Compressed) != 0;
  // Download work counts the bytes that travel. An entry of 1000 bytes that is 400 compressed adds
  // 400 when the server holds it compressed, otherwise 1000.
  progress.DeltaTotalBytes(AutoUpdateProgress::kDownloadWork,
                           serverCompressed ? entry.compressedSize : entry.size);
  // Compressed on the server only, or stored compressed but delivered plain.
  const uint32_t storage = entry.flags & (Flags::Compressed | Flags::CompressedInArchive);
  // Just one of the two flags means that the file has to be converted after the download, reading
  // one form and writing the other: 400 + 1000 = 1400 bytes of processing. With both flags or
  // neither, the stored form is the delivered form and nothing is added.
  if (storage == Flags::Compressed || storage == Flags::CompressedInArchive) {
    progress.DeltaTotalBytes(AutoUpdateProgress::kProcessingWork,
                             static_cast<int64_t>(entry.compressedSize) + entry.size);
  }
}

}  // namespace

// Picks a version from the server's list. With releases 3, 5 and 8, kNoVersion gives 8, a request
// for 5 gives 5, and a request for 4 fails instead of falling back to a neighbour. On failure
// `chosen` is not written here.
ErrorPtr ChooseProjectVersion(const ProductTarget& target, uint32_t requested,
                              IRemoteFileServer& server, AutoUpdateProgress* progress,
                              uint32_t& chosen) {
  LogInfo("%s: %s, 0x%08x", kChooseProjectVersion, target.id.c_str(), requested);
  if (IsCancelRequested(progress)) {
    return MakeFailure(kChooseProjectVersion, kCancelled, PatchResult::Cancelled);
  }
  std::vector<uint32_t> releases;
  // The list has to come back in ascending order: taking the last element as the newest and the
  // binary search below both depend on it.
  if (auto error = server.EnumerateAvailableReleases(target, progress, releases)) {
    return WrapFailure(kChooseProjectVersion, "Failed to enumerate available releases.",
                       std::move(error));
  }
  // Also guards the call of back() below, which needs at least one element.
  if (releases.empty()) return MakeFailure(kChooseProjectVersion, "No releases are available.");
  if (requested == kNoVersion) {
    chosen = releases.back();
    LogDetail("%s: User did not ask for a version, so %d was chosen", kChooseProjectVersion,
              static_cast<int32_t>(chosen));
    return nullptr;
  }
  if (!std::binary_search(releases.begin(), releases.end(), requested)) {
    return MakeFailure(kChooseProjectVersion, "Project release " +
                                                  std::to_string(static_cast<int32_t>(requested)) +
                                                  " is not available");
  }
  chosen = requested;
  LogDetail("%s: User asked for version %d and it was found", kChooseProjectVersion,
            static_cast<int32_t>(requested));
  return nullptr;
}

// Success with both results null means that there is no patch to use, which callers must accept as
// a normal answer. Both results are reset first and set together at the very end, so a failure
// halfway leaves neither of them filled.
ErrorPtr FindBestPatchForRelease(const ProductTarget& target, uint32_t targetVersion,
                                 IRemoteFileServer& server,
                                 std::unique_ptr<Common::PatchManifest>& patchManifest,
                                 std::unique_ptr<Common::ReleaseManifest>& sourceManifest,
                                 AutoUpdateProgress* progress, Common::TmpFs& tmpFs) {
  LogInfo("%s: (%s, 0x%08x)", kFindBestPatch, target.id.c_str(), targetVersion);
  patchManifest.reset();
  sourceManifest.reset();
  std::vector<uint32_t> versions;
  const HRESULT enumerated = EnumerateInstalledReleases(
      target.GetRoot(ProductDescriptor::kLocalRoot), target.id, target.Kind(), versions, false);
  if (enumerated < 0) {
    return MakeFailure(kFindBestPatch, "Failed to enumerate the installed releases.",
                       static_cast<PatchResult>(Common::ToPatchResult(enumerated)));
  }
  if (versions.empty()) {
    LogInfo("%s: No installed releases to patch from.", kFindBestPatch);
    return nullptr;
  }
  // Only the last listed release is tried as a source. If the server has no patch from it, the
  // function ends without asking about the others.
  const uint32_t source = versions.back();
  const std::string targetText = KUPS::VersionToString(targetVersion);
  BoolResult available = server.IsPatchAvailable(target, targetVersion, source);
  // Failing to get an answer is an error; the answer "no" is not, and ends the search with
  // success.
  if (available.IsFailure()) return std::move(available.GetFailure());
  if (!available.GetValue()) {
    LogInfo("%s: Did not find a patch from any installed release to \"%s\".", kFindBestPatch,
            targetText.c_str());
    return nullptr;
  }
  const std::string sourceText = KUPS::VersionToString(source);
  LogInfo("%s: Found a patch from \"%s\" to \"%s\".", kFindBestPatch, sourceText.c_str(),
          targetText.c_str());
  // Has to live until the manifest is parsed, since `local` refers to the path it holds.
  std::unique_ptr<Common::TmpFile> temp = tmpFs.CreateTempFile();
  if (!temp) return MakeFailure(kFindBestPatch, "Failed to create temporary file");
  const std::string remote = target.GetPatchManifestPath(targetVersion, source);
  const std::string& local = temp->GetPath();
  LogInfo("%s: Downloading manifest \"%s\" to \"%s\".", kFindBestPatch, remote.c_str(),
          local.c_str());
  DownloadFilesGetFileProgressCallback callback(progress);
  if (auto error = server.GetFile(remote, local, &callback,
                                  Common::PatchManifest::kMaxDownloadBytes)) {
    return WrapFailure(kFindBestPatch, "Failed to download manifest \"" + remote + "\".",
                       std::move(error));
  }
  LogInfo("%s: Parsing manifest \"%s\" downloaded to \"%s\".", kFindBestPatch, remote.c_str(),
          local.c_str());
  auto patch = std::make_unique<Common::PatchManifest>();
  const HRESULT loaded = patch->Load(local);
  if (loaded < 0) {
    return MakeFailure(kFindBestPatch,
                       "Failed to parse manifest \"" + remote + "\" downloaded to \"" + local +
                           "\".",
                       static_cast<PatchResult>(Common::ToPatchResult(loaded)));
  }
  LogInfo("%s: Loading manifest for the src releases being used.", kFindBestPatch);
  auto sourceRelease = std::make_unique<Common::ReleaseManifest>();
  const std::string sourcePath =
      target.GetReleasePath(ProductDescriptor::kLocalRoot, source) + Common::kReleaseManifestName;
  if (auto error = sourceRelease->LoadWithFix(sourcePath, TokenOf(progress))) {
    return WrapFailure(kFindBestPatch, "Failed to load the src manifest for the patch.",
                       std::move(error));
  }
  // The two are handed over as a pair because CalculateWorkStep looks up the source entry of each
  // patched file in the source manifest. A patch manifest alone would serve only for new files.
  patchManifest = std::move(patch);
  sourceManifest = std::move(sourceRelease);
  LogInfo("%s: Succeeded.", kFindBestPatch);
  return nullptr;
}

// Compares the version with the list of installed releases. `installed` is false on failure too,
// so the error has to be looked at first.
ErrorPtr IsReleaseInstalled(const ProjectScope& scope, uint32_t version, bool& installed) {
  installed = false;
  std::vector<uint32_t> versions;
  const HRESULT enumerated = EnumerateInstalledReleases(
      scope.root, scope.project, Common::ProductKind::Project, versions, false);
  // The code is fixed here, while FindBestPatchForRelease maps the result of the same call to a
  // PatchResult.
  if (enumerated < 0) {
    return MakeFailure(kIsReleaseInstalled, "Failed to enumerate installed releases.",
                       PatchResult::ReleaseEnumerationFailed);
  }
  // A plain search from front to back, so the order of the list does not matter here.
  installed = std::find(versions.begin(), versions.end(), version) != versions.end();
  LogDetail(installed ? "%s: Version is already installed" : "%s: Version not installed",
            kIsReleaseInstalled);
  return nullptr;
}

// Tells whether the file at the path is usable for the entry, and changes the disk while doing so.
// A missing file is neither valid nor an error. A present file that is not found valid is deleted,
// also when the check merely broke off, for example on cancellation. Plain contents of an entry
// that is stored compressed are compressed in place and then count as valid.
CheckFileResult CheckFile(const std::string& path, Common::TmpFs& tmpFs,
                          const ReleaseManifestEntry& entry, AutoUpdateProgress* progress) {
  CheckFileResult result;
  LogInfo("%s: (%s)", kCheckFile, path.c_str());
  LooseFile file(path);
  if (!file.Present()) return result;
  // Created only once something is known to be at the path. From here on, each return that has not
  // passed SetValid deletes the file.
  InvalidFileRemover remover(path);
  const CancellationToken* token = TokenOf(progress);

  // Without this flag the file lies on disk as plain contents, and one digest decides. With it,
  // the file may be in plain or compressed form, and the other branch tries both.
  if ((entry.flags & Flags::CompressedInArchive) == 0) {
    bool correct = false;
    if (auto error = file.IsMD5Correct(kCheckFile, entry, correct, token)) {
      result.error =
          WrapFailure(kCheckFile, "Failed while computing MD5 on existing file", std::move(error));
      return result;
    }
    result.valid = correct;
  } else {
    file.Close();  // it may be moved and rewritten
    std::unique_ptr<Common::TmpFile> temp = tmpFs.CreateTempFile();
    if (!temp) {
      result.error = MakeFailure(kCheckFile, "Failed to create temporary file");
      return result;
    }
    uint32_t size = 0;
    const HRESULT sized = Common::FileSysHelper::GetFileSize(path.c_str(), &size);
    if ((sized < 0)) {
      result.error = MakeFailure(kCheckFile, "Failed to get file size",
                                 static_cast<PatchResult>(Common::ToPatchResult(sized)));
      return result;
    }
    bool checked = false;
    // Equal size is only a hint at the plain form, and the digest decides. A compressed file that
    // happens to have this size fails the contents check and goes on to the stored check below.
    if (size == entry.size) {
      Common::FileDigestSource whole(path.c_str(), token);
      Common::EntryDigestResult contents = Common::CheckEntryDigest(
          entry.flags, entry.md5, entry.size, EntryBytes::kContents, whole);
      // Unread means that no digest was obtained, which is an error. A digest that differs only
      // means that the file is in another form or damaged.
      if (contents.match == EntryMatch::kUnread) {
        result.error =
            WrapFailure(kCheckFile, "Failed while computing MD5", std::move(contents.error));
        return result;
      }
      if (contents.match == EntryMatch::kMatch) {
        // The uncompressed contents: store them compressed.
        const HRESULT moved =
            Common::LocalFileSystem::MoveFileA(path.c_str(), temp->GetPath().c_str(), 3);
        if ((moved < 0)) {
          result.error = MakeFailure(kCheckFile, "Failed to move file",
                                     static_cast<PatchResult>(Common::ToPatchResult(moved)));
          return result;
        }
        // CompressedInArchive says that the file is stored compressed, but Compressed is what
        // names the format. Without it there is nothing to compress with.
        if ((entry.flags & Flags::Compressed) == 0) {
          LogFailure("%s: Compression format not specified", kCheckFile);
          result.error = MakeFailure(kCheckFile, "Compression format not specified");
          return result;
        }
        const HRESULT compressed =
            Common::ZLibHelper::CompressFile(temp->GetPath().c_str(), path.c_str());
        if ((compressed < 0)) {
          result.error = MakeFailure(kCheckFile, "Failed to compress file",
                                     static_cast<PatchResult>(Common::ToPatchResult(compressed)));
          return result;
        }
        LogInfo("%s: Validated uncompressed version of \"%s\" and compressed it", kCheckFile,
                path.c_str());
        result.valid = true;
        // Skips the stored check: the file just written rests on the digest of its plain contents,
        // taken before compression.
        checked = true;
      }
    }
    // The size differed or the contents did not match, so the file is now judged as the stored,
    // compressed form.
    if (!checked) {
      Common::FileDigestSource whole(path.c_str(), token);
      Common::EntryDigestResult stored =
          Common::CheckEntryDigest(entry.flags, entry.md5, entry.size, EntryBytes::kStored, whole);
      if (stored.match == EntryMatch::kUnsupported) {
        result.error = UnsupportedCompression(kCheckFile, entry.path);
        return result;
      }
      if (stored.match == EntryMatch::kUnread) {
        result.error = WrapFailure(kCheckFile, "Failed while calculating MD5 for zlib file",
                                   std::move(stored.error));
        return result;
      }
      result.valid = stored.match == EntryMatch::kMatch;
    }
  }
  if (result.valid) {
    remover.SetValid();
    LogInfo("%s: Found the file \"%s\" and verified MD5.", kCheckFile, path.c_str());
  }
  return result;
}

// Looks for a copy of the entry that an earlier, unfinished run left behind. `valid` reports a
// good copy, `removeFromArchive` a damaged one in an archive, and both false that nothing usable
// is there. Damage is an answer, not an error; errors are left for cancellation, unsupported
// compression and a damaged loose file that cannot be deleted. A damaged archived copy is only
// reported here and removed later by DeleteFilesFromArchivesStep.
ErrorPtr DoesFileExistWithCorrectMD5(const ProjectScope& scope, uint32_t releaseVersion,
                                     const ReleaseManifestEntry& entry, ManagedFs& managedFs,
                                     bool& valid, bool& removeFromArchive,
                                     const CancellationToken* token) {
  valid = false;
  removeFromArchive = false;
  const std::string release = KUPS::VersionToString(releaseVersion);
  const std::string entryVersion = KUPS::VersionToString(entry.version);
  LogDetail("%s: %s [%s] : \"%s\" [%s]", kDoesFileExist, scope.project.c_str(), release.c_str(),
            entry.path.c_str(), entryVersion.c_str());
  const auto cancelled = [&] { return token != nullptr && token->IsCancelled(); };

  if ((entry.flags & Flags::Archived) != 0) {
    std::string dataFile;
    uint32_t offset = 0;
    uint32_t size = 0;
    // Archives are searched by the entry's own version, not by that of the release being
    // installed.
    if (!managedFs.FindFile(entry.version, entry.path.c_str(), &dataFile, &offset, &size)) {
      return nullptr;
    }
    LogDetail(
        "%s: \"%s\" (%s) exists in an archive, probably due to interrupted installation.  "
        "Performing MD5 check.",
        kDoesFileExist, entry.path.c_str(), entryVersion.c_str());
    // The data file is read through the offset and size just found, so the digest covers this
    // entry's bytes and not the whole archive file.
    Common::FileDigestSource stored(dataFile.c_str(), static_cast<int32_t>(offset), size, token);
    Common::EntryDigestResult check =
        Common::CheckEntryDigest(entry.flags, entry.md5, entry.size, EntryBytes::kStored, stored);
    if (check.match == EntryMatch::kUnsupported) {
      return UnsupportedCompression(kDoesFileExist, entry.path);
    }
    // A digest that could not be read is taken for damage: after the warning, `correct` becomes
    // false and the entry is marked for removal. Only cancellation leaves here as an error.
    if (check.match == EntryMatch::kUnread) {
      if (check.error && check.error->code == ToCode(PatchResult::Cancelled)) {
        return std::move(check.error);
      }
      if (check.reader == DigestReader::kZlib) {
        LogWarning("%s: Failed while calculating MD5 for archived file \"%s\", assuming corrupt.",
                   kDoesFileExist, entry.path.c_str());
      } else {
        LogWarning("%s: Failed while computing MD5 for uncompressed file \"%s\", assuming corrupt.",
                   kDoesFileExist, entry.path.c_str());
      }
    }
    const bool correct = check.match == EntryMatch::kMatch;
    // Tested before the verdict is used, because a check cut short by cancellation must not pass
    // for damage and get a good copy removed.
    if (cancelled()) return MakeFailure(kDoesFileExist, kCancelled, PatchResult::Cancelled);
    if (correct) {
      LogDetail("%s: \"%s\" (%s) exists in archive and passed the MD5 check.", kDoesFileExist,
                entry.path.c_str(), entryVersion.c_str());
      valid = true;
    } else {
      LogWarning("%s: \"%s\" (%s) exists, but failed the MD5 check.", kDoesFileExist,
                 entry.path.c_str(), entryVersion.c_str());
      removeFromArchive = true;
    }
    return nullptr;
  }

  const std::string local = LocalPath(scope, releaseVersion, entry);
  LooseFile file(local);
  if (!file.Present()) return nullptr;
  LogDetail(
      "%s: \"%s\" (%s) exists loose, probably due to interrupted installation.  Performing MD5 "
      "check.",
      kDoesFileExist, entry.path.c_str(), entryVersion.c_str());
  bool correct = false;
  // As in the archive branch, a failed digest counts as damage and only cancellation is passed on.
  if (auto error = file.IsMD5Correct(kDoesFileExist, entry, correct, token)) {
    if (error->code == ToCode(PatchResult::Cancelled)) return error;
    LogWarning("%s: Failed while computing MD5 on \"%s\", assuming corrupt.", kDoesFileExist,
               local.c_str());
    correct = false;
  }
  // Must come before the deletion below, so that a cancelled check does not cost a good file.
  if (cancelled()) return MakeFailure(kDoesFileExist, kCancelled, PatchResult::Cancelled);
  if (correct) {
    LogDetail("%s: \"%s\" (%s) exists and passed the MD5 check.", kDoesFileExist,
              entry.path.c_str(), entryVersion.c_str());
    valid = true;
    return nullptr;
  }
  LogWarning("%s: \"%s\" (%s) exists, but failed the MD5 check.", kDoesFileExist,
             entry.path.c_str(), entryVersion.c_str());
  // Deleted at once, so that the replacement does not meet the damaged file. If that fails, the
  // whole check fails.
  if (!ForceDeleteFile(local.c_str())) {
    return MakeFailure(kDoesFileExist, "Failed to delete \"" + local + "\" from disk.");
  }
  return nullptr;
}

// Sends each entry down a chain and stops at the first link that fits: already in place, copy from
// an installed release, loose file to archive, patch, whole download. An entry thus lands on at
// most one of the copy, archive, patch and download lists; removal from archives is listed
// separately. The lists are only appended to. A null patch manifest means no patching.
ErrorPtr CalculateWorkStep(const ProjectScope& scope, uint32_t targetVersion,
                           const Common::ReleaseManifest& target,
                           const std::vector<std::unique_ptr<Common::ReleaseManifest>>& installed,
                           const Common::PatchManifest* patchManifest,
                           const Common::ReleaseManifest* sourceManifest, WorkLists& lists,
                           AutoUpdateProgress& progress, Common::TmpFs& tmpFs,
                           ManagedFs& managedFs) {
  StepTimer timer(kCalculate);
  LogInfo("%s: ", kCalculate);
  if (progress.GetCancelRequested()) {
    return MakeFailure(kCalculate, kCancelled, PatchResult::Cancelled);
  }
  const CancellationToken* token = progress.GetCancellationToken();
  Common::CreateDirectoryAndIntermediatePaths folders;
  constexpr uint32_t kDownload = AutoUpdateProgress::kDownloadWork;
  constexpr uint32_t kProcessing = AutoUpdateProgress::kProcessingWork;

  for (const ReleaseManifestEntry& entry : target.mEntries) {
    SetCurrentFile(progress, entry.path.c_str());
    if (progress.GetCancelRequested()) {
      return MakeFailure(kCalculate, kCancelled, PatchResult::Cancelled);
    }
    const std::string path = LocalPath(scope, targetVersion, entry);
    // Prepared before any choice is made, because copying, patching and downloading all have this
    // path as their destination.
    if (auto error = folders.DoFullPath(path)) {
      return WrapFailure(kCalculate, "Failed to prepare path", std::move(error));
    }

    bool needed = true;  // the file must still be brought in
    // Managed and archived files are kept by entry version, not by release, so when an installed
    // release holds the same entry, finding the file is enough and no digest is computed. Loose
    // files belong to one release and have to be checked or copied.
    if (const Common::ReleaseManifest* holder = FindNewestReleaseHoldingEntry(installed, entry)) {
      // Only logs. `needed` stays true, so the entry goes on down the chain and is brought in
      // again.
      const auto replaced = [&] {
        LogFailure(
            "%s: Failed to find managed file \"%s\" which should be part of a previously "
            "installed release.  File will be replaced.",
            kCalculate, path.c_str());
      };
      if ((entry.flags & Flags::Managed) != 0) {
        if (FileExists(path.c_str())) continue;
        replaced();
      } else if ((entry.flags & Flags::Archived) != 0) {
        std::string dataFile;
        uint32_t offset = 0;
        uint32_t size = 0;
        if (managedFs.FindFile(entry.version, entry.path.c_str(), &dataFile, &offset, &size)) {
          continue;
        }
        replaced();
      } else {
        // A failed check counts as invalid.
        if (CheckFile(path, tmpFs, entry, &progress).valid) {
          LogInfo(
              "%s: File \"%s\" is already present and valid, probably due to previously "
              "interrupted install.",
              kCalculate, path.c_str());
          continue;
        }
        const std::string source =
            Common::GetDeployPath(scope.root, scope.project, Common::ProductKind::Project,
                                  holder->mVersion) +
            entry.path;
        // When the other release lacks the file, nothing is listed here and the entry goes on to
        // patch or download.
        if (FileExists(source.c_str())) {
          lists.mFilesToCopy.push_back(CopyWork{&entry, path, source, holder->mVersion});
          // Counted twice, once for reading and once for writing: 500 bytes add 1000.
          // CopyFilesStep reports the same amount as completed, so the two must be changed
          // together.
          progress.DeltaTotalBytes(kProcessing, 2 * static_cast<int64_t>(entry.size));
          LogInfo("%s: File \"%s\" (%u bytes) will be copied from another release", kCalculate,
                  path.c_str(), entry.size);
          continue;
        }
      }
    } else {
      // No installed release holds this entry, so a copy found now has nothing to vouch for it and
      // is accepted only after its digest is checked.
      bool valid = false;
      bool removeFromArchive = false;
      if (auto error = DoesFileExistWithCorrectMD5(scope, targetVersion, entry, managedFs, valid,
                                                   removeFromArchive, token)) {
        return WrapFailure(kCalculate, "Failure while looking for and checking existing file",
                           std::move(error));
      }
      // The entry is listed for removal and also goes on to be brought in again. The removal has
      // to run before the new copy is added, as both use the same version and path.
      if (removeFromArchive) lists.mFilesToDeleteFromArchives.push_back(&entry);
      if (valid) needed = false;
    }
    if (!needed) continue;

    // An entry meant for an archive can lie loose at its path when an earlier run stopped before
    // adding it. If it is good, only the archiving is left to do; if it is damaged, CheckFile has
    // deleted it.
    if ((entry.flags & Flags::Archived) != 0 && CheckFile(path, tmpFs, entry, &progress).valid) {
      lists.mFilesToArchive.push_back(ArchiveWork{&entry, path});
      LogInfo("%s: File \"%s\" was found and must be from interrupted update.  Will be archived.",
              kCalculate, path.c_str());
      continue;
    }

    if (patchManifest != nullptr) {
      const Common::PatchManifestEntry* patch = FindPatchEntry(*patchManifest, entry);
      if (patch == nullptr) {
        LogInfo(
            "%s: Looked for \"%s\" in patch from release 0x%08x to 0x%08x but did not find it.  "
            "Will download whole file instead.",
            kCalculate, entry.path.c_str(), patchManifest->mSourceVersion,
            patchManifest->mDestinationVersion);
      } else if ((patch->flags & Common::PatchEntryFlags::NewFile) != 0) {
        // A new file has no predecessor, so the source entry is null and the patch itself is the
        // only input. Only its download is counted.
        lists.mFilesToPatch.push_back(PatchWork{patch, nullptr, &entry, path, true});
        progress.DeltaTotalBytes(kDownload, patch->size);
        LogInfo("%s: New File \"%s\" (%u bytes) will be created by patching", kCalculate,
                path.c_str(), entry.size);
        continue;
      } else if (const ReleaseManifestEntry* source =
                     sourceManifest != nullptr ? FindManifestEntry(*sourceManifest, entry.path)
                                               : nullptr) {
        lists.mFilesToPatch.push_back(PatchWork{patch, source, &entry, path, false});
        // With a patch of 100 bytes, a source of 1000 and a result of 1200, the download is 100. A
        // compressed patch adds 200 of processing for unpacking it. Unless the file is unchanged,
        // 1000 + 1200 + 100 = 2300 more are added for applying it.
        progress.DeltaTotalBytes(kDownload, patch->size);
        if ((patch->flags & Common::PatchEntryFlags::Compressed) != 0) {
          progress.DeltaTotalBytes(kProcessing, 2 * static_cast<int64_t>(patch->size));
        }
        if ((patch->flags & Common::PatchEntryFlags::Unchanged) == 0) {
          progress.DeltaTotalBytes(kProcessing, static_cast<int64_t>(source->size) + entry.size +
                                                    patch->size);
        }
        LogInfo("%s: File \"%s\" (%u bytes) will be created by patching", kCalculate,
                path.c_str(), entry.size);
        continue;
      } else {
        // A patch without its source cannot be applied, so this is logged and the entry falls
        // through to the whole download.
        LogFailure(
            "%s: Found file in patch manifest but could not find it in the source release "
            "manifest: %s",
            kCalculate, entry.path.c_str());
      }
    }

    // The last resort, reached when no earlier link took the entry.
    PlanDownload(entry, path, lists.mFilesToDownload, progress);
    LogInfo("%s: File \"%s\" (%u bytes) will be downloaded (%u bytes compressed)", kCalculate,
            path.c_str(), entry.size, entry.compressedSize);
  }
  return nullptr;
}

// Brings files over from installed releases. Files of `movableRelease` are moved, which takes them
// away from that release, so it must be one that is being given up. The files of other releases
// are copied and stay intact. The first failure ends the step, and files already brought over stay
// in place.
HRESULT CopyFilesStep(const std::vector<CopyWork>& files, uint32_t movableRelease,
                      AutoUpdateProgress& progress) {
  StepTimer timer(kCopyFilesStep);
  for (const CopyWork& work : files) {
    if (progress.GetCancelRequested()) {
      LogFailure("%s: %s", kCopyFilesStep, kCancelled);
      return kEAbort;
    }
    bool moved = false;
    if (work.mSourceRelease == movableRelease) {
      moved = Common::LocalFileSystem::MoveFileA(work.mSourcePath.c_str(), work.mLocalPath.c_str(),
                                                 2) >= 0;
      if (!moved) {
        LogWarning("%s: Move failed for \"%s\", attempting to copy instead.", kCopyFilesStep,
                   work.mSourcePath.c_str());
      }
    }
    // Reached for releases that must stay whole and also after a failed move, so a move that is
    // not possible costs only time.
    if (!moved) {
      const HRESULT copied = Common::LocalFileSystem::CopyFileA(work.mSourcePath.c_str(),
                                                                work.mLocalPath.c_str(), false);
      if (copied < 0) {
        LogFailure("%s: Failed to copy unmanaged file \"%s\" from previous install.",
                   kCopyFilesStep, work.mSourcePath.c_str());
        return copied;
      }
    }
    LogInfo("%s: Copied unmanaged file \"%s\" from a previous install.", kCopyFilesStep,
            work.mEntry->path.c_str());
    AutoUpdateProgress::AutoTimer work1(progress, AutoUpdateProgress::kProcessingWork,
                                        AutoUpdateProgress::kCodeProcessing);
    // The same amount as planned, also after a move that copied nothing, so that the total is
    // reached. The size is widened before doubling: 3,000,000,000 bytes give 6,000,000,000, which
    // does not fit in 32 bits.
    work1.DeltaBytesCompleted(2 * static_cast<uint64_t>(work.mEntry->size));
  }
  return kSOk;
}

// Puts good loose files into the archives and then deletes the loose copies. The three parts must
// stay in this order: add, flush, delete.
ErrorPtr ArchiveFilesStep(const std::vector<ArchiveWork>& files,
                          std::vector<DownloadWork>& downloads, ManagedFs& managedFs,
                          AutoUpdateProgress& progress) {
  StepTimer timer(kArchiveFilesStep);
  std::vector<std::string> archived;
  for (const ArchiveWork& work : files) {
    if (progress.GetCancelRequested()) {
      return MakeFailure(kArchiveFilesStep, kCancelled, PatchResult::Cancelled);
    }
    const ReleaseManifestEntry& entry = *work.mEntry;
    SetCurrentFile(progress, entry.path.c_str());
    // A failed add does not end the step. The entry is planned as a whole download instead, with
    // its totals raised now, and its loose file is not put on the list to delete.
    if (managedFs.AddFile(entry.version, entry.path.c_str(), work.mLocalPath.c_str()) < 0) {
      LogFailure(
          "%s: Failed to archive file \"%s\" from interrupted update.  Will attempt to "
          "download/patch.",
          kArchiveFilesStep, entry.path.c_str());
      PlanDownload(entry, work.mLocalPath, downloads, progress);
      continue;
    }
    LogInfo("%s: Archived naked file \"%s\" from a previous interrupted update.",
            kArchiveFilesStep, entry.path.c_str());
    archived.push_back(work.mLocalPath);
  }
  // Until the archives are written, the loose files are the copies to rely on. Deleting them
  // before this succeeds could lose the contents.
  if (auto error = managedFs.Flush()) {
    return WrapFailure(kArchiveFilesStep, "Failed to write files to archives.", std::move(error));
  }
  const HRESULT deleted = DeleteFiles(archived, progress);
  if (deleted < 0) {
    return MakeFailure(kArchiveFilesStep,
                       "Failed to delete one or more source files after adding to archive file.",
                       static_cast<PatchResult>(Common::ToPatchResult(deleted)));
  }
  return nullptr;
}

// Removes the damaged archived copies found by CalculateWorkStep. One Flush at the end serves all
// removals, and a failed removal returns before reaching it. Cancellation is not tested here.
ErrorPtr DeleteFilesFromArchivesStep(const std::vector<const ReleaseManifestEntry*>& entries,
                                     ManagedFs& managedFs, AutoUpdateProgress& progress) {
  StepTimer timer(kDeleteFromArchivesStep);
  for (const ReleaseManifestEntry* entry : entries) {
    SetCurrentFile(progress, entry->path.c_str());
    const HRESULT removed = managedFs.RemoveFile(entry->version, entry->path.c_str());
    if (removed < 0) {
      // "0x" with eight digits and the closing zero takes 11 characters, so 16 are enough for any
      // version.
      char version[16];
      std::snprintf(version, sizeof version, "0x%08x", entry->version);
      return MakeFailure(kDeleteFromArchivesStep,
                         "Failed to delete unneeded managed file " + std::string(version) +
                             ":\"" + entry->path + "\".",
                         static_cast<PatchResult>(Common::ToPatchResult(removed)));
    }
  }
  return managedFs.Flush();
}

// Gives loose Windows programs of the release their executable mark. A file that is missing, is a
// link or cannot be marked only causes a warning and does not stop the installation.
void MarkExecutablesStep(const Common::ReleaseManifest& target, const std::string& root) {
  const std::string deploy = root + "/projects/" + target.mName + "/releases/" +
                             KUPS::VersionToString(target.mVersion) + "/deploy/";
  for (const ReleaseManifestEntry& entry : target.mEntries) {
    // Managed and archived files do not lie in the deploy folder, so the path built below would
    // not lead to them.
    if ((entry.flags & (Flags::Managed | Flags::Archived)) != 0 || !IsExecutableName(entry.path)) {
      continue;
    }
    const std::string path = deploy + entry.path;
    if (!IsPlainFile(path) || !Platform::GetFileSystem().SetExecutable(path.c_str())) {
      LogWarning("%s: Could not mark \"%s\" executable.", kMarkExecutables, path.c_str());
    }
  }
}

// Starts the run-once programs one after another in manifest order, waiting for each, and ends at
// the first that cannot be started or waited for. Programs that ran before a failure or
// cancellation are not undone.
HRESULT ExecuteRunMeFilesStep(const Common::ReleaseManifest& target, const std::string& root,
                              AutoUpdateProgress& progress, bool verifiedTls, ErrorPtr* refusal) {
  StepTimer timer(kRunMeStep);
  const std::string release = KUPS::VersionToString(target.mVersion);
  for (const ReleaseManifestEntry& entry : target.mEntries) {
    if (progress.GetCancelRequested()) {
      LogFailure("%s: %s", kRunMeStep, kCancelled);
      return kEAbort;
    }
    if ((entry.flags & Flags::RunOnce) == 0) continue;
    // The file on disk would be in compressed form, which cannot be started.
    if ((entry.flags & Flags::CompressedInArchive) != 0) {
      LogFailure("%s: Unsupported compression specified for: \"%s\".", kRunMeStep,
                 entry.path.c_str());
      return kEFail;
    }
    std::string path;
    if ((entry.flags & Flags::Managed) != 0) {
      path = root + "/projects/" + target.mName + "/managedfiles/" +
             KUPS::VersionToString(entry.version) + "/" + entry.path;
    } else if ((entry.flags & Flags::Archived) != 0) {
      LogFailure("%s: File \"%s\" is marked as run-me-once, but is in an archive", kRunMeStep,
                 entry.path.c_str());
      return kEFail;
    } else {
      path = root + "/projects/" + target.mName + "/releases/" + release + "/deploy/" + entry.path;
    }
    // The manifest's MD5 is the program's only check: it must be authentic.
    if (!verifiedTls) {
      LogFailure(
          "%s: Run-me file \"%s\" was not started: its release manifest did not come over a "
          "verified TLS connection",
          kRunMeStep, path.c_str());
      // The returned result carries no text, so the reason for the refusal goes out through this
      // optional pointer. It is set only in this case; other failures leave it untouched.
      if (refusal != nullptr) {
        *refusal = MakeFailure(kRunMeStep, "run-me file " + entry.path +
                                               " needs its release manifest over verified TLS");
      }
      return kEFail;
    }
    if (const HRESULT ran = RunProgram(path); ran < 0) return ran;
  }
  return kSOk;
}

}  // namespace Kest::KUPS::Patching::UpdateAndInstallShared

namespace Kest::KUPS::Patching {

// Replaces the whole runner. An empty list goes back to starting programs directly.
void SetRunMeRunner(std::vector<std::string> runner) {
  UpdateAndInstallShared::RunMeRunner() = std::move(runner);
}

// Deletes the files in order and stops at the first failure or cancellation; files deleted before
// that stay deleted. The caller gets only a result code, and the path that failed is named in the
// log. The using directive gives access to SetCurrentFile, which is local to the namespace above.
HRESULT DeleteFiles(const std::vector<std::string>& paths, AutoUpdateProgress& progress) {
  using namespace UpdateAndInstallShared;
  StepTimer timer(kDeleteFiles);
  for (const std::string& path : paths) {
    SetCurrentFile(progress, path.c_str());
    if (progress.GetCancelRequested()) return kEAbort;
    if (!ForceDeleteFile(path.c_str())) {
      LogFailure("%s: Failed to delete file: \"%s\"", kDeleteFiles, path.c_str());
      return kEFail;
    }
  }
  return kSOk;
}

}  // namespace Kest::KUPS::Patching
