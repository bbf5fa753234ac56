/*
 * Picks the server name and the byte limit for a whole file, and starts and stops the manager's
 * threads. The download thread passes the same flag to both choices, so the limit fits the form it
 * fetches, compressed or plain.
 */
#include "KUPS/Patching/Networking/ClientServer/DownloadManager.h"

#include <zlib.h>

#include "KUPS/Common/LogError.h"

namespace Kest::KUPS::Patching {

std::string GetRemoteName(const FileToDownload& item, bool compressedNames) {
  if (compressedNames && item.entry != nullptr &&
      (item.entry->flags & Common::ReleaseManifestFlags::Compressed) != 0)
    return item.remotePath + ".compressed";
  return item.remotePath;
}

uint64_t GetExpectedSize(const FileToDownload& item, bool compressedNames) {
  // Without a manifest entry no size is known, so the download gets no limit.
  if (item.entry == nullptr) return Common::HTTPConnection::kNoByteLimit;
  if (compressedNames && (item.entry->flags & Common::ReleaseManifestFlags::Compressed) != 0) {
    // Manifests may leave the stored size 0: then the most zlib makes of the
    // listed size.
    if (item.entry->compressedSize != 0) return item.entry->compressedSize;
    return compressBound(item.entry->size);
  }
  return item.entry->size;
}

namespace DownloadManagerDetail {

std::unique_ptr<Thread> StartNamedThread(std::function<void()> body, const char* longName) {
  ThreadName name("DownloadManager");
  name.longName = longName;
  return Thread::Start(std::move(body), name);
}

void StopThread(std::unique_ptr<Thread>& thread) {
  if (!thread) return;
  if (thread->Join(kStopWaitMs) != kJoinSucceeded) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Thread \"%s\" has not ended %u ms after the stop request; waiting for it",
              "Kest::KUPS::Patching::DownloadManager::~DownloadManager",
              thread->GetName().EffectiveName(), kStopWaitMs);
    // The thread's body works on the manager's own fields, so the destructor must not go on while
    // it runs; this join has no time limit.
    thread->Join();
  }
  thread.reset();
}

}  // namespace DownloadManagerDetail

template class DownloadManager<FileToDownload>;

}  // namespace Kest::KUPS::Patching
