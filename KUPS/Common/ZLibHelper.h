// File-to-file zlib compression and the MD5 check of zlib data. No shared
// state: any number of threads may call these on different files.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/MD5Helper.h"
#include "KUPS/Common/Result.h"
#include "foundation/Cancellation.h"

namespace Kest::KUPS::Common {

// Deflates everything from `source` into `destination` as one zlib stream in
// 16384-byte chunks at `level` (-1 the default), then flushes `destination`.
// Z_OK, Z_ERRNO when a stream cannot be read, written or flushed,
// Z_STREAM_ERROR for a bad level, Z_MEM_ERROR.
int zpipe_def(FILE* source, FILE* destination, int level);

// Inflates one zlib stream from `source` into `destination` (bytes after its
// end are not read on purpose) and flushes `destination`. Z_OK when the
// stream ended, Z_ERRNO when a stream cannot be read, written or flushed,
// Z_DATA_ERROR for bad or cut data or a stream that needs a dictionary,
// Z_MEM_ERROR.
int zpipe_inf(FILE* source, FILE* destination);

namespace ZLibHelper {

using Md5Bytes = MD5Helper::Md5Bytes;

// Compresses a file into a new zlib file (logged). 0, or a failure result
// (E_FAIL when the deflate failed, else the last error of the open or close).
HRESULT CompressFile(const char* source, const char* destination);

// Inflates a zlib file into a new file. DiskFull when a stream cannot be
// read or written (a full disk), Failed for anything else, also for data
// that inflates to more than `outputLimit` bytes (nothing past the limit is
// written).
ErrorPtr DecompressFile(const char* source, const char* destination,
                        uint64_t outputLimit = UINT64_MAX);

// Inflates the zlib data at `offset` of the file (at most `length` bytes of
// it; -1 up to the end) into an MD5 and sets `correct` to whether it equals
// `expected`, also when the data was bad or cut (then Failed). Cancelled
// when the token (may be null) is cancelled.
// The MD5 of the zlib data at `offset` of the file (at most `length` bytes
// of it; -1 up to the end), inflated. Failed when the file cannot be opened,
// the offset not reached or the data is bad or cut (the digest then covers
// what was inflated); Cancelled when the token (may be null) is cancelled.
// Messages as IsCompressedFileMD5Correct's.
ErrorPtr ComputeCompressedFileMD5(const char* path, int32_t offset, uint32_t length,
                                  Md5Bytes& digest, const CancellationToken* token);

// As ComputeCompressedFileMD5 for an entry listed as `size` bytes:
// inflating stops once more than `size` bytes came out, and `sized` tells
// whether the data inflated to exactly `size` bytes (no failure when it went
// past; bad or cut data fails as above).
ErrorPtr ComputeCompressedEntryMD5(const char* path, int32_t offset, uint32_t length, uint32_t size,
                                   Md5Bytes& digest, bool& sized, const CancellationToken* token);

ErrorPtr IsCompressedFileMD5Correct(const char* path, const Md5Bytes& expected, bool& correct,
                                    int32_t offset, uint32_t length,
                                    const CancellationToken* token);

}  // namespace ZLibHelper
}  // namespace Kest::KUPS::Common
