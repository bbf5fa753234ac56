// The run's file providers: the legacy reader (started once per process, so
// its cases run in a child of this test executable), the disk, the archives.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "KUPS/reader/KupsFileProvider.h"
#include "KUPS/reader/KupsIO.h"
#include "KUPS/tests/KupsBuild.h"
#include "apps/host/StartupState.h"
#include "apps/host/tests/HostProgram.h"
#include "foundation/FileProvider.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::Host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProviderChild = "KEST_HOST_PROVIDER_CHILD";
constexpr const char* kRelease = "KUPS/projects/ovex/releases/0.0.0.1";

class FileProviderStartTest : public ::testing::Test {
 protected:
  // Release 0.0.0.1 of the project "ovex", listing one managed file; its
  // deploy folder.
  std::string BuildRelease() {
    EXPECT_TRUE(KUPS::TestSupport::BuildTree(
        dir_.MakeDir("KUPS"),
        R"({"project": "ovex", "version": "0.0.0.1", "files": [)"
        R"({"path": "DATA/served.txt", "data": "from the release", "kind": "managed"}]})"));
    return dir_.MakeDir(std::string(kRelease) + "/deploy");
  }

  TestSupport::TempDir dir_;
};

TEST_F(FileProviderStartTest, TheReaderComesBeforeTheDiskAndTheArchives) {
  if (const char* deploy = std::getenv(kProviderChild)) {
    {
      FileProviderGuard providers;
      ASSERT_TRUE(providers.InitFileProviders(std::string(deploy)));
      ASSERT_EQ(GetFileProviderCount(), 3u);
      EXPECT_EQ(GetFileProvider(0), &KUPS::Reader::GetKupsFileProvider());
      EXPECT_EQ(GetFileProvider(1), &GetDefaultFileProvider());
      EXPECT_NE(dynamic_cast<Client::WadFileProvider*>(GetFileProvider(2)), nullptr);
      SetFileSystemReady(true);
      std::unique_ptr<Stream> stream = OpenFileThroughProviders("DATA/served.txt", "rb");
      ASSERT_NE(stream, nullptr);
      EXPECT_STREQ(stream->GetContents(), "from the release");
    }
    EXPECT_EQ(GetFileProviderCount(), 0u);  // the tear-down empties the table
    return;
  }
  EXPECT_EQ(Testing::RunThisTestAsChild(kProviderChild, BuildRelease()), 0);
}

TEST_F(FileProviderStartTest, ATruncatedReleaseManifestMarksTheReleaseForSoftRepair) {
  if (const char* deploy = std::getenv(kProviderChild)) {
    CapturedLog log;
    FileProviderGuard providers;
    EXPECT_FALSE(providers.InitFileProviders(std::string(deploy)));
    EXPECT_EQ(GetFileProviderCount(), 0u);
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find("Failed to initialize Kups library.", &line));
    return;
  }
  const std::string deploy = BuildRelease();
  const fs::path manifest = dir_ / (std::string(kRelease) + "/releasemanifest");
  fs::resize_file(manifest, fs::file_size(manifest) - 3);
  EXPECT_EQ(Testing::RunThisTestAsChild(kProviderChild, deploy), 0);
  EXPECT_TRUE(fs::exists(dir_ / (std::string(kRelease) + "/SOFT_REPAIR")));
}

// Without a deploy folder no reader starts; a second start replaces the
// archive file system and keeps one provider of each.
TEST_F(FileProviderStartTest, WithoutAReleaseTheDiskAndTheArchivesOnly) {
  FileProviderGuard providers;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(providers.InitFileProviders(std::nullopt));
    ASSERT_EQ(GetFileProviderCount(), 2u);
    EXPECT_EQ(GetFileProvider(0), &GetDefaultFileProvider());
    EXPECT_NE(dynamic_cast<Client::WadFileProvider*>(GetFileProvider(1)), nullptr);
    EXPECT_NE(Client::WadFileSystem::Current(), nullptr);
  }
  EXPECT_EQ(KUPS::Reader::GetRuntimeEnvironment(), nullptr);
}

}  // namespace
}  // namespace Kest::Host
