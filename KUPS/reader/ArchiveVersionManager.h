// The runtime reader's archive indexes: one ArchiveFile per index file, one
// ArchiveVersionManager per archive folder (a project's file version), and
// the ArchiveManager of one locating run, which creates the managers on
// demand. They live only while one listing is being built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KUPS/Common/Result.h"
#include "KUPS/FileSystem/ArchiveFormat.h"

namespace Kest::KUPS::Reader {

// Reads `size` bytes at `offset` of a file into `buffer` (resized);
// E_FAIL (logged) when it cannot be opened, positioned or read in full.
HRESULT ReadFileBlockIntoBuffer(const char* path, uint64_t offset, uint32_t size,
                                std::vector<uint8_t>& buffer);

class ArchiveFile {
 public:
  explicit ArchiveFile(std::string filename);
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Reads and checks the index and its data file; false (logged) leaves no
  // entries and a total of 0.
  bool Read();
  // The entry named `name` ignoring case.
  bool Search(const char* name, FileSystem::ArchiveEntry* entry) const;

  const std::string& Filename() const { return mFilename; }
  const std::string& DataFilename() const { return mDataFilename; }
  uint64_t Total() const { return mIndex.Total(); }
  bool ReadAttempted() const { return mReadAttempted; }

 private:
  std::string mFilename;      // the ".kaf"
  std::string mDataFilename;  // its data file as the disk spells it
  std::vector<uint8_t> mBuffer;
  FileSystem::ArchiveIndex mIndex;
  bool mReadAttempted = false;
};

class ArchiveVersionManager {
 public:
  ArchiveVersionManager(std::string folder, std::vector<std::unique_ptr<ArchiveFile>> archives);

  // Cleans the folder and loads its valid pairs; null (logged) when the
  // folder cannot be listed or holds no valid pair.
  static std::unique_ptr<ArchiveVersionManager> Create(const std::string& folder);
  // Reads one index; a pair that fails or holds no bytes is deleted (null).
  static std::unique_ptr<ArchiveFile> LoadArchiveFile(const std::string& indexPath);

  // The first archive (in listing order) that holds `name` ignoring case:
  // its data file, the entry's offset and size. False (outputs cleared)
  // when none does.
  bool Find(const char* name, std::string* dataPath, uint32_t* offset, uint32_t* size) const;

  const std::string& Folder() const { return mFolder; }
  size_t ArchiveCount() const { return mArchives.size(); }

 private:
  std::string mFolder;
  std::vector<std::unique_ptr<ArchiveFile>> mArchives;
};

// Deletes an index file and its data file (each failure logged).
void DeleteArchiveFilePair(const std::string& indexPath);

class ArchiveManager {
 public:
  // The manager of <root>/projects/<project>/filearchives/<a.b.c.d>, created
  // once per run; null (logged, not remembered) when it cannot be created.
  ArchiveVersionManager* GetVersionManager(const std::string& root, const std::string& project,
                                           uint32_t version);

 private:
  std::mutex mLock;
  std::map<std::string, std::map<uint32_t, std::unique_ptr<ArchiveVersionManager>>> mManagers;
};

}  // namespace Kest::KUPS::Reader
