/*
 * Reads a range of an open file at a given offset while a process-wide pool limits how many such
 * reads run together. SyncRead takes a token, reads, keeps the outcome in the token, logs a
 * failure and gives the token back. A semaphore counts the free tokens, and a mutex guards the
 * table that says which ones they are.
 */
#include "KUPS/reader/SyncRead.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "KUPS/Common/LogError.h"
#include "KUPS/Common/Result.h"
#include "foundation/FatalReport.h"
#include "foundation/Semaphore.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS::Reader {
namespace {

constexpr const char* kAcquire = "Kest::KUPS::Reader::SyncTokenPool::Acquire";
constexpr const char* kSyncRead = "Kest::KUPS::Reader::SyncRead";
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

// One read in flight: its result and the text of its error.
struct SyncToken {
  uint32_t transferred = 0;
  HRESULT result = kSOk;
  uint32_t error = 0;  // the Win32 number behind a failed read
  char text[101] = {};
};

class SyncTokenPool {
 public:
  static SyncTokenPool& Instance() {
    static SyncTokenPool pool;
    return pool;
  }

  // A free token, waiting for one; null (logged) when the wait fails.
  SyncToken* Acquire() {
    // The wait comes before the lock: a thread waiting while it held the mutex would keep Release
    // from freeing a token.
    if (!semaphore_ || semaphore_->Wait(kNoLimit) != kSemaphoreSignalled) {
      LogPrintf(kLogError, kLogDbg, "%s: failed to wait on a sync token.", kAcquire);
      return nullptr;
    }
    std::lock_guard<std::mutex> hold(lock_);
    for (unsigned i = 0; i < kSyncTokenCount; ++i) {
      if (inUse_[i]) continue;
      inUse_[i] = true;
      // The slot is cleared so that no result or error text of its last user shows through.
      tokens_[i] = SyncToken();
      return &tokens_[i];
    }
    return nullptr;  // unreachable: the semaphore counts the free tokens
  }

  void Release(SyncToken* token) {
    std::lock_guard<std::mutex> hold(lock_);
    const size_t i = static_cast<size_t>(token - tokens_);
    // The slot is freed before the semaphore is raised, so a woken thread finds it; a token
    // already free raises nothing, which keeps the count in step with the free slots.
    if (i < kSyncTokenCount && inUse_[i]) {
      inUse_[i] = false;
      semaphore_->Release();
    }
  }

 private:
  SyncTokenPool() : semaphore_(Semaphore::Create(kSyncTokenCount)) {}

  std::unique_ptr<Semaphore> semaphore_;
  std::mutex lock_;
  SyncToken tokens_[kSyncTokenCount];
  bool inUse_[kSyncTokenCount] = {};
};

}  // namespace

bool SyncRead(int fd, uint32_t offsetLow, uint32_t offsetHigh, uint32_t count,
              uint32_t* bytesRead, void* buffer) {
  SyncTokenPool& pool = SyncTokenPool::Instance();
  SyncToken* token = pool.Acquire();
  if (token == nullptr) return false;
  if (count > 0) {
    const int64_t offset = static_cast<int64_t>(uint64_t{offsetHigh} << 32 | offsetLow);
    const ssize_t got = Platform::GetFileSystem().ReadAt(fd, buffer, count, offset);
    if (got < 0) {
      token->error = Platform::GetLastError();
      // With no error number the result is kEFail, since converting 0 would give the success code.
      token->result = token->error > 0 ? HResultFromWin32(token->error) : kEFail;
    } else {
      token->transferred = static_cast<uint32_t>(got);
    }
  }
  if (bytesRead != nullptr) *bytesRead = token->transferred;
  const HRESULT result = token->result;
  if (result != kSOk) {
    GetSystemErrorText(token->error, token->text, sizeof token->text);
    // System texts can end in a line break, which would split the log line.
    for (char* end = token->text + std::strlen(token->text);
         end > token->text && (end[-1] == '\n' || end[-1] == '\r');) {
      *--end = '\0';
    }
    LogPrintf(kLogError, kLogDbg, "%s: AsyncRead or SyncToken::Wait failed with error \"%s\" (%d).",
              kSyncRead, token->text, static_cast<int>(result));
  }
  pool.Release(token);
  return result == kSOk;
}

}  // namespace Kest::KUPS::Reader
