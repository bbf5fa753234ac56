// The runtime reader in the process's provider table: listed paths of the
// served release open as read-only streams over their loose, managed or
// archived bytes, and directory listings merge the listed projects. Paths
// not listed are refused without a message, so the next provider answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "KUPS/reader/KupsIO.h"
#include "foundation/EntrySource.h"
#include "foundation/FileProvider.h"
#include "foundation/Stream.h"

namespace Kest::KUPS::Reader {

// A listed file: read through the reader until GetContents loads it whole.
class KupsFileStream final : public Stream {
 public:
  KupsFileStream(std::string path, IO::FileHandle* handle);
  ~KupsFileStream() override;
  KupsFileStream(const KupsFileStream&) = delete;
  KupsFileStream& operator=(const KupsFileStream&) = delete;

  const char* GetPath() const override { return mPath.c_str(); }
  int64_t GetSize() override { return mSize; }
  bool IsOpen() const override { return mHandle != nullptr || mContents != nullptr; }
  // Null (logged) when the whole file cannot be read; the stream is then
  // closed.
  const char* GetContents() override;
  int64_t Tell() override { return mPosition; }
  bool Eof() override { return mPosition >= mSize; }
  int Seek(int64_t offset, int origin) override;
  char* ReadLine(char* buffer, size_t size) override;
  size_t Read(void* buffer, size_t itemSize, size_t itemCount) override;
  size_t Write(const void*, size_t, size_t) override { return 0; }

 private:
  std::string mPath;
  IO::FileHandle* mHandle;
  std::unique_ptr<char[]> mContents;
  uint32_t mPosition = 0;
  uint32_t mSize = 0;
};

class KupsFileProvider final : public FileProvider {
 public:
  std::unique_ptr<Stream> Open(const char* path, const char* mode) override;
  int CheckAccess(const char* path, int access) override;
  std::unique_ptr<EntrySource> OpenDirectory(const char* pathWithPattern,
                                             uint32_t flags) override;
  bool ServesArchives() const override { return true; }

  // The same against a given environment.
  static std::unique_ptr<Stream> OpenIn(RuntimeEnvironment& environment, const char* path,
                                        const char* mode);
  static int CheckAccessIn(const RuntimeEnvironment& environment, const char* path, int access);
  static std::unique_ptr<EntrySource> OpenDirectoryIn(const RuntimeEnvironment& environment,
                                                      const char* pathWithPattern,
                                                      uint32_t flags);
};

// The process's provider object (not registered by this call).
KupsFileProvider& GetKupsFileProvider();

// The listed file opens, reads whole and its MD5 equals the manifest's.
bool ReadFileThroughProvider(const char* path);
bool ReadFileThroughProviderIn(RuntimeEnvironment& environment, const char* path);

// Starts the reader over the release whose deploy folder is
// `workingDirectory` (the current directory when null) and registers its
// provider. False when it was started before or the release cannot be
// served; the release's "SOFT_REPAIR" is then written and nothing
// registered.
bool InitializeKupsLibrary(const char* applicationName, uint32_t, uint32_t,
                           SoftRepairCallback* callback, const char* workingDirectory);

}  // namespace Kest::KUPS::Reader
