// The check of the UX files that the legacy release serves: each file must
// open through the legacy file provider and match the MD5 digest of the
// release manifest. Main thread, at start-up.
#pragma once

#include <array>
#include <functional>

namespace Kest::Client {

// Paths relative to the served release's deploy folder, in checking order.
inline constexpr std::array<const char*, 14> kUxFiles = {
    "VantorClientUx.exe",      "VantorClientUxRender.exe", "cef.pak",
    "cef_100_percent.pak",     "cef_200_percent.pak",      "cef_extensions.pak",
    "cef_resources.pak",       "d3dcompiler_47.dll",       "devtools_resources.pak",
    "icudtl.dat",              "libEGL.dll",               "libGLESv2.dll",
    "locales/en-US.pak",       "natives_blob.bin",
};

// Whether one file is present and intact.
using UxFileCheck = std::function<bool(const char* path)>;

// True when every UX file passes `check`; the first that fails ends the
// check, so later files are not read.
bool ValidateUxFiles(const UxFileCheck& check);

// The same through the process's legacy file provider (read in blocks of
// 4,096 bytes); false for every file when the provider was not started.
bool ValidateUxFiles();

}  // namespace Kest::Client
