// The migration of a legacy installation end to end: the built host runs as
// "VantorClient.exe" from the client's release in the legacy tree, moves it
// into the install root, reports, and updates the root from nginx.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/host/tests/SelfUpdateFixture.h"
#include "kClient/process/ProcessSingleton.h"

namespace Kest::Host {
namespace {

using namespace SelfUpdateTesting;

constexpr const char* kProject = "/KUPS/projects/vantor_client";

class ClientMigrationEndToEnd : public SelfUpdateTest {
 protected:
  // The legacy installation: the root with Config/ and the install
  // settings, the client's release 0.0.0.2 (the host and system.yaml in its
  // deploy folder), an old release, managed files and two more projects.
  void Legacy(bool migrated = false) {
    deploy_ = root_ + kProject + "/releases/0.0.0.2/deploy";
    Install(deploy_, "", false);
    fs::remove(deploy_ + "/Install.yaml");
    // The settings live in Config/, which the update leaves alone.
    std::string system = ReadAll(deploy_ + "/system.yaml");
    const std::string name = "local_settings_file: Install.yaml";
    system.replace(system.find(name), name.size(), "local_settings_file: Config/Install.yaml");
    WriteFile(deploy_ + "/system.yaml", system);
    WriteFile(root_ + "/Config/Install.yaml", ClientSettings(migrated));
    WriteFile(deploy_ + "/a.txt", "aaaa");
    WriteFile(deploy_ + "/sub/b.bin", std::string(300, 'b'));
    WriteFile(root_ + kProject + "/releases/0.0.0.1/deploy/old.txt", "old");
    WriteFile(root_ + kProject + "/managedfiles/0.0.0.2/m.dat", "managed");
    WriteFile(root_ + "/KUPS/projects/vantor_client_extra/x.txt", "x");
    WriteFile(root_ + "/KUPS/projects/other/y.txt", "y");
  }

  static std::string ClientSettings(bool migrated) {
    return std::string("install: {globals: {locale: en_GB}, patcher: {client_patcher_available: "
                       "true, client_migrated: ") +
           (migrated ? "true" : "false") + "}}\n";
  }

  bool Migrated() {
    const auto run = Testing::RunProcess(
        {"/usr/bin/python3", "-c",
         "import sys, yaml; d = yaml.safe_load(open(sys.argv[1])); "
         "sys.exit(0 if d['install']['patcher']['client_migrated'] is True else 3)",
         root_ + "/Config/Install.yaml"},
        10000);
    return run.status == 0;
  }

  // A run whose migration succeeded and whose update failed (nothing is
  // published): the moved files stay in the root.
  void ExpectMigratedButNotUpdated(const Testing::ProcessRun& run, const std::string& log) {
    EXPECT_EQ(run.status, 1) << run.output << log;
    EXPECT_NE(log.find("Migration: Error updating migrated client: "), std::string::npos) << log;
    ExpectMigrationLines(log);
    EXPECT_EQ(ReadAll(root_ + "/a.txt"), "aaaa");
    EXPECT_EQ(ReadAll(root_ + "/sub/b.bin"), std::string(300, 'b'));
    EXPECT_EQ(ReadAll(root_ + "/m.dat"), "managed");
  }

  // The host's logs (in the install root's log folder).
  std::string Log() { return LogText(root_) + LogText(deploy_); }

  void ExpectMigrationLines(const std::string& log) {
    const size_t first = log.find("Starting KUPS client migration");
    const size_t last = log.find("Migration completed in ");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(last, std::string::npos) << log;
    EXPECT_LT(first, last);
  }

  // Old releases, managed files and the other client project are gone; of
  // the client's project only the empty folders down to the deploy folder
  // remain; another product's project is untouched.
  void ExpectLegacyTreeCleared() {
    EXPECT_EQ(ReadAll(root_ + "/KUPS/projects/other/y.txt"), "y");
    EXPECT_FALSE(fs::exists(root_ + "/KUPS/projects/vantor_client_extra"));
    EXPECT_FALSE(fs::exists(root_ + kProject + "/releases/0.0.0.1"));
    EXPECT_FALSE(fs::exists(root_ + kProject + "/managedfiles"));
    EXPECT_TRUE(fs::is_directory(deploy_));
    EXPECT_TRUE(fs::is_empty(deploy_));
  }

  void Publish() {
    cdn_.Put("ch/live.json", R"({"client_patch_url": ")" + Build(release_) + "\"}");
  }

  std::string deploy_;
};

TEST_F(ClientMigrationEndToEnd, MovesTheReleaseReportsAndUpdates) {
  Publish();
  Legacy();
  const uint64_t deployed = fs::file_size(deploy_ + "/VantorClient.exe") +
                            fs::file_size(deploy_ + "/system.yaml") + 4 + 300;
  const auto run = RunHost(deploy_, {"--headless"});
  const std::string log = Log();
  ASSERT_EQ(run.status, 0) << run.output << log;

  ExpectMigrationLines(log);
  // The self-update that follows replaces what is not its release, so the
  // moves show in the log.
  for (const char* file : {"/a.txt", "/sub/b.bin", "/VantorClient.exe"}) {
    const std::string line =
        std::string("Migration: Migrating file ") + deploy_ + file + " -> " + root_ + file;
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  ExpectLegacyTreeCleared();
  EXPECT_TRUE(Migrated());

  // Then the self-update: the release in the root, restarted from there.
  ExpectReleaseIn(root_);
  ASSERT_TRUE(WaitForFile(root_ + "/restarted.txt", 10000));

  const std::vector<Record> events = OperationRecords(log);
  ASSERT_EQ(events.size(), 2u) << log;
  Record migration = events[0];
  EXPECT_FALSE(migration["total_duration_secs"].empty());
  migration.erase("total_duration_secs");
  // Files: VantorClient.exe, system.yaml, a.txt, sub/b.bin, m.dat moved,
  // old.txt and x.txt deleted; folders: eight in the project and the two
  // project folders, of which four stay.
  EXPECT_EQ(migration, (Record{{"patcher", "chunking"},
                               {"product_name", "vantor_client_sln"},
                               {"success", "success"},
                               {"total_files", "7"},
                               {"migrated_files", "5"},
                               {"inuse_files", "0"},
                               {"deleted_files", "2"},
                               {"deleted_directories", "6"},
                               {"total_bytes", std::to_string(deployed + 7 + 3 + 1)},
                               {"migrated_bytes", std::to_string(deployed + 7)},
                               {"operation_type", "migration"}}));
  EXPECT_EQ(Field(events[1], "operation_type"), "self_update");
  EXPECT_EQ(Field(events[1], "success"), "success");
}

// Nothing published: the migration stays done, the update fails; a second
// start does not migrate again.
TEST_F(ClientMigrationEndToEnd, FailedUpdateKeepsTheMigration) {
  Legacy();
  const auto run = RunHost(deploy_, {"--headless"});
  const std::string log = Log();
  ExpectMigratedButNotUpdated(run, log);
  ExpectLegacyTreeCleared();
  EXPECT_TRUE(Migrated());

  // The next start takes the self-update branch (refused at once here).
  fs::remove_all(root_ + "/Logs");
  WriteFile(deploy_ + "/VantorClient.exe", ReadAll(root_ + "/VantorClient.exe"));
  fs::permissions(deploy_ + "/VantorClient.exe", fs::perms::owner_all);
  WriteFile(deploy_ + "/system.yaml", ReadAll(root_ + "/system.yaml"));
  const auto again = RunHost(deploy_, {"--headless", "--self-update-url=ftp://x/y.manifest"});
  const std::string second = Log();
  EXPECT_EQ(again.status, 1) << again.output << second;
  EXPECT_EQ(second.find("Starting KUPS client migration"), std::string::npos) << second;
  EXPECT_NE(second.find("Self-update: "), std::string::npos) << second;
}

TEST_F(ClientMigrationEndToEnd, StopsForAMissingProjectsFolder) {
  Legacy();
  fs::rename(root_ + "/KUPS/projects", root_ + "/KUPS/elsewhere");
  // Started from the root (it holds Config/): the source is the root.
  fs::copy_file(root_ + "/KUPS/elsewhere/vantor_client/releases/0.0.0.2/deploy/VantorClient.exe",
                root_ + "/VantorClient.exe");
  fs::copy_file(root_ + "/KUPS/elsewhere/vantor_client/releases/0.0.0.2/deploy/system.yaml",
                root_ + "/system.yaml");
  const auto run = RunHost(root_, {"--headless"});
  const std::string log = LogText(root_);
  EXPECT_EQ(run.status, 1) << run.output << log;
  EXPECT_NE(log.find("Migration: Error listing files"), std::string::npos) << log;
  const std::vector<Record> events = OperationRecords(log);
  ASSERT_EQ(events.size(), 1u) << log;
  EXPECT_EQ(Field(events[0], "success"), "canceled");
  EXPECT_FALSE(Migrated());
}

TEST_F(ClientMigrationEndToEnd, StopsWhileAnotherProcessHoldsTheRoot) {
  Legacy();
  // A repair process: its window is raised at once, no hand-over waited for.
  auto holder = Client::MakeProcessSingleton(
      root_, "VantorClient" + std::string(Client::kRepairNameSuffix), 0, "", false, false, {});
  ASSERT_NE(holder, nullptr);
  const auto run = RunHost(deploy_, {"--headless"});
  const std::string log = Log();
  EXPECT_EQ(run.status, 1) << run.output << log;
  EXPECT_NE(log.find("Migration: Another process is running"), std::string::npos) << log;
  EXPECT_EQ(ReadAll(deploy_ + "/a.txt"), "aaaa");
  const std::vector<Record> events = OperationRecords(log);
  ASSERT_EQ(events.size(), 1u) << log;
  EXPECT_EQ(Field(events[0], "success"), "canceled");
  EXPECT_FALSE(Migrated());
}

// Started from the install root as its VantorClient.exe: the source is the
// deploy folder of the project that the solution's newest release names.
TEST_F(ClientMigrationEndToEnd, FromTheRootTheSolutionNamesTheSource) {
  Legacy();
  fs::copy_file(deploy_ + "/VantorClient.exe", root_ + "/VantorClient.exe");
  fs::copy_file(deploy_ + "/system.yaml", root_ + "/system.yaml");
  const std::string solution = root_ + "/KUPS/solutions/vantor_client_sln/releases/0.0.0.2";
  WriteFile(solution + "/S_OK", "");
  WriteFile(work_.File("solution.json"),
            R"({"name": "vantor_client_sln", "version": "0.0.0.2", "configurations": [],)"
            R"( "projects": [{"name": "vantor_client", "version": "0.0.0.2"}]})");
  const auto built = Testing::RunProcess(
      {"/usr/bin/python3", "-B", KEST_SOURCE_DIR "/KUPS/tests/kupsbuild.py", "text", "solution",
       solution + "/solutionmanifest", work_.File("solution.json")},
      10000);
  ASSERT_EQ(built.status, 0) << built.output;

  const auto run = RunHost(root_, {"--headless"});
  const std::string log = Log();
  // Nothing is published: the update after the migration fails.
  ExpectMigratedButNotUpdated(run, log);
  // The old release was no source (with the root as source it would land).
  EXPECT_FALSE(fs::exists(root_ + "/old.txt"));
  EXPECT_EQ(ReadAll(root_ + "/KUPS/projects/other/y.txt"), "y");
  EXPECT_FALSE(fs::exists(root_ + kProject));
  EXPECT_FALSE(fs::exists(root_ + "/KUPS/projects/vantor_client_extra"));
  EXPECT_TRUE(Migrated());
}

}  // namespace
}  // namespace Kest::Host
