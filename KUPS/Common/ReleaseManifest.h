// The release manifest of a project release: every file of the release with
// its path, the version in which it last changed, its MD5, flags and sizes,
// sorted by path without regard to letter case. Loaded once, then only read
// (any number of threads may read a loaded manifest). The cache keeps the
// manifests an operation loads; one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/ReleaseManifestEntry.h"
#include "KUPS/Common/Result.h"
#include "foundation/Cancellation.h"

namespace Kest::KUPS::Common {

// The sort order of entries: paths as _stricmp orders them. Throws when the
// token is cancelled, which ends the sort.
struct PredicateByNameWithCancel {
  const CancellationToken* token = nullptr;  // borrowed, may be null
  bool operator()(const ReleaseManifestEntry& a, const ReleaseManifestEntry& b) const;
};

class ReleaseManifest {
 public:
  using Entry = ReleaseManifestEntry;

  // Every load returns null on success, else an owned failure whose code is
  // a PatchResult (2 when cancelled, else 1).

  // LoadNoFix; on any failure but cancellation the manifest file and the
  // release's "S_OK" are deleted, so the release no longer counts as
  // installed.
  ErrorPtr LoadWithFix(const std::string& path, const CancellationToken* token);
  // Opens the file ("rb") and loads it; deletes nothing.
  ErrorPtr LoadNoFix(const std::string& path, const CancellationToken* token);
  // Reads and checks the manifest from the stream's position.
  ErrorPtr LoadFromFileHandle(FILE* file, const CancellationToken* token);
  // Sorts the entries; a failure names the last duplicate path.
  ErrorPtr SortEntries(const CancellationToken* token);

  // Whether an entry with the entry's path (case ignored) has its version.
  bool ContainsFile(const Entry& entry) const;
  // The first entry with the path (case ignored), the version (any for
  // 0xFFFFFFFF), every required flag and no excluded flag; null if none.
  const Entry* FindEntry(const std::string& path, uint32_t version, uint32_t requiredFlags,
                         uint32_t excludedFlags) const;

  std::string mName;              // the project's name
  uint32_t mVersion = 0xFFFFFFFFu;  // the release; 0xFFFFFFFF until loaded
  std::vector<Entry> mEntries;    // sorted by path with LessNoCase

 private:
  ErrorPtr Walk(const struct RlsmTables& tables, const CancellationToken* token);
};

// The manifests of installed releases, loaded on first request and kept.
class ReleaseManifestCache {
 public:
  explicit ReleaseManifestCache(std::string root) : mRoot(std::move(root)) {}

  // The manifest of <root>/projects/<project>/releases/<v>/releasemanifest,
  // loaded with LoadWithFix when not cached (names compare byte by byte). 0
  // with the manifest in *out (owned by the cache); E_ABORT when the load
  // was cancelled, E_FAIL on any other failure (nothing cached, *out null).
  HRESULT Get(const std::string& project, uint32_t version, ReleaseManifest** out);

  // ReleaseManifest::FindEntry on each cached manifest in key order.
  const ReleaseManifest::Entry* FindEntry(const std::string& path, uint32_t version,
                                          uint32_t requiredFlags, uint32_t excludedFlags) const;

 private:
  std::string mRoot;  // the repository root
  std::map<std::pair<std::string, uint32_t>, std::unique_ptr<ReleaseManifest>> mManifests;
};

}  // namespace Kest::KUPS::Common
