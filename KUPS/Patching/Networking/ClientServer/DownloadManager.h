// Download managers: a list of remote files fetched on two threads of the
// manager's own while the owner consumes the results. The download thread
// fetches each file on its own through the remote file server or, through
// the package getter, as part of a bin; the extraction thread cuts bin
// members out. Every finished file reaches the delivery queue as a temporary
// file; one end marker follows the last. The threads start in the
// constructor and end in the destructor.
//
// The owner uses only the error lock, the two errors (read, never cleared),
// the delivery queue's semaphore and its pop.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/Buffer.h"
#include "KUPS/Common/Failure.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Common/PackageManifest.h"
#include "KUPS/Common/ReleaseManifestEntry.h"
#include "KUPS/Common/TmpFs.h"
#include "KUPS/FileSystem/FileSysHelper.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/Patching/Networking/SwarmGet/GetFileUsingPackageSwarmGet.h"
#include "foundation/Semaphore.h"
#include "foundation/Sync.h"
#include "foundation/Thread.h"

namespace Kest::KUPS::Patching {

// A whole file to download.
struct FileToDownload {
  std::string remotePath;                                // full path on the server
  const Common::ReleaseManifestEntry* entry = nullptr;  // borrowed
  std::string localPath;
};

// The name an item is asked for on the server.
std::string GetRemoteName(const FileToDownload& item, bool compressedNames);
// The most bytes that name may hold: the listed size, or the stored size of
// a compressed entry (when the manifest gives none, the most zlib makes of
// the listed size).
uint64_t GetExpectedSize(const FileToDownload& item, bool compressedNames);

// A bin member waiting for the extraction thread.
template <class T>
struct PackagedItem {
  T item;
  std::shared_ptr<Common::TmpFile> binFile;
  Common::PackageManifest::Entry row;
};

// A finished file; the owner takes the temporary file over.
template <class T>
struct DeliveredItem {
  T item;
  std::shared_ptr<Common::TmpFile> file;
};

// A FIFO of elements counted by a semaphore; an empty optional is the end
// marker. Push and pop from any thread; pop only after a successful wait.
template <class E>
class DownloadManagerQueue {
 public:
  using Element = std::optional<E>;

  DownloadManagerQueue() : mSemaphore(Semaphore::Create(0)) {}

  bool IsValid() const { return mSemaphore != nullptr; }
  void Push(Element element) {
    {
      std::lock_guard hold(mLock);
      mElements.push_back(std::move(element));
    }
    mSemaphore->Release();
  }
  // SemaphoreWaitResult codes; failed when the semaphore could not be made.
  int Wait(uint32_t timeoutMs) {
    return mSemaphore ? mSemaphore->Wait(timeoutMs) : kSemaphoreFailed;
  }
  Element Pop() {
    std::lock_guard hold(mLock);
    Element front = std::move(mElements.front());
    mElements.pop_front();
    return front;
  }

 private:
  std::unique_ptr<Semaphore> mSemaphore;
  CriticalSection mLock;  // guards mElements
  std::deque<Element> mElements;
};

namespace DownloadManagerDetail {

inline constexpr uint32_t kStopWaitMs = 5000;
inline constexpr uint32_t kPollMs = 10;
inline constexpr size_t kExtractionBufferSize = 10485760;

// Starts a named thread (short name "DownloadManager"); null when it cannot
// be created.
std::unique_ptr<Thread> StartNamedThread(std::function<void()> body, const char* longName);
// Joins within kStopWaitMs; past that logs an ERROR and waits on.
void StopThread(std::unique_ptr<Thread>& thread);

}  // namespace DownloadManagerDetail

template <class T>
class DownloadManager {
 public:
  using Delivered = DeliveredItem<T>;
  using Packaged = PackagedItem<T>;

  // Borrows every argument; `getter` may be null. Starts both threads; a
  // thread that cannot be created leaves its error ("Failed to create
  // thread.").
  DownloadManager(const std::vector<T>* items, IRemoteFileServer* server, Common::TmpFs* tmpFs,
                  AutoUpdateProgress* progress, bool compressedNames,
                  GetFileUsingPackageSwarmGet* getter)
      : mItems(items),
        mTmpFs(tmpFs),
        mServer(server),
        mProgress(progress),
        mCompressedNames(compressedNames),
        mGetter(getter) {
    if (!mPackageQueue.IsValid() || !mDeliveryQueue.IsValid()) {
      SetError(mDownloadError, Common::MakeFailure(kConstructor, "Failed to create a semaphore."));
      return;
    }
    mDownloadThread = DownloadManagerDetail::StartNamedThread([this] { DownloadThread(); },
                                                              "DownloadManager::DownloadThread");
    if (!mDownloadThread)
      SetError(mDownloadError, Common::MakeFailure(kConstructor, "Failed to create thread."));
    mExtractionThread = DownloadManagerDetail::StartNamedThread(
        [this] { ExtractionThread(); }, "DownloadManager::ExtractionThread");
    if (!mExtractionThread)
      SetError(mExtractionError, Common::MakeFailure(kConstructor, "Failed to create thread."));
  }

  // Sets the stop flag and waits for both threads (see StopThread); queued
  // temporary files go with the queues.
  ~DownloadManager() {
    mStop.exchange(true);
    DownloadManagerDetail::StopThread(mDownloadThread);
    DownloadManagerDetail::StopThread(mExtractionThread);
  }
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  CriticalSection& GetErrorLock() { return mErrorLock; }
  // Read under the error lock.
  const Common::ErrorPtr& GetDownloadError() const { return mDownloadError; }
  const Common::ErrorPtr& GetExtractionError() const { return mExtractionError; }
  // The ready semaphore: one count per delivered element.
  int WaitForDelivery(uint32_t timeoutMs) { return mDeliveryQueue.Wait(timeoutMs); }
  // After a successful wait: the element, or an empty one for the end.
  std::optional<Delivered> PopDelivered() { return mDeliveryQueue.Pop(); }

 private:
  static constexpr const char* kConstructor = "Kest::KUPS::Patching::DownloadManager::DownloadManager";
  static constexpr const char* kDownload = "Kest::KUPS::Patching::DownloadManager::DownloadThread";
  static constexpr const char* kExtraction =
      "Kest::KUPS::Patching::DownloadManager::ExtractionThread";

  void SetError(Common::ErrorPtr& slot, Common::ErrorPtr error) {
    std::lock_guard hold(mErrorLock);
    slot = std::move(error);
  }
  bool Cancelled() const { return mProgress->GetCancelRequested(); }
  std::string RemoteName(const T& item) const { return GetRemoteName(item, mCompressedNames); }
  uint64_t ExpectedSize(const T& item) const { return GetExpectedSize(item, mCompressedNames); }

  void DownloadThread() {
    // The end marker goes to the package queue on every way out.
    struct EndMarker {
      DownloadManagerQueue<Packaged>& queue;
      ~EndMarker() { queue.Push(std::nullopt); }
    } end{mPackageQueue};
    LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: ()", kDownload);
    if (mGetter != nullptr) {
      for (const T& item : *mItems) {
        if (Cancelled()) {
          SetError(mDownloadError, Common::MakeFailure(kDownload, "Cancellation detected, aborting",
                                                       PatchResult::Cancelled));
          return;
        }
        mGetter->AddFileToNextJob(RemoteName(item));
      }
      mGetter->DownloadPackages();
    }
    for (const T& item : *mItems) {
      if (mStop.load()) return;
      mProgress->SetCurrentFile(item.remotePath.c_str()).Tick(0);
      if (Cancelled()) {
        SetError(mDownloadError, Common::MakeFailure(kDownload, "Cancellation detected, aborting",
                                                     PatchResult::Cancelled));
        return;
      }
      const std::string name = RemoteName(item);
      if (mGetter != nullptr) {
        Common::ErrorPtr failure;
        Common::PackageManifest::Entry row;
        std::shared_ptr<Common::TmpFile> bin = mGetter->GetPackageForFile(failure, name, &row, &mStop);
        if (failure) {
          SetError(mDownloadError,
                   Common::WrapFailure(kDownload, "Failed to download package for file, \"" + name + "\".",
                                       std::move(failure)));
          return;
        }
        if (bin) {
          mPackageQueue.Push(Packaged{item, std::move(bin), std::move(row)});
          continue;
        }
      }
      Common::ErrorPtr failure;
      std::shared_ptr<Common::TmpFile> file = mTmpFs->CreateTempFile();
      if (!file) {
        failure = Common::MakeFailure(kDownload, "Failed to create a temporary file");
      } else {
        AutoUpdateProgress::AutoTimer timer(*mProgress, AutoUpdateProgress::kDownloadWork,
                                            AutoUpdateProgress::kCodeDownload);
        DownloadFilesGetFileProgressCallback callback(&timer, &mStop, 0);
        failure = mServer->GetFile(name, file->GetPath(), &callback, ExpectedSize(item));
      }
      if (failure) {
        SetError(mDownloadError,
                 Common::WrapFailure(kDownload, "Failed to download individual file, \"" + name + "\".",
                                     std::move(failure)));
        return;
      }
      mDeliveryQueue.Push(Delivered{item, std::move(file)});
    }
  }

  void ExtractionThread() {
    Common::Buffer buffer(DownloadManagerDetail::kExtractionBufferSize);
    for (;;) {
      if (mStop.load()) return;
      if (Cancelled()) {
        SetError(mExtractionError, Common::MakeFailure(kExtraction, kCancelledMessage,
                                                       PatchResult::Cancelled));
        return;
      }
      if (mPackageQueue.Wait(DownloadManagerDetail::kPollMs) != kSemaphoreSignalled) continue;
      std::optional<Packaged> element = mPackageQueue.Pop();
      if (!element) {
        mDeliveryQueue.Push(std::nullopt);
        return;
      }
      AutoUpdateProgress::AutoTimer timer(*mProgress, AutoUpdateProgress::kProcessingWork,
                                          AutoUpdateProgress::kCodeProcessing);
      Common::ErrorPtr failure;
      std::shared_ptr<Common::TmpFile> file = mTmpFs->CreateTempFile();
      if (!file) {
        failure = Common::MakeFailure(kExtraction, "Failed to create a temporary file");
      } else {
        failure = Common::FileSysHelper::ExtractPieceOfBinaryFile(
            buffer, element->binFile->GetPath().c_str(), element->row.offset, element->row.size,
            file->GetPath().c_str(), mProgress->GetCancellationToken());
      }
      if (failure) {
        SetError(mExtractionError,
                 Common::WrapFailure(kExtraction, "Failed to extract \"" + element->item.remotePath + "\".",
                                     std::move(failure)));
        return;
      }
      timer.DeltaBytesCompleted(2 * uint64_t{element->row.size});
      mDeliveryQueue.Push(Delivered{std::move(element->item), std::move(file)});
    }
  }

  CriticalSection mErrorLock;  // guards both errors
  Common::ErrorPtr mDownloadError;
  Common::ErrorPtr mExtractionError;
  const std::vector<T>* mItems;
  DownloadManagerQueue<Packaged> mPackageQueue;
  DownloadManagerQueue<Delivered> mDeliveryQueue;
  Common::TmpFs* mTmpFs;
  IRemoteFileServer* mServer;
  AutoUpdateProgress* mProgress;
  bool mCompressedNames;
  GetFileUsingPackageSwarmGet* mGetter;
  std::atomic<bool> mStop{false};
  // Last: the threads end before any field above is destroyed.
  std::unique_ptr<Thread> mDownloadThread;
  std::unique_ptr<Thread> mExtractionThread;
};

extern template class DownloadManager<FileToDownload>;

}  // namespace Kest::KUPS::Patching
