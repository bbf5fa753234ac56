// Runs the built host over legacy installations that kupsbuild.py lays out:
// the version launcher from the install root, and a release's own copy
// with its dead-man's switch and the legacy reader. Release executables are
// shell scripts that record their arguments and working directory.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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

// The "event_name" of each corrupt-data report in a log, in order.
std::vector<std::string> CorruptDataReports(const std::string& log) {
  const std::string event = "Event Name: kest__kclient__corrupt_data\n";
  const std::string field = "\nevent_name: ";
  std::vector<std::string> names;
  for (size_t at = log.find(event); at != std::string::npos; at = log.find(event, at + 1)) {
    const size_t next = log.find("Event Name: ", at + 1);
    const size_t start = log.find(field, at);
    if (start == std::string::npos || start > next) {
      names.emplace_back("<none>");
      continue;
    }
    const size_t from = start + field.size();
    names.push_back(log.substr(from, log.find('\n', from) - from));
  }
  return names;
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

  // An installed release of `project` (with "S_OK") holding `files` (as
  // kupsbuild.py's tree takes them) whose deploy folder holds `executable`
  // as a recording script, unless it is empty; a gated script records only
  // once the root holds "go" (it waits at most 10 s). The deploy folder.
  std::string Release(const std::string& project, const std::string& version,
                      const std::string& executable, bool gated = false,
                      const std::string& files = "[]") {
    EXPECT_TRUE(KUPS::TestSupport::BuildTree(
        dir_.MakeDir("KUPS"), R"({"project": ")" + project + R"(", "version": ")" + version +
                                  R"(", "files": )" + files + "}"));
    const std::string deploy =
        dir_.MakeDir("KUPS/projects/" + project + "/releases/" + version + "/deploy");
    if (!executable.empty()) {
      PlaceRecorder(fs::relative(deploy, dir_.path()) / executable, "started", gated);
    }
    return deploy;
  }
  std::string Ovex(const std::string& version) const { return dir_ / (kOvexReleases + version); }

  // A script at `relative` below the root that writes its arguments and
  // working directory to "<record>.txt" in the root; a gated one does so
  // only once the root holds "go" (it waits at most 10 s).
  void PlaceRecorder(const std::string& relative, const std::string& record, bool gated = false) {
    Testing::WriteRecordingScript(dir_ / relative, dir_ / (record + ".txt"),
                                  gated ? dir_ / "go" : "");
  }

  // The lines a recording script wrote (arguments, then its working
  // directory); empty when nothing started within 10 s (at once when not
  // waiting).
  std::vector<std::string> Started(bool wait = true, const std::string& record = "started") const {
    return Testing::ReadRecord(dir_ / (record + ".txt"), wait);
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
  pid_t StartInRelease(const std::string& deploy, std::vector<std::string> arguments,
                       const std::vector<std::string>& env = {}) {
    InstallSettings(deploy);
    arguments.insert(arguments.begin(), Testing::InstallHost(deploy, "Ovex.exe"));
    const pid_t pid = StartProgram(arguments, env, dir_ / "out.txt");
    if (pid == 0 || WaitForLog(kRunning)) return pid;
    ADD_FAILURE() << "not running:\n" << LogText();
    kill(pid, SIGKILL);
    WaitProgram(pid, dir_ / "out.txt");
    return 0;
  }

  // Asks the running host to quit (or to do `action`) over its local API;
  // the host's exit code.
  int PostQuit(pid_t pid, const std::string& action = "quit") {
    const std::vector<std::string> lock = Testing::WaitForLockfile(dir_ / "lockfile");
    EXPECT_FALSE(lock.empty()) << LogText();
    // The lockfile may come before the listening socket.
    RunOutcome posted;
    for (int i = 0; !lock.empty() && i < 100 && posted.exitCode != 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      posted =
          RunProgram({"/usr/bin/curl", "-sS", "--fail", "--max-time", "10", "-X", "POST",
                      "--cacert", dir_ / "localapi/ca.pem", "-u", "kest:" + lock[3],
                      "https://127.0.0.1:" + lock[2] + "/process-control/v1/process/" + action},
                     {}, dir_ / "curl.txt");
    }
    EXPECT_EQ(posted.exitCode, 0) << posted.output;
    if (posted.exitCode != 0) kill(pid, SIGTERM);
    return WaitProgram(pid, dir_ / "out.txt").exitCode;
  }

  void Reset() {
    fs::remove(dir_ / "started.txt");
    fs::remove(dir_ / "root.txt");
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

// The launcher gives a release's executable its owner's execute bit only
// when it is a regular file reached without a link: a link to a file
// without the bit, or a folder, still cannot start.
TEST_F(LegacyHostTest, AReleaseThatCannotStartIsFatal) {
  const std::string outside = dir_.Write("outside/Ovex.sh", "#!/bin/sh\nexit 0\n");
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> place;
  } cases[] = {
      {"link to a file without the bit",
       [&](const std::string& file) { fs::create_symlink(outside, file); }},
      {"folder", [](const std::string& file) { fs::create_directory(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "KUPS");
    const std::string deploy = Release("ovex", "0.0.0.1", "");
    c.place(deploy + "/Ovex.exe");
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
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::owner_exec, fs::perms::none);
  }
}

// A release whose executable lacks the execute bit (placed by an older
// patcher) is made executable and started.
TEST_F(LegacyHostTest, LauncherMarksAnExecutableWithoutItsBit) {
  const std::string deploy = Release("ovex", "0.0.0.1", "Ovex.exe");
  fs::permissions(deploy + "/Ovex.exe", fs::perms::owner_read | fs::perms::owner_write);
  const RunOutcome outcome = RunLauncher("Ovex.exe", {"--headless"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  const std::vector<std::string> started = Started();
  ASSERT_FALSE(started.empty()) << outcome.output;
  EXPECT_EQ(started.back(), deploy);
  EXPECT_NE(fs::status(deploy + "/Ovex.exe").permissions() & fs::perms::owner_exec,
            fs::perms::none);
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
      // SIGTERM asks the host to quit once its Application runs; before,
      // the signal ends the process.
      EXPECT_TRUE(WaitForLog("Foundation is now running.")) << LogText();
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
  // SIGTERM asks the host to quit once its Application runs (it has taken
  // the lockfile then); before, the signal ends the process.
  EXPECT_FALSE(Testing::WaitForLockfile(dir_ / "lockfile").empty()) << LogText();
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitProgram(pid, dir_ / "out.txt").exitCode, 0);

  Reset();
  // A truncated manifest is corrupt data: reported once, and the root
  // starts for a soft repair.
  PlaceRecorder("Ovex.exe", "root");
  const fs::path manifest = Ovex("0.0.0.1") + "/releasemanifest";
  fs::resize_file(manifest, fs::file_size(manifest) - 3);
  InstallSettings(deploy);
  const RunOutcome outcome =
      RunProgram({Testing::InstallHost(deploy, "Ovex.exe"), "--headless"}, {}, dir_ / "out.txt");
  EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
  EXPECT_EQ(outcome.output.find("ALE-"), std::string::npos) << outcome.output;
  const std::string log = LogText();
  EXPECT_NE(log.find("Failed to initialize Kups library."), std::string::npos);
  EXPECT_EQ(CorruptDataReports(log), std::vector<std::string>{"kups_fs_init"}) << log;
  EXPECT_EQ(Started(true, "root"), (std::vector<std::string>{"--headless", dir_.path()}));
  EXPECT_TRUE(fs::exists(Ovex("0.0.0.1") + "/SOFT_REPAIR"));
}

// A legacy restart whose release has lost its executable: one "launch"
// report, then the root starts for a soft repair, and the run ends with 0.
TEST_F(LegacyHostTest, ALegacyRestartWithoutItsExecutableStartsTheRoot) {
  PlaceRecorder("Ovex.exe", "root");
  const std::string deploy = Release("ovex", "0.0.0.1", "");
  const pid_t pid = StartInRelease(deploy, {"--headless", "--disable-kups-file-provider"});
  ASSERT_NE(pid, 0);
  fs::remove(deploy + "/Ovex.exe");
  EXPECT_EQ(PostQuit(pid, "restart?delaySeconds=0"), 0);
  const std::string log = LogText();
  EXPECT_EQ(CorruptDataReports(log), std::vector<std::string>{"launch"}) << log;
  EXPECT_EQ(Started(true, "root"),
            (std::vector<std::string>{"--headless", "--disable-kups-file-provider", dir_.path()}));
  EXPECT_TRUE(Started(false).empty());
}

// "--validate-ux" in a windowed run checks the UX files the legacy reader
// serves, loose and archived: intact ones let the run go on; one changed
// byte is corrupt data (the box, the root started for a soft repair,
// exit 1); a headless run skips the check.
TEST_F(LegacyHostTest, TheUxFileCheckGuardsAWindowedRun) {
  const char* names[] = {
      "VantorClientUx.exe", "VantorClientUxRender.exe", "cef.pak", "cef_100_percent.pak",
      "cef_200_percent.pak", "cef_extensions.pak", "cef_resources.pak", "d3dcompiler_47.dll",
      "devtools_resources.pak", "icudtl.dat", "libEGL.dll", "libGLESv2.dll",
      "locales/en-US.pak", "natives_blob.bin"};
  const char* kinds[] = {"deploy", "none", "zlib"};
  std::string files = "[";
  for (size_t i = 0; i < std::size(names); ++i) {
    const std::string name = names[i];
    const char* kind =
        name == "cef.pak" || name.find('/') != std::string::npos ? "deploy" : kinds[i % 3];
    files += std::string(i == 0 ? "" : ", ") + R"({"path": ")" + name + R"(", "kind": ")" + kind +
             R"(", "data": ")" + name + R"( of the release"})";
  }
  files += "]";
  PlaceRecorder("Ovex.exe", "root");
  const std::string deploy = Release("ovex", "0.0.0.1", "", false, files);
  const std::vector<std::string> env = {"KEST_UI_RECORD=" + (dir_ / "ui")};
  struct Case {
    const char* name;
    bool damaged;
    bool headless;
    bool reported;
  };
  const Case cases[] = {
      {"intact", false, false, false},
      {"cef.pak changed", true, false, true},
      {"cef.pak changed, headless", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    fs::remove_all(dir_ / "ui");
    dir_.MakeDir("ui");
    if (c.damaged) {
      dir_.Write(fs::relative(deploy, dir_.path()) / "cef.pak", "Cef.pak of the release");
    }
    std::vector<std::string> arguments = {"--validate-ux"};
    if (c.headless) arguments.push_back("--headless");
    int exitCode = -1;
    if (c.reported) {
      InstallSettings(deploy);
      arguments.insert(arguments.begin(), Testing::InstallHost(deploy, "Ovex.exe"));
      const RunOutcome outcome = RunProgram(arguments, env, dir_ / "out.txt");
      EXPECT_EQ(outcome.output.find("ALE-"), std::string::npos) << outcome.output;
      exitCode = outcome.exitCode;
    } else {
      const pid_t pid = StartInRelease(deploy, arguments, env);
      ASSERT_NE(pid, 0);
      exitCode = PostQuit(pid);
    }
    EXPECT_EQ(exitCode, c.reported ? 1 : 0);
    const std::string log = LogText();
    EXPECT_EQ(CorruptDataReports(log),
              c.reported ? std::vector<std::string>{"ux_validation"} : std::vector<std::string>{})
        << log;
    const std::string shown = ReadText(dir_ / "ui/ui.jsonl");
    const bool boxShown = shown.find("\"message-box\"") != std::string::npos;
    EXPECT_EQ(boxShown, c.reported) << shown;
    if (!c.reported) {
      EXPECT_TRUE(Started(false, "root").empty());
      continue;
    }
    EXPECT_NE(shown.find("Your Vantor Saga files are corrupt. A repair will be started"),
              std::string::npos)
        << shown;
    EXPECT_EQ(Started(true, "root"), (std::vector<std::string>{"--validate-ux", dir_.path()}));
    EXPECT_TRUE(fs::exists(Ovex("0.0.0.1") + "/SOFT_REPAIR"));
    fs::remove(Ovex("0.0.0.1") + "/SOFT_REPAIR");
  }
}

}  // namespace
}  // namespace Kest::Host
