// Whether bytes on disk hold one release-manifest entry: the choice, from
// the entry's flags, of how the bytes are read into an MD5, and the compare
// of that MD5 with the entry's. Every such check of the legacy patcher
// (install, patch, repair, soft repair, managed archives, the reader's
// whole-file check) goes through CheckEntryDigest; the callers keep their
// own messages. No shared state: any thread.
#pragma once

#include <cstdint>
#include <span>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/MD5Helper.h"
#include "foundation/Cancellation.h"

namespace Kest::KUPS::Common {

// What the bytes at hand are.
enum class EntryBytes {
  // The file's contents: a deploy or managed file, a loose install file, a
  // patch's output, a reader stream. Always read plain.
  kContents,
  // The entry as the repository stores it (an archive range, the loose file
  // waiting to be archived): zlib data when the entry is compressed in its
  // archive (ReleaseManifestFlags::CompressedInArchive, which needs
  // Compressed to name the format), else plain.
  kStored,
};

// How the bytes are read into the digest.
enum class DigestReader { kPlain, kZlib };

// A place that holds an entry's bytes and reads them into an MD5.
class DigestSource {
 public:
  // The MD5 of the bytes read as `reader` says. False when they cannot be
  // read; `error` then holds the cause when the place gives one (code
  // Cancelled when the read was cancelled). A place holding contents only
  // is only asked for kPlain. With kZlib, `size` is the entry's listed
  // size: inflating stops once it passes it, and `sized` tells whether the
  // bytes inflated to exactly that size (kPlain leaves `sized` alone).
  virtual bool Digest(DigestReader reader, uint32_t size, MD5Helper::Md5Bytes& digest, bool& sized,
                      ErrorPtr& error) = 0;

 protected:
  ~DigestSource() = default;
};

enum class EntryMatch {
  kMatch,
  kMismatch,
  kUnread,       // the bytes could not be read; see `error`
  kUnsupported,  // compressed in its archive with no format named: nothing is read
};

struct EntryDigestResult {
  EntryMatch match = EntryMatch::kUnread;
  DigestReader reader = DigestReader::kPlain;  // the reader chosen
  ErrorPtr error;                              // the source's cause for kUnread, or null
};

// Reads `bytes` of an entry with these flags from `source` with the reader
// the flags choose and compares the MD5 with `md5`. zlib data that inflates
// past the entry's listed `size`, or ends short of it, is a mismatch (and
// is not inflated further than that). Logs nothing: each caller words its
// own outcome.
EntryDigestResult CheckEntryDigest(uint32_t flags, std::span<const uint8_t, 16> md5, uint32_t size,
                                   EntryBytes bytes, DigestSource& source);

// The bytes of a file on disk: `length` bytes at `offset`, or the whole
// file for length 0xFFFFFFFF (MD5Helper::IsFileMD5Correct's reads). Plain
// through MD5Helper::ComputeMD5, zlib through
// ZLibHelper::ComputeCompressedEntryMD5; each opens the file once and polls
// `token` (may be null). Borrows `path`.
class FileDigestSource final : public DigestSource {
 public:
  static constexpr uint32_t kWholeFile = 0xFFFFFFFFu;

  FileDigestSource(const char* path, int32_t offset, uint32_t length,
                   const CancellationToken* token)
      : mPath(path), mOffset(offset), mLength(length), mToken(token) {}
  FileDigestSource(const char* path, const CancellationToken* token)
      : FileDigestSource(path, 0, kWholeFile, token) {}

  bool Digest(DigestReader reader, uint32_t size, MD5Helper::Md5Bytes& digest, bool& sized,
              ErrorPtr& error) override;

 private:
  const char* mPath;
  int32_t mOffset;
  uint32_t mLength;
  const CancellationToken* mToken;
};

}  // namespace Kest::KUPS::Common
