/*
 * Checks how facts about the machine are read, first through parsers that take text directly, then
 * through SystemSource's readers of files. A ScopedSystemRoot makes those readers resolve a path
 * such as /proc/x below a temporary or recorded folder for as long as the guard lives, so it is
 * created before the reads it should serve. The last test uses no guard and compares the running
 * machine's core count with the one LscpuCorePairs gives.
 */
#include "platform/SystemSource.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <set>
#include <sstream>
#include <thread>

#include "foundation/tests/FilesTestSupport.h"
#include "platform/tests/SystemSourceTestSupport.h"

namespace Kest::Platform {
namespace {

using TestSupport::LscpuCorePairs;
using TestSupport::ScopedSystemRoot;
using TestSupport::SystemTreeData;
using TestSupport::TempDir;

// Inside double quotes a backslash is dropped before a quote, dollar, backslash or backtick, but
// \n stays as two characters. Quotes are stripped only when the same mark opens and closes the
// value, so VERSION_ID="3 keeps its quote.
TEST(OsReleaseText, ParsesLinesAsOsReleaseSays) {
  struct Case {
    const char* name;
    std::string text;
    OsRelease expected;
  };
  // About 100 KiB on one line, placed before and after VERSION_ID to show that a long line neither
  // hides its neighbours nor gets cut into false ones.
  const std::string longLine = "X=" + std::string(100 * 1024, 'a');
  // The CR of a CRLF line belongs to the value, so "9" followed by CR does not end in a quote and
  // keeps both quotes. The NUL case passes its length of 23 because a plain literal would end at
  // the first NUL.
  const Case cases[] = {
      {"debian",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\nID=debian\n",
       {"Debian GNU/Linux", "12", "bookworm", "Debian GNU/Linux 12 (bookworm)"}},
      {"escapes", "NAME=\"A \\\"quoted\\\" \\$name \\\\ \\`x\\` \\n\"\nVERSION_ID='7'\n",
       {"A \"quoted\" $name \\ `x` \\n", "7", "", ""}},
      {"unquoted and unmatched", "NAME=Plain OS\nVERSION_ID=\"3\nPRETTY_NAME='x\"\n",
       {"Plain OS", "\"3", "", "'x\""}},
      {"no version id", "NAME=Rolling\nVERSION_CODENAME=edge\n", {"Rolling", "", "edge", ""}},
      {"junk lines", "# comment\n\nNAME\n=value\n NAME=indented\nNAME-X=1\nNAME=last\n",
       {"last", "", "", ""}},
      {"crlf stays", "VERSION_ID=\"9\"\r\nNAME=n\r\n", {"n\r", "\"9\"\r", "", ""}},
      {"no final newline", "NAME=end", {"end", "", "", ""}},
      {"nul bytes", std::string("NAME=a\0b\nVERSION_ID=1\0\n", 23),
       {std::string("a\0b", 3), std::string("1\0", 2), "", ""}},
      {"long line", longLine + "\nVERSION_ID=5\n" + longLine, {"", "5", "", ""}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OsRelease got = ParseOsRelease(c.text);
    EXPECT_EQ(got.name, c.expected.name);
    EXPECT_EQ(got.versionId, c.expected.versionId);
    EXPECT_EQ(got.versionCodename, c.expected.versionCodename);
    EXPECT_EQ(got.prettyName, c.expected.prettyName);
  }
}

// The two files are alternatives and are not merged: once etc/os-release exists, its missing
// VERSION_ID reads as empty although usr/lib/os-release has 2.
TEST(OsReleaseFile, EtcFirstThenUsrLibThenNothing) {
  TempDir root;
  ScopedSystemRoot scoped(root.path());
  EXPECT_EQ(SystemSource::ReadOsRelease().name, "");
  root.Write("usr/lib/os-release", "NAME=Lib\nVERSION_ID=2\n");
  EXPECT_EQ(SystemSource::ReadOsRelease().name, "Lib");
  root.Write("etc/os-release", "NAME=Etc\n");
  const OsRelease etc = SystemSource::ReadOsRelease();
  EXPECT_EQ(etc.name, "Etc");
  EXPECT_EQ(etc.versionId, "");
}

// The limit is exclusive and the result is sorted without repeats: 5,1-2,1 gives 1, 2, 5. Parsing
// ends at the first bad item and keeps what came before, so 1,x,3 gives 1, while 3-1,5 gives
// nothing because the reversed range comes first.
TEST(CpuListText, ParsesRangesAndStopsAtJunk) {
  struct Case {
    const char* name;
    const char* text;
    uint32_t limit;
    std::vector<uint32_t> expected;
  };
  // The huge range ends at the largest uint32_t, yet with a limit of 4 only four numbers may come
  // out.
  const Case cases[] = {
      {"range", "0-3\n", 64, {0, 1, 2, 3}},
      {"mixed", "0,2-3,7\n", 64, {0, 2, 3, 7}},
      {"unsorted and repeated", "5,1-2,1", 64, {1, 2, 5}},
      {"limit", "60-70", 64, {60, 61, 62, 63}},
      {"huge range", "0-4294967295", 4, {0, 1, 2, 3}},
      {"overflow", "99999999999", 64, {}},
      {"reversed", "3-1,5", 64, {}},
      {"junk after", "1,x,3", 64, {1}},
      {"dash only", "-", 64, {}},
      {"empty", "", 64, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseCpuList(c.text, c.limit), c.expected);
  }
}

// The second processor's model name and model must not overwrite the first one's. Values stay
// text, so the MHz figure keeps its digits as written.
TEST(CpuInfoText, ReadsTheFirstProcessorOnly) {
  const CpuInfo info = ParseCpuInfo(
      "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n"
      "model name\t: Some CPU @ 3.00GHz\nstepping\t: 10\ncpu MHz\t\t: 2999.998\n"
      "flags\t\t: fpu sse2 avx\n\nprocessor\t: 1\nmodel name\t: Other\nmodel\t: 1\n");
  EXPECT_EQ(info.modelName, "Some CPU @ 3.00GHz");
  EXPECT_EQ(info.mhz, "2999.998");
  EXPECT_EQ(info.flags, "fpu sse2 avx");
  EXPECT_EQ(info.vendorId, "GenuineIntel");
  EXPECT_EQ(info.family, "6");
  EXPECT_EQ(info.model, "158");  // not confused with "model name"
  EXPECT_EQ(info.stepping, "10");

  // Lines without a colon and keys that are not looked for are passed over, and the fields stay
  // empty.
  const CpuInfo bare = ParseCpuInfo("processor : 0\nno colon here\nBogoMIPS : 1\n");
  EXPECT_EQ(bare.modelName, "");
  EXPECT_EQ(bare.mhz, "");
  EXPECT_EQ(bare.flags, "");
}

// ReadInto fills a caller's buffer and ends it with a NUL, so a buffer of 4 takes 3 bytes of
// abcdef and still reports success.
TEST(SystemSourceFiles, ReadIntoCutsAndFailsCleanly) {
  TempDir root;
  ScopedSystemRoot scoped(root.path());
  root.Write("proc/x", "abcdef");
  char buffer[4];
  // Starts at a value no read here would give, so the checks below prove that the call wrote the
  // length.
  size_t length = 99;
  ASSERT_TRUE(SystemSource::ReadInto("/proc/x", buffer, sizeof buffer, &length));
  EXPECT_EQ(length, 3u);
  EXPECT_STREQ(buffer, "abc");
  // A failed read sets the length to 0, so the 3 from the call before does not linger.
  EXPECT_FALSE(SystemSource::ReadInto("/proc/missing", buffer, sizeof buffer, &length));
  EXPECT_EQ(length, 0u);
  // With no room even for the closing NUL the read fails instead of cutting to nothing.
  EXPECT_FALSE(SystemSource::ReadInto("/proc/x", buffer, 0, &length));
  // The view is 9 bytes long and has a NUL after /proc/x. Cut at the NUL it would name the
  // existing file, so the path has to be refused as a whole.
  EXPECT_FALSE(SystemSource::ReadInto(std::string_view("/proc/x\0y", 9), buffer, sizeof buffer,
                                      &length));
  EXPECT_FALSE(SystemSource::ReadInto("/" + std::string(5000, 'a'), buffer, sizeof buffer,
                                      &length));
  std::string text;
  EXPECT_TRUE(SystemSource::ReadText("/proc/x", &text));
  EXPECT_EQ(text, "abcdef");
  EXPECT_FALSE(SystemSource::ReadText("/proc", &text));  // a folder cannot be read
  // The listing gives bare names, without the dot entries.
  EXPECT_EQ(SystemSource::ListFolder("/"), (std::vector<std::string>{"proc"}));
}

// The replacement ends with the guard's scope, after which the kernel's own release is seen again.
TEST(SystemSourceUname, TestValuesReplaceTheKernels) {
  UnameValues real;
  ASSERT_TRUE(SystemSource::Uname(&real));
  EXPECT_FALSE(real.release.empty());
  {
    ScopedSystemRoot scoped("", UnameValues{"9.9.9-test", "riscv64"});
    UnameValues replaced;
    ASSERT_TRUE(SystemSource::Uname(&replaced));
    EXPECT_EQ(replaced.release, "9.9.9-test");
    EXPECT_EQ(replaced.machine, "riscv64");
  }
  UnameValues again;
  ASSERT_TRUE(SystemSource::Uname(&again));
  EXPECT_EQ(again.release, real.release);
}

// CPUs that share a sibling list count as one core: the first tree has 8 online CPUs and 4 cores,
// while the other two have as many cores as online CPUs.
TEST(SystemSourceCores, RecordedTreesCountOneCorePerSiblingList) {
  struct Case {
    const char* tree;
    uint32_t cores;
    size_t online;
  };
  for (const Case& c : {Case{"cpu-4c8t", 4, 8}, Case{"cpu-2pkg", 8, 8}, Case{"cpu-offline", 3, 3}}) {
    SCOPED_TRACE(c.tree);
    ScopedSystemRoot scoped(SystemTreeData(c.tree));
    EXPECT_TRUE(SystemSource::HasCpuTopology());
    EXPECT_EQ(SystemSource::OnlineCpus().size(), c.online);
    EXPECT_EQ(SystemSource::CountCores(), c.cores);
  }
}

// CPUs 0 to 3 are online, but cpu0's list is empty, cpu2 has none and cpu3 has no folder. Only
// cpu1 has some text, and that text is compared, not parsed, so it counts as a core.
TEST(SystemSourceCores, BrokenTopologyFilesAreLeftOut) {
  TempDir root;
  ScopedSystemRoot scoped(root.path());
  EXPECT_FALSE(SystemSource::HasCpuTopology());
  EXPECT_EQ(SystemSource::CountCores(), 0u);
  root.Write("sys/devices/system/cpu/online", "0-3\n");
  root.Write("sys/devices/system/cpu/cpu0/topology/thread_siblings_list", "");
  root.Write("sys/devices/system/cpu/cpu1/topology/thread_siblings_list", "\x01\xff garbage");
  root.Write("sys/devices/system/cpu/cpu2/topology/core_id", "2\n");  // no sibling list
  root.MakeDir("sys/devices/system/cpuidle");
  EXPECT_TRUE(SystemSource::HasCpuTopology());
  EXPECT_EQ(SystemSource::CountCores(), 1u);  // only the garbage text counts
  // Without a readable online list there are no CPUs to look at, so the core count drops to 0
  // although the topology files are still there.
  root.Write("sys/devices/system/cpu/online", "junk");
  EXPECT_TRUE(SystemSource::OnlineCpus().empty());
  EXPECT_EQ(SystemSource::CountCores(), 0u);
}


TEST(SystemSourceCores, LiveCountAgreesWithLscpuAlsoOnOneCpu) {
  const size_t expected = LscpuCorePairs();
  ASSERT_GT(expected, 0u);
  EXPECT_EQ(SystemSource::CountCores(), expected);
  uint32_t restricted = 0;
  // The affinity is changed on a thread of its own, because pid 0 means the calling thread and the
  // test runner's thread must keep its mask. The count has to stay the same, since it describes
  // the machine and not what the thread may run on.
  std::thread([&restricted] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    // A failed ASSERT only leaves the lambda; restricted then stays 0 and the comparison after the
    // join fails too.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    restricted = SystemSource::CountCores();
  }).join();
  EXPECT_EQ(restricted, expected);
}

}  // namespace
}  // namespace Kest::Platform
