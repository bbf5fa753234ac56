/*
 * Digests a file or a byte range of it with MD5, one chunk at a time, so memory use doesn't grow
 * with the file. The path overload looks up the size and passes on to the range overload, which
 * opens and seeks; the stream overload takes size and data from the handle it is given. Both end
 * in DigestFromHere, which reads from the stream's current position, so the seek must come first.
 * IsFileMD5Correct picks a path overload and compares the result.
 */
#include "KUPS/Common/MD5Helper.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "KUPS/Common/LogError.h"
#include "KUPS/Common/ScopedFileClose.h"
#include "KUPS/Common/SharedFile.h"
#include "foundation/Crypto.h"
#include "platform/FileSystem.h"

namespace Kest::KUPS::Common::MD5Helper {
namespace {

constexpr const char* kComputeMd5 = "Kest::KUPS::Common::MD5Helper::ComputeMD5";
constexpr size_t kChunk = 32768;

// The MD5 of the next `length` bytes of the file; a shorter rest is logged
// and digested as it is.
ErrorPtr DigestFromHere(FILE* file, const char* path, uint32_t length, Md5Bytes& digest,
                        const CancellationToken* token) {
  Md5Digest md5;
  Md5Init(md5);
  auto buffer = std::make_unique<uint8_t[]>(kChunk);
  // A length of 70000 is read as 32768, 32768 and 4464 bytes. Length 0 skips the loop, token check
  // included, and gives the MD5 of empty input.
  for (uint32_t remaining = length; remaining > 0;) {
    const size_t asked = std::min<size_t>(remaining, kChunk);
    const size_t got = std::fread(buffer.get(), 1, asked, file);
    Md5Update(md5, buffer.get(), got);
    // Can't wrap below zero, since got <= asked <= remaining.
    remaining -= static_cast<uint32_t>(got);
    if (got < asked) {
      LogPrintf(kLogWarn, Log::FailureCategories(),
                "%s: File \"%s\" not the expected size. Read %zu bytes, expected %zu.",
                kComputeMd5, path, got, asked);
      remaining = 0;
    }
    // Also checked after the last or a short chunk, so a cancel there still discards the finished
    // read and leaves `digest` untouched.
    if (token && token->IsCancelled()) {
      return MakeFailure(kComputeMd5, kCancelledMessage, PatchResult::Cancelled);
    }
  }
  Md5Final(md5);
  std::memcpy(digest.data(), md5.digest, digest.size());
  return nullptr;
}

}  // namespace

namespace Internal {

std::string SeekFailureMessage(int32_t offset, const char* path) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<uint32_t>(offset));
  return std::string("Failed to seek to offset 0x") + hex + " in source file \"" + path + "\".";
}

}  // namespace Internal

ErrorPtr ComputeMD5(const char* path, Md5Bytes& digest, const CancellationToken* token) {
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: (\"%s\")", kComputeMd5, path);
  // The size as 64 bits: a file of 2 GiB and more (up to 4 GiB, the
  // manifests' u32) is digested like any other.
  uint32_t size = 0;
  if (!GetFileSize32(path, &size)) {
    Log::Internal::LogGetLastError(kComputeMd5);
    return MakeFailure(kComputeMd5, std::string("Failed retrieving the file size: ") + path);
  }
  return ComputeMD5(path, 0, size, digest, token);
}

ErrorPtr ComputeMD5(const char* path, int32_t offset, uint32_t length, Md5Bytes& digest,
                    const CancellationToken* token) {
  // The length is logged as signed: 3221225472 appears as -1073741824.
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: (\"%s\", %d, %d)", kComputeMd5, path, offset,
            static_cast<int32_t>(length));
  FILE* file = Reader::OpenRegularFileForReading(path);
  if (file == nullptr) {
    Log::Internal::LogGetLastError(kComputeMd5);
    return MakeFailure(kComputeMd5, std::string("Failed opening ") + path);
  }
  ScopedFileClose close(&file);
  // An offset past the end still seeks successfully; the read then gets 0 bytes, which is warned
  // about and digested as empty input.
  if (offset < 0 || std::fseek(file, offset, SEEK_SET) != 0) {
    Log::Internal::LogFileError(kComputeMd5, file);
    return MakeFailure(kComputeMd5, Internal::SeekFailureMessage(offset, path));
  }
  return DigestFromHere(file, path, length, digest, token);
}

ErrorPtr ComputeMD5(FILE* file, const char* path, Md5Bytes& digest,
                    const CancellationToken* token) {
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: (\"%s\")", kComputeMd5, path);
  Platform::FileStatus status;
  const bool known = Platform::GetFileSystem().StatHandle(::fileno(file), &status);
  // `status` is read only when the query succeeded. The size limit keeps the cast to 32 bits below
  // lossless.
  if (!known || !status.isRegular || status.size > 0xFFFFFFFFll) {
    if (!known) Log::Internal::LogGetLastError(kComputeMd5);
    return MakeFailure(kComputeMd5, std::string("Failed retrieving the file size: ") + path);
  }
  // Moves the caller's stream, which stays open and isn't rewound afterwards.
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    Log::Internal::LogFileError(kComputeMd5, file);
    return MakeFailure(kComputeMd5, Internal::SeekFailureMessage(0, path));
  }
  return DigestFromHere(file, path, static_cast<uint32_t>(status.size), digest, token);
}

ErrorPtr IsFileMD5Correct(const char* path, const Md5Bytes& expected, bool& correct,
                          int32_t offset, uint32_t length, const CancellationToken* token) {
  correct = false;
  Md5Bytes digest{};
  // With length 0xFFFFFFFF the offset is ignored.
  ErrorPtr error = length == 0xFFFFFFFFu ? ComputeMD5(path, digest, token)
                                         : ComputeMD5(path, offset, length, digest, token);
  if (error) return error;
  correct = digest == expected;
  return nullptr;
}

}  // namespace Kest::KUPS::Common::MD5Helper
