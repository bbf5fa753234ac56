/*
 * Picks plain or zlib reading from an entry's flags, has a DigestSource hash the bytes, and turns
 * the digest and the size result into an EntryMatch; FileDigestSource does the hashing for a byte
 * range or a whole file on disk.
 */
#include "KUPS/Common/EntryDigestCheck.h"

#include <algorithm>

#include "KUPS/Common/ReleaseManifestEntry.h"
#include "KUPS/Common/ZLibHelper.h"

namespace Kest::KUPS::Common {

EntryDigestResult CheckEntryDigest(uint32_t flags, std::span<const uint8_t, 16> md5, uint32_t size,
                                   EntryBytes bytes, DigestSource& source) {
  using Flags = ReleaseManifestFlags;
  EntryDigestResult check;
  if (bytes == EntryBytes::kStored && (flags & Flags::CompressedInArchive) != 0) {
    if ((flags & Flags::Compressed) == 0) {
      check.match = EntryMatch::kUnsupported;
      return check;
    }
    check.reader = DigestReader::kZlib;
  }
  MD5Helper::Md5Bytes digest{};
  // Starts true because a plain read leaves it alone; starting at false would make every plain
  // entry a mismatch.
  bool sized = true;
  if (!source.Digest(check.reader, size, digest, sized, check.error)) {
    check.match = EntryMatch::kUnread;
    return check;
  }
  // A wrong inflated size is a mismatch by itself, without a look at the digest.
  check.match = sized && std::equal(digest.begin(), digest.end(), md5.begin())
                    ? EntryMatch::kMatch
                    : EntryMatch::kMismatch;
  return check;
}

bool FileDigestSource::Digest(DigestReader reader, uint32_t size, MD5Helper::Md5Bytes& digest,
                              bool& sized, ErrorPtr& error) {
  if (reader == DigestReader::kZlib) {
    error =
        ZLibHelper::ComputeCompressedEntryMD5(mPath, mOffset, mLength, size, digest, sized, mToken);
  } else if (mLength == kWholeFile) {
    error = MD5Helper::ComputeMD5(mPath, digest, mToken);
  } else {
    error = MD5Helper::ComputeMD5(mPath, mOffset, mLength, digest, mToken);
  }
  return error == nullptr;
}

}  // namespace Kest::KUPS::Common
