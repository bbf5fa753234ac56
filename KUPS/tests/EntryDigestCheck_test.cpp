// The entry check of stored bytes: an archive range of zlib data read
// against the entry's listed size and MD5.
#include "KUPS/Common/EntryDigestCheck.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

#include "KUPS/Common/ReleaseManifestEntry.h"
#include "foundation/Crypto.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Common {
namespace {

using Flags = ReleaseManifestFlags;

MD5Helper::Md5Bytes Md5Of(const std::string& bytes) {
  Md5Digest md5;
  Md5Init(md5);
  Md5Update(md5, bytes.data(), bytes.size());
  Md5Final(md5);
  MD5Helper::Md5Bytes out;
  std::copy(std::begin(md5.digest), std::end(md5.digest), out.begin());
  return out;
}

std::string Deflate(const std::string& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
            Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

TEST(EntryDigestCheck, ArchivedStreamMustInflateToTheListedSize) {
  constexpr uint32_t kListed = 70000;
  const struct {
    const char* name;
    size_t inflated;      // bytes the stream inflates to
    bool badChecksum;     // the stream's trailing checksum is wrong
    EntryMatch expected;  // with the MD5 of everything the stream inflates to
  } cases[] = {
      {"the size", kListed, false, EntryMatch::kMatch},
      {"one byte past the size", kListed + 1, false, EntryMatch::kMismatch},
      {"one byte short of the size", kListed - 1, false, EntryMatch::kMismatch},
      {"16 MiB for the size", 16u << 20, false, EntryMatch::kMismatch},
      // Bad data after the listed size is never reached.
      {"bad data past the size", 16u << 20, true, EntryMatch::kMismatch},
      {"bad data at the size", kListed, true, EntryMatch::kUnread},
  };
  TestSupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string contents(c.inflated, 'k');
    contents[0] = 'x';
    std::string stream = Deflate(contents);
    if (c.badChecksum) stream.back() ^= 1;
    // The entry's range inside a data file, between other bytes.
    const std::string prefix = "other entries";
    const std::string path = dir.Write("data", prefix + stream + "trailing");
    FileDigestSource stored(path.c_str(), static_cast<int32_t>(prefix.size()),
                            static_cast<uint32_t>(stream.size()), nullptr);
    const EntryDigestResult check =
        CheckEntryDigest(Flags::Archived | Flags::Compressed | Flags::CompressedInArchive,
                         Md5Of(contents), kListed, EntryBytes::kStored, stored);
    EXPECT_EQ(check.reader, DigestReader::kZlib);
    EXPECT_EQ(check.match, c.expected);
    EXPECT_EQ(check.error != nullptr, c.expected == EntryMatch::kUnread);
  }
}

}  // namespace
}  // namespace Kest::KUPS::Common
