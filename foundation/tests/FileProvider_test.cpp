/*
 * Checks the shared table of file providers: which provider an open or access call reaches, what
 * access it is asked for, and what the caller gets when none serves. The fixture empties the table
 * and marks the file system ready before each of its tests, and the tests then register providers
 * in the order they want them asked. A recording provider that declines shows the calls
 * themselves, while an archive double and the default disk provider show whose contents win. The
 * death test stands outside the fixture because it needs the file system not to be ready.
 */
#include "foundation/FileProvider.h"

#include <gtest/gtest.h>

#include "foundation/tests/FilesTestSupport.h"
#include "foundation/tests/LegacyArchiveProviderDouble.h"

namespace Kest {
namespace {

using TestSupport::LegacyArchiveProviderDouble;
using TestSupport::TempDir;

// Records the access each call asks for and declines everything.
class RecordingProvider final : public FileProvider {
 public:
  std::vector<int> accesses;
  std::unique_ptr<Stream> Open(const char*, const char*) override { return nullptr; }
  int CheckAccess(const char*, int access) override {
    accesses.push_back(access);
    // Neither 0 (granted) nor the -1 given when no provider answers, so a test can tell that this
    // provider's own answer was passed on.
    return 7;
  }
  std::unique_ptr<EntrySource> OpenDirectory(const char*, uint32_t) override { return nullptr; }
  bool ServesArchives() const override { return false; }
};

class FileProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearFileProviders();
    SetFileSystemReady(true);
  }
  // The table holds addresses of providers local to the test body, which are gone by now, so they
  // are dropped before the next lookup.
  void TearDown() override { ClearFileProviders(); }
};

TEST_F(FileProviderTest, OpenModesAskTheirAccess) {
  struct Case {
    const char* mode;
    int access;
  } cases[] = {
      {"rb", 4}, {"r", 4}, {"r+b", 6}, {"r+", 6}, {"wb", 2}, {"a", 2}, {"w+", 2},
      {"a+b", 2}, {"x", 0}, {"", 0},
  };
  RecordingProvider recorder;
  RegisterFileProvider(&recorder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(AccessForOpenMode(c.mode), c.access);
    recorder.accesses.clear();
    EXPECT_EQ(OpenFileThroughProviders("any", c.mode), nullptr);
    // Comparing the whole vector also proves that one open asks exactly once. "r+b" must ask for
    // 6, which is 4 and 2 together, and a mode of "x" still asks, with 0.
    EXPECT_EQ(recorder.accesses, std::vector<int>{c.access});
  }
}

TEST_F(FileProviderTest, TableHoldsFourDistinctProviders) {
  RecordingProvider providers[5];
  RegisterFileProvider(&providers[0]);
  RegisterFileProvider(&providers[0]);
  EXPECT_EQ(GetFileProviderCount(), 1u);
  // The first is already in the table and adds nothing, the next three fill it, and the fifth
  // finds it full and is left out.
  for (auto& p : providers) RegisterFileProvider(&p);
  EXPECT_EQ(GetFileProviderCount(), kMaxFileProviders);
  for (size_t i = 0; i < kMaxFileProviders; ++i) EXPECT_EQ(GetFileProvider(i), &providers[i]);
  EXPECT_EQ(GetFileProvider(4), nullptr);
  ClearFileProviders();
  EXPECT_EQ(GetFileProviderCount(), 0u);
}

TEST_F(FileProviderTest, FirstProviderThatServesWins) {
  TempDir dir;
  std::string onDisk = dir.Write("both.txt", "disk");
  dir.Write("only-disk.txt", "plain");
  LegacyArchiveProviderDouble archive;
  // The same path has different contents in the archive and on disk, so the text read back tells
  // which provider served it.
  archive.files[onDisk] = "archive";
  RegisterFileProvider(&archive);
  RegisterFileProvider(&GetDefaultFileProvider());

  auto stream = OpenFileThroughProviders(onDisk.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_STREQ(stream->GetContents(), "archive");

  // The archive declines; the disk serves.
  stream = OpenFileThroughProviders((dir / "only-disk.txt").c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_STREQ(stream->GetContents(), "plain");
  // Writing is refused by the archive and granted by the disk.
  stream = OpenFileThroughProviders(onDisk.c_str(), "r+b");
  ASSERT_NE(stream, nullptr);
  EXPECT_STREQ(stream->GetContents(), "disk");

  EXPECT_EQ(OpenFileThroughProviders((dir / "missing").c_str(), "rb"), nullptr);
  EXPECT_EQ(CheckAccessThroughProviders(onDisk.c_str(), 4), 0);
  EXPECT_EQ(CheckAccessThroughProviders((dir / "missing").c_str(), 0), -1);
  EXPECT_TRUE(archive.ServesArchives());
  EXPECT_FALSE(GetDefaultFileProvider().ServesArchives());
}

TEST_F(FileProviderTest, AccessAnswersTheLastProviderWhenNoneGrants) {
  EXPECT_EQ(CheckAccessThroughProviders("x", 0), -1);
  EXPECT_EQ(OpenFileThroughProviders("x", "rb"), nullptr);
  RecordingProvider recorder;
  RegisterFileProvider(&recorder);
  EXPECT_EQ(CheckAccessThroughProviders("x", 0), 7);
  // A null path gives -1 and not 7, so it is turned away before a provider is asked.
  EXPECT_EQ(CheckAccessThroughProviders(nullptr, 0), -1);
  EXPECT_EQ(OpenFileThroughProviders(nullptr, "rb"), nullptr);
  EXPECT_EQ(OpenFileThroughProviders("x", nullptr), nullptr);
  // Only the access call that returned 7 reached the recorder; the calls with a null path or mode
  // did not.
  EXPECT_EQ(recorder.accesses.size(), 1u);
}

TEST_F(FileProviderTest, DefaultProviderRefusesExcludedPaths) {
  TempDir dir;
  std::string path = dir.Write("secret.bin", "x");
  DefaultFileProvider provider;
  NamePattern pattern;
  pattern.kind = NamePattern::kSuffix;
  // Differs in case from "secret.bin", so the refusals below depend on ignoreCase.
  pattern.suffix = ".BIN";
  pattern.ignoreCase = true;
  provider.ExcludedPatterns().push_back(pattern);
  EXPECT_EQ(provider.Open(path.c_str(), "rb"), nullptr);
  EXPECT_EQ(provider.CheckAccess(path.c_str(), 0), -1);
  EXPECT_EQ(provider.OpenDirectory((dir / "*.bin").c_str(), 0), nullptr);
  // Exclusions belong to one provider object: the shared default provider still grants the same
  // path.
  EXPECT_EQ(GetDefaultFileProvider().CheckAccess(path.c_str(), 0), 0);
}

TEST(FileProviderDeathTest, FirstUseBeforeTheFileSystemIsReadyIsFatal) {
  // In this style the child process runs the test binary afresh instead of going on from a fork.
  // The statement runs in that child, so clearing the ready flag there does not touch this
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetFileSystemReady(false);
        OpenFileThroughProviders("/etc/hostname", "rb");
      },
      "ALE-B12885FA");
  EXPECT_DEATH(
      {
        SetFileSystemReady(false);
        CheckAccessThroughProviders("/etc/hostname", 0);
      },
      "ALE-B12885FA");
}

}  // namespace
}  // namespace Kest
