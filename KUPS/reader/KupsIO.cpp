/*
 * Holds the process's one runtime environment and gives access to its listed files by handle.
 * OpenFile fetches that environment and passes on to OpenFileIn, which finds the path's record and
 * has its listing open it. The handle is just that pair, and reads and closes go back to the
 * listing. It stands for one reference on the file, so it must be closed exactly once.
 */
#include "KUPS/reader/KupsIO.h"

#include <string>

#include "KUPS/Common/LogError.h"
#include "KUPS/reader/SoftRepair.h"
#include "foundation/Path.h"

#include <atomic>
#include <mutex>

namespace Kest::KUPS::Reader {
namespace {

// Read without the lock; gInstallLock only makes the test and the store in
// InstallRuntimeEnvironment one step.
std::atomic<RuntimeEnvironment*> gEnvironment{nullptr};
std::mutex gInstallLock;

}  // namespace

RuntimeEnvironment* GetRuntimeEnvironment() { return gEnvironment.load(); }

// An environment that is refused is destroyed on return, since the parameter owns it.
bool InstallRuntimeEnvironment(std::unique_ptr<RuntimeEnvironment> environment) {
  std::lock_guard<std::mutex> hold(gInstallLock);
  if (gEnvironment.load() != nullptr) return false;
  // Lives until the process ends: handles may be in use on any thread.
  gEnvironment.store(environment.release());
  return true;
}

}  // namespace Kest::KUPS::Reader

namespace Kest::KUPS::IO {
namespace {

constexpr const char* kOpenFile = "Kest::KUPS::IO::OpenFile";
constexpr const char* kRead = "Kest::KUPS::IO::Read";
constexpr const char* kGetFileSize = "Kest::KUPS::IO::GetFileSize";
constexpr const char* kGetChecksum = "Kest::KUPS::IO::GetChecksum";

}  // namespace

FileHandle* OpenFile(const char* path) {
  if (path == nullptr || *path == '\0') {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: KUPS cannot open a file with an empty path.", kOpenFile);
    return nullptr;
  }
  Reader::RuntimeEnvironment* environment = Reader::GetRuntimeEnvironment();
  if (environment == nullptr) return nullptr;
  return OpenFileIn(*environment, path);
}

FileHandle* OpenFileIn(Reader::RuntimeEnvironment& environment, const char* path) {
  if (path == nullptr || *path == '\0') {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: KUPS cannot open a file with an empty path.", kOpenFile);
    return nullptr;
  }
  std::string normalized(path);
  NormalizePath(normalized);
  // A lone "/" keeps its slash here; ProjectListing::Find skips a leading slash itself and then
  // sees the root.
  if (normalized.size() > 1 && normalized.back() == '/') normalized.pop_back();
  Reader::ProjectListing* listing = nullptr;
  const Reader::ListingEntry* record = environment.Find(normalized.c_str(), &listing);
  if (record == nullptr) return nullptr;
  if (listing->Open(record)) return new FileHandle{listing, record};
  LogPrintf(kLogError, Log::FailureCategories(),
            "%s: KUPS cannot open file \"%s\".  It's in the manifest, but failed to open.",
            kOpenFile, path);
  Reader::SignalSoftRepair(listing->GetReleaseDirectory().c_str());
  // Open has let go of the listing's lock by now, so the callback runs without it, on the calling
  // thread.
  if (environment.mSoftRepairCallback) environment.mSoftRepairCallback();
  return nullptr;
}

HRESULT Read(FileHandle* handle, uint32_t offsetLow, uint32_t offsetHigh, uint32_t count,
             uint32_t* bytesRead, void* buffer) {
  if (handle == nullptr) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: KUPS cannot read from the file because the handle is null.", kRead);
    return kEHandle;
  }
  if (bytesRead != nullptr) *bytesRead = 0;
  // Succeeds without looking at the record or the buffer, so a read of nothing works on any handle
  // that is not null.
  if (count == 0) return kSOk;
  // Joins the halves: high 1 and low 0 give 4294967296.
  const uint64_t offset = uint64_t{offsetHigh} << 32 | offsetLow;
  return handle->listing->Read(handle->record, offset, count, bytesRead, buffer) ? kSOk : kEFail;
}

int64_t GetFileSize(FileHandle* handle) {
  if (handle == nullptr) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: KUPS cannot get the file size the handle is null.", kGetFileSize);
    return -1;
  }
  const Reader::ListingFileEntry* file = handle->listing->AsFile(handle->record);
  return file != nullptr ? static_cast<int64_t>(file->size) : 0;
}

const uint8_t* GetChecksum(FileHandle* handle) {
  if (handle == nullptr) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: KUPS cannot read from the file because the handle is null.", kGetChecksum);
    return nullptr;
  }
  const Reader::ListingFileEntry* file = handle->listing->AsFile(handle->record);
  // Points into the listing's record, so it stays valid after the handle is closed.
  return file != nullptr ? file->md5 : nullptr;
}

void CloseFile(FileHandle* handle) {
  if (handle == nullptr) return;
  // The reference is given back first, because the handle names the record.
  handle->listing->RemoveReference(handle->record);
  delete handle;
}

}  // namespace Kest::KUPS::IO
