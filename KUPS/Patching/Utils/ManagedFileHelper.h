// A project's archived files as the operations see them: one archive
// manager per release version (<root>/projects/<project>/filearchives/<v>/),
// reached by (version, name); the repair's check of one archive folder and
// its reset of install-folder rights; and where a manifest entry's bytes lie.
//
// A ManagedFs may be used from several threads: its lock guards the map,
// and each manager locks itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/Result.h"
#include "KUPS/FileSystem/Manager.h"

namespace Kest::KUPS::Patching {

class AutoUpdateProgress;

// ExtractFile flag: the entry's bytes are a zlib stream, inflated on the way.
inline constexpr uint32_t kExtractInflate = 0x1;

class ManagedFs {
 public:
  // `progress` is borrowed (may be null) and handed to the managers.
  ManagedFs(std::string root, std::string project, AutoUpdateProgress* progress);
  // Flushes (a failure is dropped).
  ~ManagedFs();
  ManagedFs(const ManagedFs&) = delete;
  ManagedFs& operator=(const ManagedFs&) = delete;

  // The version's manager, made (with its folder) on first use; null
  // (logged, tried again next time) when it cannot be made.
  std::shared_ptr<FileSystem::Impl::IManager> GetManager(uint32_t version);
  // Queues `source` as `name` in the version's archives; it reaches the disk
  // with the next Flush. E_FAIL when there is no manager or it refused.
  HRESULT AddFile(uint32_t version, const char* name, const char* source);
  // Queues the removal of `name`; E_FAIL as for AddFile.
  HRESULT RemoveFile(uint32_t version, const char* name);
  // The data file, offset and size of a written entry; false when there is
  // none (the path then names the archive folder).
  bool FindFile(uint32_t version, const char* name, std::string* path, uint32_t* offset,
                uint32_t* size);
  // Writes the entry's bytes to `destination` (empty: the archive folder
  // under the entry's name), inflated with kExtractInflate. The failure's
  // result (E_FAIL when the system left none).
  HRESULT ExtractFile(uint32_t version, const char* name, uint32_t flags,
                      const std::string& destination);
  // Writes every manager's changes, lowest version first; the first failure
  // ends it ("Failed to write out archive files", the cause's code).
  Common::ErrorPtr Flush();

 private:
  std::recursive_mutex mLock;  // guards mManagers
  std::map<uint32_t, std::shared_ptr<FileSystem::Impl::IManager>> mManagers;
  std::string mRoot;     // the KUPS folder
  std::string mProject;  // the project's name
  AutoUpdateProgress* mProgress;  // borrowed, may be null
};

// Where a manifest entry's bytes lie: a file and a byte range of it.
struct ManifestFileLocation {
  uint32_t offset = 0;
  uint32_t size = 0;
  std::string path;
};

// The entry's archived range (through the set), managed file or deploy file
// of the release; false when it is not there.
bool LocateManifestFile(ManagedFs& files, const Common::ReleaseManifestEntry& entry,
                        const std::string& projectPath, uint32_t releaseVersion,
                        ManifestFileLocation& out);

// A folder the repair found: its path relative to the KUPS root ("" for the
// root) and its files, both in LessNoCase order.
struct DiscoveredFile {
  std::string name;
  uint32_t size = 0;  // bytes; 0 until measured
};
struct DiscoveredDirectory {
  std::string path;
  std::vector<DiscoveredFile> files;
};

// Checks every entry of the project's archive folder of `version` against
// `manifests` (an archived entry of that name and version, and its MD5);
// entries that match are added to `validated` as their path relative to the
// root (`folderParts` then the name), the others are removed from the
// archives. E_ABORT when cancelled, E_FAIL (or the write's result) on
// failure.
HRESULT ProcessFileArchives(const std::string& root, const std::string& project, uint32_t version,
                            const std::vector<std::unique_ptr<Common::ReleaseManifest>>& manifests,
                            const std::vector<std::string>& folderParts,
                            std::set<std::string>& validated, AutoUpdateProgress* progress);

// Resets the access rights of every listed file below `base`
// (Platform::FileSystem::ResetAccessControl); folders are not changed.
// E_ABORT when cancelled, E_FAIL at the first file that cannot be changed.
HRESULT AdjustACL(const std::vector<DiscoveredDirectory>& folders, const std::string& base,
                  AutoUpdateProgress* progress);

}  // namespace Kest::KUPS::Patching
