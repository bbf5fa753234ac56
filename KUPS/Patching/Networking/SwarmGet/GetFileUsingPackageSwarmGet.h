// The package getter of one download: decides for each file whether it comes
// as part of its package ("bin"), fetches a chosen bin whole over HTTP when
// its first member is asked for, and names each member's place in its bin.
// A bin is chosen once at least 75 % of its bytes are files of the download.
// One thread at a time (the step's thread for Init, then the download
// manager's download thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/Failure.h"
#include "KUPS/Common/PackageManifest.h"
#include "KUPS/Common/TmpFs.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"

namespace Kest::KUPS::Patching {

struct SwarmGetBin {
  std::string name;        // package name of the manifest
  uint64_t usedBytes = 0;  // sizes of the download's files in it
  bool marked = false;     // chosen for download
  uint32_t totalSize = 0;  // the package manifest's size of the bin, once marked
  bool downloaded = false;
  std::shared_ptr<Common::TmpFile> localFile;  // null until chosen
};

class GetFileUsingPackageSwarmGet {
 public:
  // Rows a package manifest may hold past the files its release lists; a
  // manifest with more is refused as it is read.
  static constexpr size_t kExtraManifestRows = 1024;

  // Borrows the area, the server and the progress; `packageBase` is the
  // remote path of the package folder (server root first, "/" last);
  // `listedFiles` is how many files the packages' release lists. Makes no
  // request.
  GetFileUsingPackageSwarmGet(Common::TmpFs* tmpFs, std::string packageBase,
                              IRemoteFileServer* server, AutoUpdateProgress* progress,
                              size_t listedFiles);
  virtual ~GetFileUsingPackageSwarmGet();
  GetFileUsingPackageSwarmGet(const GetFileUsingPackageSwarmGet&) = delete;
  GetFileUsingPackageSwarmGet& operator=(const GetFileUsingPackageSwarmGet&) = delete;

  // Downloads and loads the package manifest; false (logged) turns
  // packages off, as does a manifest of more rows than its release's files
  // and the extra rows allowed.
  virtual bool Init();
  virtual void Finit();
  // Counts the file toward its bin and marks the bin once it is worth
  // fetching; moves the progress totals accordingly.
  virtual bool AddFileToNextJob(const std::string& remotePath);
  // No download job exists: always false.
  virtual bool DownloadPackages();
  // The local file of the member's marked bin (fetched on first demand),
  // with its row in `row`; null when the file is to be downloaded on its
  // own, or on failure (then `error` is set).
  virtual std::shared_ptr<Common::TmpFile> GetPackageForFile(Common::ErrorPtr& error,
                                                             const std::string& remotePath,
                                                             Common::PackageManifest::Entry* row,
                                                             const std::atomic<bool>* stopFlag);

  // The bins seen so far, sorted by name ignoring case.
  const std::vector<std::shared_ptr<SwarmGetBin>>& GetBins() const { return mBins; }

 private:
  // The path after the server root, false when it does not start with it.
  bool StripServerRoot(const std::string& remotePath, std::string& rest);
  std::shared_ptr<SwarmGetBin> FindOrCreateBin(const std::string& name);

  std::shared_ptr<Common::PackageManifest> mManifest;  // null until Init succeeds
  AutoUpdateProgress* mProgress;
  Common::TmpFs* mTmpFs;
  IRemoteFileServer* mServer;
  std::string mPackageBase;
  size_t mMaxManifestRows;
  std::vector<std::shared_ptr<SwarmGetBin>> mBins;
};

}  // namespace Kest::KUPS::Patching
