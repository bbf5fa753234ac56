// Warming of a plugin library file: reading it once, in 1 MiB blocks, so
// its bytes are in the system's file cache when the library is loaded.
// Uses no shared state: any thread may call it.
#pragma once

#include <cstddef>
#include <cstdio>

namespace Kest::Client {

// The block size of a warming read.
inline constexpr size_t kWarmBlockSize = 1048576;

// Reads path (opened directly with "rb", not through the file providers, so
// a file inside a mounted archive cannot be warmed) to its end. True with
// the elapsed milliseconds in elapsedMs; false, with the error line
// "Warming of <path> failed because errno <n>" and elapsedMs unchanged, when
// the open fails. A read error ends the reading early and still answers
// true.
bool WarmPluginFile(const char* path, double& elapsedMs);

// The block read WarmPluginFile uses (fread's signature); tests count calls.
using WarmReadFunction = size_t (*)(void* buffer, size_t size, size_t count, FILE* file);
bool WarmPluginFile(const char* path, double& elapsedMs, WarmReadFunction read);

}  // namespace Kest::Client
