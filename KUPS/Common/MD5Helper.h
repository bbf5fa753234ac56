// MD5 digests of files and byte ranges of files, read in 32768-byte chunks.
// No shared state: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "KUPS/Common/Failure.h"
#include "foundation/Cancellation.h"

namespace Kest::KUPS::Common::MD5Helper {

using Md5Bytes = std::array<uint8_t, 16>;

// The MD5 of a whole regular file. Failed when it has no size (missing, not
// regular, over 4 GiB - 1) or cannot be opened; Cancelled when the token
// (may be null) is cancelled after a chunk.
ErrorPtr ComputeMD5(const char* path, Md5Bytes& digest, const CancellationToken* token);

// The MD5 of `length` bytes at `offset`. A file shorter than that is logged
// (WARN) and the digest covers the bytes that were there. Failed when the
// file cannot be opened or the offset not reached; Cancelled as above.
ErrorPtr ComputeMD5(const char* path, int32_t offset, uint32_t length, Md5Bytes& digest,
                    const CancellationToken* token);

// The MD5 of the whole file open as `file` (`path` names it in the log),
// read from its start. Failed as above when it is not a regular file of at
// most 4 GiB - 1. Lets a caller that opened the file check it without resolving the
// path again.
ErrorPtr ComputeMD5(FILE* file, const char* path, Md5Bytes& digest, const CancellationToken* token);

// `correct` is whether the MD5 of the range (the whole file for length -1)
// equals `expected`; false on any failure, which is returned unchanged.
ErrorPtr IsFileMD5Correct(const char* path, const Md5Bytes& expected, bool& correct,
                          int32_t offset, uint32_t length, const CancellationToken* token);

namespace Internal {

// "Failed to seek to offset 0x<offset, 8 hex digits> in source file "<path>"."
std::string SeekFailureMessage(int32_t offset, const char* path);

}  // namespace Internal
}  // namespace Kest::KUPS::Common::MD5Helper
