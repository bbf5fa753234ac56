// Temporary-file areas and files of one patch operation. An area is the
// folder <base>/temp/<name>; it is emptied of files when made and when it
// ends (folders stay). A file is deleted when its owner ends, unless kept,
// or unless the operation was cancelled: then the next area of that folder
// removes it. Links are deleted as themselves. An area and its files belong
// to one operation at a time; the token is read without a lock.
#pragma once

#include <memory>
#include <string>

#include "foundation/Cancellation.h"

namespace Kest::KUPS::Common {

class TmpFile {
 public:
  TmpFile(std::string path, const CancellationToken* token)
      : mPath(std::move(path)), mToken(token) {}
  ~TmpFile();
  TmpFile(const TmpFile&) = delete;
  TmpFile& operator=(const TmpFile&) = delete;

  const std::string& GetPath() const { return mPath; }
  // Leave the file when this ends (it was handed on or moved into place).
  void SetKeep(bool keep) { mKeep = keep; }
  bool GetKeep() const { return mKeep; }

 private:
  std::string mPath;
  const CancellationToken* mToken;  // borrowed, may be null
  bool mKeep = false;
};

class TmpFs {
 public:
  // The area <base>/temp/<name>; removes the files left in it. When that
  // path does not fit in 260 characters the area has no folder (logged):
  // it deletes nothing and makes no file.
  TmpFs(const std::string& base, const std::string& name, const CancellationToken* token);
  ~TmpFs();
  TmpFs(const TmpFs&) = delete;
  TmpFs& operator=(const TmpFs&) = delete;

  // A new empty file in the area (made when missing); null when none can be
  // made (logged). Callers turn null into their failure.
  std::unique_ptr<TmpFile> CreateTempFile();

  // Deletes every file below the area; nothing when cancelled, and stops
  // when cancellation comes during the walk. Failures are logged.
  void DeleteAll();

  const std::string& GetFolder() const { return mFolder; }

 private:
  std::string mFolder;
  const CancellationToken* mToken;  // borrowed, may be null
};

}  // namespace Kest::KUPS::Common
