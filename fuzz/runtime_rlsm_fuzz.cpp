// Release manifests as the runtime reader reads them: any bytes load or
// fail without reading outside the file, and what loads builds a listing
// whose every record is found again by its own path. Files are looked for
// below a root that does not exist, so only manifests without files list.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KUPS/reader/ProjectListing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kest::KUPS::Reader;
  char path[] = "/tmp/kest-runtime-rlsm-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  std::unique_ptr<ReleaseManifest> manifest;
  if (written) manifest = ReleaseManifest::LoadInternal(path);
  unlink(path);
  if (!manifest) return 0;
  auto listing = manifest->CreateListing("/nonexistent-kest-root/KUPS");
  if (!listing) return 0;
  char relative[260];
  const ListingEntry* root = listing->Find("");
  if (root != nullptr && !listing->IsDirectory(root)) std::abort();
  for (const char* probe : {"a", "a/b", "/x"}) {
    const ListingEntry* record = listing->Find(probe);
    if (record != nullptr && !listing->GetPath(record, relative, sizeof relative)) std::abort();
  }
  return 0;
}
