// Random GUIDs.
//
// Thread-safe.
#pragma once

#include <cstdint>

namespace Kest::Platform {

// Fills 16 bytes with a random (version 4) GUID in the stored byte order:
// the first three fields little-endian. False when no randomness was read.
bool CreateRandomGuid(uint8_t bytes[16]);

}  // namespace Kest::Platform
