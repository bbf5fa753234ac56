// Runs the built host over legacy installations that kupsbuild.py lays out:
// the version launcher from the install root, and a release's own copy
// with its dead-man's switch and the legacy reader. Release executables are
// shell scripts that record their arguments and working directory.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/tests/KupsBuild.h"
#include "apps/host/tests/HostProgram.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::Host {
namespace {

namespace fs = std::filesystem;
using Testing::RunOutcome;
using Testing::RunProgram;
using Testing::StartProgram;
using Testing::WaitProgram;

constexpr const char* kOvexReleases = "KUPS/projects/ovex/releases/";
constexpr const char* kRunning = "Running VantorClient version";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LegacyHostTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallSettings(dir_.path()); }

  // The bundled system.yaml and plugin manifest in `folder`.
  static void InstallSettings(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(KEST_SOURCE_DIR "/apps/host/install/system.yaml", folder / "system.yaml",
                  fs::copy_options::overwrite_existing);
    fs::copy(KEST_SOURCE_DIR "/apps/host/install/Plugins", folder / "Plugins",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  // An installed release of `project` (with "S_OK") whose deploy folder
  // holds `executable` as a recording script, unless it is empty; a gated
  // script records only once the root holds "go" (it waits at most 10 s).
  // The deploy folder.
  std::string Release(const std::string& project, const std::string& version,
                      const std::string& executable, bool gated = false) {
    EXPECT_TRUE(KUPS::TestSupport::BuildTree(
        dir_.MakeDir("KUPS"),
        R"({"project": ")" + project + R"(", "version": ")" + version + R"(", "files": []})"));
    const std::string deploy =
        dir_.MakeDir("KUPS/projects/" + project + "/releases/" + version + "/deploy");
    if (!executable.empty()) {
      const std::string gate = "i=0; while [ ! -e '" + (dir_ / "go") +
                               "' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n";
      const std::string record = "printf '%s\\n' \"$@\" \"$(pwd)\" > '" +
                                 (dir_ / "started.tmp") + "'\nmv '" + (dir_ / "started.tmp") +
                                 "' '" + (dir_ / "started.txt") + "'\n";
      const std::string script = "#!/bin/sh\n" + (gated ? gate : "") + record;
      fs::permissions(dir_.Write(fs::relative(deploy, dir_.path()) / executable, script),
                      fs::perms::owner_all);
    }
    return deploy;
  }
  std::string Ovex(const std::string& version) const { return dir_ / (kOvexReleases + version); }

  // The started script's lines (arguments, then its working directory);
  // empty when nothing started within 10 s (at once when not waiting).
  std::vector<std::string> Started(bool wait = true) const {
    const fs::path file = dir_ / "started.txt";
    for (int i = 0; wait && i < 500 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Every run log below the root.
  std::string LogText() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.is_regular_file() && entry.path().extension() == ".log") {
        all += ReadText(entry.path());
      }
    }
    return all;
  }
  bool WaitForLog(const std::string& text) const {
    for (int i = 0; i < 1500; ++i) {
      if (LogText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Each file below KUPS with its content.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "KUPS")) {
      files[entry.path().string()] = entry.is_regular_file() ? ReadText(entry.path()) : "/";
    }
    return files;
  }

  // Runs the root's copy as `name` (launcher mode) with the arguments.
  RunOutcome RunLauncher(const std::string& name, std::vector<std::string> arguments,
                         const std::vector<std::string>& env = {}) {
    arguments.insert(arguments.begin(), Testing::InstallHost(dir_.path(), name));
    return RunProgram(arguments, env, dir_ / "out.txt");
  }

  // Starts Ovex.exe in the deploy folder (with system.yaml beside it) and
  // waits until its Application runs; 0 when it did not.
  pid_t StartInRelease(const std::string& deploy, std::vector<std::string> arguments) {
    InstallSettings(deploy);
    arguments.insert(arguments.begin(), Testing::InstallHost(deploy, "Ovex.exe"));
    const pid_t pid = StartProgram(arguments, {}, dir_ / "out.txt");
    if (pid == 0 || WaitForLog(kRunning)) return pid;
    ADD_FAILURE() << "not running:\n" << LogText();
    kill(pid, SIGKILL);
    WaitProgram(pid, dir_ / "out.txt");
    return 0;
  }

  // Asks the running host to quit over its local API; the host's exit code.
  int PostQuit(pid_t pid) {
    const std::vector<std::string> lock = Testing::WaitForLockfile(dir_ / "lockfile");
    EXPECT_FALSE(lock.empty()) << LogText();
    // The lockfile may come before the listening socket.
    RunOutcome posted;
    for (int i = 0; !lock.empty() && i < 100 && posted.exitCode != 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      posted = RunProgram({"/usr/bin/curl", "-sS", "--fail", "--max-time", "10", "-X", "POST",
                           "--cacert", dir_ / "localapi/ca.pem", "-u", "kest:" + lock[3],
                           "https://127.0.0.1:" + lock[2] + "/process-control/v1/process/quit"},
                          {}, dir_ / "curl.txt");
    }
    EXPECT_EQ(posted.exitCode, 0) << posted.output;
    if (posted.exitCode != 0) kill(pid, SIGTERM);
    return WaitProgram(pid, dir_ / "out.txt").exitCode;
  }

  void Reset() {
    fs::remove(dir_ / "started.txt");
    fs::remove(dir_ / "lockfile");
    std::vector<fs::path> logs;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.path().filename() == "Logs") logs.push_back(entry.path());
    }
    for (const fs::path& folder : logs) fs::remove_all(folder);
  }

  TestSupport::TempDir dir_;
};

// A project installed as "Ovex.exe": the newest complete release starts
// with the start arguments and its "--release" in its deploy folder, and
// the launcher changes no file of the installation.
TEST_F(LegacyHostTest, LauncherStartsTheNewestProjectRelease) {
  Release("ovex", "0.0.0.1", "Ovex.exe");
  const std::string deploy = Release("ovex", "0.0.0.2", "Ovex.exe", true);
  const std::map<std::string, std::string> before = Tree();
  const RunOutcome outcome =
      RunLauncher("Ovex.exe", {"--headless", "--release-that-triggered-restore=x", "--x"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  // The launcher has ended while the release still waits for its gate.
  EXPECT_TRUE(Started(false).empty());
  dir_.Write("go", "");
  EXPECT_EQ(Started(),
            (std::vector<std::string>{"--headless", "--x", "--release=0.0.0.2", deploy}));
  const std::string log = LogText();
  EXPECT_NE(log.find("Running in Launcher Mode (Version Switcher) from cwd '" + dir_.path() + "'."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Launching release '0.0.0.2'."), std::string::npos) << log;
  EXPECT_EQ(Tree(), before);
}

// "VantorClient.exe" is a solution: its release's manifest names the
// project release whose deploy folder holds the executable.
TEST_F(LegacyHostTest, LauncherStartsASolutionReleaseThroughItsManifest) {
  const std::string deploy = Release("vantor_client", "0.0.0.5", "VantorClient.exe");
  const std::string solution = dir_.MakeDir("KUPS/solutions/vantor_client_sln/releases/0.0.0.1");
  dir_.Write("KUPS/solutions/vantor_client_sln/releases/0.0.0.1/S_OK", "");
  ASSERT_TRUE(KUPS::TestSupport::BuildTextManifest(
      "solution", solution + "/solutionmanifest",
      R"({"name": "vantor_client_sln", "version": "0.0.0.1", "configurations": [],)"
      R"( "projects": [{"name": "vantor_client", "version": "0.0.0.5", "priority": 1}]})"));
  ASSERT_TRUE(KUPS::TestSupport::BuildTextManifest(
      "configuration", solution + "/configurationmanifest",
      R"({"name": "vantor_client_sln", "projects": ["vantor_client"]})"));
  const RunOutcome outcome = RunLauncher("VantorClient.exe", {"--headless"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(Started(), (std::vector<std::string>{"--headless", "--release=0.0.0.1", deploy}));
  // A complete release (the choice is made before the log file exists).
  EXPECT_EQ(outcome.output.find("assuming invalid"), std::string::npos) << outcome.output;
}

// A release that needs recovery is marked and nothing starts (the bundled
// settings hold no patcher settings, so its soft repair fails: exit 1); with
// nothing installed the installer's message box is shown.
TEST_F(LegacyHostTest, LauncherRecoversOrShowsTheInstallerMessage) {
  struct Case {
    const char* name;
    bool complete;         // 0.0.0.1 holds "S_OK"
    bool softRepair;       // 0.0.0.1 holds "SOFT_REPAIR"
    bool installed;        // 0.0.0.1 exists
    int exitCode;
  };
  const Case cases[] = {
      {"soft repair tag", true, true, true, 1},
      {"no complete release", false, false, true, 1},
      {"nothing installed", false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "KUPS");
    fs::remove_all(dir_ / "ui");
    dir_.MakeDir("ui");
    Reset();
    dir_.MakeDir("KUPS");
    if (c.installed) Release("ovex", "0.0.0.1", "Ovex.exe");
    if (!c.complete) fs::remove(Ovex("0.0.0.1") + "/S_OK");
    if (c.softRepair) dir_.Write(std::string(kOvexReleases) + "0.0.0.1/SOFT_REPAIR", "");
    const RunOutcome outcome =
        RunLauncher("Ovex.exe", {"--headless"}, {"KEST_UI_RECORD=" + (dir_ / "ui")});
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.output;
    EXPECT_TRUE(Started(false).empty());
    const std::string shown = ReadText(dir_ / "ui/ui.jsonl");
    if (c.installed) {
      EXPECT_TRUE(fs::exists(Ovex("0.0.0.1") + "/SOFT_REPAIR"));
      EXPECT_TRUE(fs::exists(Ovex("0.0.0.1") + "/RestoreBackup"));
      EXPECT_EQ(shown.find("message-box"), std::string::npos) << shown;
      continue;
    }
    EXPECT_NE(shown.find("\"message-box\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("Vantor Client Error"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Vantor Saga has encountered a problem. Please re-install Vantor Saga to "
                         "try again."),
              std::string::npos)
        << shown;
  }
}

TEST_F(LegacyHostTest, AReleaseThatCannotStartIsFatal) {
  const std::string deploy = Release("ovex", "0.0.0.1", "Ovex.exe");
  fs::permissions(deploy + "/Ovex.exe", fs::perms::owner_read | fs::perms::owner_write);
  const RunOutcome outcome = RunLauncher("Ovex.exe", {"--headless"});
  EXPECT_NE(outcome.exitCode, 0);  // how a fatal report ends depends on the sanitizers
  for (const std::string& text :
       {std::string("ALE-1111000C"),
        std::string("Failed to switch from the install-root instance to the KUPS release one."),
        std::string("Failed to run the release."),
        "Failed to run latest release (path=\"" + deploy + "/Ovex.exe\")"}) {
    EXPECT_NE(outcome.output.find(text), std::string::npos) << text << "\n" << outcome.output;
  }
  EXPECT_FALSE(fs::exists(Ovex("0.0.0.1") + "/SOFT_REPAIR"));
}

// A release's own copy arms the switch in its release folder while it runs;
// a clean quit disarms only a switch this run set; an exempt run sets none
// for longer than an instant; with no release the installer's folder holds it.
TEST_F(LegacyHostTest, TheDeadMansSwitchFollowsTheRun) {
  struct Case {
    const char* name;
    bool releases;          // 0.0.0.1 and 0.0.0.2 installed
    bool tagBefore;
    std::vector<std::string> extra;
    bool postQuit;          // else SIGTERM
    bool tagWhileRunning;
    bool tagAfter;
  };
  const Case cases[] = {
      {"armed by this run", true, false, {}, true, true, false},
      {"left by an earlier run", true, true, {}, true, true, true},
      {"exempt", true, false, {"--allow-multiple-clients"}, false, false, false},
      {"exempt, left by an earlier run", true, true, {"--allow-multiple-clients"}, false, true,
       true},
      {"no release: the installer", false, false, {}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "KUPS");
    Reset();
    std::string deploy = dir_.MakeDir(std::string(kOvexReleases) + "installer/deploy");
    if (c.releases) {
      Release("ovex", "0.0.0.1", "");
      deploy = Release("ovex", "0.0.0.2", "");
    }
    const fs::path tag = fs::path(deploy).parent_path() / "RestoreBackup";
    if (c.tagBefore) std::ofstream(tag.string()).close();
    std::vector<std::string> arguments = {"--headless", "--disable-kups-file-provider"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    const pid_t pid = StartInRelease(deploy, arguments);
    ASSERT_NE(pid, 0);
    EXPECT_EQ(fs::exists(tag), c.tagWhileRunning);
    int exitCode = -1;
    if (c.postQuit) {
      exitCode = PostQuit(pid);
    } else {
      kill(pid, SIGTERM);
      exitCode = WaitProgram(pid, dir_ / "out.txt").exitCode;
    }
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(fs::exists(tag), c.tagAfter);
  }
}

// A run that dies leaves its switch: the next launcher start takes the
// backup release, the newest one that holds "PerformedUpdate".
TEST_F(LegacyHostTest, AKilledRunSendsTheLauncherToTheBackup) {
  const std::string backup = Release("ovex", "0.0.0.1", "Ovex.exe");
  dir_.Write(std::string(kOvexReleases) + "0.0.0.1/PerformedUpdate", "");
  const std::string deploy = Release("ovex", "0.0.0.2", "Ovex.exe");
  const pid_t pid = StartInRelease(deploy, {"--headless", "--disable-kups-file-provider"});
  ASSERT_NE(pid, 0);
  kill(pid, SIGKILL);
  WaitProgram(pid, dir_ / "out.txt");
  EXPECT_TRUE(fs::exists(Ovex("0.0.0.2") + "/RestoreBackup"));

  Reset();
  const RunOutcome outcome =
      RunLauncher("Ovex.exe", {"--headless", "--release=0.0.0.2",
                               "--release-that-triggered-restore=x", "--foo"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(Started(), (std::vector<std::string>{"--headless", "--foo",
                                                 "--release-that-triggered-restore=0.0.0.2",
                                                 "--release=0.0.0.1", backup}));
  EXPECT_NE(LogText().find("RestoreBackup tag detected for release \"0.0.0.2\", attempting to run "
                           "backup release."),
            std::string::npos);
}

// Without "--disable-kups-file-provider" the legacy reader serves the
// release the copy runs from; a release it cannot read ends the start with
// a soft-repair mark.
TEST_F(LegacyHostTest, TheLegacyReaderServesTheRunningRelease) {
  const std::string deploy = Release("ovex", "0.0.0.1", "");
  pid_t pid = StartInRelease(deploy, {"--headless"});
  ASSERT_NE(pid, 0);
  EXPECT_NE(LogText().find("KUPS library initializing with specified working directory \"" +
                           deploy + "/\"."),
            std::string::npos)
      << LogText();
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitProgram(pid, dir_ / "out.txt").exitCode, 0);

  Reset();
  const fs::path manifest = Ovex("0.0.0.1") + "/releasemanifest";
  fs::resize_file(manifest, fs::file_size(manifest) - 3);
  InstallSettings(deploy);
  const RunOutcome outcome =
      RunProgram({Testing::InstallHost(deploy, "Ovex.exe"), "--headless"}, {}, dir_ / "out.txt");
  EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
  EXPECT_NE(LogText().find("Failed to initialize Kups library."), std::string::npos);
  EXPECT_TRUE(fs::exists(Ovex("0.0.0.1") + "/SOFT_REPAIR"));
}

}  // namespace
}  // namespace Kest::Host
