// Stand-in for running the program again with administrator rights through
// the shell's "runas" verb. Linux has no elevation prompt: the environment
// variable KEST_ELEVATION decides what the prompt would have given, and no
// process is ever started.
//
//   accept   the elevated copy "was started": a result above 32
//   decline  the user refused: 5 (access denied); also the default
//   fail     the start failed: 2 (file not found)
//
// Each request is recorded so tests can read what would have been run.
// Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace Kest::Platform {

// The shell's result for a "runas" start of `imagePath` with the parameter
// text: above 32 on success, else an error number.
int ShellExecuteRunas(const std::string& imagePath, const std::string& parameters);

struct ElevationRequest {
  std::string imagePath;
  std::string parameters;
};
// Every request since the last clear, oldest first.
std::vector<ElevationRequest> RecordedElevationRequests();
void ClearRecordedElevationRequests();

}  // namespace Kest::Platform
