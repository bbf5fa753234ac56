/*
 * Cuts a file path at its last slash and has LocalFileSystem::MakeDir create the folder unless
 * mFolders already lists it.
 */
#include "KUPS/Common/CreateDirectoryAndIntermediatePaths.h"

#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/LogError.h"

namespace Kest::KUPS::Common {

ErrorPtr CreateDirectoryAndIntermediatePaths::DoFullPath(const std::string& path) {
  constexpr const char* kFunction =
      "Kest::KUPS::Common::CreateDirectoryAndIntermediatePaths::DoFullPath";
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: %s", kFunction, path.c_str());
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return MakeFailure(kFunction, "Invalid path \"" + path + "\".");
  }
  std::string folder = path.substr(0, slash);
  if (mFolders.count(folder)) return nullptr;
  if (ErrorPtr error = LocalFileSystem::MakeDir(folder.c_str())) {
    return WrapFailure(kFunction, "Failed to make dir", std::move(error));
  }
  // Recorded only after MakeDir succeeded, so a folder that failed is tried again on the next
  // call.
  mFolders.insert(std::move(folder));
  return nullptr;
}

}  // namespace Kest::KUPS::Common
