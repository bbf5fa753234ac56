#include "kClient/settings/ProductIdentity.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/FileSystem.h"

namespace Kest::Client {
namespace {

// Pretends the running executable has a chosen path.
class NamedExecutable : public Platform::FileSystem {
 public:
  explicit NamedExecutable(std::string path) : path_(std::move(path)) {
    // Undone in the destructor, so overlapping instances must end in reverse order of creation;
    // otherwise a dead object could be put back as the current file system.
    previous_ = Platform::SetFileSystem(this);
  }
  ~NamedExecutable() override { Platform::SetFileSystem(previous_); }
  bool GetExecutablePath(std::string* out) override {
    // An empty path plays a failed lookup, and the output is left unwritten.
    if (path_.empty()) return false;
    *out = path_;
    return true;
  }

 private:
  std::string path_;
  Platform::FileSystem* previous_;
};

TEST(IdentifyProductTest, ExecutableNamesOfBothProducts) {
  struct Case {
    const char* path;
    const char* solution;
    const char* project;
    uint32_t kind;
    const char* executable;
  };
  // Matching ignores case and does not need the .exe ending, while the result carries one fixed
  // spelling: /opt/x/vantorclient still yields VantorClient.exe.
  const Case cases[] = {
      {"/opt/x/VantorClient.exe", "vantor_client_sln", "vantor_client", 1, "VantorClient.exe"},
      {"/opt/x/VANTORCLIENT.EXE", "vantor_client_sln", "vantor_client", 1, "VantorClient.exe"},
      {"/opt/x/vantorclient", "vantor_client_sln", "vantor_client", 1, "VantorClient.exe"},
      {"/opt/x/ovex", "ovex", "ovex", 0, "Ovex.exe"},
      {"/opt/x/OVEX.exe", "ovex", "ovex", 0, "Ovex.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    NamedExecutable executable(c.path);
    const ProductIdentity identity = IdentifyProduct(false, "/work");
    EXPECT_EQ(identity.solutionName, c.solution);
    EXPECT_EQ(identity.projectName, c.project);
    EXPECT_EQ(identity.kind, c.kind);
    EXPECT_EQ(identity.executableName, c.executable);
  }
}

TEST(IdentifyProductDeathTest, UnknownNamesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first name starts like a known product, which is not enough: the .bak part makes it
  // unknown.
  for (const char* path : {"/opt/x/vantorclient.bak.exe", "/opt/x/kest-host", ""}) {
    SCOPED_TRACE(path);
    NamedExecutable executable(path);
    EXPECT_DEATH(IdentifyProduct(false, "/work"), "ALE - 6D838C11");
  }
  NamedExecutable backup("/opt/x/vantorclient.bak.exe");
  EXPECT_DEATH(IdentifyProduct(false, "/work"), "Unknown executable vantorclient.bak.exe");
}

class InstallRootTest : public ::testing::Test {
 protected:
  NamedExecutable executable_{"/opt/VantorClient.exe"};
  TestSupport::TempDir dir_;
};

TEST_F(InstallRootTest, LegacyAndStandardRoots) {
  const std::string root = dir_.path();
  const std::string deploy =
      dir_.MakeDir("KUPS/solutions/vantor_client_sln/releases/0.0.1.5/deploy");
  const std::string plain = dir_.MakeDir("plain/sub");
  struct Case {
    const char* name;
    bool legacy;
    std::string workingDirectory;
    std::string installRoot;
    bool launcher;
  };
  // Legacy mode cuts the path before KUPS and keeps the slash, so root/KUPS/solutions/... gives
  // root/. A root that itself holds KUPS is returned as given. With no KUPS in reach the parent is
  // taken, so root/plain/sub gives root/plain/. Standard mode returns the working directory
  // unchanged.
  const Case cases[] = {
      {"legacy release deploy folder", true, deploy, root + "/", false},
      {"legacy root holding KUPS", true, root, root, true},
      {"standard mode beside a KUPS folder", false, root, root, false},
      {"standard mode in a release folder", false, deploy, deploy, false},
      {"legacy without a repository: the parent", true, plain, root + "/plain/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProductIdentity identity = IdentifyProduct(c.legacy, c.workingDirectory);
    EXPECT_EQ(identity.installRoot, c.installRoot);
    EXPECT_EQ(identity.launcherMode, c.launcher);
  }
}

TEST_F(InstallRootTest, LauncherModeNeedsADirectory) {
  EXPECT_FALSE(IsLauncherMode(dir_.path()));
  dir_.Write("KUPS", "a file, not the repository");
  EXPECT_FALSE(IsLauncherMode(dir_.path()));
  TestSupport::TempDir other;
  other.MakeDir("KUPS");
  EXPECT_TRUE(IsLauncherMode(other.path()));
}

TEST(IdentifyProductTest, UnreadableNameIsReportedBeforeTheFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NamedExecutable executable("");
  EXPECT_DEATH(IdentifyProduct(false, "/w"), "ALE-8A13EBBK");
  EXPECT_DEATH(IdentifyProduct(false, "/w"), "Description: Unknown executable \n");
}

}  // namespace
}  // namespace Kest::Client
