// The update run's checks that need no server: the path rules of the
// install and seed flows, and the refusals a run makes before it touches a
// file or the network.
#include "patcher/UpdateFlows.h"

#include <gtest/gtest.h>

#include <string>

#include "patcher/base/FailureCode.h"
#include "patcher/base/tests/MemoryFileSystem.h"
#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/manifest/tests/ManifestFixture.h"

namespace Kest {
namespace {

using PatcherTesting::FsOp;
using PatcherTesting::MemoryFileSystem;
using PatcherTesting::RecordingCallback;

// Each test gets its own file system and log. Patchers are locals of the test bodies, so they are
// gone before the two members they use.
class UpdateRunTest : public ::testing::Test {
 protected:
  // Built anew on each call, so a test can change its copy, as the keyless case does. With no
  // retries a failing run reports its first error.
  ChunkPatcher::Options Options() {
    ChunkPatcher::Options options;
    options.manifestVerificationKey = ManifestTesting::TestKey("RSA");
    options.logger = {log_.Callback(), 1};
    options.retries = 0;
    return options;
  }

  MemoryFileSystem fs_;
  RecordingCallback log_;
};

TEST_F(UpdateRunTest, PathRules) {
  ChunkPatcher patcher(fs_, Options());
  InstallContext context = patcher.NewInstallContext({});
  context.retry = {0, 0.0};
  struct Case {
    const char* root;
    const char* database;
    std::string message;  // the start of the failure's
  } cases[] = {
      {"relative/root", "/data/patch.db", "Install root path must be absolute"},
      {"", "/data/patch.db", "Install root path must be absolute"},
      {"/install", "patch.db", "Database path must be absolute"},
      // The database is checked before the root is tested for a drive root.
      {"/", "patch.db", "Database path must be absolute"},
      {"/", "/data/patch.db", "Install root can't be the root of a drive"},
      {"C:", "/data/patch.db", "Install root can't be the root of a drive"},
      {"C:/", "/data/patch.db", "Install root can't be the root of a drive"},
      {"C:\\", "/data/patch.db", "Install root can't be the root of a drive"},
      // A drive and a name: absolute, and on to the database.
      {"C:dir", "/no/such/folder/patch.db", "Error loading chunk database file /no/such/folder/patch.db: "},
      {"/install", "C:/no/such/folder/patch.db", "Error loading chunk database file C:/no/such/folder/patch.db: "},
  };
  for (const Case& c : cases) {
    const auto result = context.UpdateInstall({c.root, c.database, {}, true}, nullptr);
    ASSERT_TRUE(result.IsFailure()) << c.root << " " << c.database;
    // rfind with position 0 can match only at the start, so this is a prefix test. The database
    // rows need it: their expected text stops before the reason, which the table leaves open.
    EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind(c.message, 0), 0u)
        << c.root << " " << c.database << ": " << result.GetFailure().GetMessage();
  }
  // The last two rows pass the path rules and fail on the database, so a count of zero also shows
  // that the database is opened before the install root is listed.
  EXPECT_EQ(fs_.CallCount(FsOp::ListFiles), 0);

  // A default-made job is enough here, because the path is judged before the job needs anything
  // else.
  SeedJob job;
  for (const char* relative : {"seed", "", "./seed"}) {
    const auto seeded = job.Seed(relative, nullptr);
    ASSERT_TRUE(seeded.IsFailure());
    EXPECT_STREQ(seeded.GetFailure().GetMessage(), "Seed path must be absolute");
  }
}

TEST_F(UpdateRunTest, RefusalsComeBeforeAnyFileOrRequest) {
  UpdateRequest request;
  request.installRoot = "/install";
  request.databasePath = "/data/patch.db";
  request.manifestPath = "/data/release.manifest";
  request.manifestUrl = "https://cdn.invalid/product/releases/00000000DEADBEEF.manifest";

  // A separate copy, used twice: without a key here, and with the flag for unsigned manifests at
  // the end of the test.
  ChunkPatcher::Options keyless = Options();
  keyless.manifestVerificationKey = nullptr;
  {
    // The rest of the request is well formed, so the absent key is the one thing left to refuse.
    ChunkPatcher patcher(fs_, keyless);
    const auto refused = patcher.RunUpdate(request, nullptr);
    ASSERT_TRUE(refused.IsFailure());
    EXPECT_STREQ(refused.GetFailure().GetMessage(), "Release manifests can't be verified: no verification key");
  }

  ChunkPatcher patcher(fs_, Options());
  for (const std::string bad : {"file:///etc/passwd", "ftp://host/a/b/1.manifest", "/srv/a/b/1.manifest",
                                "FILE://host/a/b/1.manifest"}) {
    UpdateRequest badUrl = request;
    badUrl.manifestUrl = bad;
    UpdateRequest badBase = request;
    badBase.bundleBaseUrl = bad;
    // The bad value is tried in one field at a time while the other stays valid. Both fields give
    // the same message, which echoes the value unchanged, capitals included.
    for (const UpdateRequest& r : {badUrl, badBase}) {
      const auto refused = patcher.RunUpdate(r, nullptr);
      ASSERT_TRUE(refused.IsFailure()) << bad;
      EXPECT_EQ(std::string(refused.GetFailure().GetMessage()), "Unsupported manifest URL: " + bad);
      EXPECT_EQ(refused.GetFailure().code, FailureCode::Unspecified);
    }
  }
  // Covers the keyless patcher and the refused URLs together, since they share fs_. It has to
  // stand before the run below, which gets past these refusals.
  EXPECT_EQ(fs_.CallCount(FsOp::Any), 0);

  // With the flag, the warning and then the run (which fails here on the
  // unreachable host).
  keyless.allowUnsignedManifests = true;
  ChunkPatcher allowed(fs_, keyless);
  request.manifestUrl = "http://127.0.0.1:1/product/releases/00000000DEADBEEF.manifest";
  EXPECT_TRUE(allowed.RunUpdate(request, nullptr).IsFailure());
  // The log also holds what the earlier patchers wrote, so exactly one warning shows that neither
  // of them gave it.
  size_t warnings = 0;
  for (const auto& record : log_.Records()) warnings += record.message == "Release manifest signatures are not checked";
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace Kest
