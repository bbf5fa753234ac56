// The soft-repair marker "SOFT_REPAIR" of a release folder, which tells the
// patcher to repair that release. Any thread; the disk is the only state.
#pragma once

#include <cstddef>

namespace Kest::KUPS::Reader {

inline constexpr const char* kSoftRepairFileName = "SOFT_REPAIR";

// folder + "/SOFT_REPAIR" into `buffer` (`size` characters, normally 260);
// false (logged) when it does not fit.
bool GetSoftRepairFilePath(char* buffer, size_t size, const char* folder);

// Writes the empty marker into the release folder unless it is there.
void SignalSoftRepair(const char* folder);

// Whether the release folder holds the marker (logged when it does).
bool DetectSoftRepair(const char* folder);

}  // namespace Kest::KUPS::Reader
