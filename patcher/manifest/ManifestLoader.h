// Loads the release manifest a run works on: the local copy an earlier
// download left when it belongs to the release, else a fresh download
// (through the owner's download function), checked and written over the
// local copy. One loader per run, used on the run's thread; the download
// runs on the Downloader stage and is only polled here.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "patcher/base/FileSystem.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/base/Retry.h"
#include "patcher/manifest/Manifest.h"

namespace Kest {

// The largest manifest file the loader takes.
inline constexpr uint32_t kMaxManifestSize = 67108864;
// Chunking parameter sets of this version and above are not understood.
inline constexpr uint32_t kUnsupportedChunkingVersion = 4;

class ManifestLoader {
 public:
  struct Settings {
    EVP_PKEY* verificationKey = nullptr;  // borrowed; null: no signature check
    uint32_t maxManifestSize = kMaxManifestSize;
    RetryOptions retry;  // around the file operations of the store
    PatchLogger logger;
  };
  using ManifestResult = MaybeType<Failure, std::unique_ptr<Manifest>>;
  // The manifest's relative path → the future of the whole file's bytes.
  using DownloadFunction =
      std::function<std::future<MaybeType<Failure, std::string>>(const std::string& relativePath)>;

  // `fileSystem` is borrowed and outlives the loader.
  ManifestLoader(Settings settings, FileSystem& fileSystem, DownloadFunction download);

  // The local copy at `localPath` when it reads and is release `releaseId`,
  // else the download of `relativePath`. Either way a default chunking set
  // of version 4 or more fails with CorruptData "Unsupported chunking format
  // version {version}". A set token gives {Cancelled, "Cancelled"}.
  ManifestResult LoadReleaseManifest(uint64_t releaseId, const std::string& relativePath,
                                     const std::string& localPath, const CancellationToken* token);

  // Reads and checks a manifest file: open, size (CorruptData "Manifest
  // file too large at {size} bytes" above the limit), read, ReadManifest.
  ManifestResult ReadManifestFile(const std::string& path);

  // Downloads and checks the manifest (DownloadedCorruptData when its id is
  // not `releaseId`), then deletes and writes the local copy.
  ManifestResult DownloadReleaseManifest(uint64_t releaseId, const std::string& relativePath,
                                         const std::string& localPath,
                                         const CancellationToken* token);

  // The step in which a pending download and the token are polled.
  static constexpr int kDownloadPollMilliseconds = 10;

 private:
  Failure StoreManifest(const std::string& data, const std::string& localPath,
                        const CancellationToken* token);

  const Settings settings_;
  FileSystem& fileSystem_;
  const DownloadFunction download_;
};

}  // namespace Kest
