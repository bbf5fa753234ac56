/*
 * The disk is tried first and the network second: LoadReleaseManifest parses the local copy
 * through ReadManifestFile and falls through to DownloadReleaseManifest when that copy is missing,
 * unreadable or of another release. Downloaded bytes are parsed and their id compared before
 * StoreManifest touches the disk, so a rejected download leaves the old copy in place. The
 * chunking version check comes last on both paths, after the store. Failures travel as return
 * values and get their context at the step that knows it.
 */
#include "patcher/manifest/ManifestLoader.h"

#include <chrono>

#include "patcher/base/FailureCode.h"
#include "patcher/base/Path.h"

namespace Kest {
namespace {

// The failure of `result` with `context` in front of its message.
template <class T>
Failure WithContext(MaybeType<Failure, T>& result, const char* context) {
  // Moves the failure out of `result`, so callers must return at once and not use `result` again.
  Failure failure = std::move(result.GetFailure());
  failure.PrependContext(context);
  return failure;
}

Failure TooLarge(uint64_t size) {
  return Failure(FailureCode::CorruptData, "Manifest file too large at {size} bytes", size);
}

// The default chunking set must be of a version this patcher understands.
Failure CheckChunkingVersion(const Manifest& manifest) {
  // Only the set found under 0 is checked, and a manifest without one passes. With the limit at 4,
  // version 3 passes and version 4 fails.
  const ChunkingParameterSet* set = manifest.FindChunkingParams(0);
  if (set != nullptr && set->version() >= kUnsupportedChunkingVersion) {
    return Failure(FailureCode::CorruptData, "Unsupported chunking format version {version}",
                   uint32_t{set->version()});
  }
  // An empty Failure has no message, which is what callers test with HasMessage.
  return {};
}

}  // namespace

ManifestLoader::ManifestLoader(Settings settings, FileSystem& fileSystem, DownloadFunction download)
    : settings_(std::move(settings)), fileSystem_(fileSystem), download_(std::move(download)) {}

ManifestLoader::ManifestResult ManifestLoader::LoadReleaseManifest(uint64_t releaseId,
                                                                   const std::string& relativePath,
                                                                   const std::string& localPath,
                                                                   const CancellationToken* token) {
  // A failed existence test counts as a missing file: it is not logged, and the load goes on to
  // the download.
  auto exists = fileSystem_.Exists(localPath);
  if (!exists.IsFailure() && exists.GetValue()) {
    settings_.logger.LogInfo("Loading manifest {filename} for release ID {releaseId@hex}",
                             localPath, releaseId);
    ManifestResult local = ReadManifestFile(localPath);
    // A local copy that can't be read never fails the load. It costs one warning, and the download
    // then replaces it.
    if (local.IsFailure()) {
      Failure failure = std::move(local.GetFailure());
      failure.PrependContext("Couldn't load release manifest");
      settings_.logger.LogWarning(failure);
    } else if (local.GetValue()->ManifestId() == releaseId) {
      // A copy the first run wrote must pass the same version check.
      Failure unsupported = CheckChunkingVersion(*local.GetValue());
      // Ends the load instead of falling through, since the copy already has the wanted id.
      if (unsupported.HasMessage()) return unsupported;
      return local;
    } else {
      settings_.logger.LogInfo(
          "Manifest on disk for release {existing@hex} doesn't match the target release of "
          "{id@hex}",
          local.GetValue()->ManifestId(), releaseId);
    }
  }
  ManifestResult downloaded = DownloadReleaseManifest(releaseId, relativePath, localPath, token);
  if (downloaded.IsFailure()) return downloaded;
  // By now the file is stored, so a later run fails here from disk without downloading again.
  Failure unsupported = CheckChunkingVersion(*downloaded.GetValue());
  if (unsupported.HasMessage()) return unsupported;
  return downloaded;
}

ManifestLoader::ManifestResult ManifestLoader::ReadManifestFile(const std::string& path) {
  auto opened = fileSystem_.OpenForRead(path);
  if (opened.IsFailure()) return WithContext(opened, "Error opening file");
  const FileHandle handle = opened.GetValue();
  // The lambda gives its early returns one common exit, so the handle is closed on each path once
  // the open has succeeded.
  ManifestResult result = [&]() -> ManifestResult {
    auto size = fileSystem_.GetFileSize(path);
    if (size.IsFailure()) return WithContext(size, "Error getting file size");
    const uint64_t bytes = size.GetValue();
    // Must come before the allocation and the read: the limit is a 32-bit value, so a size that
    // passes also survives the cast to uint32_t below.
    if (bytes > settings_.maxManifestSize) return TooLarge(bytes);
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    auto read = fileSystem_.ReadAt(handle, 0, buffer.get(), static_cast<uint32_t>(bytes));
    if (read.IsFailure()) return WithContext(read, "Error reading file data");
    ManifestResult manifest = ReadManifest(buffer.get(), bytes, settings_.verificationKey);
    if (manifest.IsFailure()) {
      manifest.GetFailure().AddContext("Error reading {size}-byte manifest", bytes);
    }
    return manifest;
  }();
  fileSystem_.CloseFile(handle);
  return result;
}

ManifestLoader::ManifestResult ManifestLoader::DownloadReleaseManifest(
    uint64_t releaseId, const std::string& relativePath, const std::string& localPath,
    const CancellationToken* token) {
  settings_.logger.LogInfo("Downloading manifest for release ID {releaseId@hex} to {filename}",
                           releaseId, localPath);
  std::future<MaybeType<Failure, std::string>> future = download_(relativePath);
  // The token is looked at only after a wait has timed out, so a download that is already finished
  // is taken even when the token is set.
  while (future.wait_for(std::chrono::milliseconds(kDownloadPollMilliseconds)) !=
         std::future_status::ready) {
    // Stops the waiting only; nothing here tells the download itself to end.
    if (token != nullptr && token->IsCancelled()) return MakeCancelledFailure();
  }
  MaybeType<Failure, std::string> data = future.get();
  // The download's own failure goes back unchanged, with no context added.
  if (data.IsFailure()) return std::move(data.GetFailure());
  const std::string& bytes = data.GetValue();
  if (bytes.size() > settings_.maxManifestSize) return TooLarge(bytes.size());
  ManifestResult manifest = ReadManifest(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size(), settings_.verificationKey);
  if (manifest.IsFailure()) {
    manifest.GetFailure().AddContext("Error reading {size}-byte manifest", uint64_t{bytes.size()});
    return manifest;
  }
  // A manifest can parse well and still belong to another release. This has to be caught before
  // the store, which deletes the old copy first.
  if (manifest.GetValue()->ManifestId() != releaseId) {
    return Failure(FailureCode::DownloadedCorruptData,
                   "Downloaded release manifest is corrupted - the ID is {id@hex}, which is wrong",
                   manifest.GetValue()->ManifestId());
  }
  Failure stored = StoreManifest(bytes, localPath, token);
  if (stored.HasMessage()) return stored;
  return manifest;
}

Failure ManifestLoader::StoreManifest(const std::string& data, const std::string& localPath,
                                      const CancellationToken* token) {
  // Each step's failure gets its context before the retry loop sees it.
  const auto withContext = [](auto result, const char* context) {
    if (result.IsFailure()) result.GetFailure().PrependContext(context);
    return result;
  };
  // A bare file name has no parent and needs no directory.
  const std::string parent = Path::GetParent(localPath);
  if (!parent.empty()) {
    auto created = RetryWithDelay(settings_.retry, token, [&] {
      return withContext(fileSystem_.CreateDirectories(parent), "Error creating manifest directory");
    });
    if (created.IsFailure()) return std::move(created.GetFailure());
  }
  // From here on the old copy is gone, so a failure in a later step leaves no usable local
  // manifest and the next run downloads again.
  auto removed = RetryWithDelay(settings_.retry, token, [&] {
    return withContext(fileSystem_.RemoveFile(localPath), "Error deleting manifest file");
  });
  if (removed.IsFailure()) return std::move(removed.GetFailure());
  auto opened = RetryWithDelay(settings_.retry, token, [&] {
    return withContext(fileSystem_.OpenForWrite(localPath), "Error creating manifest file");
  });
  if (opened.IsFailure()) return std::move(opened.GetFailure());
  // Tried once, unlike the three steps before it. The cast keeps the full size because the caller
  // has held it against the 32-bit limit.
  auto written = fileSystem_.WriteAt(opened.GetValue(), 0, data.data(),
                                     static_cast<uint32_t>(data.size()));
  // Closed before the result is looked at, so a failed write doesn't leak the handle.
  fileSystem_.CloseFile(opened.GetValue());
  if (written.IsFailure()) return WithContext(written, "Error writing manifest to disk");
  return {};
}

}  // namespace Kest
