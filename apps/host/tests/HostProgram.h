// Helpers of the tests that run the built host program, or the test
// executable itself, as a separate process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Kest::Host::Testing {

struct RunOutcome {
  int exitCode = -1;   // 128 + N when a signal N ended it; -1 when it had to be killed
  std::string output;  // standard output and error
};

// Starts argv with extra environment entries (before the inherited ones),
// standard output and error into outputFile; 0 when it could not start.
pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outputFile);

// Waits at most 60 s for the program, then kills it.
RunOutcome WaitProgram(pid_t pid, const std::string& outputFile);

RunOutcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& outputFile);

// The lockfile's pieces name:pid:port:credential:protocol, or none.
std::vector<std::string> ReadLockfile(const std::string& path);

// Waits at most 30 s for the running host's lockfile line with its port;
// none when it did not come.
std::vector<std::string> WaitForLockfile(const std::string& path);

// Copies the built host into `folder` as `name`, with the JojoDiff tool
// "jpatch.exe" beside it; the copy's path. A copy already there is replaced
// by a rename, never written over (it may still be busy after a run of it).
std::string InstallHost(const std::string& folder, const std::string& name);

// Writes an executable shell script at `path` that writes its arguments and
// then its working directory, one a line, to the file `record` (whole, through
// a temporary file). With a `gate`, the script first waits for that file to
// exist (at most 10 s).
void WriteRecordingScript(const std::string& path, const std::string& record,
                          const std::string& gate = "");

// The lines of a recording script's file; empty when it did not come within
// 10 s (at once when not waiting).
std::vector<std::string> ReadRecord(const std::string& record, bool wait = true);

// Runs the current test alone in a new process of this test executable
// with the environment variable set to value; its exit code, -1 when it
// did not start or end within 60 s.
int RunThisTestAsChild(const char* variable, const std::string& value);

}  // namespace Kest::Host::Testing
