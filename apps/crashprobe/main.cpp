// Crashes as its first argument says, after setting up the crash reporter
// the way the host does. Run in a scratch working directory: the logs folder
// is "<cwd>/Logs/".
//
//   segv [quiet]     a write to address 0 on the main thread
//   bus              a read of a mapped page past the end of its file
//   overflow         unbounded recursion on a thread started by Thread::Start
//   guarded-first    the guarded-body handler is installed before the
//                    reporter, then a fault in a guarded thread body
//   reporter-first   the reporter first, then a fault in a guarded thread body
//   trap             a breakpoint with the breakpoint handler installed
//   trap-disabled    a breakpoint without any crash reporter
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/GuardedThreadBody.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logger.h"
#include "foundation/Thread.h"
#include "kClient/CrashReporter.h"

namespace {

using namespace Kest;

void WriteFile(const std::string& path, const char* text) {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) return;
  fputs(text, file);
  fclose(file);
}

// The reporter as the host sets it up, with three attachments: the host's
// own log, a caller's log, and a caller's path that is swapped for a link to
// a file outside the logs folder before the crash.
void SetUpReporter(uint32_t mode) {
  const std::string logs = GetLogsBaseDirectory();
  Client::InitCrashReporter("kest_db", "kClient", "1.2.3", mode);
  Client::SetCrashReporterLogDirectory(logs);
  Client::SetCrashReporterAppIdentifier("region-1|parent");
  WriteFile(logs + "host.log", "host log line\n");
  Client::AddCrashReportAttachment(logs + "host.log");
  WriteFile(logs + "ux.log", "ux log line\n");
  Client::AddCrashReportLogFromCaller(logs + "ux.log", logs);
  WriteFile(logs + "swapped.log", "swapped\n");
  Client::AddCrashReportLogFromCaller(logs + "swapped.log", logs);
  WriteFile("secret.txt", "outside the logs folder\n");
  unlink((logs + "swapped.log").c_str());
  symlink("../secret.txt", (logs + "swapped.log").c_str());
  Client::AddCrashReportLogFromCaller(logs + "not-written-yet.log", logs);
}

// The null check must not intercept the fault under test.
[[noreturn]] __attribute__((no_sanitize("null"))) void WriteToNull() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
  abort();
}

// Recursion the compiler cannot see the end of (nor turn into a loop).
int Recurse(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth < 0) return pad[0];
  return Recurse(depth + 1) + pad[0];
}

void Breakpoint() {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("int3");
#else
  raise(SIGTRAP);
#endif
}

void FaultInGuardedThread() {
  std::unique_ptr<Thread> thread = Thread::Start([] { WriteToNull(); }, ThreadName("CrashWorker"));
  if (thread) thread->Join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string scenario = argv[1];
  const bool quiet = argc > 2 && std::strcmp(argv[2], "quiet") == 0;
  if (scenario == "segv") {
    SetUpReporter(quiet ? 2 : 3);
    WriteToNull();
  } else if (scenario == "bus") {
    SetUpReporter(3);
    const int fd = open("bus.bin", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return 3;
    auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (ftruncate(fd, 0) != 0) return 3;
    return page[0];
  } else if (scenario == "overflow") {
    SetUpReporter(3);
    std::unique_ptr<Thread> thread =
        Thread::Start([] { Recurse(0); }, ThreadName("Overflow"), 256 * 1024);
    if (thread) thread->Join();
  } else if (scenario == "guarded-first") {
    RunGuardedThreadBody(ThreadName("Setup"), [] {});
    SetUpReporter(3);
    FaultInGuardedThread();
  } else if (scenario == "reporter-first") {
    SetUpReporter(3);
    FaultInGuardedThread();
  } else if (scenario == "trap") {
    SetUpReporter(3);
    Breakpoint();
  } else if (scenario == "trap-disabled") {
    Breakpoint();
  }
  return 4;
}
