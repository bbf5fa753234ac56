// The host program's self-update, self-repair and game repair end to end:
// the built host runs as "VantorClient.exe" from a scratch installation
// against nginx over TLS serving releases made by the release builder.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/host/tests/SelfUpdateFixture.h"
#include "kClient/ProcessSingleton.h"
#include "patcher/download/tests/NginxCdn.h"
#include "patcher/tests/PatchctlFixture.h"
#include "tests/PeerProcess.h"

namespace Kest::Host {
namespace {

using namespace SelfUpdateTesting;

TEST_F(SelfUpdateTest, GivenReleaseReplacesTheRunningClientAndRestarts) {
  const std::string url = Build(release_);
  Install(root_, ClientSettings());
  WriteFile(root_ + "/Cookies/jar", "cookie");
  WriteFile(root_ + "/Uninstall Vantor.exe", "uninstaller");
  fs::create_directories(root_ + "/Update");
  fs::copy_file(Bundles().at(0), root_ + "/Update/x.bundle");
  const std::string host = ReadAll(root_ + "/VantorClient.exe");

  const auto run = RunHost(root_, {"--self-update-url=" + url, "--headless",
                                   std::string("--login.sessionKey=") + kSecret, "--keep-me"});
  const std::string log = LogText(root_);
  ASSERT_EQ(run.status, 0) << run.output << log;
  ExpectReleaseIn(root_);
  // Names of the keep list stay as they were; the old image stays as "~".
  EXPECT_EQ(ReadAll(root_ + "/Cookies/jar"), "cookie");
  EXPECT_EQ(ReadAll(root_ + "/Uninstall Vantor.exe"), "uninstaller");
  EXPECT_TRUE(fs::is_directory(root_ + "/Config"));
  EXPECT_EQ(ReadAll(root_ + "/VantorClient.exe~"), host);
  EXPECT_FALSE(fs::exists(root_ + "/Update/x.bundle"));
  for (const std::string& line :
       {"Self-update: Renaming in-use file " + root_ + "/VantorClient.exe -> " + root_ +
            "/VantorClient.exe~",
        std::string("Deleted update file x.bundle"),
        std::string("Restarting updated client with arguments: ")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  const size_t restart = log.find("Restarting updated client with arguments: ");
  const std::string restartLine = log.substr(restart, log.find('\n', restart) - restart);
  EXPECT_NE(restartLine.find("--login.sessionKey=<redacted>"), std::string::npos) << restartLine;
  EXPECT_NE(restartLine.find("--keep-me"), std::string::npos) << restartLine;
  EXPECT_EQ(restartLine.find("--self-update-url"), std::string::npos) << restartLine;
  for (const char* hidden : {kSecret, kHeaderOne, kHeaderTwo}) {
    EXPECT_EQ(log.find(hidden), std::string::npos) << hidden;
    EXPECT_EQ(run.output.find(hidden), std::string::npos) << hidden;
  }

  // The restarted release got the kept arguments in the working directory.
  ASSERT_TRUE(WaitForFile(root_ + "/restarted.txt", 10000));
  const std::string restarted = ReadAll(root_ + "/restarted.txt");
  EXPECT_EQ(restarted.rfind(root_ + "\n", 0), 0u) << restarted;
  for (const std::string& argument :
       {std::string("--headless"), std::string("--login.sessionKey=") + kSecret,
        std::string("--keep-me")}) {
    EXPECT_NE(restarted.find("\n" + argument + "\n"), std::string::npos) << restarted;
  }
  EXPECT_EQ(restarted.find("--self-update-url"), std::string::npos) << restarted;

  // Every request (manifest and bundles) carried both headers, decrypted.
  const std::string access = ReadAll(cdn_.AccessLog());
  size_t requests = 0;
  std::istringstream lines(access);
  for (std::string line; std::getline(lines, line);) {
    ++requests;
    EXPECT_NE(line.find(kHeaderOne), std::string::npos) << line;
    EXPECT_NE(line.find(kHeaderTwo), std::string::npos) << line;
  }
  EXPECT_NE(access.find("/releases/"), std::string::npos) << access;
  EXPECT_NE(access.find("/bundles/"), std::string::npos) << access;
  EXPECT_GT(requests, 1u);
}

TEST_F(SelfUpdateTest, DeployFolderUpdatesTheRootSixLevelsUp) {
  const std::string url = Build(release_);
  const std::string deploy = root_ + "/KUPS/solutions/vantor/releases/1.0/deploy";
  Install(deploy, ClientSettings(), false);
  fs::create_directories(root_);
  const auto run = RunHost(deploy, {"--self-update-url=" + url, "--headless"});
  ASSERT_EQ(run.status, 0) << run.output << LogText(deploy);
  ExpectReleaseIn(root_);
  // The deploy folder lies under KUPS, which the update leaves alone.
  EXPECT_TRUE(SameFiles(kHost, deploy + "/VantorClient.exe"));
  ASSERT_TRUE(WaitForFile(root_ + "/restarted.txt", 10000));
  EXPECT_EQ(ReadAll(root_ + "/restarted.txt").rfind(deploy + "\n", 0), 0u);
}

TEST_F(SelfUpdateTest, SelfRepairTakesTheOverrideOverThePublishedRelease) {
  const std::string url = Build(release_);
  cdn_.Put("ch/live.json",
           R"({"client_patch_url": ")" + cdn_.Url("/gone/0000000000000001.manifest") + "\"}");
  Install(root_, ClientSettings(", client_patch_url: \"" + url + "\""));
  WriteFile(root_ + "/readme.txt", "damaged");
  const auto run = RunHost(root_, {"--repair=vantor_saga", "--headless"});
  const std::string log = LogText(root_);
  ASSERT_EQ(run.status, 0) << run.output << log;
  EXPECT_NE(log.find("Overriding latest published client release with " + url), std::string::npos)
      << log;
  ExpectReleaseIn(root_);
  EXPECT_TRUE(WaitForFile(root_ + "/restarted.txt", 10000));
}

TEST_F(SelfUpdateTest, SelfRepairFailsOnBadPublishedInformation) {
  Install(root_, ClientSettings());
  const std::string info = cdn_.Url("/ch/live.json");
  const std::string prefix = "Self-repair: Error retrieving latest release URL: ";
  struct Case {
    const char* name;
    std::string body;  // empty: nothing served (404)
    std::string expected;
  };
  const Case cases[] = {
      {"no member", R"({"game_patch_url": "https://x/1.manifest"})",
       prefix + "No published release information found in " + info},
      {"empty member", R"({"client_patch_url": ""})",
       prefix + "No published release information found in " + info},
      {"number", R"({"client_patch_url": 5})",
       prefix + "No published release information found in " + info},
      {"cut short", "{", prefix + "Error deserializing published release information: "},
      {"not found", "", prefix + "Error downloading published release information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.body.empty()) {
      fs::remove(cdn_.Root() + "/ch/live.json");
    } else {
      cdn_.Put("ch/live.json", c.body);
    }
    fs::remove_all(root_ + "/Logs");
    const auto run = RunHost(root_, {"--repair=vantor_saga", "--headless"});
    EXPECT_EQ(run.status, 1) << run.output;
    const std::string log = LogText(root_);
    EXPECT_NE(log.find(c.expected), std::string::npos) << c.expected << "\n" << log;
    EXPECT_FALSE(fs::exists(root_ + "/VantorClient.db"));
  }
}

TEST_F(SelfUpdateTest, RefusesWhatItCannotUpdateFrom) {
  Install(root_, ClientSettings());
  struct Case {
    const char* name;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"file URL", "file:///etc/passwd", "Self-update: Unsupported manifest URL: file:///etc/passwd"},
      {"ftp URL", "ftp://127.0.0.1/r/1.manifest",
       "Self-update: Unsupported manifest URL: ftp://127.0.0.1/r/1.manifest"},
      {"bare path", "/tmp/1.manifest", "Self-update: Unsupported manifest URL: /tmp/1.manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/Logs");
    const auto run = RunHost(root_, {"--self-update-url=" + c.url, "--headless"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(LogText(root_).find(c.expected), std::string::npos) << LogText(root_);
  }
  EXPECT_TRUE(SameFiles(kHost, root_ + "/VantorClient.exe"));

  // Another process holds the install root.
  {
    auto holder = Client::MakeProcessSingleton(root_, "VantorClient-repair", 0, "", false, false, {});
    ASSERT_NE(holder, nullptr);
    fs::remove_all(root_ + "/Logs");
    const auto run =
        RunHost(root_, {"--self-update-url=" + cdn_.Url("/releases/1.manifest"), "--headless"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(LogText(root_).find("Self-update: Another process is running"), std::string::npos)
        << LogText(root_);
  }

  // A working directory that is neither an install root nor a deploy folder.
  const std::string elsewhere = work_.File("elsewhere/a/b");
  Install(elsewhere, ClientSettings(), false);
  const auto run =
      RunHost(elsewhere, {"--self-update-url=" + cdn_.Url("/releases/1.manifest"), "--headless"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(LogText(elsewhere).find("Self-update: Cannot determine install root from " + elsewhere),
            std::string::npos)
      << LogText(elsewhere);
  for (const std::string& folder : {elsewhere, work_.File("elsewhere/a"), work_.Path()}) {
    EXPECT_FALSE(fs::exists(folder + "/lockfile")) << folder;
    EXPECT_FALSE(fs::exists(folder + "/VantorClient.db")) << folder;
  }
}

TEST_F(SelfUpdateTest, GameRepairWritesTheGameAndTheStartUpGoesOn) {
  const std::string url = Build(release_);
  cdn_.Put("ch/live.json", R"({"game_patch_url": ")" + url + "\"}");
  Install(root_, "install: {globals: {locale: en_GB}, patcher: {game_patcher_available: true}}\n");
  fs::copy(KEST_SOURCE_DIR "/apps/host/install/Plugins", root_ + "/Plugins",
           fs::copy_options::recursive);
  fs::create_directories(root_ + "/Update");
  fs::copy_file(Bundles().at(0), root_ + "/Update/x.bundle");
  Testing::BackgroundPeer host({root_ + "/VantorClient.exe", "--no-kups", "--repair=vantor_saga",
                                "--headless"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (LogText(root_).find("Running VantorClient version") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string log = LogText(root_);
  ASSERT_NE(log.find("Running VantorClient version"), std::string::npos) << log;
  ExpectReleaseIn(root_ + "/Game");
  EXPECT_TRUE(fs::exists(root_ + "/Game.manifest"));
  EXPECT_TRUE(fs::exists(root_ + "/Game.db"));
  EXPECT_TRUE(fs::exists(root_ + "/Update/x.bundle"));
  EXPECT_EQ(log.find("Deleted update file"), std::string::npos);
  EXPECT_EQ(log.find("Restarting updated client"), std::string::npos);
  EXPECT_EQ(log.find("Repair: "), std::string::npos) << log;
  EXPECT_TRUE(SameFiles(kHost, root_ + "/VantorClient.exe"));
}

}  // namespace
}  // namespace Kest::Host
