#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/Memory.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/MemoryStatus.h"
#include "platform/tests/SystemSourceTestSupport.h"

extern char** environ;

namespace Kest {
namespace {

using TestSupport::CommandOutput;

// A child sleeping until the test ends it.
class SleepingChild {
 public:
  SleepingChild() {
    char sleep[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleep, seconds, nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    // Wait (bounded) until it runs the program, so its figures settle.
    for (int i = 0; i < 200 && pid_ != 0; ++i) {
      if (CommandOutput("ps -o comm= -p " + std::to_string(pid_)).rfind("sleep", 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SleepingChild() { End(); }
  void End() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  uint32_t pid() const { return uint32_t(pid_); }
  uint64_t Ps(const char* fields) const {
    uint64_t total = 0;
    const std::string out = CommandOutput("ps -o " + std::string(fields) + " -p " + std::to_string(pid_));
    for (const char* p = out.c_str(); *p;) {
      char* end = nullptr;
      total += std::strtoull(p, &end, 10);
      if (end == p) break;
      p = end;
    }
    return total;
  }

 private:
  pid_t pid_ = 0;
};

TEST(MemoryCounter, AnotherProcessAgreesWithPs) {
  SleepingChild child;
  ASSERT_NE(child.pid(), 0u);
  ASSERT_EQ(::kill(pid_t(child.pid()), SIGSTOP), 0);  // its faults stop moving
  const uint64_t rss = child.Ps("rss=") * 1024;
  const uint64_t workingSet = GetMemoryCounter(child.pid(), 10);
  EXPECT_NEAR(double(workingSet), double(rss), double(rss) * 0.05);
  EXPECT_EQ(GetMemoryCounter(child.pid(), 8), child.Ps("min_flt=,maj_flt="));
  EXPECT_GE(GetMemoryCounter(child.pid(), 9), workingSet);
  EXPECT_EQ(GetMemoryCounter(child.pid(), 5), Platform::kUserAddressSpaceTop);
  EXPECT_EQ(GetMemoryCounter(child.pid(), 1), GetMemoryCounter(0, 1));
  for (uint32_t unsourced : {7u, 11u, 12u, 13u, 14u, 16u})
    EXPECT_EQ(GetMemoryCounter(child.pid(), unsourced), 0u) << unsourced;
  EXPECT_EQ(GetMemoryCounter(child.pid(), 18), 0u);

  // One reading of all counters gives the same figures (the child is
  // stopped); the process-only reading leaves the system's at 0.
  uint64_t all[kInitialMemoryCounterCount], own[kInitialMemoryCounterCount];
  ASSERT_TRUE(GetMemoryCounters(child.pid(), all));
  ASSERT_TRUE(GetProcessMemoryCounters(child.pid(), own));
  for (uint32_t index : {1u, 5u, 8u, 9u, 15u}) EXPECT_EQ(all[index], GetMemoryCounter(child.pid(), index));
  for (uint32_t index = 0; index < 8; ++index) EXPECT_EQ(own[index], 0u) << index;
  for (uint32_t index = 8; index < 18; ++index) EXPECT_EQ(own[index], all[index]) << index;
  // The private data and stack: statm's sixth field, in pages.
  std::ifstream statm("/proc/" + std::to_string(child.pid()) + "/statm");
  uint64_t pages[6] = {};
  for (uint64_t& value : pages) statm >> value;
  EXPECT_EQ(all[15], pages[5] * uint64_t(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(all[17], all[15]);

  const uint32_t gone = child.pid();
  child.End();
  for (uint32_t index = 0; index < 18; ++index)
    EXPECT_EQ(GetMemoryCounter(gone, index), 0u) << index;
  EXPECT_FALSE(GetMemoryCounters(gone, all));
  EXPECT_FALSE(GetProcessMemoryCounters(gone, own));
  EXPECT_EQ(all[1], 0u);
  EXPECT_EQ(own[9], 0u);
}

TEST(MemoryCounter, OwnProcessAndImpossibleIds) {
  EXPECT_GT(GetMemoryCounter(0, 10), 0u);
  EXPECT_GT(GetMemoryCounter(0, 17), 0u);
  EXPECT_GT(GetMemoryCounter(uint32_t(::getpid()), 10), 0u);
  EXPECT_LT(GetMemoryCounter(0, 6), GetMemoryCounter(0, 5));
  for (uint32_t index = 0; index < 18; ++index)
    EXPECT_EQ(GetMemoryCounter(4294967295u, index), 0u) << index;
}

// A process whose figures all differ, so no two can stand in for each
// other: a live process cannot show that (a stopped child's peak may equal
// its working set).
TEST(MemoryCounter, ProcessFiguresComeFromTheirOwnStatusFields) {
  TestSupport::TempDir dir;
  dir.Write("proc/4242/status",
            "Name:\tgame\nVmPeak:\t   9000 kB\nVmSize:\t   8000 kB\nVmHWM:\t   5000 kB\n"
            "VmRSS:\t   3000 kB\nVmData:\t    700 kB\nVmStk:\t    132 kB\n");
  // minflt (field 10) 150, majflt (field 12) 25.
  dir.Write("proc/4242/stat", "4242 (game) S 1 4242 4242 0 -1 4194560 150 7 25 9 3 2 0 0 20\n");
  TestSupport::ScopedSystemRoot root(dir.path());
  uint64_t own[kInitialMemoryCounterCount];
  ASSERT_TRUE(GetProcessMemoryCounters(4242, own));
  EXPECT_EQ(own[8], 175u);               // faults
  EXPECT_EQ(own[9], 5000u * 1024);       // peak working set
  EXPECT_EQ(own[10], 3000u * 1024);      // working set
  EXPECT_EQ(own[15], (700u + 132) * 1024);  // private data and stack
  EXPECT_EQ(own[17], own[15]);
  for (uint32_t unsourced : {11u, 12u, 13u, 14u, 16u}) EXPECT_EQ(own[unsourced], 0u) << unsourced;
}

}  // namespace
}  // namespace Kest
