/*
 * Finds or makes the machine's id and keeps it in a small settings file. The folder is settled
 * first, then the file is loaded, and a new id is generated and saved only when no valid one is
 * stored. Each failing step puts its own word in place of the id, so callers get a non-empty text
 * that tells which step failed.
 */
#include "services/MachineIdentity.h"

#include "foundation/Base64.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "foundation/PlatformServices.h"
#include "platform/SpecialFolder.h"
#include "services/MachineSettingsFile.h"

namespace Kest {
namespace {

constexpr const char* kMakerFolder = "Kest Works";
constexpr const char* kFileName = "machine.cfg";
constexpr const char* kIdKey = "machine_id";

}  // namespace

bool IsValidMachineId(const std::string& id) {
  if (id.empty()) return false;
  for (const char* word :
       {kGetFolderPathFailed, kFolderCreationFailed, kFileLoadFailed, kFileSaveFailed,
        kPathTooLong}) {
    if (id == word) return false;
  }
  return true;
}

// The base64 padding may end the id in "=". That survives the settings file, whose parser splits a
// line at its first "=" only.
std::string CreateMachineId() {
  const Guid guid = CreateGuid();
  return Base64Encode(guid.data(), guid.size());
}

const char* GetMachineSettingsFolder(int folder, char* buffer) {
  std::string special;
  if (!Platform::GetSpecialFolderPath(folder | Platform::kFolderFlagCreate, &special)) {
    LogPrintf(kLogError, kLogDbg, "Failed to get folder path for id, '%d'", folder);
    return kGetFolderPathFailed;
  }
  const char* parts[] = {special.c_str(), kMakerFolder};
  // The length is tested before joining, and the join itself fails when the folder name no longer
  // fits in kMaxPath bytes.
  if (special.size() >= kMaxPath || !JoinPaths(buffer, kMaxPath, 2, parts)) {
    LogPrintf(kLogError, kLogDbg, "Failed to create path name (too long), '%s/%s'",
              special.c_str(), kMakerFolder);
    return kPathTooLong;
  }
  if (!CreateDirectoryTree(buffer)) {
    LogPrintf(kLogError, kLogDbg, "Failed to create machine settings folder, '%s'", buffer);
    return kFolderCreationFailed;
  }
  return nullptr;
}

bool LoadOrCreateMachineId(std::string& id) {
  char folder[kMaxPath] = {};
  if (GetMachineSettingsFolder(Platform::kFolderCommonAppData, folder) != nullptr) {
    // The failed attempt may have left a path in the buffer, so it is emptied before the user's
    // folder is tried. If that fails too, its failure word is the one reported.
    folder[0] = '\0';
    if (const char* failure = GetMachineSettingsFolder(Platform::kFolderAppData, folder)) {
      id = failure;
      return false;
    }
  }
  char path[kMaxPath] = {};
  const char* parts[] = {folder, kFileName};
  if (!JoinPaths(path, sizeof path, 2, parts)) {
    LogPrintf(kLogError, kLogDbg, "Machine Settings path too long, '%s/%s'", folder, kFileName);
    id = kPathTooLong;
    return false;
  }
  MachineSettingsFile file(path);
  // A missing file is no failure: the values stay empty and an id is generated below. A file that
  // exists but cannot be loaded ends here, so it is not overwritten with a new id.
  if (FileExists(path) && !file.Load()) {
    LogPrintf(kLogError, kLogDbg, "Failed loading '%s', machine id will be '%s'", path,
              kFileLoadFailed);
    id = kFileLoadFailed;
    return false;
  }
  if (const std::string* stored = file.Find(kIdKey)) {
    if (IsValidMachineId(*stored)) {
      id = *stored;
      return true;
    }
  }
  LogPrintf(kLogAlways, kLogDbg, "Generating new machine id");
  const std::string created = CreateMachineId();
  // Only this entry changes; other keys loaded from the file are written back by Save.
  file.Set(kIdKey, created);
  if (!file.Save()) {
    LogPrintf(kLogError, kLogDbg, "Error saving machine settings file, '%s'", path);
    id = kFileSaveFailed;
    // The new id is not handed out when saving fails, as the next start could not be counted on to
    // find it again.
    return false;
  }
  id = created;
  return true;
}

std::string GetMachineId() {
  std::string id;
  if (!LoadOrCreateMachineId(id)) {
    LogPrintf(kLogError, kLogDbg, "Could not load or create settings file.");
  }
  if (!IsValidMachineId(id)) {
    LogPrintf(kLogError, kLogDbg, "Machine id \"%s\" is not valid.", id.c_str());
  }
  return id;
}

}  // namespace Kest
