// Synchronous positional reads of the runtime reader. At most four reads of
// the whole process are in flight at once (a pool of four tokens behind a
// counting semaphore); a fifth reader waits until one ends. Any thread.
#pragma once

#include <cstdint>

namespace Kest::KUPS::Reader {

inline constexpr unsigned kSyncTokenCount = 4;

// Reads up to `count` bytes at the 64-bit offset (high:low) of the open
// descriptor into `buffer`; the bytes read go to *bytesRead when given. True
// unless the read failed (logged with its result code); a short read at the
// end of the file is a success.
bool SyncRead(int fd, uint32_t offsetLow, uint32_t offsetHigh, uint32_t count,
              uint32_t* bytesRead, void* buffer);

}  // namespace Kest::KUPS::Reader
