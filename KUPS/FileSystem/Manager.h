// The archive manager of one archive folder: it loads the folder's pairs,
// spreads new files over them, finds files, queues deletions and rewrites
// changed pairs through temporary files, keeping the old pair set aside
// until the new one is in place and synced, and recording old files it
// cannot remove in the folder's "pendingdelete.txt". `Main` hands out one manager
// per folder text while a holder keeps it.
//
// Every manager operation takes the manager's own lock; `Main` serializes
// CreateManager with its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/Buffer.h"
#include "KUPS/Common/Failure.h"
#include "KUPS/FileSystem/ArchiveFile.h"

namespace Kest::KUPS::FileSystem::Impl {

inline constexpr const char* kPendingDeleteFile = "pendingdelete.txt";
// An archive at or above this data total takes no new files.
inline constexpr uint64_t kArchiveFullSize = 0x40000000;

class IManager {
 public:
  virtual ~IManager() = default;
  // Queues `source` (the name itself when null) under `name` in the smallest
  // archive below 1 GiB, else in a new one; false (logged) when the archive
  // refused it.
  virtual bool Add(const char* name, const char* source,
                   Patching::AutoUpdateProgress* progress) = 0;
  // Queues the deletion of `name` in the archive that holds it; true when
  // none does, false for an empty name.
  virtual bool Delete(const char* name, Patching::AutoUpdateProgress* progress) = 0;
  // The data file name (without folder), offset and size of `name` in the
  // written archives; false (outputs cleared) when none holds it.
  virtual bool Find(const char* name, std::string* dataFile, uint32_t* offset, uint32_t* size) = 0;
  virtual std::string GetRootDirectory() = 0;
  // Cleans the folder and loads its pairs; always true.
  virtual bool Initialize(const std::string& folder, const std::string& prefix) = 0;
  // Rewrites every changed archive; the first failure ends the call.
  virtual Common::ErrorPtr WriteArchiveFiles(Common::IBuffer& buffer,
                                             Patching::AutoUpdateProgress* progress) = 0;
  // The names of the written archives' entries.
  virtual void GetContents(std::vector<std::string>& names) = 0;
};

class Manager : public IManager {
 public:
  Manager();
  ~Manager() override;

  bool Add(const char* name, const char* source, Patching::AutoUpdateProgress* progress) override;
  bool Delete(const char* name, Patching::AutoUpdateProgress* progress) override;
  bool Find(const char* name, std::string* dataFile, uint32_t* offset, uint32_t* size) override;
  std::string GetRootDirectory() override;
  bool Initialize(const std::string& folder, const std::string& prefix) override;
  Common::ErrorPtr WriteArchiveFiles(Common::IBuffer& buffer,
                                     Patching::AutoUpdateProgress* progress) override;
  void GetContents(std::vector<std::string>& names) override;

  // The loaded archives' names in list order (for checks).
  std::vector<std::string> ArchiveNames();

 private:
  ArchiveFile* FindArchive(uint32_t hash, const char* name);
  bool LoadArchiveFile(const std::string& filename);
  Common::ErrorPtr WriteArchiveFile(ArchiveFile& archive, Common::IBuffer& buffer,
                                    Patching::AutoUpdateProgress::AutoTimer* timer);
  std::string NextArchiveName();
  bool IsArchiveNameInUse(const std::string& filename) const;
  void ClearArchives();

  std::recursive_mutex mLock;
  std::vector<std::unique_ptr<ArchiveFile>> mArchives;  // load order; new ones first
  std::string mRootFolder;
  std::string mPrefix = "Archive";
  uint32_t mNameCounter = 1;  // never reset
};

// Deletes an index file and its data file (failures logged).
void DeleteArchiveFilePair(const std::string& indexPath);

// Removes an old file of a rewritten archive: 0 it is gone, 1 it was named
// in `pendingDeletePath` for the next clean-up, 2 neither (logged).
int DeleteOldFile(const std::string& path, const std::string& pendingDeletePath);

// Moves the written temporary pair to the archive's names in `root` and
// reads it; on failure the target pair is deleted.
Common::ErrorPtr MoveTempArchiveData(const std::string& root, const std::string& tempIndexPath,
                                     ArchiveFile* archive,
                                     Patching::AutoUpdateProgress::AutoTimer* timer);

class Main {
 public:
  virtual ~Main() = default;
  // The process-wide factory.
  static Main& Get();
  // The live manager of exactly this folder text, else a new one over the
  // folder (made when missing); null for an empty folder or one that cannot
  // be made.
  virtual std::shared_ptr<IManager> CreateManager(const std::string& folder,
                                                  const std::string& prefix);

 private:
  std::mutex mLock;  // serializes CreateManager
  std::vector<std::weak_ptr<Manager>> mManagers;
};

}  // namespace Kest::KUPS::FileSystem::Impl
