/*
 * Tests the helpers around the UX process: building its arguments, warming the engine library, and
 * launching and stopping the process. The fixture fills a temporary folder with a sparse library
 * and a shell script posing as the UX, so a launch starts a real process whose arguments and
 * directory are read back from files. LaunchUxProcess needs the library, the UX program and a
 * successful warm-up before it starts anything, and one test takes these away in turn. The stop
 * tests spawn a shell themselves and record what StopUxProcess asks for through its context.
 */
#include "kClient/ux/UxProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/tests/AllLevelsLog.h"
#include "kClient/ux/UxWarmTable.h"

namespace Kest::Client {
namespace {

// A folder holding the stand-in engine library (all zero, sparse) and a UX
// script that records its arguments and working directory.
class UxProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/kest-ux-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    library_ = folder_ + "/libcef.dll";
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  // O_TRUNC drops whatever an earlier call or PokeLibrary left, and ftruncate then extends the
  // empty file with zeros without writing them. Calling it again therefore undoes any damage.
  void MakeLibrary(uint64_t size = kWarmFileEnd) {
    const int fd = ::open(library_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  // Changes a single byte from 0 to 1. The file is opened without O_CREAT or O_TRUNC, so
  // MakeLibrary must have run, and an offset inside the file leaves its size alone.
  void PokeLibrary(uint64_t offset) {
    const int fd = ::open(library_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "\x01", 1, static_cast<off_t>(offset)), 1);
    ::close(fd);
  }
  void MakeUx(const std::string& name = "Ux") {
    const std::string path = folder_ + "/" + name + ".exe";
    // The script writes next to itself: its working directory to "Ux.exe.cwd" and its arguments,
    // one to a line, to "Ux.exe.args". The temporary stream closes at the end of the statement,
    // which matters because Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\npwd > \"$0.cwd\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; "
                           "done > \"$0.args\"\n";
    ::chmod(path.c_str(), 0755);
  }
  // A file that cannot be opened reads as an empty string; the polling loops in the stop test rely
  // on that.
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The helper name, the install directory and the respawn display name contain spaces, so they
  // exercise the quoting of arguments.
  UxLaunchSettings Settings() {
    UxLaunchSettings s;
    s.uxName = "Ux";
    s.uxHelperName = "Ux Helper";
    s.applicationName = "Client";
    s.installDirectory = "/opt/install dir";
    s.logDirectory = "/var/log/kest";
    s.crashReportDatabase = "db";
    s.port = 4321;
    s.authToken = "tok";
    s.hostProcessId = 77;
    s.respawnCommand = "run";
    s.respawnDisplayName = "Run It";
    s.executableDirectory = folder_;
    s.workingDirectory = folder_;
    return s;
  }

  bool Logged(const std::string& text) { return log_.Holds(text); }

  AllLevelsLog log_;
  std::string folder_;
  std::string library_;
};

TEST_F(UxProcessTest, ArgumentsComeInOrderWithoutLoginValues) {
  UxLaunchSettings s = Settings();
  // The login values must vanish while the other unhandled arguments keep their order and come
  // first. The last one already carries quotes and must pass through unchanged, whereas an
  // argument built from a value with a space is quoted as a whole, name included.
  s.unhandledArguments = {"--login.sessionKey=secret", "--keep", "--landing-token=t",
                          "--say=\"hi there\""};
  s.useHttp = true;
  s.legacyProductDirectory = "/legacy";
  s.ignorePluginVersions = true;
  s.crashReportPlatformId = "pid";
  s.logFilePath = "/var/log/kest/Client.log";
  s.memoryMonitorInterval = 7;
  s.pageFaultDeltaThreshold = 100;
  const std::vector<std::string> expected = {
      "--keep",
      "--say=\"hi there\"",
      "--use-http",
      "--kups-product-directory=/legacy",
      "--ignore-plugin-versions",
      "--remoting-auth-token=tok",
      "--respawn-command=run",
      "\"--respawn-display-name=Run It\"",
      "--app-port=4321",
      "\"--install-directory=/opt/install dir\"",
      "--app-name=Client",
      "--ux-name=Ux",
      "\"--ux-helper-name=Ux Helper\"",
      "--log-dir=/var/log/kest",
      "--bugsplat-name=db",
      "--bugsplat-platform-id=pid",
      "--app-log-file-path=/var/log/kest/Client.log",
      "--app-pid=77",
      "--mem-mon-interval=7",
      "--no-proxy-server",
  };
  EXPECT_EQ(BuildUxArguments(s), expected);
}

// Either "--moxa" or a plus token with a value takes the respawn arguments away; a token with
// nothing after the equals sign counts as not given.
TEST_F(UxProcessTest, RespawnAndMemoryMonitorArgumentsFollowTheSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> hostArguments;
    bool monitor;
    bool respawn;
    bool monitorOff;
  } cases[] = {
      {"defaults", {}, true, true, false},
      {"moxa", {"--moxa"}, true, false, false},
      {"plus token", {"--sorvik-plus-token=abc"}, true, false, false},
      {"empty plus token", {"--sorvik-plus-token="}, true, true, false},
      {"monitor off", {}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UxLaunchSettings s = Settings();
    s.hostArguments = c.hostArguments;
    s.memoryMonitorEnabled = c.monitor;
    s.respawnCommand.clear();
    const std::vector<std::string> arguments = BuildUxArguments(s);
    // Matches by prefix, so an argument is found whatever value follows the equals sign.
    const auto has = [&](std::string_view prefix) {
      for (const std::string& a : arguments) {
        if (a.starts_with(prefix)) return true;
      }
      return false;
    };
    EXPECT_EQ(has("--respawn-command="), c.respawn);
    EXPECT_EQ(has("--mem-mon-enabled=false"), c.monitorOff);
    EXPECT_FALSE(has("--mem-mon-interval"));
    EXPECT_FALSE(has("--mem-mon-mem-delta"));
    EXPECT_EQ(arguments.back(), "--no-proxy-server");
    // With the respawn command cleared the argument is still passed, with nothing after the equals
    // sign; the exact match tells this from a leftover value.
    if (c.respawn) {
      EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--respawn-command="), arguments.end());
    }
  }
}

TEST_F(UxProcessTest, WarmFileAcceptsTheShippedLibrary) {
  MakeLibrary();
  EXPECT_TRUE(WarmFile(library_));
  // The size logged is that of the sections, not of the file: the library ends at 53,067,776
  // bytes, about 50.6 MiB, and the bytes between sections are not counted.
  EXPECT_TRUE(Logged("Warmed " + library_ + " - 42.551 MiB in "));
}

TEST_F(UxProcessTest, WarmFileRefusesChangedMissingAndShortFiles) {
  EXPECT_FALSE(WarmFile(library_));
  // Errno 2 is ENOENT: the library has not been made yet.
  EXPECT_TRUE(Logged("Warming " + library_ + " - opening failed because errno 2"));

  MakeLibrary();
  // Five bytes into a section from the middle of the table, so neither the first section nor a
  // section's first byte is what gives the change away.
  PokeLibrary(kWarmSections[20].offset + 5);
  EXPECT_FALSE(WarmFile(library_));
  EXPECT_TRUE(Logged("Warming " + library_ + " - failed due to file corruption"));

  // A byte outside every section changes nothing.
  MakeLibrary();
  PokeLibrary(kWarmSections[0].offset - 1);
  EXPECT_TRUE(WarmFile(library_));

  // The file loses its last 4096 bytes, all from the final section. That section starts at
  // 53043200 and is 24576 bytes long, so 24576 - 4096 = 20480 bytes can still be read.
  MakeLibrary(kWarmFileEnd - 0x1000);
  EXPECT_FALSE(WarmFile(library_));
  EXPECT_TRUE(Logged("Warming " + library_ + " - reading of section {53043200, 24576} only read "
                     "20480 bytes."));
}

TEST_F(UxProcessTest, LaunchStartsTheUxWithItsArguments) {
  MakeLibrary();
  MakeUx();
  ProcessHandle process;
  UxLaunchSettings s = Settings();
  ASSERT_TRUE(LaunchUxProcess(s, &process));
  // The script must have ended before its output files are read, or they could be missing or half
  // written.
  ASSERT_EQ(WaitForProcessExit(process, 10000), kProcessWaitExited);
  EXPECT_TRUE(Logged("Looking for CEF dll at " + library_));
  EXPECT_TRUE(Logged("Looking for ux process at " + folder_ + "/Ux.exe"));
  EXPECT_TRUE(Logged("Starting UX process " + folder_ + "/Ux.exe."));
  std::string expected;
  for (std::string argument : BuildUxArguments(s)) {
    // The quotes that BuildUxArguments puts around an argument with a space are not part of what
    // the process receives, so they come off before the comparison.
    if (argument.front() == '"') argument = argument.substr(1, argument.size() - 2);
    expected += argument + "\n";
  }
  EXPECT_EQ(Read(folder_ + "/Ux.exe.args"), expected);
  // The path is resolved first, as the temporary folder may be reached through a symbolic link;
  // the newline is the one pwd prints.
  EXPECT_EQ(Read(folder_ + "/Ux.exe.cwd"), std::filesystem::canonical(folder_).string() + "\n");
}

TEST_F(UxProcessTest, LaunchStopsAtWhatIsMissingOrCorrupt) {
  ProcessHandle process;
  EXPECT_FALSE(LaunchUxProcess(Settings(), &process));
  EXPECT_TRUE(Logged("Could not find CEF dll."));

  MakeLibrary();
  EXPECT_FALSE(LaunchUxProcess(Settings(), &process));
  EXPECT_TRUE(Logged("Could not find UX process."));

  MakeUx();
  // Library and UX are both in place now, so the changed byte is the one thing left to stop the
  // launch.
  PokeLibrary(kWarmSections[0].offset);
  EXPECT_FALSE(LaunchUxProcess(Settings(), &process));
  EXPECT_TRUE(Logged("Could not warm CEF dll."));
  // The script would have created this file had it run at all.
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/Ux.exe.args"));
  EXPECT_TRUE(process.IsEmpty());
}

struct StopProbe {
  std::vector<std::string> states;
  int treeKills = 0;
};

// The callbacks hold a reference to the probe, so it has to outlive the context. They merely
// record: no request reaches the process under test.
UxStopContext StopContext(StopProbe& probe, uint32_t graceMs) {
  UxStopContext context;
  context.graceTimeMs = graceMs;
  context.requestUxState = [&probe](const std::string& state) { probe.states.push_back(state); };
  context.reportTreeKill = [&probe] { ++probe.treeKills; };
  return context;
}

TEST_F(UxProcessTest, StopWaitsForAUxThatQuits) {
  // The shell ends by itself after 0.2 seconds, far inside the grace time of 10 seconds, and so
  // plays a UX that obeys "Quit".
  SpawnResult spawned = SpawnProcess("/bin/sh", "", {"-c", "sleep 0.2"});
  ASSERT_FALSE(spawned.IsFailure());
  StopProbe probe;
  StopUxProcess(*spawned.GetValue(), StopContext(probe, 10000));
  EXPECT_EQ(probe.states, (std::vector<std::string>{"HideAll", "Quit"}));
  EXPECT_EQ(probe.treeKills, 0);
  EXPECT_TRUE(Logged("The UX process has stopped."));
}

TEST_F(UxProcessTest, StopKillsAUxThatIgnoresQuitWithItsChildren) {
  const std::string childPid = folder_ + "/child.pid";
  // The shell ignores SIGTERM, and the background sleep inherits that, so a polite signal ends
  // neither. Both would last 30 seconds against a grace time of 300 ms. The child's id goes to a
  // file because the handle covers only the shell.
  SpawnResult spawned =
      SpawnProcess("/bin/sh", "", {"-c", "trap '' TERM; sleep 30 & echo $! > " + childPid + "; wait"});
  ASSERT_FALSE(spawned.IsFailure());
  // Spawning returns before the shell has written the id. The wait is at most 500 times 10 ms, or
  // 5 seconds; the conversion below would throw on an empty text.
  for (int i = 0; i < 500 && Read(childPid).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t child = static_cast<pid_t>(std::stoi(Read(childPid)));
  StopProbe probe;
  StopUxProcess(*spawned.GetValue(), StopContext(probe, 300));
  EXPECT_EQ(probe.treeKills, 1);
  EXPECT_TRUE(Logged("Failed to stop UX process gracefully, killing the process instead."));
  int32_t code = 0;
  EXPECT_EQ(WaitForProcessExit(*spawned.GetValue(), 5000), kProcessWaitExited);
  EXPECT_EQ(GetProcessExitCode(*spawned.GetValue(), &code), kProcessEnded);
  // The child is gone (or a zombie waiting for its reaper).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    const std::string status = Read("/proc/" + std::to_string(child) + "/stat");
    // An empty text means that the process entry is gone. In a stat line the state follows the
    // program name in parentheses, so ") Z" marks a zombie.
    gone = status.empty() || status.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(UxProcessTest, StopWithoutARunningUx) {
  StopProbe probe;
  ProcessHandle none;
  StopUxProcess(none, StopContext(probe, 300));
  EXPECT_TRUE(Logged("The UX process is not running."));
  EXPECT_TRUE(probe.states.empty());

  // The probe is shared with the first half, which has just shown that it holds no states. Both
  // requests seen below therefore come from the headless stop, which makes them even without a
  // process.
  UxStopContext headless = StopContext(probe, 300);
  headless.headless = true;
  StopUxProcess(none, headless);
  EXPECT_TRUE(Logged("The UX process is never launched when running in headless mode."));
  EXPECT_EQ(probe.states, (std::vector<std::string>{"HideAll", "Quit"}));
}

}  // namespace
}  // namespace Kest::Client
