// The program's special folders.
//
// Stands in for the shell's numbered special folders. Only two exist here:
// the machine-wide application-data folder (a setting, "/var/lib" unless
// changed) and the user's ($XDG_CONFIG_HOME, else ~/.config).
// Thread-safe.
#pragma once

#include <string>

namespace Kest::Platform {

// Folder numbers as the callers know them.
inline constexpr int kFolderAppData = 26;        // the user's application data
inline constexpr int kFolderCommonAppData = 35;  // application data of every user
// Or-ed into a number: create the folder (and its parents) when missing.
inline constexpr int kFolderFlagCreate = 0x8000;

// The folder's path (without a final '/'). False, with the last error set,
// for an unknown number, when the user's folder has no base (neither
// XDG_CONFIG_HOME nor HOME), or when the create flag is given and the folder
// cannot be created.
bool GetSpecialFolderPath(int folder, std::string* out);

// Sets the machine-wide folder; an empty path restores "/var/lib".
void SetCommonAppDataFolder(std::string path);
std::string GetCommonAppDataFolder();

}  // namespace Kest::Platform
