// Runs the built host as the launcher of a legacy installation whose
// release needs recovery: the soft repair fetches what is damaged from an
// nginx download server, then the release is started again.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/tests/KupsBuild.h"
#include "KUPS/tests/PatchServer.h"
#include "apps/host/tests/HostProgram.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::Host {
namespace {

namespace fs = std::filesystem;
using KUPS::Testing::NginxPatchServer;
using KUPS::Testing::ReadFileBytes;
using Testing::RunOutcome;
using Testing::RunProgram;

constexpr const char* kRelease = "KUPS/projects/ovex/releases/0.0.0.1/";

std::string Body(const std::string& seed, size_t size) {
  std::string body;
  while (body.size() < size) body += seed + " " + std::to_string(body.size()) + "\n";
  return body;
}

// Two deploy files of release 0.0.0.1 of project "ovex".
std::string FilesJson() {
  return R"([{"path": "data/a.txt", "kind": "deploy", "data": ")" + Body("a", 40000) +
         R"("}, {"path": "data/b.txt", "kind": "deploy", "data": ")" + Body("b", 30000) + R"("}])";
}

std::string Escaped(const std::string& json) {
  std::string out;
  for (const char c : json) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

class LegacyRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string files = Escaped(FilesJson());
    server_ = std::make_unique<NginxPatchServer>(std::vector<std::string>{
        "--tree",
        dir_.Write("server.json", R"({"base": "/remote", "project": "ovex", "listings": )"
                                  R"({"EU": ["0.0.0.1"]}, "releases": {"0.0.0.1": {"files": )" +
                                      files + "}}}")});
    ASSERT_TRUE(KUPS::TestSupport::BuildTree(
        dir_.MakeDir("KUPS"),
        R"({"project": "ovex", "version": "0.0.0.1", "files": )" + files + "}"));
    // The release's executable records its arguments.
    const std::string record = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "started.tmp") +
                               "'\nmv '" + (dir_ / "started.tmp") + "' '" +
                               (dir_ / "started.txt") + "'\n";
    fs::permissions(dir_.Write(std::string(kRelease) + "deploy/Ovex.exe", record),
                    fs::perms::owner_all);
    fs::copy(KEST_SOURCE_DIR "/apps/host/install/Plugins", dir_ / "Plugins",
             fs::copy_options::recursive);
  }

  // The bundled system.yaml with `products` as its products list.
  void WriteSettings(const std::string& products) {
    std::ifstream in(KEST_SOURCE_DIR "/apps/host/install/system.yaml");
    std::stringstream text;
    text << in.rdbuf();
    std::string yaml = text.str();
    const std::string bundled = "products:\n  - id: \"vantor_saga\"\n";
    const size_t at = yaml.find(bundled);
    ASSERT_NE(at, std::string::npos);
    yaml.replace(at, bundled.size(), "products: " + products + "\n");
    dir_.Write("system.yaml", yaml);
  }
  std::string OvexProduct(const std::string& component = "ovex") const {
    return "{id: ovex, patcher: {id: ovex, components: [{id: " + component +
           ", type: project, hostname: '" + server_->Host() + "', remote_path: /remote}]}}";
  }

  // The root's copy as "Ovex.exe" with a release marked for soft repair.
  RunOutcome RunRecovery() {
    dir_.Write(std::string(kRelease) + "SOFT_REPAIR", "");
    return RunProgram({Testing::InstallHost(dir_.path(), "Ovex.exe"), "--headless"}, {},
                      dir_ / "out.txt");
  }
  // The output and every log below the root.
  std::string Logged(const RunOutcome& outcome) const {
    std::string all = outcome.output;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.is_regular_file() && entry.path().extension() == ".log") {
        all += ReadFileBytes(entry.path());
      }
    }
    return all;
  }
  std::string Deploy(const std::string& path) const {
    return dir_ / (std::string(kRelease) + "deploy/" + path);
  }
  bool Started() const {
    for (int i = 0; i < 250 && !fs::exists(dir_ / "started.txt"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fs::exists(dir_ / "started.txt");
  }

  TestSupport::TempDir dir_;
  std::unique_ptr<NginxPatchServer> server_;
};

TEST_F(LegacyRepairTest, SoftRepairFetchesAWrongSizeFileAndDropsRestoreBackup) {
  WriteSettings("[" + OvexProduct() + "]");
  const std::string intact = ReadFileBytes(Deploy("data/a.txt"));
  std::ofstream(Deploy("data/a.txt"), std::ios::app) << "x";

  const RunOutcome outcome = RunRecovery();
  const std::string logged = Logged(outcome);
  EXPECT_EQ(outcome.exitCode, 1) << logged;
  EXPECT_NE(logged.find("Kest::Client::SoftRepairProduct: Soft repair running"),
            std::string::npos);
  EXPECT_NE(logged.find("Soft repair found a problem and fixed it"), std::string::npos) << logged;
  EXPECT_EQ(ReadFileBytes(Deploy("data/a.txt")), intact);
  EXPECT_FALSE(fs::exists(dir_ / (std::string(kRelease) + "RestoreBackup")));
  EXPECT_FALSE(fs::exists(dir_ / (std::string(kRelease) + "SOFT_REPAIR")));
  const std::vector<std::string> requests = server_->Requests(1);
  bool fetched = false;
  for (const std::string& request : requests) {
    fetched = fetched || request.find("data/a.txt") != std::string::npos;
  }
  EXPECT_TRUE(fetched);
  EXPECT_TRUE(Started()) << logged;
}

TEST_F(LegacyRepairTest, SoftRepairThatFindsNothingKeepsRestoreBackup) {
  WriteSettings("[" + OvexProduct() + "]");
  const RunOutcome outcome = RunRecovery();
  const std::string logged = Logged(outcome);
  EXPECT_EQ(outcome.exitCode, 1) << logged;
  EXPECT_NE(logged.find("Soft repair running"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Soft repair found a problem and fixed it"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / (std::string(kRelease) + "RestoreBackup")));
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(LegacyRepairTest, SoftRepairOfAnUnlistedComponentFails) {
  WriteSettings("[" + OvexProduct("other") + "]");
  const RunOutcome outcome = RunRecovery();
  const std::string logged = Logged(outcome);
  EXPECT_EQ(outcome.exitCode, 1) << logged;
  EXPECT_NE(logged.find("Soft repair cannot find specified component, \"ovex\"."),
            std::string::npos)
      << logged;
  EXPECT_FALSE(fs::exists(dir_ / "started.txt"));
  EXPECT_TRUE(fs::exists(dir_ / (std::string(kRelease) + "SOFT_REPAIR")));
}

}  // namespace
}  // namespace Kest::Host
