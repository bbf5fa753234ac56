// The machine id every telemetry event carries: read from "machine.cfg" in
// the maker's folder under the machine-wide application-data folder (or,
// failing that, the user's), and created and stored when there is none.
// When no id can be had, a failure word takes its place. Called on one
// thread during start-up.
#pragma once

#include <string>

namespace Kest {

// Failure words, never accepted as a stored id.
inline constexpr const char* kGetFolderPathFailed = "GET_FOLDER_PATH_FAILED";
inline constexpr const char* kFolderCreationFailed = "FOLDER_CREATION_FAILED";
inline constexpr const char* kFileLoadFailed = "FILE_LOAD_FAILED";
inline constexpr const char* kFileSaveFailed = "FILE_SAVE_FAILED";
inline constexpr const char* kPathTooLong = "PATH_TOO_LONG";

// The machine id, or a failure word when none could be had (logged).
std::string GetMachineId();

// True when `id` holds a valid id that is stored in the file; otherwise `id`
// holds a failure word.
bool LoadOrCreateMachineId(std::string& id);

// "<special folder>/Kest Works", created when missing, into a buffer of
// kMaxPath bytes. Null on success, otherwise the failure word (logged).
const char* GetMachineSettingsFolder(int folder, char* buffer);

// False for the empty text and for each failure word.
bool IsValidMachineId(const std::string& id);

// A new id: standard base64 of the 16 bytes of a new GUID (24 characters).
std::string CreateMachineId();

}  // namespace Kest
