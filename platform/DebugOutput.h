// Debugger output stand-in: there is no debugger console on Linux, so text
// passed to OutputDebugString is kept in a capture sink that tests read.
// The sink keeps the most recent kDebugOutputCapacity bytes. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace Kest::Platform {

inline constexpr size_t kDebugOutputCapacity = 64 * 1024;

// Appends text to the sink (a NULL text is ignored).
void OutputDebugString(const char* text);

// Returns what the sink holds and empties it.
std::string TakeDebugOutput();

}  // namespace Kest::Platform
