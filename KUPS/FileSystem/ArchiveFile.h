// The patcher's side of one archive pair: the index held in memory and
// looked up in place, plus the additions and deletions queued for the next
// rewrite, which a builder carries out. No lock: the archive manager calls
// it under its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/Buffer.h"
#include "KUPS/Common/Failure.h"
#include "KUPS/Common/LessNoCase.h"
#include "KUPS/FileSystem/ArchiveFileBuilder.h"
#include "KUPS/FileSystem/ArchiveFormat.h"

namespace Kest::KUPS::FileSystem::Impl {

class ArchiveFile {
 public:
  static constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;
  struct PendingAdd {
    std::string source;
    uint32_t size = kUnknownSize;  // of the source when it was queued
  };

  // `filename` is the index file's name without folder; `folder` holds it.
  ArchiveFile(std::string filename, std::string folder);
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Reads and checks the pair in `folder`; false (logged) leaves no index
  // and a data total of 0.
  bool Read(const std::string& folder);
  // Whether the index holds `name` ignoring case (logged).
  bool Find(const char* name) const;
  // The entry's position in the file list; -1 when absent or unread.
  int64_t LookUp(uint32_t hash, const char* name) const;

  // Queues `source` (read at the rewrite) under `name`. False (logged) for an
  // empty name, a name in the index or already queued for adding.
  bool Add(const char* name, const char* source, Patching::AutoUpdateProgress* progress);
  // Queues the deletion of `name`; false only for an empty name.
  bool Delete(const char* name, Patching::AutoUpdateProgress* progress);

  // Fills a builder with the kept entries and the additions.
  Common::ErrorPtr PopulateBuilder(ArchiveFileBuilder& builder,
                                   Patching::AutoUpdateProgress::AutoTimer* timer);
  Common::ErrorPtr CopyKeptFilesToNewArchive(ArchiveFileBuilder& builder,
                                             const std::string& dataPath,
                                             Patching::AutoUpdateProgress::AutoTimer* timer);
  Common::ErrorPtr AddNewFilesToNewArchive(ArchiveFileBuilder& builder,
                                           Patching::AutoUpdateProgress::AutoTimer* timer);

  // Drops the index, the total and both queues, and takes a new name.
  void Reset(std::string filename);

  const std::string& Filename() const { return mFilename; }
  // folder + "/" + name ("." for an empty folder).
  std::string IndexPath() const;
  // The data file: as found at the last read (its spelling on disk), else
  // the index path + ".dat".
  std::string DataPath() const;
  uint64_t DataTotal() const { return mDataTotal; }
  bool HasIndex() const { return mIndex.IsValid(); }
  bool HasPendingChanges() const { return !mPendingAdds.empty() || !mPendingDeletes.empty(); }
  uint32_t Count() const { return mIndex.Count(); }
  ArchiveEntry EntryAt(uint32_t position) const { return mIndex.Entry(position); }
  std::string_view NameAt(uint32_t position) const {
    return mIndex.Name(mIndex.Entry(position).stringIndex);
  }

 private:
  bool CancelRequested(Patching::AutoUpdateProgress::AutoTimer* timer) const;

  std::shared_ptr<Common::Buffer> mIndexBuffer;  // the whole index file; null until read
  ArchiveIndex mIndex;                           // views into mIndexBuffer
  std::string mFilename;
  std::string mFolder;
  std::string mDataFilename;  // the data file found by the last read
  // Bytes of the index's entries plus those of queued additions of known
  // size (64 bits: never wraps).
  uint64_t mDataTotal = 0;
  std::map<std::string, PendingAdd, LessNoCase> mPendingAdds;
  std::set<std::string, LessNoCase> mPendingDeletes;
};

}  // namespace Kest::KUPS::FileSystem::Impl
