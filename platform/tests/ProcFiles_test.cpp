/*
 * Tests the readers of the proc files at two levels: the parsers get literal text, and the
 * functions on top of them read a whole tree. ScopedSystemRoot redirects the system source for the
 * entire process until it is destroyed, so live readings have to come before the guard or in a
 * test without one. Failed reads are expected to give zeros rather than old or partial values.
 */
#include "platform/ProcFiles.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "foundation/tests/FilesTestSupport.h"
#include "platform/MemoryStatus.h"
#include "platform/ProcessTimes.h"
#include "platform/tests/SystemSourceTestSupport.h"

namespace Kest::Platform {
namespace {

using TestSupport::ScopedSystemRoot;
using TestSupport::SystemTreeData;
using TestSupport::TempDir;

TEST(ProcStatText, FieldsAfterTheLastParenthesis) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    ProcStat expected;  // minflt, majflt, utime, stime
  };
  // The fields that follow the state letter. The zeros after 111 and 222 are the children's fault
  // counts, which the parser must step over.
  const std::string tail = " 1 2 3 4 -1 4194560 111 0 222 0 333 444 0 0 20 0 1 0 5 6 7\n";
  // A process can choose a name with blanks and parentheses, so only the last parenthesis ends it.
  // A number too big for 64 bits is held at the maximum instead of failing.
  const Case cases[] = {
      {"plain", "1234 (cat) R" + tail, true, {111, 222, 333, 444}},
      {"renamed", "1234 (x) R 1 2 () S" + tail, true, {111, 222, 333, 444}},
      {"blanks in name", "7 (a b c) S" + tail, true, {111, 222, 333, 444}},
      {"no parenthesis", "1234 cat R" + tail, false, {}},
      {"cut before stime", "1 (c) R 1 2 3 4 -1 4194560 111 0 222 0 333", false, {}},
      {"garbage field", "1 (c) R 1 2 3 4 x 4194560 111 0 222 0 333 444", false, {}},
      {"huge number", "1 (c) R 1 2 3 4 5 6 99999999999999999999999 0 0 0 1 2", true,
       {UINT64_MAX, 0, 1, 2}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcStat stat;
    EXPECT_EQ(ParseProcStat(c.text, &stat), c.ok);
    // Checked after failures too: the line cut before stime already holds 111 and 222, but nothing
    // of them may come through.
    EXPECT_EQ(stat.minorFaults, c.expected.minorFaults);
    EXPECT_EQ(stat.majorFaults, c.expected.majorFaults);
    EXPECT_EQ(stat.userTicks, c.expected.userTicks);
    EXPECT_EQ(stat.systemTicks, c.expected.systemTicks);
  }
}

TEST(SystemStatText, SumsTheCpuLine) {
  SystemTicks ticks;
  // The sums are 10 + 1, 20 + 5 + 6 + 7 and 300 + 4. The last two fields, 8 and 9, are guest times
  // that the kernel already counts in user and nice, and the cpu0 line is part of the total line.
  ASSERT_TRUE(ParseSystemStat("cpu  10 1 20 300 4 5 6 7 8 9\ncpu0 1 1 1 1 1 1 1 1\n", &ticks));
  EXPECT_EQ(ticks.user, 11u);        // user + nice
  EXPECT_EQ(ticks.busyKernel, 38u);  // system + irq + softirq + steal
  EXPECT_EQ(ticks.idle, 304u);       // idle + iowait
  ASSERT_TRUE(ParseSystemStat("intr 5\ncpu 1 2 3\n", &ticks));  // old kernels: fewer fields
  EXPECT_EQ(ticks.user, 3u);
  // A line for a single processor must not pass for the total.
  EXPECT_FALSE(ParseSystemStat("cpu0 1 2 3 4\nintr 1\n", &ticks));
  EXPECT_FALSE(ParseSystemStat("cpu x\n", &ticks));
  EXPECT_FALSE(ParseSystemStat("", &ticks));
  // The last success left 3 here, so zero shows that a failure clears the result.
  EXPECT_EQ(ticks.user, 0u);
}

TEST(StatusText, FieldsAndPages) {
  const char* status = "Name:\tx\nVmSize:\t  2048 kB\nVmRSS: 12 kB\nThreads:\t3\nVmHWM:\n";
  // Sizes in kB come back as bytes, while a plain count such as Threads is unchanged. A field
  // without a value, a mere prefix of a name and a missing field all give 0.
  EXPECT_EQ(FindStatusField(status, "VmSize"), 2048u * 1024);
  EXPECT_EQ(FindStatusField(status, "Threads"), 3u);
  EXPECT_EQ(FindStatusField(status, "VmHWM"), 0u);
  EXPECT_EQ(FindStatusField(status, "Vm"), 0u);
  EXPECT_EQ(FindStatusField(status, "Missing"), 0u);
  uint64_t pages[6];
  ParseStatm("10 5 2 1 0 7 0\n", pages, 6);
  EXPECT_EQ(pages[1], 5u);
  EXPECT_EQ(pages[5], 7u);
  // Parsing stops at the x and the remaining entries are zeroed, so the 7 from the call before
  // does not survive.
  ParseStatm("10 5 x", pages, 6);
  EXPECT_EQ(pages[1], 5u);
  EXPECT_EQ(pages[2], 0u);
  EXPECT_EQ(pages[5], 0u);
}

TEST(MapsText, LinesAndTheWalk) {
  MapsRange range;
  ASSERT_TRUE(ParseMapsLine("7f00-7f10 ---p 0 00:00 0", &range));
  EXPECT_EQ(range.start, 0x7f00u);
  EXPECT_EQ(range.end, 0x7f10u);
  EXPECT_TRUE(range.inaccessible);
  // Uses the same range again, so the flag set by the line before has to be reset.
  ASSERT_TRUE(ParseMapsLine("1000-2000 r-xp 00000000 fe:01 1 /bin/x", &range));
  EXPECT_FALSE(range.inaccessible);
  for (const char* bad : {"", "1000-", "1000-2000", "1000-2000 r", "2000-1000 rw-p", "zz-1 rw-p",
                          "1000 2000 rw-p", "-1000 rw-p"}) {
    EXPECT_FALSE(ParseMapsLine(bad, &range)) << bad;
  }

  // Ranges come in ascending order; a gap before a range counts as free, and Finish adds the gap
  // up to the top. Here 0x4000 committed, 0x1000 reserved and 0xB000 free make up 0x10000.
  AddressSpaceWalk walk(0x10000);
  walk.Add({0x1000, 0x3000, false});
  walk.Add({0x2000, 0x4000, true});   // overlap counted once
  walk.Add({0x8000, 0x9000, false});
  walk.Add({0xF000, 0x20000, false});  // cut at the top
  walk.Add({0x30000, 0x31000, false});  // above the top
  walk.Finish();
  EXPECT_EQ(walk.committedTotal, 0x2000u + 0x1000 + 0x1000);
  EXPECT_EQ(walk.reservedTotal, 0x1000u);
  EXPECT_EQ(walk.freeTotal, 0x1000u + 0x4000 + 0x6000);
  EXPECT_EQ(walk.largestFree, 0x6000u);
}

TEST(AddressSpaceTotals, RecordedMapsAreExact) {
  ScopedSystemRoot scoped(SystemTreeData("maps-recorded"));
  uint64_t freeTotal, largest, reserved, committed;
  GetAddressSpaceTotals(&freeTotal, &largest, &reserved, &committed);
  // Free, reserved and committed add up to 0x7ffffffff000; the largest free block is already part
  // of the free total.
  EXPECT_EQ(freeTotal, 0x7ffffbf89000u);
  EXPECT_EQ(largest, 0x55d0c8a00000u);
  EXPECT_EQ(reserved, 0x3fdf000u);
  EXPECT_EQ(committed, 0x97000u);
}

TEST(AddressSpaceTotals, LongCutAndGarbageFilesStayWhole) {
  TempDir root;
  ScopedSystemRoot scoped(root.path());
  // Starting from 1 shows that the zeros are written by the call.
  uint64_t freeTotal = 1, largest = 1, reserved = 1, committed = 1;
  GetAddressSpaceTotals(&freeTotal, &largest, &reserved, &committed);
  EXPECT_EQ(freeTotal + largest + reserved + committed, 0u);  // no maps file

  // 100,000 one-page mappings, a line longer than any buffer, junk lines
  // and a last line cut short.
  std::string maps;
  char line[128];
  // Starts are two pages apart, so a free page follows each mapping. Even ones are committed and
  // odd ones reserved, 50,000 of each.
  for (uint64_t i = 0; i < 100000; ++i) {
    std::snprintf(line, sizeof line, "%llx-%llx %s 00000000 00:00 0\n",
                  static_cast<unsigned long long>(0x10000000 + i * 0x2000),
                  static_cast<unsigned long long>(0x10000000 + i * 0x2000 + 0x1000),
                  i % 2 ? "---p" : "rw-p");
    maps += line;
    if (i == 60) maps += "garbage line\n\n";
  }
  // Only the path is too long, so its one page still counts and is the extra 0x1000 in the
  // committed total.
  maps += "200000000-200001000 rw-p 0 00:00 0 /" + std::string(20000, 'x') + "\n";
  // This line ends before any permissions, so it must add nothing.
  maps += "7ff000000000-7ff0000";
  root.Write("proc/self/maps", maps);
  GetAddressSpaceTotals(&freeTotal, &largest, &reserved, &committed);
  EXPECT_EQ(committed, 50000u * 0x1000 + 0x1000);
  EXPECT_EQ(reserved, 50000u * 0x1000);
  EXPECT_EQ(freeTotal + reserved + committed, kUserAddressSpaceTop);
}

TEST(AddressSpaceTotals, LiveSumIsTheUserAddressSpace) {
  // Stays mapped until the totals are read, which guarantees at least 1 MiB of reserved space.
  void* reservedBlock = ::mmap(nullptr, 1 << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(reservedBlock, MAP_FAILED);
  uint64_t freeTotal, largest, reserved, committed;
  GetAddressSpaceTotals(&freeTotal, &largest, &reserved, &committed);
  ::munmap(reservedBlock, 1 << 20);
  EXPECT_EQ(freeTotal + reserved + committed, kUserAddressSpaceTop);
  EXPECT_GE(reserved, uint64_t(1) << 20);
  EXPECT_GT(committed, 0u);
  EXPECT_LE(largest, freeTotal);
}

TEST(ProcessFigures, SystemTimesAndBrokenStatFiles) {
  uint64_t user, busy, idle;
  ASSERT_TRUE(GetSystemTimes(&user, &busy, &idle));
  EXPECT_GT(user + busy + idle, 0u);
  ASSERT_TRUE(GetProcessTimes(0, &user, &busy));
  EXPECT_GE(GetOnlineProcessorCount(), 1u);

  TempDir root;
  // Everything below reads the made-up tree; the calls above used the real system.
  ScopedSystemRoot scoped(root.path());
  root.Write("proc/stat", "intr 1 2 3\n");
  root.Write("proc/self/stat", "1 (x) R 1");
  EXPECT_FALSE(GetSystemTimes(&user, &busy, &idle));
  EXPECT_FALSE(GetProcessTimes(0, &user, &busy));
  // Both held live values before, so zero shows that the failed calls overwrote them.
  EXPECT_EQ(user + busy, 0u);
  EXPECT_FALSE(GetProcessTimes(4294967295u, &user, &busy));
  root.Write("proc/stat", "cpu 100 0 50 850 0 0 0 0\n");
  ASSERT_TRUE(GetSystemTimes(&user, &busy, &idle));
  // Results are in units of which 10,000,000 make a second. At 100 clock ticks a second one tick
  // is 100,000 units, and the 100 user ticks become one second.
  const uint64_t tick = 10000000 / uint64_t(::sysconf(_SC_CLK_TCK));
  EXPECT_EQ(user, 100 * tick);
  EXPECT_EQ(busy, 50 * tick);
  EXPECT_EQ(idle, 850 * tick);
}

}  // namespace
}  // namespace Kest::Platform
