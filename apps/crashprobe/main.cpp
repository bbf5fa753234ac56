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
//   log <crash> [hook]
//                    only the fatal-signal handler (with an alternate stack)
//                    and the crash-time text writer, then one of: read (of
//                    0x10), write (to 0x20), divide (by zero), int3, ud2,
//                    overflow (on the main thread), bus; with "hook" an
//                    allocation hook that ends the process with 3 is armed
//                    just before the crash
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/GuardedThreadBody.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logger.h"
#include "foundation/Thread.h"
#include "kClient/process/CrashReporter.h"
#include "platform/AlternateSignalStack.h"
#include "platform/FatalSignal.h"
#include "services/CrashReportLog.h"

// The sanitizer's allocation hooks, which see the C library's own
// allocations too; absent without the sanitizer.
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, size_t), void (*freeHook)(const volatile void*));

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

[[noreturn]] __attribute__((no_sanitize("null"))) void Access(uintptr_t address, bool write) {
  volatile char* volatile where = reinterpret_cast<volatile char*>(address);
  if (write)
    *where = 1;
  else
    (void)*where;
  abort();
}

void DivideByZero() {
#if defined(__x86_64__) || defined(__i386__)
  int dividend = 1;
  int divisor = 0;
  asm volatile("cltd; idivl %1" : "+a"(dividend) : "r"(divisor) : "edx");
#else
  raise(SIGFPE);
#endif
}

void IllegalInstruction() {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("ud2");
#else
  raise(SIGILL);
#endif
}

// A mapped page of a file then truncated: reading it faults. Null when it
// cannot be made.
volatile char* PagePastMappedFile() {
  const int fd = open("bus.bin", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, 4096) != 0) return nullptr;
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED || ftruncate(fd, 0) != 0) return nullptr;
  return static_cast<volatile char*>(page);
}

void WriteCrashLog(const Platform::FatalSignalRecord& signal) {
  Platform::ExceptionRecord record;
  record.code = signal.exceptionCode;
  record.parameterCount = signal.parameterCount;
  record.parameters[0] = signal.parameters[0];
  record.parameters[1] = signal.parameters[1];
  char path[4096];
  WriteCrashReportLog(&record, path, sizeof path);
}

void AllocationEndsTheProcess(const volatile void*, size_t) { _exit(3); }

int CrashWithTheWriterOnly(const std::string& crash, bool hook) {
  PrepareCrashReportLog();
  Platform::EnsureAlternateSignalStack();
  Platform::InstallFatalSignalHandler(WriteCrashLog);
  // Descriptors the report counts: standard streams plus these four.
  for (int i = 0; i < 4; ++i) open("/dev/null", O_RDONLY | O_CLOEXEC);
  volatile char* page = crash == "bus" ? PagePastMappedFile() : nullptr;
  // What the process holds, for the test to compare: the listing's own
  // descriptor left out.
  size_t held = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) held += entry.exists() ? 1 : 0;
  WriteFile("fds.txt", std::to_string(held > 0 ? held - 1 : 0).c_str());
  if (hook && __sanitizer_install_malloc_and_free_hooks != nullptr)
    __sanitizer_install_malloc_and_free_hooks(AllocationEndsTheProcess, nullptr);
  if (crash == "read") Access(0x10, false);
  if (crash == "write") Access(0x20, true);
  if (crash == "divide") DivideByZero();
  if (crash == "int3") Breakpoint();
  if (crash == "ud2") IllegalInstruction();
  if (crash == "overflow") return Recurse(0);
  if (crash == "bus") return page != nullptr ? page[0] : 3;
  return 4;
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
  } else if (scenario == "log" && argc > 2) {
    return CrashWithTheWriterOnly(argv[2], argc > 3 && std::strcmp(argv[3], "hook") == 0);
  }
  return 4;
}
