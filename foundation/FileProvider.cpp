/*
 * Routes file opens and access tests through a small ordered table of borrowed providers, and
 * implements the provider for plain disk files. Start-up code registers providers and then sets
 * the ready flag; the first open or access test checks that flag before it looks at the table.
 * Both walks go in registration order, so an earlier provider hides later ones for a path it
 * serves. The count bounds every walk and lookup, and slots past it are null.
 */
#include "foundation/FileProvider.h"

#include "foundation/FatalReport.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <atomic>

namespace Kest {
namespace {

// Filled by the start-up on the main thread before other threads read it.
FileProvider* g_providers[kMaxFileProviders] = {};
size_t g_providerCount = 0;

// Set once by the start-up; read by the first-use test.
std::atomic<bool> g_fileSystemReady{false};
// Whether the first-use test has passed; later calls skip it.
std::atomic<bool> g_firstUseChecked{false};

// Once this has passed, clearing the ready flag no longer has any effect here, because the passed
// state is never reset.
void CheckFirstUse() {
  if (g_firstUseChecked.load(std::memory_order_acquire)) return;
  if (!g_fileSystemReady.load(std::memory_order_acquire)) {
    FatalAssertionFailure("ALE-B12885FA");
  }
  g_firstUseChecked.store(true, std::memory_order_release);
}

}  // namespace

std::unique_ptr<Stream> DefaultFileProvider::Open(const char* path, const char* mode) {
  if (!path || IsExcluded(path)) return nullptr;
  return FileStream::Open(path, mode);
}

int DefaultFileProvider::CheckAccess(const char* path, int access) {
  if (!path || IsExcluded(path)) return -1;
  return Platform::GetFileSystem().Access(path, access) ? 0 : -1;
}

std::unique_ptr<EntrySource> DefaultFileProvider::OpenDirectory(const char* pathWithPattern,
                                                                uint32_t flags) {
  // The exclusion test sees the whole "directory/pattern" string, not the entries the listing will
  // yield.
  if (!pathWithPattern || IsExcluded(pathWithPattern)) return nullptr;
  return OpenFileFind(pathWithPattern, (flags & kListDirectoriesOnly) != 0,
                      (flags & kListKindsOnly) != 0);
}

bool DefaultFileProvider::IsExcluded(const char* path) const {
  // With no patterns, the name buffer is never built.
  if (excluded_.empty()) return false;
  TextBuffer name(path);
  return std::any_of(excluded_.begin(), excluded_.end(),
                     [&name](const NamePattern& p) { return p.Matches(name); });
}

DefaultFileProvider& GetDefaultFileProvider() {
  static DefaultFileProvider provider;
  return provider;
}

void RegisterFileProvider(FileProvider* provider) {
  if (!provider || g_providerCount >= kMaxFileProviders) return;
  // Only the filled part is searched; a second entry would make each walk ask the same provider
  // twice.
  if (std::find(g_providers, g_providers + g_providerCount, provider) !=
      g_providers + g_providerCount) {
    return;
  }
  g_providers[g_providerCount++] = provider;
}

// The providers are not deleted and the ready flag stays set, so a later open finds an empty table
// and returns null.
void ClearFileProviders() {
  std::fill(std::begin(g_providers), std::end(g_providers), nullptr);
  g_providerCount = 0;
}

size_t GetFileProviderCount() { return g_providerCount; }

FileProvider* GetFileProvider(size_t index) {
  return index < g_providerCount ? g_providers[index] : nullptr;
}

void SetFileSystemReady(bool ready) { g_fileSystemReady.store(ready, std::memory_order_release); }

bool IsFileSystemReady() { return g_fileSystemReady.load(std::memory_order_acquire); }

int AccessForOpenMode(const char* mode) {
  if (!mode || mode[0] == '\0') return kAccessExistence;
  // Reading mode[1] is in bounds because mode[0] is not the terminator: "r+" gives 6, "w+" gives 2
  // and "rb" gives 4.
  bool writing = mode[0] == 'w' || mode[0] == 'a' || mode[1] == '+';
  if (writing) return mode[0] == 'r' ? kAccessReadWrite : kAccessWriteOnly;
  return mode[0] == 'r' ? kAccessReadOnly : kAccessExistence;
}

std::unique_ptr<Stream> OpenFileThroughProviders(const char* path, const char* mode) {
  CheckFirstUse();
  if (!path || !mode) return nullptr;
  int access = AccessForOpenMode(mode);
  for (size_t i = 0; i < g_providerCount; ++i) {
    FileProvider* provider = g_providers[i];
    if (provider->CheckAccess(path, access) != 0) continue;
    if (auto stream = provider->Open(path, mode)) return stream;
  }
  return nullptr;
}

int CheckAccessThroughProviders(const char* path, int access) {
  CheckFirstUse();
  if (!path) return -1;
  int answer = -1;
  for (size_t i = 0; i < g_providerCount; ++i) {
    answer = g_providers[i]->CheckAccess(path, access);
    if (answer == 0) return 0;
  }
  return answer;
}

}  // namespace Kest
