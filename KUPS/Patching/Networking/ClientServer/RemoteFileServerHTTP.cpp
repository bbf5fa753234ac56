/*
 * Answers questions about a product's releases over one download connection and turns download
 * progress into byte counts and cancellation. EnumerateAvailableReleases fetches the listing into
 * a temporary file, parses it, and then settles whether that result or the cached copy on disk
 * counts. That choice reads the status of the connection's last answer, so no other request may
 * run on the connection between the download and the check. The progress adapter is called during
 * a transfer and ends it by returning a failure code.
 */
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"

#include <algorithm>
#include <cerrno>

#include "KUPS/Common/LogError.h"
#include "KUPS/Common/ManifestNames.h"
#include "KUPS/Common/ScopedFileClose.h"
#include "KUPS/Common/SharedFile.h"
#include "KUPS/Common/TmpFs.h"
#include "KUPS/Common/Version.h"
#include "foundation/FatalReport.h"
#include "foundation/Path.h"
#include "platform/FileSystem.h"

namespace Kest::KUPS::Patching {
namespace {

using Common::ErrorPtr;
using Common::MakeFailure;
using Common::WrapFailure;

constexpr const char* kGetFileSize = "Kest::KUPS::Patching::RemoteFileServerHTTP::GetFileSize";
constexpr const char* kFileExists = "Kest::KUPS::Patching::RemoteFileServerHTTP::FileExists";
constexpr const char* kEnumerate =
    "Kest::KUPS::Patching::RemoteFileServerHTTP::EnumerateAvailableReleases";
constexpr const char* kIsPatchAvailable =
    "Kest::KUPS::Patching::RemoteFileServerHTTP::IsPatchAvailable";
constexpr const char* kProgressCallback =
    "Kest::KUPS::Patching::DownloadFilesGetFileProgressCallback::GetFileProgressCallback";
constexpr const char* kRetrieve = "Kest::KUPS::Patching::RetrieveReleaseListing";
constexpr const char* kParse = "Kest::KUPS::Patching::ParseReleaseListing";

// Shared by GetFileSize and IsPatchAvailable. The latter keeps one log line per retry, two for
// three attempts, so a higher count here needs more entries in kRetryLines.
constexpr int kAttempts = 3;
// Longest part of a listing line that is kept (a version needs 15 bytes).
constexpr size_t kLineRoom = 1024;

FILE* OpenFile(const std::string& path, const char* mode) {
  FILE* file = nullptr;
  Reader::kups_fopen_s(&file, path.c_str(), mode);
  return file;
}

// The next line without its line feed (and the CR of CR LF), at most
// kLineRoom bytes of it (the rest is skipped). False at the end of the
// stream or on an error.
bool ReadLine(FILE* stream, std::string& line) {
  line.clear();
  int c;
  bool any = false;
  bool cr = false;
  while ((c = std::getc(stream)) != EOF && c != '\n') {
    any = true;
    // Holds whether the last byte read was a CR, even when the line is full and the byte is not
    // kept. A CR inside the line therefore stays.
    cr = c == '\r';
    if (line.size() < kLineRoom) line.push_back(static_cast<char>(c));
  }
  if (cr && !line.empty() && line.back() == '\r') line.pop_back();
  // An empty line still counts as a line, and so does a last line with no line feed. For "1\n\n2"
  // the calls give "1", an empty line and "2", then false.
  return (any || c == '\n') && !std::ferror(stream);
}

// Writes the listing cache; deletes it when that fails.
void WriteListingCache(const std::string& path, const std::vector<uint32_t>& versions) {
  FILE* file = OpenFile(path, "wb");
  Common::ScopedFileClose closer(&file);
  bool written = file != nullptr;
  for (size_t i = 0; written && i < versions.size(); ++i) {
    const std::string line = VersionToString(versions[i]) + "\n";
    written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
  }
  // Buffered bytes may reach the disk only at the close, so its result counts as much as that of
  // the writes.
  if (closer.Close() != 0) written = false;
  // A cache cut off in the middle could still parse as a shorter listing, so none is kept rather
  // than a partial one.
  if (!written) DeleteFileIfExists(path.c_str());
}

}  // namespace

// --- the server ---

ErrorPtr RemoteFileServerHTTP::GetFile(const std::string& remotePath,
                                       const std::string& localPath,
                                       Common::IGetFileProgress* progress, uint64_t maxBytes) {
  return mConnection->GetFile(remotePath, localPath, progress, maxBytes);
}

HRESULT RemoteFileServerHTTP::GetFileSize(const std::string& remotePath, uint32_t* size) {
  HRESULT result = kEFail;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    *size = 0;
    bool exists = false;
    result = mConnection->GetFileSize(remotePath, &exists, size);
    // Any success ends the loop, also for a missing file; the caller can't tell that from an empty
    // file by the size. After three failures the last code is returned.
    if (result >= 0) break;
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Error retrieving file, retrying",
              kGetFileSize);
  }
  return result;
}

// Asks once, without a retry. The result holds either the failure or the answer, so a failed check
// is never read as "missing".
BoolResult RemoteFileServerHTTP::FileExists(const std::string& remotePath) {
  bool exists = false;
  if (mConnection->FileExists(remotePath, &exists) < 0)
    return MakeFailure(kFileExists, "Failed to check if file exists: " + remotePath);
  return exists;
}

ErrorPtr RemoteFileServerHTTP::EnumerateAvailableReleases(const ProductTarget& target,
                                                          AutoUpdateProgress* progress,
                                                          std::vector<uint32_t>& releases) {
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (\"%s\", \"%s\")", kEnumerate,
            target.id.c_str(), target.region.c_str());
  // RetrieveReleaseListing accepts an empty region, so the demand for one has to be made here.
  if (target.region.empty())
    return MakeFailure(kEnumerate,
                       "No region code provided, cannot enumerate available releases for, \"" +
                           target.id + "\".");
  std::vector<uint32_t> downloaded;
  ErrorPtr failure;
  RetrieveReleaseListing(failure, target, this, progress, downloaded);
  if (failure) return WrapFailure(kEnumerate, "Error retrieving release listing", std::move(failure));

  const std::string cachePath = target.GetReleaseListingPath(ProductDescriptor::kLocalRoot);
  std::vector<uint32_t> cached;
  // Before the first listing is kept there is none: nothing to open, and no
  // failure. Anything else that cannot be opened is logged by the open.
  Platform::FileStatus entry;
  // Cleared first so that an ENOENT left by an earlier call can't pass for the reason of this
  // failure.
  errno = 0;
  const bool absent =
      !Platform::GetFileSystem().LinkStatus(cachePath.c_str(), &entry) && errno == ENOENT;
  FILE* cache = absent ? nullptr : OpenFile(cachePath, "rb");
  Common::ScopedFileClose cacheCloser(&cache);
  // The parser keeps the versions before a bad line, so they must be dropped here or half a cache
  // would be compared with the download.
  if (cache != nullptr && ParseReleaseListing(cache, cached)) cached.clear();  // bad: empty
  // Closed before the cache may be written again under the same path.
  cacheCloser.Close();
  // Ascending order is what the interface promises, and it makes back() the newest release in the
  // comparison below.
  std::sort(downloaded.begin(), downloaded.end());
  std::sort(cached.begin(), cached.end());

  bool exists = false;
  long status = 0;
  std::vector<uint32_t>* result = &downloaded;
  // Status 304 means "not modified" and comes without a body, so the download holds no versions to
  // use and the cache stands in for it.
  if (mConnection->DoesFileExistFromLastHeader(&exists, &status) >= 0 && status == 304) {
    LogPrintf(kLogAlways, Log::FailureCategories(),
              "%s: Using cached releaselisting as downloaded releaselisting was not modified.",
              kEnumerate);
    // Example: a download of {3, 7} against a cache of {3, 9} compares 7 with 9 and keeps the
    // cache, file included. With equal newest versions the download wins and the cache is
    // rewritten.
    result = &cached;
  } else if (!downloaded.empty() && !cached.empty() && downloaded.back() < cached.back()) {
    LogPrintf(kLogAlways, Log::FailureCategories(),
              "%s: Using cached releaselisting as downloaded releaselisting is older than cached "
              "releaselisting.",
              kEnumerate);
    result = &cached;
  } else {
    WriteListingCache(cachePath, downloaded);
  }
  // Replaces what the caller's vector held, unlike the parser, which appends.
  releases = std::move(*result);
  return nullptr;
}

BoolResult RemoteFileServerHTTP::IsPatchAvailable(const ProductTarget& target,
                                                  uint32_t targetVersion,
                                                  uint32_t sourceVersion) {
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (\"%s\", 0x%08x, 0x%08x)", kIsPatchAvailable,
            target.id.c_str(), targetVersion, sourceVersion);
  // Both versions must be real ones, since together they form the manifest's path.
  if (sourceVersion == kNoVersion) FatalAssertionFailure("ALE-FEEDA5FF");
  if (targetVersion == kNoVersion) FatalAssertionFailure("ALE-B82315AA");
  const std::string path = target.GetPatchManifestPath(targetVersion, sourceVersion);
  static constexpr const char* kRetryLines[] = {
      "%s: Error checking for patch manifest file, retrying",
      "%s: Error checking for patch manifest file, retrying a second time"};
  HRESULT result = kEFail;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool exists = false;
    result = mConnection->FileExists(path, &exists);
    // "Not there" is a valid answer and is returned at once; only a failed request is tried again.
    if (result >= 0) return exists;
    // The third failure logs no retry, as none follows; it goes into the returned error with the
    // patch result made from its code.
    if (attempt + 1 < kAttempts)
      LogPrintf(kLogError, Log::FailureCategories(), kRetryLines[attempt], kIsPatchAvailable);
  }
  return MakeFailure(kIsPatchAvailable,
                     "Checking for patch manifest file failed after three attempts, giving up.",
                     static_cast<PatchResult>(Common::ToPatchResult(result)));
}

// --- the progress adapter ---

HRESULT DownloadFilesGetFileProgressCallback::GetFileProgressCallback(uint32_t bytes) {
  // Tested before anything else, so a stopping manager ends the transfer without counting the
  // bytes or logging a cancellation.
  if (mStopFlag != nullptr && mStopFlag->load()) return kEAbort;
  // The timer's progress object goes first; the watched one serves the adapter built without a
  // timer. With neither, the stop flag alone can end the download.
  AutoUpdateProgress* progress = mTimer != nullptr ? &mTimer->Progress() : mWatched;
  if (progress == nullptr) return kSOk;
  if (mTimer != nullptr && (mFlags & kDoNotCountBytes) == 0) {
    mTimer->DeltaBytesCompleted(bytes);
    std::lock_guard<std::recursive_mutex> lock(progress->GetLock());
    progress->InternalTick(0);
  }
  // Reached with kDoNotCountBytes set as well, so uncounted downloads can still be cancelled.
  if (progress->GetCancelRequested()) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: %s", kProgressCallback,
              kCancelledMessage);
    return kEAbort;
  }
  return kSOk;
}

void DownloadFilesGetFileProgressCallback::ResetProgress() {
  // The same test as for counting: where no bytes were added, none may be taken back.
  if ((mFlags & kDoNotCountBytes) != 0 || mTimer == nullptr) return;
  AutoUpdateProgress& progress = mTimer->Progress();
  // Example: an attempt fails after 300 of 1000 bytes; without the rewind the full second attempt
  // would bring the count to 1300.
  std::lock_guard<std::recursive_mutex> lock(progress.GetLock());
  // The failed attempt's bytes come again with the next one.
  mTimer->Rewind();
  progress.InternalTick(0);
}

// --- the listing ---

void RetrieveReleaseListing(ErrorPtr& error, const ProductTarget& target,
                            IRemoteFileServer* server, AutoUpdateProgress* progress,
                            std::vector<uint32_t>& versions) {
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (\"%s\", \"%s\")", kRetrieve,
            target.id.c_str(), target.region.c_str());
  if (target.id.empty()) {
    error = MakeFailure(kRetrieve, "Empty project name, aborting.");
    return;
  }
  // Both become parts of paths on disk and on the server.
  if (!Common::IsSafeManifestName(target.id) ||
      (!target.region.empty() && !Common::IsSafeManifestName(target.region))) {
    error = MakeFailure(kRetrieve, "Unsafe project name or region \"" + target.id + "\", \"" +
                                       target.region + "\", aborting.");
    return;
  }
  Common::TmpFs area(target.GetRoot(ProductDescriptor::kLocalRoot), "release_listing", nullptr);
  std::unique_ptr<Common::TmpFile> file = area.CreateTempFile();
  if (file == nullptr) {
    error = MakeFailure(kRetrieve, "Failed to create a temporary file for the release listing.");
    return;
  }
  const std::string remotePath = target.GetReleaseListingPath(ProductDescriptor::kRemoteRoot);
  {
    // The inner scope ends the timer with the download, so opening and parsing the file is not
    // timed as download work.
    std::unique_ptr<AutoUpdateProgress::AutoTimer> timer;
    if (progress != nullptr)
      timer = std::make_unique<AutoUpdateProgress::AutoTimer>(
          *progress, AutoUpdateProgress::kDownloadWork, AutoUpdateProgress::kCodeDownload);
    // No stop flag is given, so cancellation comes from the progress object; when that is null
    // too, the callback lets the transfer run on.
    DownloadFilesGetFileProgressCallback callback(
        timer.get(), nullptr, DownloadFilesGetFileProgressCallback::kDoNotCountBytes);
    if (ErrorPtr failure =
            server->GetDocument(remotePath, file->GetPath(), &callback, kMaxReleaseListingBytes)) {
      error = WrapFailure(kRetrieve, "Failed to download listing file from \"" + remotePath + "\".",
                          std::move(failure));
      return;
    }
  }
  FILE* stream = OpenFile(file->GetPath(), "rb");
  // Declared after the temporary file, so the stream is closed before that file object goes.
  Common::ScopedFileClose closer(&stream);
  if (stream == nullptr) {
    error = MakeFailure(kRetrieve, "Failed to open \"" + file->GetPath() + "\".");
    return;
  }
  // Also sets the error to null on success. After a bad line the versions before it stay in the
  // caller's vector.
  error = ParseReleaseListing(stream, versions);
}

ErrorPtr ParseReleaseListing(FILE* stream, std::vector<uint32_t>& versions) {
  std::string line;
  while (ReadLine(stream, line)) {
    // ReadLine has already taken off the CR, so a blank line ending in CR LF is skipped as well.
    if (line.empty()) continue;
    uint32_t version = 0;
    if (!StringToVersion(line.c_str(), &version))
      return MakeFailure(kParse,
                         "Failed to create version number from release listing entry \"" +
                             line + "\"");
    // Order and duplicates stay as listed; sorting is left to EnumerateAvailableReleases.
    versions.push_back(version);
  }
  return nullptr;
}

}  // namespace Kest::KUPS::Patching
