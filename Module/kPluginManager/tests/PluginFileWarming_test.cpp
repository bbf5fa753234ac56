/*
 * Checks that warming reads a file to its end in whole blocks and reports the elapsed time, and
 * that a file it cannot open gives false and one error line. A counting read function is passed in
 * to see the number of reads.
 */
#include "Module/kPluginManager/PluginFileWarming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Module/kPluginManager/tests/PluginTestSupport.h"
#include "foundation/tests/FilesTestSupport.h"
#include "foundation/tests/LegacyArchiveProviderDouble.h"

namespace Kest::Client {
namespace {

using Lines = std::vector<std::string>;

// Kept global because the read hook is a plain function without state of its own; each case resets
// it.
int g_warmReads = 0;
size_t CountingRead(void* buffer, size_t size, size_t count, FILE* file) {
  ++g_warmReads;
  return std::fread(buffer, size, count, file);
}

// Reading ends at the first block that is not full. A file of exactly one block needs a second
// read, which returns nothing; one byte more also takes two.
TEST(PluginFileWarmingTest, ReadsWholeBlocksUntilAShortOne) {
  Kest::TestSupport::TempDir dir;
  struct Case {
    const char* name;
    size_t size;
    int reads;
  } cases[] = {
      {"empty", 0, 1},
      {"one byte", 1, 1},
      {"exactly one block", kWarmBlockSize, 2},
      {"a block and a byte", kWarmBlockSize + 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(c.name, std::string(c.size, 'x'));
    g_warmReads = 0;
    double elapsed = -1;
    CapturedLog log;
    EXPECT_TRUE(WarmPluginFile(path.c_str(), elapsed, &CountingRead));
    EXPECT_EQ(g_warmReads, c.reads);
    EXPECT_GE(elapsed, 0.0);
    EXPECT_TRUE(log.Lines().empty());
  }
  double elapsed = -1;
  EXPECT_TRUE(WarmPluginFile(dir.Write("plain", "abc").c_str(), elapsed));
  EXPECT_GE(elapsed, 0.0);
}

TEST(PluginFileWarmingTest, AMissingFileLeavesTheTimeAlone) {
  CapturedLog log;
  double elapsed = 7.5;
  EXPECT_FALSE(WarmPluginFile("/no/such", elapsed));
  // The time is written only on success.
  EXPECT_EQ(elapsed, 7.5);
  EXPECT_EQ(TestSupport::PluginLines(log),
            Lines{"ERROR Warming of /no/such failed because errno 2"});
}

TEST(PluginFileWarmingTest, FilesServedOnlyByAProviderAreNotWarmed) {
  Kest::TestSupport::LegacyArchiveProviderDouble archive;
  archive.files["/wad/kpf-be-a.dll"] = "bytes";
  ClearFileProviders();
  RegisterFileProvider(&archive);
  SetFileSystemReady(true);
  CapturedLog log;
  double elapsed = 1;
  EXPECT_FALSE(WarmPluginFile("/wad/kpf-be-a.dll", elapsed));
  // The provider has the file but is never asked, so warming goes straight to the disk.
  EXPECT_TRUE(archive.calls.empty());
  ClearFileProviders();
}

}  // namespace
}  // namespace Kest::Client
