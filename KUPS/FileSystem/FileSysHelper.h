// File helpers of the archive code: sizes, reading a byte range into a
// buffer, cutting a byte range out into a new file; the C run-time wrappers
// that throw instead of returning a failure; and the range copy of the
// archive writer. No state; any thread (each call uses its own streams).
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "KUPS/Common/Buffer.h"
#include "KUPS/Common/Failure.h"
#include "KUPS/Common/Result.h"
#include "foundation/Cancellation.h"

// A pointer (cast to uintptr_t) in the archive code's texts: "0x" and every
// hexadecimal digit.
#define KEST_POINTER "0x%016" PRIXPTR

namespace Kest::KUPS::Common::FileSysHelper {

// The size of a regular file up to 0xFFFFFFFF bytes; E_FAIL (logged) for a
// missing path, something else than a regular file or a larger file.
HRESULT GetFileSize(const char* path, uint32_t* size);

// `length` bytes at `offset` of the file, in a new buffer stored in `out`.
// The last error as a result (E_FAIL when none) when the file cannot be
// opened or positioned; E_FAIL for a short read. Logged.
HRESULT ReadFileBlockIntoBuffer(const char* path, uint32_t offset, uint32_t length,
                                std::shared_ptr<Buffer>& out);

// The whole file (GetFileSize, then ReadFileBlockIntoBuffer).
HRESULT ReadFileIntoBuffer(const char* path, std::shared_ptr<Buffer>& out);

// Copies `length` bytes at `offset` of `source` into a new file
// `destination` through `buffer`, polling `token` (may be null) after each
// block. Failures: the source or destination cannot be opened, positioned or
// read (Failed), a write or the final flush fails (DiskFull), cancellation
// (Cancelled); a partial destination stays. An empty buffer is a fatal
// report ("ALE-E2B1DEEC").
ErrorPtr ExtractPieceOfBinaryFile(IBuffer& buffer, const char* source, uint32_t offset,
                                  uint32_t length, const char* destination,
                                  const CancellationToken* token);

}  // namespace Kest::KUPS::Common::FileSysHelper

namespace Kest::KUPS::FileSystem::CRTThrows {

// The C run-time calls of the archive writer; each returns only on success
// and otherwise logs its arguments and throws std::runtime_error with the
// system's text of the failure.
FILE* fopen(const char* path, const char* mode);
size_t fread(void* data, size_t size, size_t count, FILE* stream);
size_t fwrite(const void* data, size_t size, size_t count, FILE* stream);
int fseek(FILE* stream, int64_t offset, int origin);
int64_t ftell(FILE* stream);
// Closes the stream; a failed final flush throws like a failed fwrite.
void fclose(FILE* stream);
// Writes the stream's buffer and syncs its file to the disk.
void fsync(FILE* stream);

}  // namespace Kest::KUPS::FileSystem::CRTThrows

namespace Kest::KUPS::FileSystem::Impl {

// Appends `length` bytes at `offset` of `source` to `destination` in blocks
// of the buffer's size; throws std::runtime_error on any failure, "Cancelled."
// when `token` (may be null) is set, and for an empty buffer.
void AppendBinaryFile(FILE* source, uint32_t offset, uint64_t length, FILE* destination,
                      Common::IBuffer& buffer, const CancellationToken* token);

}  // namespace Kest::KUPS::FileSystem::Impl
