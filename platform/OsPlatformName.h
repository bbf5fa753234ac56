// The operating system's name, version and edition as telemetry reports them.
//
// Stands in for the system's version query: the platform is "Linux", the
// version is VERSION_ID of the os-release file, there is no service pack, and
// the edition is its NAME followed by ", " and the processor architecture
// ("x64" on x86_64, "unknown" on anything else). Thread-safe.
#pragma once

#include <string>

namespace Kest::Platform {

// Sets the four texts. False when the os-release file cannot be read: the
// platform text is set and the three others stay empty.
bool GetOsPlatformName(std::string* platform, std::string* version, std::string* servicePack,
                       std::string* edition);

// The file read by GetOsPlatformName ("/etc/os-release" unless a test
// replaced it; an empty path restores the default).
void SetOsReleasePathForTesting(std::string path);

// The architecture text of a uname machine name ("x86_64" gives "x64").
const char* ArchitectureName(const char* machine);

}  // namespace Kest::Platform
