/*
 * Serves files out of mounted archives through the file provider table. A provider call takes the
 * current file system from an atomic pointer, hashes the path and walks the mounts in order under
 * lock_. The chunk comes back as a stream over its own memory, so it outlives an unmount. The
 * provider finds nothing until RegisterProvider has set the pointer, and the destructor withdraws
 * it again.
 */
#include "Module/kPluginManager/WadFileSystem.h"

#include <atomic>
#include <cstring>

#include "foundation/Logger.h"

namespace Kest::Client {
namespace {

// The current WAD file system. Atomic: providers read it on any thread
// while the start-up sets and clears it.
std::atomic<WadFileSystem*> currentFileSystem{nullptr};

bool IsReadMode(const char* mode) {
  return mode != nullptr &&
         (std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "r") == 0 ||
          std::strcmp(mode, "rt") == 0);
}

}  // namespace

std::unique_ptr<Stream> WadFileProvider::Open(const char* path, const char* mode) {
  WadFileSystem* fileSystem = WadFileSystem::Current();
  if (fileSystem == nullptr || path == nullptr || !IsReadMode(mode)) return nullptr;
  std::unique_ptr<MemoryStream> chunk = fileSystem->OpenChunk(path);
  if (!chunk) return nullptr;
  return std::make_unique<RawStreamAdapter>(path, std::move(chunk));
}

int WadFileProvider::CheckAccess(const char* path, int access) {
  if (access != kAccessExistence && access != kAccessReadOnly) return -1;
  WadFileSystem* fileSystem = WadFileSystem::Current();
  if (fileSystem == nullptr || path == nullptr) return -1;
  return fileSystem->HasChunk(path) ? 0 : -1;
}

std::unique_ptr<EntrySource> WadFileProvider::OpenDirectory(const char* /*pathWithPattern*/,
                                                            uint32_t /*flags*/) {
  return nullptr;
}

WadFileSystem::~WadFileSystem() {
  // compare_exchange_strong needs a variable it can overwrite on failure, hence the copy of this.
  // The pointer is cleared only if it still names this instance, so destroying an older file
  // system leaves a newer one current.
  WadFileSystem* self = this;
  currentFileSystem.compare_exchange_strong(self, nullptr);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  mounts_.clear();
}

WadFileSystem* WadFileSystem::Current() { return currentFileSystem.load(); }

void WadFileSystem::RegisterProvider() {
  if (!provider_) provider_ = std::make_unique<WadFileProvider>();
  // Set before the provider enters the table, so a call arriving through the table already finds
  // this instance.
  currentFileSystem.store(this);
  RegisterFileProvider(provider_.get());
}

bool WadFileSystem::Mount(const std::string& path, WadCorruptionCallback callback,
                          const WadVerificationKey& key) {
  // Open goes through the file providers, which may lead back into OpenChunk on this same thread;
  // the recursive mutex lets that call in. The new file joins mounts_ only once it is open, so
  // such a call sees the earlier mounts only.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto file = std::make_unique<WadFile>(std::move(callback));
  if (!file->Open(path, key)) return false;
  mounts_.push_back(std::move(file));
  return true;
}

bool WadFileSystem::Unmount(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (auto it = mounts_.begin(); it != mounts_.end(); ++it) {
    if ((*it)->Path() == path) {
      mounts_.erase(it);
      return true;
    }
  }
  return false;
}

std::unique_ptr<MemoryStream> WadFileSystem::OpenChunk(const std::string& path) {
  const uint64_t hash = WadPathHash(path);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const std::unique_ptr<WadFile>& file : mounts_) {
    // The record points into the file's own table, and holding lock_ keeps Unmount from destroying
    // it during the read.
    const WadChunk* chunk = file->FindChunk(hash);
    if (chunk == nullptr) continue;
    if (std::unique_ptr<MemoryStream> content = file->ReadChunk(*chunk)) return content;
  }
  return nullptr;
}

bool WadFileSystem::HasChunk(const std::string& path) {
  const uint64_t hash = WadPathHash(path);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const std::unique_ptr<WadFile>& file : mounts_) {
    // A listed record is enough here, so OpenChunk can still return null for a path this reports
    // as present.
    if (file->FindChunk(hash) != nullptr) return true;
  }
  return false;
}

std::vector<std::string> WadFileSystem::MountedPaths() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<std::string> paths;
  paths.reserve(mounts_.size());
  for (const std::unique_ptr<WadFile>& file : mounts_) paths.push_back(file->Path());
  return paths;
}

void LogWadChunkCorruption(const std::string& archivePath, uint64_t pathHash) {
  LogPrintf(kLogError, kLogDbg,
            "Data corruption detected. WadFile chunk verification failed: %s chunk %llu",
            archivePath.c_str(), static_cast<unsigned long long>(pathHash));
}

}  // namespace Kest::Client
