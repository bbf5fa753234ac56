// The writer of a new archive pair: entries (kept byte ranges of an old data
// file, or whole new files) sorted by name ignoring case, written as one
// index and one data file. Consecutive ranges of one source are copied as one
// run. No lock: one thread (the archive manager's lock holder) at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/Buffer.h"
#include "KUPS/Common/Failure.h"
#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/Result.h"

namespace Kest::KUPS::FileSystem::Impl {

class ArchiveFileBuilder {
 public:
  struct Entry {
    std::string source;        // file the bytes come from
    uint32_t offset = 0;       // of the bytes in the source
    uint32_t size = 0;         // bytes; unused for a whole source file
    bool wholeSource = false;  // a new file: every byte of the source
  };

  // Adds `size` bytes at `offset` of `source` under `name` (a kept entry,
  // possibly of 0 bytes), or with `wholeSource` the whole source file (a new
  // file). E_FAIL (logged) for an empty name or one already present ignoring
  // case.
  HRESULT Add(const char* name, const char* source, uint32_t offset, uint32_t size,
              bool wholeSource = false);

  // Writes the index to `indexPath` and the data to `indexPath` + ".dat",
  // copying through `buffer`, counting completed bytes on `timer` (may be
  // null) and polling its progress object's cancellation. Failures (files are
  // left as they are): cancellation at an entry boundary (Cancelled), any
  // open, read, seek, write or close failure, cancellation inside a copy, a
  // data file past 4 GiB - 1 and an empty buffer (Failed).
  Common::ErrorPtr Write(const std::string& indexPath, Common::IBuffer& buffer,
                         Patching::AutoUpdateProgress::AutoTimer* timer);

  const std::map<std::string, Entry, LessNoCase>& Entries() const { return mEntries; }
  uint32_t Total() const { return mTotal; }

 private:
  void WriteFiles(FILE* index, FILE* data, Common::IBuffer& buffer,
                  Patching::AutoUpdateProgress::AutoTimer* timer, bool* cancelled);

  uint32_t mReserved = 0;                             // written at offset 8 of the index
  uint32_t mTotal = 0;                                // bytes written to the data file
  std::map<std::string, Entry, LessNoCase> mEntries;  // unique ignoring case
};

}  // namespace Kest::KUPS::FileSystem::Impl
