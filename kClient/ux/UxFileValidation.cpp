/*
 * Walks the fixed file list with a check the caller supplies, so the walk itself needs no
 * provider.
 */
#include "kClient/ux/UxFileValidation.h"

#include "KUPS/reader/KupsFileProvider.h"

namespace Kest::Client {

bool ValidateUxFiles(const UxFileCheck& check) {
  for (const char* path : kUxFiles) {
    if (!check(path)) return false;
  }
  return true;
}

bool ValidateUxFiles() { return ValidateUxFiles(KUPS::Reader::ReadFileThroughProvider); }

}  // namespace Kest::Client
