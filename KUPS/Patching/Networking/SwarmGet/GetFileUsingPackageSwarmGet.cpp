/*
 * Decides for each file of a download whether it is fetched alone or taken from a package, called
 * a bin, that is downloaded whole. Init loads the package manifest, and without one no file comes
 * from a package. The caller then announces its files with AddFileToNextJob, which adds up the
 * needed bytes per bin and marks a bin at 75 percent. GetPackageForFile reads those marks, so the
 * announcing has to come first; it downloads a marked bin on the first request and shares the
 * local file afterwards.
 */
#include "KUPS/Patching/Networking/SwarmGet/GetFileUsingPackageSwarmGet.h"

#include <algorithm>
#include <strings.h>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Common/RepositoryPaths.h"

namespace Kest::KUPS::Patching {
namespace {

using Common::ErrorPtr;
using Common::MakeFailure;
using Common::PackageManifest;
using Common::WrapFailure;

constexpr const char* kInit = "Kest::KUPS::Patching::GetFileUsingPackageSwarmGet::Init";
constexpr const char* kAdd = "Kest::KUPS::Patching::GetFileUsingPackageSwarmGet::AddFileToNextJob";
constexpr const char* kIntend =
    "Kest::KUPS::Patching::GetFileUsingPackageSwarmGet::WeIntendToDownloadThisFile";
constexpr const char* kGetPackage =
    "Kest::KUPS::Patching::GetFileUsingPackageSwarmGet::GetPackageForFile";
constexpr const char* kGetEntry =
    "Kest::KUPS::Patching::GetFileUsingPackageSwarmGet::GetPackageManifestEntry";

// A bin is fetched once this share of its bytes is needed.
constexpr float kMarkRatio = 0.75f;

// Logs why packages are off (a failure at ERROR, else as a state line).
bool NoPackages(const char* reason, bool failure = false) {
  if (failure)
    LogPrintf(kLogError, Log::FailureCategories(), "%s: %s", kInit, reason);
  else
    LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: %s", kInit, reason);
  LogPrintf(kLogOkay, Log::ProgressCategories(),
            "%s: Downloading will continue without using a package", kInit);
  return false;
}

}  // namespace

// Capping listedFiles before the addition keeps the row limit from wrapping: 500 files give 500 +
// 1024 = 1524 rows, while a huge count gives exactly kAnyRows.
GetFileUsingPackageSwarmGet::GetFileUsingPackageSwarmGet(Common::TmpFs* tmpFs,
                                                         std::string packageBase,
                                                         IRemoteFileServer* server,
                                                         AutoUpdateProgress* progress,
                                                         size_t listedFiles)
    : mProgress(progress),
      mTmpFs(tmpFs),
      mServer(server),
      mPackageBase(std::move(packageBase)),
      mMaxManifestRows(std::min(listedFiles, PackageManifest::kAnyRows - kExtraManifestRows) +
                       kExtraManifestRows) {}

GetFileUsingPackageSwarmGet::~GetFileUsingPackageSwarmGet() { Finit(); }

// Dropping the manifest turns packages off, since AddFileToNextJob and GetPackageForFile both test
// mManifest. The bins stay, so GetBins still answers afterwards.
void GetFileUsingPackageSwarmGet::Finit() {
  mManifest.reset();
  mPackageBase.clear();
}

bool GetFileUsingPackageSwarmGet::Init() {
  std::unique_ptr<Common::TmpFile> file = mTmpFs->CreateTempFile();
  if (!file) return NoPackages("Failed to create a temporary file for the package manifest.", true);
  const std::string path = mPackageBase + Common::GetPackageManifestName();
  uint32_t size = 0;
  if (mServer->GetFileSize(path, &size) < 0) return NoPackages("Package manifest not found.");
  // A missing file has size 0 too. Packages are optional: a server without
  // them is no failure, and its answer is not fetched as a manifest.
  if (size == 0) {
    // Only a definite answer that the file is absent ends Init here. If the check itself fails, or
    // the file exists and is empty, the download goes ahead with a limit of 0 bytes.
    const BoolResult exists = mServer->FileExists(path);
    if (!exists.IsFailure() && !exists.GetValue()) {
      const std::string reason = "No package manifest at \"" + path + "\"; packages are optional.";
      return NoPackages(reason.c_str());
    }
  }
  mProgress->DeltaTotalBytes(AutoUpdateProgress::kDownloadWork, size);
  {
    AutoUpdateProgress::AutoTimer timer(*mProgress, AutoUpdateProgress::kDownloadWork,
                                        AutoUpdateProgress::kCodeDownload);
    DownloadFilesGetFileProgressCallback callback(&timer, nullptr, 0);
    // No more than the server listed, and never past the fixed maximum: the
    // listed size is the same server's word.
    const uint64_t bound = std::min<uint64_t>(size, PackageManifest::kMaxDownloadBytes);
    if (mServer->GetFile(path, file->GetPath(), &callback, bound) != nullptr)
      return NoPackages("Was not able to download package manifest");
  }
  // The manifest is built aside and moved into mManifest after it has loaded, so a non-null
  // mManifest means a complete one.
  auto manifest = std::make_shared<PackageManifest>();
  if (manifest->Load(file->GetPath(), mMaxManifestRows) < 0)
    return NoPackages("Failed to load a downloaded package manifest", true);
  mManifest = std::move(manifest);
  return true;
}

bool GetFileUsingPackageSwarmGet::StripServerRoot(const std::string& remotePath,
                                                  std::string& rest) {
  // The root is matched without regard to case and cut off by length: root "/Live/" turns
  // "/live/a/b.dat" into "a/b.dat", the key for the manifest search. On false, rest is left as it
  // was.
  const std::string& root = mServer->GetServerRoot();
  if (remotePath.size() < root.size() ||
      ::strncasecmp(remotePath.c_str(), root.c_str(), root.size()) != 0)
    return false;
  rest = remotePath.substr(root.size());
  return true;
}

std::shared_ptr<SwarmGetBin> GetFileUsingPackageSwarmGet::FindOrCreateBin(const std::string& name) {
  // lower_bound gives the first bin not less than the key. That is the wanted bin unless the key
  // is in turn less than it; then the name is new, and inserting at this position keeps mBins
  // sorted for the next search. Names that differ only in case share one bin.
  auto at = std::lower_bound(mBins.begin(), mBins.end(), name,
                             [](const std::shared_ptr<SwarmGetBin>& bin, const std::string& key) {
                               return LessNoCase{}(bin->name, key);
                             });
  if (at == mBins.end() || LessNoCase{}(name, (*at)->name)) {
    auto bin = std::make_shared<SwarmGetBin>();
    bin->name = name;
    at = mBins.insert(at, std::move(bin));
  }
  return *at;
}

// True means the file was counted in a bin, not that it will come from a package, as the bin may
// stay below the threshold. Call it once per file, since a repeated path adds its size again.
bool GetFileUsingPackageSwarmGet::AddFileToNextJob(const std::string& remotePath) {
  if (!mManifest) return false;
  std::string rest;
  if (!StripServerRoot(remotePath, rest)) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Input path did not start with HTTP server root so cannot be processed.",
              kIntend);
    return false;
  }
  PackageManifest::Entry row;
  if (mManifest->Find(rest, &row) < 0) {
    LogPrintf(kLogOkay, Log::DetailCategories(), "%s: Did not find \"%s\" in manifest", kIntend,
              rest.c_str());
    return false;
  }
  const std::shared_ptr<SwarmGetBin> bin = FindOrCreateBin(row.package);
  bin->usedBytes += row.size;
  // A marked bin is already in the download total with its whole size, so a later member takes its
  // own bytes off; this presumes the caller has counted them. Widening to int64_t before the minus
  // keeps an unsigned size from wrapping.
  if (bin->marked) {
    mProgress->DeltaTotalBytes(AutoUpdateProgress::kDownloadWork, -int64_t{row.size});
    mProgress->DeltaTotalBytes(AutoUpdateProgress::kProcessingWork, 2 * int64_t{row.size});
    return true;
  }
  PackageManifest::Package package;
  if (mManifest->FindPackage(row.package, &package) < 0 || package.totalSize == 0xFFFFFFFFu) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Invalid size returned for bin \"%s\".",
              kIntend, row.package.c_str());
    return false;
  }
  // Single precision as the packages were always judged; a total of 0 gives
  // no integer division.
  if (static_cast<float>(bin->usedBytes) / static_cast<float>(package.totalSize) < kMarkRatio)
    return true;
  // Reached at a share of 0.75 or more. In a bin of 1000 bytes, files of 400, 300 and 100 give
  // 0.4, 0.7 and 0.8, so the third call marks it. A failed temporary file does not stop the
  // marking; GetPackageForFile reports it later.
  if (!bin->localFile) bin->localFile = mTmpFs->CreateTempFile();
  bin->marked = true;
  bin->totalSize = package.totalSize;
  LogPrintf(kLogOkay, Log::ProgressCategories(),
            "%s: Package \"%s\" marked for download with SwarmGet.", kAdd, bin->name.c_str());
  // The members counted so far are replaced by the whole bin: in the example 1000 - 800 adds the
  // 200 bytes that no announced file needs, and processing grows by 2 * 800 = 1600.
  mProgress->DeltaTotalBytes(AutoUpdateProgress::kDownloadWork,
                             int64_t{package.totalSize} - static_cast<int64_t>(bin->usedBytes));
  mProgress->DeltaTotalBytes(AutoUpdateProgress::kProcessingWork,
                             2 * static_cast<int64_t>(bin->usedBytes));
  return true;
}

bool GetFileUsingPackageSwarmGet::DownloadPackages() { return false; }

// Null alone does not tell the caller what happened: with error set the call failed, otherwise the
// file is to be fetched alone. A path outside the server root is an error even when packages are
// off, because that test comes first.
std::shared_ptr<Common::TmpFile> GetFileUsingPackageSwarmGet::GetPackageForFile(
    ErrorPtr& error, const std::string& remotePath, PackageManifest::Entry* row,
    const std::atomic<bool>* stopFlag) {
  std::string rest;
  if (!StripServerRoot(remotePath, rest)) {
    error = MakeFailure(kGetPackage, "Input path, \"" + remotePath +
                                         "\", did not start with HTTP server root, \"" +
                                         mServer->GetServerRoot() + "\"");
    return nullptr;
  }
  if (!mManifest) return nullptr;
  if (mManifest->Find(rest, row) < 0) {
    LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: Did not find \"%s\" in manifest",
              kGetEntry, rest.c_str());
    return nullptr;
  }
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: In bin %s, get %s", kGetPackage,
            row->package.c_str(), row->file.c_str());
  // A file that was not announced may create its bin here, unmarked, and is then fetched alone.
  // The row is already filled by this point, so it says nothing about the outcome.
  const std::shared_ptr<SwarmGetBin> bin = FindOrCreateBin(row->package);
  if (!bin->marked) {
    LogPrintf(kLogOkay, Log::DetailCategories(),
              "%s: Found the file in package manifest, but not enough of bin is used so it is "
              "not marked for download (\"%s\", %s)",
              kGetPackage, remotePath.c_str(), bin->name.c_str());
    return nullptr;
  }
  if (!bin->localFile) {
    error = MakeFailure(kGetPackage, "Failed to create a temporary file");
    return nullptr;
  }
  // The flag is set after GetFile succeeds, so a failed bin is requested again for its next
  // member, while a finished one is served from the local file.
  if (!bin->downloaded) {
    AutoUpdateProgress::AutoTimer timer(*mProgress, AutoUpdateProgress::kDownloadWork,
                                        AutoUpdateProgress::kCodeDownload);
    DownloadFilesGetFileProgressCallback callback(&timer, stopFlag, 0);
    mProgress->SetPhase(bin->name.c_str());
    // No more than the package manifest's size of the bin.
    ErrorPtr failure = mServer->GetFile(mPackageBase + bin->name, bin->localFile->GetPath(),
                                        &callback, bin->totalSize);
    if (failure) {
      error = WrapFailure(kGetPackage, "Failed to download bin", std::move(failure));
      return nullptr;
    }
    bin->downloaded = true;
    LogPrintf(kLogOkay, Log::ProgressCategories(),
              "%s: Successfully downloaded bin \"%s\" triggered by \"%s\"", kGetPackage,
              bin->name.c_str(), remotePath.c_str());
  }
  return bin->localFile;
}

}  // namespace Kest::KUPS::Patching
