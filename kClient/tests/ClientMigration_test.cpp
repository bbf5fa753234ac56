/*
 * Exercises the move of a legacy client installation out of its KUPS project tree into the install
 * root, using real files in a scratch folder. The fixture builds the old tree, a settings file and
 * a recording telemetry sender. Each test then makes a migration from a working directory and a
 * source folder and runs it, through the full run or through its file-moving step alone. Results
 * are read from the disk, the captured log, the counters and the recorded telemetry. Reading the
 * telemetry destroys the sender that new migrations need, so it comes after a test's last run.
 */
#include "kClient/update/ClientMigration.h"

#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/tests/AllLevelsLog.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/settings/LegacyPeerToPeerSetting.h"
#include "kClient/process/ProcessSingleton.h"
#include "kClient/update/RepairUI.h"
#include "kClient/tests/SettingsTestSupport.h"
#include "patcher/base/FailureCode.h"
#include "services/TelemetrySender.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;
using SettingsTesting::ReadBytes;
using SettingsTesting::RunChild;
using SettingsTesting::ScratchFolder;
using SettingsTesting::WriteBytes;
using SettingsTesting::Yaml;
using Fields = std::map<std::string, std::string>;

constexpr const char* kProject = "KUPS/projects/vantor_client";
constexpr const char* kDeploy = "KUPS/projects/vantor_client/releases/0.0.0.2/deploy";

// Every regular file and link under a folder, relative, with its bytes
// (a link: "-> target").
std::map<std::string, std::string> Tree(const fs::path& root) {
  // The error-code overloads turn a failed listing into the end iterator, so a missing root gives
  // an empty map instead of an exception.
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Purely textual, so a link's own place in the tree becomes the key and its target plays no
    // part.
    const std::string relative = it->path().lexically_relative(root).string();
    // Tested before is_regular_file, which follows links and would record a link to a file as a
    // plain copy of its target. The iterator does not descend into linked folders by default, so
    // nothing outside the root is listed.
    if (it->is_symlink()) {
      files[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      files[relative] = ReadBytes(it->path().string());
    }
  }
  return files;
}

std::set<std::string> Folders(const fs::path& root) {
  std::set<std::string> folders;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    // is_directory follows links, hence the second test: a link to a folder counts as a file here,
    // as it does in Tree.
    if (it->is_directory() && !it->is_symlink()) {
      folders.insert(it->path().lexically_relative(root).string());
    }
  }
  return folders;
}

// Fails RemoveFile or RemoveEmptyDirectory for chosen paths, as a file in
// use or a folder that cannot go would.
class FailingMigration : public ClientMigration {
 public:
  using ClientMigration::ClientMigration;
  // Both sets are matched by exact string, so entries must be spelled as the migration passes
  // them: full paths, as At() builds them.
  std::set<std::string> lockedFiles;
  std::set<std::string> stuckDirectories;

  // Paths not in the set go on to the real removal, so one injected failure leaves the rest of the
  // run working on real files.
  MaybeType<Failure, void> RemoveFile(const std::string& path) override {
    if (lockedFiles.count(path) != 0) {
      return Failure(FailureCode::AccessDenied, "Access denied");
    }
    return ClientMigration::RemoveFile(path);
  }
  MaybeType<Failure, void> RemoveEmptyDirectory(const std::string& path) override {
    if (stuckDirectories.count(path) != 0) {
      return Failure(FailureCode::AccessDenied, "Directory not empty");
    }
    return ClientMigration::RemoveEmptyDirectory(path);
  }
};

// A legacy installation: Config/, the client's release 0.0.0.2 (and an old
// 0.0.0.1), managed files, a second client project and one of another
// product.
class ClientMigrationTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so folder_ has to stay declared above root_ for
  // this path to be ready.
  ClientMigrationTest() : root_(folder_.Path().string()) {
    fs::create_directories(folder_.Path() / "Config");
    Write(std::string(kDeploy) + "/VantorClient.exe", "exe");
    Write(std::string(kDeploy) + "/system.yaml", "yaml: 1\n");
    Write(std::string(kDeploy) + "/a.txt", "aaaa");
    // A nested file shows that the path below deploy survives the move: it lands at sub/b.bin
    // under the root.
    Write(std::string(kDeploy) + "/sub/b.bin", std::string(300, 'b'));
    // A file of a release other than the source. In runs whose source is kDeploy it is deleted,
    // not moved.
    Write(std::string(kProject) + "/releases/0.0.0.1/deploy/old.txt", "old");
    Write(std::string(kProject) + "/managedfiles/0.0.0.2/m.dat", "managed");
    // This project's name merely begins with the client's. Its contents are deleted and not moved,
    // while the project named other below must come through untouched.
    Write("KUPS/projects/vantor_client_extra/x.txt", "x");
    Write("KUPS/projects/other/y.txt", "y");

    TelemetrySenderOptions options;
    // The recording sender shares record_ with the fixture, so the events can still be read after
    // the TelemetrySender is gone.
    options.eventSender = std::make_unique<TelemetryTesting::RecordingSender>(record_);
    sender_ = std::make_unique<TelemetrySender>("VantorClient", "1.0.0.1", "machine",
                                                "kest__kclient__", "", 0, std::move(options));
    const std::string install =
        "install: {globals: {region: NA, locale: en_US},"
        " patcher: {client_patcher_available: true, client_migrated: false}}\n";
    // The same text goes to disk and, parsed, into InstallSettings, so both start out with
    // client_migrated false.
    WriteBytes(SettingsPath(), install);
    settings_ = std::make_unique<InstallSettings>(
        &sender_->CommonData(), root_, SettingsPath(), Yaml(SettingsTesting::kTwoRegionSystemYaml),
        Yaml(install), ImportLegacyPeerToPeerSetting);
  }

  void Write(const std::string& relative, const std::string& bytes) {
    WriteBytes(folder_ / relative, bytes);
  }
  std::string At(const std::string& relative) const { return folder_ / relative; }
  std::string SettingsPath() const { return folder_ / "Config/settings.yaml"; }

  // The type parameter lets a test put in FailingMigration, which inherits the constructor used
  // here. The context carries raw pointers into the fixture's settings and sender, so a migration
  // must not be used beyond them. Runs are headless unless a test asks otherwise, which keeps the
  // process-wide window out of the ordinary tests.
  template <class Migration = ClientMigration>
  std::unique_ptr<Migration> Make(const std::string& workingDirectory, const std::string& source,
                                  ClientMigration::SelfUpdate selfUpdate = nullptr,
                                  bool headless = true) {
    ClientPatcherContext context;
    context.settings = settings_.get();
    context.telemetry = &sender_->CommonData();
    context.headless = headless;
    context.arguments = {"--headless"};
    context.applicationName = "VantorClient";
    context.workingDirectory = workingDirectory;
    return std::make_unique<Migration>(context, source, std::move(selfUpdate));
  }

  // The migration records sent, less the common fields.
  std::vector<Fields> Records() {
    // Destroys the sender before its events are read. Make dereferences sender_, so no migration
    // can be made after this call.
    sender_.reset();
    std::vector<Fields> records;
    for (const CollectedEvent& event : record_->AllEvents()) {
      if (event.messageType != "kest__kclient__kups__patcher_operation") continue;
      Fields fields;
      for (const auto& [name, value] : *event.data.Members()) {
        // rfind with position 0 can match at the very start only, so this is a prefix test: a name
        // with "common." further in is kept.
        if (name->text.rfind("common.", 0) != 0) fields[name->text] = value.ToString();
      }
      records.push_back(std::move(fields));
    }
    return records;
  }

  // Reads the settings file again instead of asking settings_, so a true result means the flag
  // reached the disk.
  bool Migrated() {
    const BindingProperty stored = Yaml(ReadBytes(SettingsPath()));
    return stored.GetMember("install").GetMember("patcher").GetMember("client_migrated").ToBool();
  }

  // What the fixture's migration leaves in the root, besides Config/.
  std::map<std::string, std::string> ExpectedRootFiles() const {
    // old.txt and x.txt are absent because the migration deletes them. The file of the other
    // project keeps its full KUPS path.
    return {{"VantorClient.exe", "exe"},
            {"system.yaml", "yaml: 1\n"},
            {"a.txt", "aaaa"},
            {"sub/b.bin", std::string(300, 'b')},
            {"m.dat", "managed"},
            {"KUPS/projects/other/y.txt", "y"}};
  }

  std::map<std::string, std::string> RootFiles() {
    std::map<std::string, std::string> files = Tree(folder_.Path());
    // The settings file is rewritten when client_migrated is set, and the lock file is a
    // by-product of running. Neither belongs in an exact comparison of migrated files; erasing a
    // key that is not there does nothing.
    files.erase("Config/settings.yaml");
    files.erase("lockfile");
    return files;
  }

  // Declared first and so destroyed last: the capture is in place while the other members are
  // built and torn down.
  AllLevelsLog log_;
  ScratchFolder folder_;
  const std::string root_;
  std::shared_ptr<TelemetryTesting::RecordedBatches> record_ =
      std::make_shared<TelemetryTesting::RecordedBatches>();
  std::unique_ptr<TelemetrySender> sender_;
  // Built with a pointer to the sender's common data. Being declared after sender_, it is
  // destroyed before it.
  std::unique_ptr<InstallSettings> settings_;
};

// The .bak and deployx rows share the directory's text as a prefix but not as a whole component,
// so a plain string prefix test would get them wrong. The "/" row covers a directory that already
// ends in its separator, and the /R row fixes the comparison as case-sensitive.
TEST(ClientMigrationPaths, AtOrBelowComparesWholeComponents) {
  const struct {
    const char* path;
    const char* directory;
    bool below;
  } cases[] = {
      {"/r/deploy", "/r/deploy", true},
      {"/r/deploy/a.txt", "/r/deploy", true},
      {"/r/deploy.bak/x", "/r/deploy", false},
      {"/r/deployx", "/r/deploy", false},
      {"/r/dep", "/r/deploy", false},
      {"/r/a", "/", true},
      {"/R/deploy/a", "/r/deploy", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAtOrBelow(c.path, c.directory), c.below) << c.path << " in " << c.directory;
  }
}

// Started from the release's deploy folder: the source is that folder, the
// root six levels up.
TEST_F(ClientMigrationTest, MovesTheReleaseIntoTheRootAndReports) {
  int updates = 0;
  auto migration = Make(At(kDeploy), At(kDeploy), [&] {
    ++updates;
    return Failure();
  });
  EXPECT_EQ(migration->InstallRoot(), root_);
  const Failure failure = migration->RunAndReport();
  ASSERT_FALSE(failure.HasMessage()) << failure.GetMessage();
  EXPECT_EQ(updates, 1);

  EXPECT_EQ(RootFiles(), ExpectedRootFiles());
  // Of the client's project only the folders down to the working directory
  // remain, each reported.
  EXPECT_EQ(Folders(folder_.Path()),
            (std::set<std::string>{"Config", "KUPS", "KUPS/projects", "KUPS/projects/other", "sub",
                                   kProject, std::string(kProject) + "/releases",
                                   std::string(kProject) + "/releases/0.0.0.2", kDeploy}));
  EXPECT_TRUE(log_.Holds("Migration: Error removing directory " + At(kDeploy)));
  EXPECT_TRUE(Migrated());

  for (const char* line :
       {"Starting KUPS client migration", "Migration: Migrating file ", "Migration: Removing file ",
        "Migration: Removing directory ", "Migration completed in "}) {
    EXPECT_TRUE(log_.Holds(line)) << line;
  }
  const std::vector<Fields> records = Records();
  ASSERT_EQ(records.size(), 1u);
  Fields record = records[0];
  // The duration differs from run to run, so it is checked for presence and taken out before the
  // exact comparison.
  EXPECT_FALSE(record["total_duration_secs"].empty());
  record.erase("total_duration_secs");
  // Seven files: four deployed, m.dat, old.txt and x.txt. Ten folders: eight
  // in the client's project, the two project folders; four of them stay.
  EXPECT_EQ(record, (Fields{{"patcher", "chunking"},
                            {"product_name", "vantor_client_sln"},
                            {"success", "success"},
                            {"total_files", "7"},
                            {"migrated_files", "5"},
                            {"inuse_files", "0"},
                            {"deleted_files", "2"},
                            {"deleted_directories", "6"},
                            {"total_bytes", std::to_string(3 + 8 + 4 + 300 + 7 + 3 + 1)},
                            {"migrated_bytes", std::to_string(3 + 8 + 4 + 300 + 7)},
                            {"operation_type", "migration"}}));
}

// Started from the install root, the source is the release's deploy folder
// (resolved by the caller): the same files land, every project folder goes.
TEST_F(ClientMigrationTest, FromTheRootTheSameFilesLand) {
  auto migration = Make(root_, At(kDeploy));
  ASSERT_FALSE(migration->Run().HasMessage());
  EXPECT_EQ(RootFiles(), ExpectedRootFiles());
  EXPECT_EQ(Folders(folder_.Path()),
            (std::set<std::string>{"Config", "KUPS", "KUPS/projects", "KUPS/projects/other", "sub"}));
  // With the working directory outside the project tree, the four folders that stayed in the
  // previous test go too: 6 + 4 = 10.
  EXPECT_EQ(migration->GetCounters().deletedDirectories, 10u);
}

// The self-update comes after the move, so its failure is returned with a prefix but does not undo
// anything: client_migrated stays true and the one telemetry record is still sent.
TEST_F(ClientMigrationTest, FailedSelfUpdateKeepsTheMigration) {
  auto migration = Make(root_, At(kDeploy), [] { return Failure("no release"); });
  const Failure failure = migration->RunAndReport();
  EXPECT_STREQ(failure.GetMessage(), "Error updating migrated client: no release");
  EXPECT_TRUE(Migrated());
  ASSERT_EQ(Records().size(), 1u);
}

// With no release resolved from the root, the source is the root itself:
// entries with nothing left after their release parts are deleted, and a
// deploy file facing the user's Config/ stays where it is.
TEST_F(ClientMigrationTest, NeitherTheRootNorAFolderIsReplaced) {
  Write(std::string(kProject) + "/releases/0.0.0.1/S_OK", "");
  // A file whose destination is the existing Config folder. Replacing that folder would lose the
  // user's settings, so the file has to be refused.
  Write(std::string(kDeploy) + "/Config", "deploy config");
  Write("Config/user.txt", "mine");
  auto migration = Make(root_, root_);
  ASSERT_FALSE(migration->Run().HasMessage());

  EXPECT_TRUE(fs::is_directory(folder_.Path()));
  // An obstacle in the way is renamed with a "~" suffix, so a sibling with this name would mean
  // the root itself had been treated as a file to replace.
  EXPECT_FALSE(fs::exists(root_ + "~"));
  EXPECT_EQ(ReadBytes(At("Config/user.txt")), "mine");
  EXPECT_TRUE(log_.Holds("Migration: Error migrating file " + At(kDeploy) + "/Config"));
  EXPECT_EQ(ReadBytes(At(std::string(kDeploy) + "/Config")), "deploy config");
  EXPECT_FALSE(fs::exists(At(std::string(kProject) + "/releases/0.0.0.1/S_OK")));
  // The refused Config file is logged and skipped: the other files still move and Run reports no
  // failure.
  EXPECT_EQ(ReadBytes(At("a.txt")), "aaaa");
}

// A sibling that merely starts with the deploy folder's name is no source.
TEST_F(ClientMigrationTest, SourceMatchesWholeComponents) {
  Write(std::string(kDeploy) + ".bak/x.txt", "backup");
  auto migration = Make(root_, At(kDeploy));
  ASSERT_FALSE(migration->Run().HasMessage());
  EXPECT_FALSE(fs::exists(At("x.txt")));
  // Not moved, but not kept either: what lies in the client's project outside the source is
  // deleted as a leftover.
  EXPECT_FALSE(fs::exists(At(std::string(kDeploy) + ".bak/x.txt")));
}

TEST_F(ClientMigrationTest, InjectedDeleteFailures) {
  // An older copy already at the destination, which the migration must clear away before a.txt can
  // move in.
  Write("a.txt", "previous");
  auto migration = Make<FailingMigration>(root_, At(kDeploy));
  // The lock is on the destination in the root, not on the deploy copy. Removal fails, so the old
  // file is renamed to a.txt~ and the new one takes its name.
  migration->lockedFiles.insert(At("a.txt"));
  migration->stuckDirectories.insert(At("KUPS/projects/vantor_client_extra"));
  ASSERT_FALSE(migration->Run().HasMessage());

  EXPECT_TRUE(log_.Holds("Migration: Renaming in-use file " + At("a.txt") + " -> " +
                         At("a.txt") + "~"));
  EXPECT_EQ(ReadBytes(At("a.txt~")), "previous");
  EXPECT_EQ(ReadBytes(At("a.txt")), "aaaa");
  EXPECT_EQ(migration->GetCounters().inUseFiles, 1u);

  CapturedLog::Line line;
  ASSERT_TRUE(log_.Captured().Find(
      "Migration: Error removing directory " + At("KUPS/projects/vantor_client_extra"), &line));
  // A folder that cannot be removed is a warning: Run succeeds and the installation is still
  // marked as migrated.
  EXPECT_EQ(line.level, kLogWarn);
  EXPECT_TRUE(fs::is_directory(At("KUPS/projects/vantor_client_extra")));
  EXPECT_TRUE(Migrated());
}

TEST_F(ClientMigrationTest, StopsForTheLockTheListingAndTheRootRule) {
  {
    // The root held by a running host.
    // A repair process: its window is raised at once, no hand-over waited for.
    auto holder = MakeProcessSingleton(root_, "VantorClient" + std::string(kRepairNameSuffix), 0, "",
                                       false, false, {});
    // The holder must live through the run below. The block ends its lifetime, so the later cases
    // meet their own failures and not this one.
    ASSERT_NE(holder, nullptr);
    auto migration = Make(root_, At(kDeploy));
    EXPECT_STREQ(migration->RunAndReport().GetMessage(), "Another process is running");
  }
  EXPECT_TRUE(fs::exists(At(std::string(kDeploy) + "/a.txt")));
  EXPECT_FALSE(Migrated());
  {
    // No legacy tree: the working directory is no release folder.
    auto migration = Make(At("Elsewhere/a/b"), At(kDeploy));
    EXPECT_STREQ(migration->Run().GetMessage(),
                 ("Cannot determine install root from " + At("Elsewhere/a/b")).c_str());
  }
  // Takes away the tree the migration lists, so the next run fails at the listing. Only the start
  // of the message is compared, as the rest depends on the cause.
  fs::remove_all(At("KUPS"));
  {
    auto migration = Make(root_, root_);
    const Failure failure = migration->Run();
    EXPECT_TRUE(failure.HasMessage());
    EXPECT_EQ(std::string(failure.GetMessage()).find("Error listing files"), 0u)
        << failure.GetMessage();
  }
  EXPECT_FALSE(Migrated());
  const std::vector<Fields> records = Records();
  // Three runs failed but one record is expected: the first used RunAndReport, the other two used
  // Run, which sends none. Being stopped by the lock is recorded as canceled.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("success"), "canceled");
}

// A sink that cancels at its third report: two files have moved, the rest
// stay; a later run moves what is left.
TEST_F(ClientMigrationTest, CancellationStopsBetweenFiles) {
  auto migration = Make(root_, At(kDeploy));
  CancellationToken token;
  int reports = 0;
  const ClientMigration::ProgressSink sink = [&](const RepairUI::RepairProgress& progress) {
    EXPECT_EQ(progress.stage, "update");
    // The first report comes before any work and one follows each item, so the third arrives just
    // after the second move: 3 - 1 = 2 files.
    if (++reports == 3) token.Cancel();
  };
  const Failure failure = migration->Migrate(&sink, &token);
  EXPECT_TRUE(IsCancelledFailure(failure)) << failure.GetMessage();
  // The order is by byte value, so the capital V sorts before the lowercase names, and sub/b.bin
  // comes before system.yaml because u precedes y.
  EXPECT_EQ(migration->GetCounters().migratedFiles, 2u);
  // Name order: VantorClient.exe, a.txt moved; sub/b.bin, system.yaml not.
  EXPECT_TRUE(fs::exists(At("a.txt")));
  EXPECT_TRUE(fs::exists(At(std::string(kDeploy) + "/sub/b.bin")));
  // Deletions follow the moves, so a run cancelled during the moves has not deleted any leftovers
  // yet.
  EXPECT_TRUE(fs::exists(At(std::string(kProject) + "/releases/0.0.0.1/deploy/old.txt")));

  auto again = Make(root_, At(kDeploy));
  ASSERT_FALSE(again->Run().HasMessage());
  EXPECT_EQ(RootFiles(), ExpectedRootFiles());
}

TEST_F(ClientMigrationTest, ProgressCountsEveryPlannedItem) {
  auto migration = Make(root_, At(kDeploy));
  std::vector<RepairUI::RepairProgress> reports;
  const ClientMigration::ProgressSink sink = [&](const RepairUI::RepairProgress& progress) {
    reports.push_back(progress);
  };
  // Calls the moving step directly; the null token means that this run cannot be cancelled.
  ASSERT_FALSE(migration->Migrate(&sink, nullptr).HasMessage());
  // The first report, then 5 moves, 2 deletions and 10 folders.
  ASSERT_EQ(reports.size(), 18u);
  EXPECT_EQ(reports.front().done, 0u);
  EXPECT_EQ(reports.back().done, 17u);
  EXPECT_EQ(reports.back().total, 17u);
}

// Links (one to a folder outside the tree) are listed as files and
// unlinked; odd names move like any other; empty folders and a deploy
// folder holding only folders are no trouble.
TEST_F(ClientMigrationTest, OddEntries) {
  ScratchFolder outside;
  WriteBytes(outside / "keep/precious.txt", "precious");
  // This link lies outside the deploy folder and so is deleted. Following it would destroy
  // precious.txt, which the check on the outside folder would show.
  fs::create_directory_symlink(outside.Path() / "keep", At(std::string(kProject) + "/link"));
  // The target is relative, so the moved link still reads a.txt and resolves to the copy beside it
  // in the root.
  fs::create_symlink("a.txt", At(std::string(kDeploy) + "/a-link"));
  // A hex escape takes in every hex digit that follows, so whatever comes after \xA9 must not be
  // one; here t and the newline escape end it. The name mixes a space, UTF-8 letters and a line
  // break.
  const std::string odd = "sp ace \xC3\xA9t\xC3\xA9\nline.txt";
  Write(std::string(kDeploy) + "/" + odd, "odd");
  fs::create_directories(At("KUPS/projects/vantor_client_empty"));
  fs::create_directories(At("KUPS/projects/vantor_client_dirs/releases/1/deploy/only/folders"));

  auto migration = Make(root_, At(kDeploy));
  ASSERT_FALSE(migration->Run().HasMessage());

  std::map<std::string, std::string> expected = ExpectedRootFiles();
  expected["a-link"] = "-> a.txt";
  expected[odd] = "odd";
  EXPECT_EQ(RootFiles(), expected);
  EXPECT_EQ(Tree(outside.Path()), (std::map<std::string, std::string>{
                                      {"keep/precious.txt", "precious"}}));
  EXPECT_FALSE(fs::exists(At("KUPS/projects/vantor_client_empty")));
  EXPECT_FALSE(fs::exists(At("KUPS/projects/vantor_client_dirs")));
}

// The window is process-wide: windowed runs go to a child process.
TEST_F(ClientMigrationTest, WindowedRuns) {
  // The variable is set for the child alone. Without this branch the child, which runs this same
  // test, would go on starting children of its own.
  if (const char* mode = std::getenv("KEST_MIGRATION_CHILD")) {
    const std::string which = mode;
    RepairUI::Ux& window = RepairUI::GetRepairWindow("en_US");
    // The close request is made before the run starts, so the migration meets it at once and ends
    // as cancelled, not as a failed repair.
    if (which == "close") window.CloseRequest().Cancel();
    auto migration = Make(root_, At(kDeploy), nullptr, false);
    const Failure failure = migration->Run();
    if (which == "close") {
      EXPECT_STREQ(failure.GetMessage(), "Cancelled");
      EXPECT_FALSE(log_.Holds("Repair Failed"));
      EXPECT_FALSE(Migrated());
      EXPECT_TRUE(fs::exists(At(std::string(kDeploy) + "/a.txt")));
      // A later start migrates what is left.
      ASSERT_FALSE(Make(root_, At(kDeploy))->Run().HasMessage());
      EXPECT_EQ(RootFiles(), ExpectedRootFiles());
    } else {
      EXPECT_FALSE(failure.HasMessage()) << failure.GetMessage();
      EXPECT_EQ(window.ShownStatus(), "Updating");
      EXPECT_EQ(window.ProgressPixels(), static_cast<uint32_t>(RepairUI::kBarWidth));
      const std::string shown = ReadBytes(std::string(std::getenv("KEST_UI_RECORD")) + "/ui.jsonl");
      EXPECT_NE(shown.find("Updating"), std::string::npos) << shown;
      EXPECT_EQ(RootFiles(), ExpectedRootFiles());
      EXPECT_TRUE(Migrated());
    }
    EXPECT_TRUE(window.Done());
    // _Exit skips destructors and exit handlers, so the process-wide window is not torn down; the
    // test result goes into the exit code by hand. A failed ASSERT above returns from the body
    // before reaching this line.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  char self[PATH_MAX] = {};
  // readlink does not add a terminator. The zeroed buffer and the length one short of its size
  // guarantee one.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The filter has to follow any renaming of this test: by default gtest treats a run in which no
  // test matches as a success.
  const std::vector<std::string> argv = {self,
                                         "--gtest_filter=ClientMigrationTest.WindowedRuns"};
  ScratchFolder record;
  for (const char* mode : {"close", "full"}) {
    // Each mode records into its own folder, so the ui.jsonl read by the full run holds nothing
    // from the close run.
    fs::create_directories(record / mode);
    const int status = RunChild(argv, {std::string("KEST_MIGRATION_CHILD=") + mode,
                                       "KEST_UI_RECORD=" + record / mode});
    // The status is in wait() form. WIFEXITED comes first because the exit code has meaning only
    // after a normal exit; a child killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << ": " << status;
  }
}

}  // namespace
}  // namespace Kest::Client
