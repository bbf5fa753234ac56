// The WAD file system: the process's mounted WAD archives, served as
// read-only files through a file provider. All archives share one name
// space of path hashes and are searched in mount order.
//
// One instance per process: the start-up creates it after the default
// provider, registers its provider (which makes it the current one) and, at
// tear-down, clears the provider table before destroying it. Mounts,
// unmounts, lookups and access checks may run on any thread; each runs
// whole under the file system's lock (taken before a WadFile's own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Module/kPluginManager/WadArchive.h"
#include "foundation/FileProvider.h"

namespace Kest::Client {

class WadFileSystem;

// The provider of mounted archives' chunks. Stateless: it acts on the
// current WAD file system. Opens only with the modes "rb", "r" and "rt";
// access checks succeed only for existence and read access.
class WadFileProvider final : public FileProvider {
 public:
  std::unique_ptr<Stream> Open(const char* path, const char* mode) override;
  // 0 when a mounted archive lists the path (its chunk is not read), else -1.
  int CheckAccess(const char* path, int access) override;
  // Archives cannot be listed: always null.
  std::unique_ptr<EntrySource> OpenDirectory(const char* pathWithPattern,
                                             uint32_t flags) override;
  bool ServesArchives() const override { return false; }
};

class WadFileSystem {
 public:
  WadFileSystem() = default;
  // Destroys every mounted archive; stops being the current file system.
  ~WadFileSystem();
  WadFileSystem(const WadFileSystem&) = delete;
  WadFileSystem& operator=(const WadFileSystem&) = delete;

  // The file system whose provider was registered last and that still
  // exists, or null.
  static WadFileSystem* Current();

  // Creates the provider, makes this the current file system and adds the
  // provider to the provider table.
  void RegisterProvider();

  // Opens and verifies the archive at path (through the providers) with key
  // and appends it to the mounts; false (mounts unchanged) when it does not
  // open. The same path may be mounted more than once.
  bool Mount(const std::string& path, WadCorruptionCallback callback,
             const WadVerificationKey& key);
  // Removes the first mount whose path equals path byte for byte; false
  // when there is none.
  bool Unmount(const std::string& path);
  // The content of the path's chunk from the first mount that yields it; a
  // mount whose copy cannot be read is passed over. Null when none does.
  std::unique_ptr<MemoryStream> OpenChunk(const std::string& path);
  // True when a mounted archive lists the path.
  bool HasChunk(const std::string& path);

  // The mounts' paths in mount order.
  std::vector<std::string> MountedPaths();

 private:
  std::recursive_mutex lock_;                    // guards mounts_
  std::vector<std::unique_ptr<WadFile>> mounts_;  // in mount order, earliest first
  std::unique_ptr<WadFileProvider> provider_;     // set by RegisterProvider
};

// The corruption callback of plugin mounts: one error line "Data corruption
// detected. WadFile chunk verification failed: <archive> chunk <hash>".
void LogWadChunkCorruption(const std::string& archivePath, uint64_t pathHash);

}  // namespace Kest::Client
