#include "KUPS/Common/ZLibHelper.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "KUPS/Common/LogError.h"
#include "KUPS/Common/MD5Helper.h"
#include "KUPS/Common/ScopedFileClose.h"
#include "KUPS/Common/SharedFile.h"
#include "foundation/Crypto.h"
#include "foundation/Path.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS::Common {
namespace {

// zpipe's chunk: compressed input and inflated output.
constexpr size_t kChunk = 16384;
constexpr uint32_t kWholeStream = 0xFFFFFFFFu;

struct Chunks {
  unsigned char in[kChunk];
  unsigned char out[kChunk];
};

int Flush(FILE* destination, int result) {
  if (result == Z_OK && std::fflush(destination) != 0) return Z_ERRNO;
  return result;
}

// zpipe's inflate loop: inflates one zlib stream from the stream's position,
// using at most `limit` bytes of it (kWholeStream: no limit), and hands the
// output of every inflate call to `sink` (bytes, count), which returns false
// to stop with Z_ERRNO. Z_OK when the stream ended; Z_DATA_ERROR for bad data
// (a needed dictionary too) or when the limit or the file ended first;
// Z_ERRNO for a read error; Z_MEM_ERROR.
template <typename Sink>
int InflateStream(FILE* source, uint32_t limit, Sink&& sink) {
  z_stream stream{};
  int ret = inflateInit(&stream);
  if (ret != Z_OK) return ret;
  auto chunks = std::make_unique<Chunks>();
  do {
    size_t got = std::fread(chunks->in, 1, kChunk, source);
    if (std::ferror(source)) {
      inflateEnd(&stream);
      return Z_ERRNO;
    }
    if (got == 0) break;
    if (limit != kWholeStream) {
      got = std::min<size_t>(got, limit);
      limit -= static_cast<uint32_t>(got);
    }
    stream.avail_in = static_cast<uInt>(got);
    stream.next_in = chunks->in;
    do {
      stream.avail_out = kChunk;
      stream.next_out = chunks->out;
      ret = inflate(&stream, Z_NO_FLUSH);
      if (ret == Z_NEED_DICT) ret = Z_DATA_ERROR;
      if (ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR) {
        inflateEnd(&stream);
        return ret;
      }
      if (!sink(chunks->out, kChunk - stream.avail_out)) {
        inflateEnd(&stream);
        return Z_ERRNO;
      }
    } while (stream.avail_out == 0);
  } while (limit != 0 && ret != Z_STREAM_END);
  inflateEnd(&stream);
  return ret == Z_STREAM_END ? Z_OK : Z_DATA_ERROR;
}

// The zlib data at the stream's position inflated into an MD5 (the digest
// of what was inflated also when the data was bad or cut); Z_ERRNO when the
// token reports cancellation after an inflate call. With an output bound,
// inflating stops once more than `bound` bytes came out (`past` set,
// Z_ERRNO); `produced` counts the bytes inflated.
int InflateToMD5(FILE* source, uint8_t (&digest)[16], uint32_t limit,
                 const CancellationToken* token, std::optional<uint32_t> bound, uint64_t& produced,
                 bool& past) {
  Md5Digest md5;
  Md5Init(md5);
  produced = 0;
  past = false;
  const int ret = InflateStream(source, limit, [&](const unsigned char* bytes, size_t count) {
    Md5Update(md5, bytes, count);
    produced += count;
    if (bound && produced > *bound) {
      past = true;
      return false;
    }
    return !(token && token->IsCancelled());
  });
  Md5Final(md5);
  std::memcpy(digest, md5.digest, sizeof digest);
  return ret;
}

// The last error of a failed fclose or open, as a failure result.
HRESULT FailureResult(const char* function) {
  const HRESULT result = Log::Internal::LogGetLastError(function);
  return result < 0 ? result : kEFail;
}

}  // namespace

int zpipe_def(FILE* source, FILE* destination, int level) {
  z_stream stream{};
  int ret = deflateInit(&stream, level);
  if (ret != Z_OK) return ret;
  auto chunks = std::make_unique<Chunks>();
  int flush = Z_NO_FLUSH;
  do {
    stream.avail_in = static_cast<uInt>(std::fread(chunks->in, 1, kChunk, source));
    if (std::ferror(source)) {
      deflateEnd(&stream);
      return Z_ERRNO;
    }
    flush = std::feof(source) ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = chunks->in;
    do {
      stream.avail_out = kChunk;
      stream.next_out = chunks->out;
      deflate(&stream, flush);
      const size_t have = kChunk - stream.avail_out;
      if (std::fwrite(chunks->out, 1, have, destination) != have || std::ferror(destination)) {
        deflateEnd(&stream);
        return Z_ERRNO;
      }
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return Flush(destination, Z_OK);
}

int zpipe_inf(FILE* source, FILE* destination) {
  const int ret = InflateStream(source, kWholeStream, [&](const unsigned char* bytes, size_t n) {
    return std::fwrite(bytes, 1, n, destination) == n && !std::ferror(destination);
  });
  return Flush(destination, ret);
}

namespace ZLibHelper {

HRESULT CompressFile(const char* source, const char* destination) {
  constexpr const char* kFunction = "Kest::KUPS::Common::ZLibHelper::CompressFile";
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: %s, %s", kFunction, source, destination);
  FILE* in = nullptr;
  Reader::kups_fopen_s(&in, source, "rb");
  if (in == nullptr) {
    const HRESULT result = FailureResult(kFunction);
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Failed to open source file \"%s\" for reading.", kFunction, source);
    return result;
  }
  FILE* out = nullptr;
  Reader::kups_fopen_s(&out, destination, "wb");
  if (out == nullptr) {
    const HRESULT result = FailureResult(kFunction);
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Failed to open destination file \"%s\" with mode \"%s\".", kFunction,
              destination, "wb");
    std::fclose(in);
    return result;
  }
  const int deflated = zpipe_def(in, out, Z_DEFAULT_COMPRESSION);
  HRESULT result = kSOk;
  if (deflated != Z_OK) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to do deflate operation (%d)",
              kFunction, deflated);
    result = kEFail;
  }
  if (std::fclose(out) != 0) {
    Platform::SetLastErrorFromErrno();
    const HRESULT closed = Log::Internal::LogGetLastError(kFunction);
    if (result == kSOk && closed < 0) result = closed;
  }
  if (std::fclose(in) != 0) {
    Platform::SetLastErrorFromErrno();
    const HRESULT closed = Log::Internal::LogGetLastError(kFunction);
    if (result == kSOk && closed < 0) result = closed;
  }
  return result;
}

ErrorPtr DecompressFile(const char* source, const char* destination, uint64_t outputLimit) {
  constexpr const char* kFunction = "Kest::KUPS::Common::ZLibHelper::DecompressFile";
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: %s, %s", kFunction, source, destination);
  FILE* in = nullptr;
  const int openIn = Reader::kups_fopen_s(&in, source, "rb");
  if (in == nullptr) {
    return MakeFailure(kFunction, std::string("Failed to open source file \"") + source +
                                      "\" for reading with return value " +
                                      std::to_string(openIn) + ".");
  }
  ScopedFileClose closeIn(&in);
  FILE* out = nullptr;
  const int openOut = Reader::kups_fopen_s(&out, destination, "wb");
  if (out == nullptr) {
    return MakeFailure(kFunction, std::string("Failed to open destination file \"") +
                                      destination + "\" for writing with return value " +
                                      std::to_string(openOut) + ".");
  }
  ScopedFileClose closeOut(&out);
  uint64_t written = 0;
  bool tooLong = false;
  int inflated = InflateStream(in, kWholeStream, [&](const unsigned char* bytes, size_t n) {
    if (n > outputLimit - written) {
      tooLong = true;
      return false;
    }
    written += n;
    return std::fwrite(bytes, 1, n, out) == n && !std::ferror(out);
  });
  inflated = Flush(out, inflated);
  // A write the stream still held back fails here at the latest.
  if (closeOut.Close() != 0 && inflated == Z_OK) inflated = Z_ERRNO;
  if (tooLong) {
    return MakeFailure(kFunction, "Inflated data passes its expected size of " +
                                      std::to_string(outputLimit) + " bytes");
  }
  if (inflated != Z_OK) {
    return MakeFailure(kFunction,
                       "Failed to do inflate operation with return value " +
                           std::to_string(inflated),
                       inflated == Z_ERRNO ? PatchResult::DiskFull : PatchResult::Failed);
  }
  return nullptr;
}

namespace {

// The MD5 of the zlib data at `offset` (ComputeCompressedFileMD5); `inflated`
// tells whether the data was inflated at all (also when it was bad or cut).
// With a size, inflating stops past it and `sized` tells whether the data
// inflated to exactly that many bytes.
ErrorPtr InflateRangeToMD5(const char* path, int32_t offset, uint32_t length, Md5Bytes& digest,
                           const CancellationToken* token, bool& inflated,
                           std::optional<uint32_t> size = std::nullopt, bool* sized = nullptr) {
  constexpr const char* kFunction =
      "Kest::KUPS::Common::ZLibHelper::IsCompressedFileMD5Correct";
  inflated = false;
  FILE* file = Reader::OpenRegularFileForReading(path);
  if (file == nullptr) {
    return MakeFailure(kFunction,
                       std::string("Failed to open source file \"") + path + "\" for reading.");
  }
  ScopedFileClose close(&file);
  if (offset < 0 || std::fseek(file, offset, SEEK_SET) != 0) {
    return MakeFailure(kFunction, MD5Helper::Internal::SeekFailureMessage(offset, path));
  }
  uint8_t bytes[16] = {};
  uint64_t produced = 0;
  bool past = false;
  const int result = InflateToMD5(file, bytes, length, token, size, produced, past);
  if (token && token->IsCancelled()) {
    return MakeFailure(kFunction, kCancelledMessage, PatchResult::Cancelled);
  }
  std::memcpy(digest.data(), bytes, sizeof bytes);
  inflated = true;
  if (sized != nullptr) *sized = !past && size && produced == *size;
  if (past) return nullptr;
  if (result != Z_OK) {
    return MakeFailure(kFunction, std::string("Failed to compute MD5 on compressed source file \"") +
                                      path + "\".");
  }
  return nullptr;
}

}  // namespace

ErrorPtr ComputeCompressedFileMD5(const char* path, int32_t offset, uint32_t length,
                                  Md5Bytes& digest, const CancellationToken* token) {
  bool inflated = false;
  return InflateRangeToMD5(path, offset, length, digest, token, inflated);
}

ErrorPtr ComputeCompressedEntryMD5(const char* path, int32_t offset, uint32_t length, uint32_t size,
                                   Md5Bytes& digest, bool& sized, const CancellationToken* token) {
  bool inflated = false;
  sized = false;
  return InflateRangeToMD5(path, offset, length, digest, token, inflated, size, &sized);
}

ErrorPtr IsCompressedFileMD5Correct(const char* path, const Md5Bytes& expected, bool& correct,
                                    int32_t offset, uint32_t length,
                                    const CancellationToken* token) {
  Md5Bytes digest{};
  bool inflated = false;
  ErrorPtr error = InflateRangeToMD5(path, offset, length, digest, token, inflated);
  if (inflated) correct = digest == expected;
  return error;
}

}  // namespace ZLibHelper
}  // namespace Kest::KUPS::Common
