// File providers: the process-wide table that decides where a path is served
// from (plain files, archive entries).
//
// The start-up registers its providers in order (the legacy archive provider
// when configured, the default provider, the packed-archive provider) and
// then declares the file system ready; the first provider that serves a path
// wins. The table is filled on the main thread before other threads read it
// and has no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/EntrySource.h"
#include "foundation/NamePattern.h"
#include "foundation/Stream.h"

namespace Kest {

// Access asked of providers, as the C runtime's access test takes it.
inline constexpr int kAccessExistence = 0;
inline constexpr int kAccessWriteOnly = 2;
inline constexpr int kAccessReadOnly = 4;
inline constexpr int kAccessReadWrite = 6;

// Flags of directory listings, also passed to providers.
inline constexpr uint32_t kListOrderMask = 0x3;
inline constexpr uint32_t kListDepthFirst = 0x2;
inline constexpr uint32_t kListDirectoriesOnly = 0x4;
// The legacy archive provider contributes no entries.
inline constexpr uint32_t kListLegacyArchivesOff = 0x8;
// The walk needs names and kinds only: a disk entry is not stat-ed, and
// IsReadOnly may answer false.
inline constexpr uint32_t kListKindsOnly = 0x10;

class FileProvider {
 public:
  // Opens a path with a C runtime mode ("rb", ...); null when not served.
  virtual std::unique_ptr<Stream> Open(const char* path, const char* mode) = 0;
  // 0 when the path exists with the asked access, non-zero otherwise.
  virtual int CheckAccess(const char* path, int access) = 0;
  // A source over the entries matching "directory/pattern", or null.
  virtual std::unique_ptr<EntrySource> OpenDirectory(const char* pathWithPattern,
                                                     uint32_t flags) = 0;
  virtual ~FileProvider() = default;
  // True for providers that serve archive content; nothing depends on it.
  virtual bool ServesArchives() const = 0;
};

// The provider of plain files on disk. Paths matching an excluded pattern are
// refused (the program installs none).
class DefaultFileProvider final : public FileProvider {
 public:
  std::unique_ptr<Stream> Open(const char* path, const char* mode) override;
  int CheckAccess(const char* path, int access) override;
  // Directories only when flags has kListDirectoriesOnly; names and kinds
  // only with kListKindsOnly.
  std::unique_ptr<EntrySource> OpenDirectory(const char* pathWithPattern,
                                             uint32_t flags) override;
  bool ServesArchives() const override { return false; }

  std::vector<NamePattern>& ExcludedPatterns() { return excluded_; }

 private:
  bool IsExcluded(const char* path) const;

  std::vector<NamePattern> excluded_;
};

// The process-wide default provider, created on first use.
DefaultFileProvider& GetDefaultFileProvider();

// The table holds at most this many providers.
inline constexpr size_t kMaxFileProviders = 4;

// Adds a provider (borrowed; it must stay alive until ClearFileProviders).
// A provider already in the table, or a full table, leaves it unchanged.
void RegisterFileProvider(FileProvider* provider);
// Empties the table.
void ClearFileProviders();
// The registered providers in table order.
size_t GetFileProviderCount();
FileProvider* GetFileProvider(size_t index);

// Set by the start-up once the providers are registered. The first open or
// access test through the providers ends the process with the fatal report
// "ALE-B12885FA" when it is not set.
void SetFileSystemReady(bool ready);
bool IsFileSystemReady();

// The access that an open mode asks of the providers: 6 for "r+", 2 for
// other writing modes ('w', 'a', or '+' second), 4 for other 'r' modes, 0
// otherwise.
int AccessForOpenMode(const char* mode);

// Tries the providers in order: the first whose CheckAccess answers 0 and
// that returns a stream wins. Null when none does or the table is empty.
std::unique_ptr<Stream> OpenFileThroughProviders(const char* path, const char* mode);

// 0 as soon as one provider answers 0; otherwise the last provider's answer;
// -1 with an empty table.
int CheckAccessThroughProviders(const char* path, int access);

}  // namespace Kest
