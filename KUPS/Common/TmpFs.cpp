/*
 * Keeps the scratch files of a patch operation and clears them away by object lifetime. TmpFs owns
 * a folder and sweeps it at both ends of its life, and the TmpFile objects it hands out each
 * delete their own file. Both share one cancellation token, and once it is set they leave the
 * remaining files alone.
 */
#include "KUPS/Common/TmpFs.h"

#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/LogError.h"
#include "foundation/DirectoryListing.h"
#include "foundation/FileProvider.h"
#include "foundation/Path.h"

namespace Kest::KUPS::Common {
namespace {

bool IsCancelled(const CancellationToken* token) { return token && token->IsCancelled(); }

void LogDeleteFailure(const char* function, const char* path) {
  LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to delete temporary file '%s'.",
            function, path);
}

}  // namespace

TmpFile::~TmpFile() {
  // The token is looked at when the file ends, not when it was made.
  if (mKeep || IsCancelled(mToken)) return;
  if (ForceDeleteFile(mPath.c_str()) == 0) {
    LogDeleteFailure("Kest::KUPS::Common::TmpFile::~TmpFile", mPath.c_str());
  }
}

TmpFs::TmpFs(const std::string& base, const std::string& name, const CancellationToken* token)
    : mToken(token) {
  // A path cut short would name a parent folder shared with other areas:
  // such an area stays without a folder.
  char folder[kMaxPath];
  if (JoinPathParts(folder, sizeof folder, base.c_str(), "temp", name.c_str(), nullptr, nullptr,
                    nullptr, nullptr, nullptr)) {
    mFolder = folder;
  } else {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: The temporary folder of \"%s\" in \"%s\" does not fit in %zu characters.",
              "Kest::KUPS::Common::TmpFs::TmpFs", name.c_str(), base.c_str(), kMaxPath - 1);
  }
  // Clears what an earlier, cancelled operation left behind, before new files are made.
  DeleteAll();
}

// The sweep does not look at SetKeep: a kept file still lying in the folder is deleted too, so it
// has to be moved out before the area ends.
TmpFs::~TmpFs() { DeleteAll(); }

std::unique_ptr<TmpFile> TmpFs::CreateTempFile() {
  std::string path;
  if (mFolder.empty()) return nullptr;
  if (!LocalFileSystem::CreateTempFileInDirectory(path, mFolder.c_str())) return nullptr;
  return std::make_unique<TmpFile>(std::move(path), mToken);
}

void TmpFs::DeleteAll() {
  if (mFolder.empty() || IsCancelled(mToken)) return;
  auto listing =
      ListDirectoryMatching(mFolder.c_str(), "*", kListLegacyArchivesOff | kListDepthFirst, -1);
  for (; listing->IsValid(); listing->Next()) {
    // Checked per entry, so a long sweep stops soon after cancellation.
    if (IsCancelled(mToken)) return;
    if (listing->IsDirectory()) continue;
    if (ForceDeleteFile(listing->GetFullPath()) == 0) {
      LogDeleteFailure("Kest::KUPS::Common::TmpFs::DeleteAll", listing->GetFullPath());
    }
  }
}

}  // namespace Kest::KUPS::Common
