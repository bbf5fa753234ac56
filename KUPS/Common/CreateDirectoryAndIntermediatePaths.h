// Makes the parent folder of each file path once per work step: folders made
// or found are remembered, so a second file in the same folder does not
// touch the disk. One object per step, one thread at a time.
#pragma once

#include <string>
#include <unordered_set>

#include "KUPS/Common/Failure.h"

namespace Kest::KUPS::Common {

class CreateDirectoryAndIntermediatePaths {
 public:
  // Makes the folder before the path's last '/' ('\' does not count) and its
  // parents. Failed for a path without '/'; a failure of MakeDir is wrapped
  // with its code kept.
  ErrorPtr DoFullPath(const std::string& path);

 private:
  std::unordered_set<std::string> mFolders;  // made or found; exact spelling
};

}  // namespace Kest::KUPS::Common
