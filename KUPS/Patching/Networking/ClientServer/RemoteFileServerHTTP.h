// The legacy patcher's view of a product's download server: files, sizes and
// existence through one download connection, the release listing (with its
// local cache) and the patch-manifest test. Also the progress adapter that
// every download through the server hands to the connection. A server is
// used by one thread at a time together with its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/Failure.h"
#include "KUPS/Common/HTTPConnection.h"
#include "KUPS/Patching/Install/ProductTarget.h"
#include "foundation/Failure.h"

namespace Kest::KUPS::Patching {

using BoolResult = MaybeType<Common::ErrorPtr, bool>;

class IRemoteFileServer {
 public:
  // `maxBytes`: the most the file may hold once decoded (the size a manifest
  // lists, or a fixed maximum of its kind); a longer answer fails.
  virtual Common::ErrorPtr GetFile(const std::string& remotePath, const std::string& localPath,
                                   Common::IGetFileProgress* progress, uint64_t maxBytes) = 0;
  // GetFile of a listing or a manifest, whose download has a total
  // time-out where the server has one.
  virtual Common::ErrorPtr GetDocument(const std::string& remotePath, const std::string& localPath,
                                       Common::IGetFileProgress* progress, uint64_t maxBytes) {
    return GetFile(remotePath, localPath, progress, maxBytes);
  }
  virtual HRESULT GetFileSize(const std::string& remotePath, uint32_t* size) = 0;
  virtual BoolResult FileExists(const std::string& remotePath) = 0;
  // The base path every remote path begins with.
  virtual const std::string& GetServerRoot() = 0;
  virtual Common::HTTPConnection* GetConnection() = 0;
  // The releases the server lists for the product, ascending.
  virtual Common::ErrorPtr EnumerateAvailableReleases(const ProductTarget& target,
                                                      AutoUpdateProgress* progress,
                                                      std::vector<uint32_t>& releases) = 0;
  virtual BoolResult IsPatchAvailable(const ProductTarget& target, uint32_t targetVersion,
                                      uint32_t sourceVersion) = 0;

 protected:
  ~IRemoteFileServer() = default;  // the owner destroys the concrete object
};

class RemoteFileServerHTTP final : public IRemoteFileServer {
 public:
  explicit RemoteFileServerHTTP(std::shared_ptr<Common::HTTPConnection> connection)
      : mConnection(std::move(connection)) {}

  Common::ErrorPtr GetFile(const std::string& remotePath, const std::string& localPath,
                           Common::IGetFileProgress* progress, uint64_t maxBytes) override;
  Common::ErrorPtr GetDocument(const std::string& remotePath, const std::string& localPath,
                               Common::IGetFileProgress* progress, uint64_t maxBytes) override {
    return mConnection->GetDocument(remotePath, localPath, progress, maxBytes);
  }
  // Up to three calls; a missing file gives success and size 0.
  HRESULT GetFileSize(const std::string& remotePath, uint32_t* size) override;
  BoolResult FileExists(const std::string& remotePath) override;
  const std::string& GetServerRoot() override { return mConnection->GetBasePath(); }
  Common::HTTPConnection* GetConnection() override { return mConnection.get(); }
  Common::ErrorPtr EnumerateAvailableReleases(const ProductTarget& target,
                                              AutoUpdateProgress* progress,
                                              std::vector<uint32_t>& releases) override;
  BoolResult IsPatchAvailable(const ProductTarget& target, uint32_t targetVersion,
                              uint32_t sourceVersion) override;

 private:
  std::shared_ptr<Common::HTTPConnection> mConnection;
};

// Progress of one download through the server: bytes to the caller's timer,
// cancellation from the stop flag or the progress object's token.
class DownloadFilesGetFileProgressCallback : public Common::IGetFileProgress {
 public:
  // Bit 0 of the flags: count no bytes, only watch for cancellation.
  static constexpr uint32_t kDoNotCountBytes = 1;

  // `timer` and `stopFlag` are borrowed; either may be null.
  DownloadFilesGetFileProgressCallback(AutoUpdateProgress::AutoTimer* timer,
                                       const std::atomic<bool>* stopFlag, uint32_t flags)
      : mTimer(timer), mStopFlag(stopFlag), mFlags(flags) {}
  // Counts no bytes; only watches the token of `progress` (borrowed, may be
  // null).
  explicit DownloadFilesGetFileProgressCallback(AutoUpdateProgress* progress)
      : mTimer(nullptr), mStopFlag(nullptr), mFlags(kDoNotCountBytes), mWatched(progress) {}

  HRESULT GetFileProgressCallback(uint32_t bytes) override;
  // After a failed attempt: its bytes leave the progress and the timer
  // restarts.
  void ResetProgress() override;

 private:
  AutoUpdateProgress::AutoTimer* mTimer;
  const std::atomic<bool>* mStopFlag;
  uint32_t mFlags;
  AutoUpdateProgress* mWatched = nullptr;  // without a timer: whose token ends the download
};

// The most bytes a release listing may hold: one dotted version of at most
// 15 characters and a line end per line, for 256 Ki releases, far more than
// a product ever publishes. A longer answer fails.
inline constexpr uint64_t kMaxReleaseListingBytes = uint64_t{4} << 20;

// Downloads the product's release listing (at most kMaxReleaseListingBytes)
// and appends its versions.
void RetrieveReleaseListing(Common::ErrorPtr& error, const ProductTarget& target,
                            IRemoteFileServer* server, AutoUpdateProgress* progress,
                            std::vector<uint32_t>& versions);

// Appends every version of a listing (one dotted version per line; empty
// lines skipped); a line that is no version fails, keeping those before it.
Common::ErrorPtr ParseReleaseListing(FILE* stream, std::vector<uint32_t>& versions);

}  // namespace Kest::KUPS::Patching
