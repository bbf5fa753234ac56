// Runs the built host program from a scratch installation, as a user would.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/host/tests/HostProgram.h"
#include "foundation/tests/FilesTestSupport.h"
#include "services/tests/TelemetrySink.h"

namespace Kest::Host {
namespace {

namespace fs = std::filesystem;

constexpr int kNobody = 65534;
constexpr const char* kTarnStandIn = KEST_BINARY_DIR "/apps/tarnstandin/tarn_api.so";
constexpr const char* kProxyStandIn = KEST_BINARY_DIR "/apps/lumproxystandin/LumProxy.so";

using Testing::ReadLockfile;
using Testing::RunOutcome;
using Testing::RunProgram;
using Testing::StartProgram;
using Testing::WaitForLockfile;
using Testing::WaitProgram;

class HostProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::copy_file(KEST_SOURCE_DIR "/apps/host/install/system.yaml", dir_ / "system.yaml");
    fs::copy(KEST_SOURCE_DIR "/apps/host/install/Plugins", dir_ / "Plugins",
             fs::copy_options::recursive);
  }

  std::string Install(const std::string& name) {
    return Testing::InstallHost(dir_.path(), name);
  }
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> files;
    if (!fs::exists(dir_ / "Logs")) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "Logs")) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    return files;
  }
  // Waits at most timeoutMs for text in the log.
  bool WaitForLog(const std::string& text, int timeoutMs = 30000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (LogText().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The size of the run's log files (not the tracing files).
  uintmax_t LogSize() const {
    uintmax_t size = 0;
    for (const auto& file : LogFiles()) {
      if (file.ends_with(".log")) size += fs::file_size(file);
    }
    return size;
  }
  // Adds lines to system.yaml: app lines (indented) into "app", others at its end.
  void AddSettings(const std::string& appLines, const std::string& topLines) {
    std::ifstream in(dir_ / "system.yaml");
    std::stringstream text;
    text << in.rdbuf();
    std::string yaml = text.str();
    const size_t app = yaml.find("\napp:\n");
    ASSERT_NE(app, std::string::npos);
    yaml.insert(app + 6, appLines);
    std::ofstream(dir_ / "system.yaml", std::ios::trunc) << yaml << topLines;
  }
  // Adds lines (indented by four blanks) to the bundled installation's region.
  void AddRegionSettings(const std::string& lines) {
    std::ifstream in(dir_ / "system.yaml");
    std::stringstream text;
    text << in.rdbuf();
    std::string yaml = text.str();
    const std::string region = "    servers: {}\n";
    const size_t at = yaml.find(region);
    ASSERT_NE(at, std::string::npos);
    yaml.insert(at + region.size(), lines);
    std::ofstream(dir_ / "system.yaml", std::ios::trunc) << yaml;
  }
  // The text of the log files (those whose names end with suffix).
  std::string LogText(const std::string& suffix = "") const {
    std::string all;
    for (const auto& file : LogFiles()) {
      if (!file.ends_with(suffix)) continue;
      std::ifstream in(file);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // Starts VantorClient.exe and waits until it runs.
  pid_t StartHost(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {Install("VantorClient.exe"), "--headless", "--no-kups"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const pid_t pid = StartProgram(argv, {}, dir_ / "out.txt");
    EXPECT_NE(pid, 0);
    EXPECT_TRUE(WaitForLog("Running VantorClient version")) << LogText();
    return pid;
  }
  // Ends the host with SIGTERM; its exit code.
  int StopHost(pid_t pid) {
    if (pid == 0) return -1;
    kill(pid, SIGTERM);
    return WaitProgram(pid, dir_ / "out.txt").exitCode;
  }
  // Waits at most 30 s until the host logged that its Application runs.
  // True once the host logged its start and its Application runs (the
  // lockfile names its port): before that a signal ends the process.
  bool WaitUntilRunning() const {
    for (int i = 0; i < 1500; ++i) {
      if (LogText().find("Running VantorClient version") != std::string::npos) {
        return !WaitForLockfile(dir_ / "lockfile").empty();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // What main_queue.py printed so far.
  std::string QueueOutput() const {
    std::ifstream in(dir_ / "queue.txt");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Starts apps/host/tests/main_queue.py against the running host with
  // `args` after the port, CA and password, and waits at most 90 s until it
  // says RUNNING; its pid, or 0 after a failure reported here.
  pid_t StartMainQueue(const std::vector<std::string>& args) {
    const std::vector<std::string> lock = ReadLockfile(dir_ / "lockfile");
    EXPECT_GE(lock.size(), 4u);
    if (lock.size() < 4) return 0;
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     KEST_SOURCE_DIR "/apps/host/tests/main_queue.py", lock[2],
                                     dir_ / "localapi/ca.pem", lock[3]};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t queuer = StartProgram(argv, {}, dir_ / "queue.txt");
    EXPECT_NE(queuer, 0);
    if (queuer == 0) return 0;
    for (int i = 0; i < 1800 && QueueOutput().find("RUNNING") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (QueueOutput().find("RUNNING") == std::string::npos) {
      ADD_FAILURE() << QueueOutput() << WaitProgram(queuer, dir_ / "queue.txt").output;
      return 0;
    }
    return queuer;
  }
  // Runs as the user nobody, who can write only Logs/.
  RunOutcome RunUnprivileged(const std::string& program, const char* elevation) {
    fs::create_directories(dir_ / "Logs");
    fs::permissions(dir_ / "Logs", fs::perms::all);
    return RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program,
                "--headless", "--no-kups"},
               {std::string("KEST_ELEVATION=") + elevation}, dir_ / "output.txt");
  }

  TestSupport::TempDir dir_;
};

TEST_F(HostProgramTest, UnknownExecutableNameEndsBeforeLogging) {
  const RunOutcome outcome =
      RunProgram({Install("vantorclient.bak.exe"), "--headless", "--no-kups"}, {}, dir_ / "out.txt");
  EXPECT_NE(outcome.exitCode, 0);
  EXPECT_NE(outcome.output.find("Unknown executable vantorclient.bak.exe"), std::string::npos)
      << outcome.output;
  EXPECT_TRUE(LogFiles().empty());
  EXPECT_FALSE(fs::exists(dir_ / "lockfile"));
}

TEST_F(HostProgramTest, BadPluginDataEndsTheRunWithOne) {
  // kpf-be-a depends on a plugin the manifest lists after it.
  std::ofstream(dir_ / "Plugins/plugin-manifest.json", std::ios::trunc)
      << R"({"id":"1","preloaded_plugins":[],"plugins":[{"name":"kpf-be-a","version":"1.0.0"},)"
      << R"({"name":"kpf-be-b","version":"1.0.0"}]})";
  for (const char* name : {"kpf-be-a", "kpf-be-b"}) {
    fs::create_directories(dir_ / ("Plugins/" + std::string(name)));
    std::ofstream(dir_ / ("Plugins/" + std::string(name) + "/description.json"))
        << "{\"name\":\"" << name << "\",\"version\":\"1.0.0\",\"kestMeta\":{\"type\":\"backend\"}"
        << (std::string(name) == "kpf-be-a" ? R"(,"pluginDependencies":{"kpf-be-b":"1.0.0"})" : "")
        << "}";
  }
  const RunOutcome outcome =
      RunProgram({Install("VantorClient.exe"), "--headless", "--no-kups"}, {}, dir_ / "out.txt");
  EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
  const std::string log = LogText();
  EXPECT_NE(log.find("Plugin validation failed because 1 plugin is bad."), std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed to init modules due to bad data."), std::string::npos);
  EXPECT_NE(log.find("Corrupt data found: plugin_validation"), std::string::npos);
  EXPECT_NE(log.find("\nevent_name: plugin_validation\n"), std::string::npos);
}

TEST_F(HostProgramTest, AnUnsignedPluginLibraryEndsTheRunWithACorruptDataReport) {
  std::ofstream(dir_ / "Plugins/plugin-manifest.json", std::ios::trunc)
      << R"({"id":"1","preloaded_plugins":[],"plugins":[{"name":"kpf-be-x","version":"1.0.0"}]})";
  fs::create_directories(dir_ / "Plugins/kpf-be-x");
  std::ofstream(dir_ / "Plugins/kpf-be-x/description.json")
      << R"({"name":"kpf-be-x","version":"1.0.0","kestMeta":{"type":"backend"}})";
  fs::copy_file(KEST_BINARY_DIR "/tests/plugins/fixture-alpha.so",
                dir_ / "Plugins/kpf-be-x/kpf-be-x.so");
  const RunOutcome outcome =
      RunProgram({Install("VantorClient.exe"), "--headless", "--no-kups"}, {}, dir_ / "out.txt");
  EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
  const std::string log = LogText();
  for (const char* line :
       {"): The file is not signed",
        "Plugin kpf-be-x is not properly signed. The library has no signature or no longer "
        "matches it: sign it again (scripts/sign_plugin.sh).",
        "The host stops because plugin kpf-be-x could not be loaded (sign_fail).",
        "Failed to load and start modules due to corrupt data.",
        "Corrupt data found: app_run", "Event Name: kest__kclient__corrupt_data\n",
        "\nevent_name: app_run\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
  }
}

TEST_F(HostProgramTest, ElevationAnswersForAnUnwritableRoot) {
  ASSERT_EQ(kNobody, 65534);
  struct Case {
    const char* name;
    const char* elevation;
    int exitCode;  // -2: any abnormal end
    const char* logged;
  };
  const Case cases[] = {
      {"vantorclient", "decline", 0, "Player rejected UAC elevation prompt."},
      {"VANTORCLIENT.exe", "accept", 0, "Started elevated process."},
      {"ovex", "fail", -2, "ALE-B25C2FEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "Logs");
    const RunOutcome outcome = RunUnprivileged(Install(c.name), c.elevation);
    if (c.exitCode == -2) {
      EXPECT_NE(outcome.exitCode, 0);
      EXPECT_NE(outcome.exitCode, -1);
    } else {
      EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.output;
    }
    // A fatal report ends the process before the log writer runs again; it
    // is on standard error as well.
    EXPECT_NE((LogText() + outcome.output).find(c.logged), std::string::npos)
        << LogText() << outcome.output;
    EXPECT_NE(LogText().find("Running in Standard Mode from cwd '" + dir_.path() + "'."),
              std::string::npos);
  }
}

TEST_F(HostProgramTest, SignalsQuitTheRunningHost) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signalNumber);
    fs::remove_all(dir_ / "Logs");
    const std::string output = dir_ / "out.txt";
    const pid_t pid = StartProgram({Install("VantorClient.exe"), "--headless", "--no-kups"}, {},
                                   output);
    ASSERT_NE(pid, 0);
    // The host takes signals once its Application exists.
    ASSERT_TRUE(WaitUntilRunning()) << LogText();
    kill(pid, signalNumber);
    const RunOutcome outcome = WaitProgram(pid, output);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    // The sanitizers' exit code may be configured away; their report is not.
    EXPECT_EQ(outcome.output.find("Sanitizer"), std::string::npos) << outcome.output;
  }
}

// SIGTERM while the main thread works through a long queue: JSON-RPC
// batches of 3 s or more (the script sizes them) from 40 connections,
// queued while a first one ran and so taken at once after it. The host
// looks at the quit between jobs, drops the jobs left and ends after the
// batch that runs, not once the queue (two minutes or more) drained.
TEST_F(HostProgramTest, SigtermEndsTheHostWithoutDrainingALongMainThreadQueue) {
  constexpr int kConnections = 40;
  constexpr double kBatchSeconds = 3;
  const pid_t pid = StartHost();
  ASSERT_TRUE(WaitUntilRunning()) << LogText();
  const pid_t queuer = StartMainQueue({std::to_string(kConnections), "3"});
  ASSERT_NE(queuer, 0);
  const std::string running = QueueOutput();
  const double batch = std::atof(running.c_str() + running.find(' ', running.find("BATCH ") + 6));
  // The queued batches were taken; the first of them runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto signalled = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  const RunOutcome outcome = WaitProgram(pid, dir_ / "out.txt");
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  // The batch that runs, and the stop itself, with room for a loaded
  // machine (a sanitized host beside a full parallel test run took 44 s);
  // a host that drains its queue runs on past the wait, and the line below
  // is not logged.
  EXPECT_LT(took, 2 * std::max(batch, kBatchSeconds) + 50) << LogText();
  EXPECT_NE(LogText().find("queued main thread jobs dropped"), std::string::npos) << LogText();
  WaitProgram(queuer, dir_ / "queue.txt");
  std::printf("host ended %.1f s after SIGTERM; %s", took, QueueOutput().c_str());
}

// The same quit when the jobs come one by one: batches pipelined on one
// connection reach the main thread one at a time, each in a pump of its
// own. The quit asked for while one runs is seen by the pumps after it and
// by the requests that come after it: the next batch does not run.
TEST_F(HostProgramTest, SigtermDropsMainThreadJobsThatComeOneByOne) {
  constexpr int kBatches = 6;
  const pid_t pid = StartHost();
  ASSERT_TRUE(WaitUntilRunning()) << LogText();
  const pid_t queuer = StartMainQueue({std::to_string(kBatches), "3", "pipelined"});
  ASSERT_NE(queuer, 0);
  // The second batch was handed on as the first was answered, and runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(pid, SIGTERM);
  const RunOutcome outcome = WaitProgram(pid, dir_ / "out.txt");
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  WaitProgram(queuer, dir_ / "queue.txt");
  const std::string queued = QueueOutput();
  size_t answered = 0;
  for (size_t at = queued.find("ANSWERED"); at != std::string::npos;
       at = queued.find("ANSWERED", at + 1)) {
    ++answered;
  }
  // The batch that ran when the signal came, at most; a host that takes
  // the quit only once runs all five (the later ones are refused or
  // dropped here, and the host ends at once).
  EXPECT_LE(answered, 1u) << queued << LogText();
}

TEST_F(HostProgramTest, LocalApiAnswersWithTheLockfileCredential) {
  const std::string program = Install("VantorClient.exe");
  const std::string output = dir_ / "out.txt";
  const pid_t pid = StartProgram({program, "--headless", "--no-kups"}, {}, output);
  ASSERT_NE(pid, 0);
  std::vector<std::string> lock;
  for (int i = 0; i < 1500 && lock.empty(); ++i) {
    lock = ReadLockfile(dir_ / "lockfile");
    if (lock.empty() || lock[2] == "0") {
      lock.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_FALSE(lock.empty()) << LogText();
  EXPECT_EQ(lock[0], "VantorClient");
  EXPECT_EQ(lock[1], std::to_string(pid));
  EXPECT_EQ(lock[4], "https");
  const std::string url = "https://127.0.0.1:" + lock[2] + "/kestclient/app-port";
  const std::string ca = dir_ / "localapi/ca.pem";

  // Right credential: the port (the lockfile may come before the listening
  // socket); wrong credential: refused.
  RunOutcome right;
  for (int i = 0; i < 100 && right.exitCode != 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    right = RunProgram({"/usr/bin/curl", "-sS", "--max-time", "10", "--cacert", ca, "-u",
                        "kest:" + lock[3], url},
                       {}, dir_ / "curl.txt");
  }
  EXPECT_EQ(right.exitCode, 0) << right.output;
  EXPECT_NE(right.output.find(lock[2]), std::string::npos) << right.output;
  const RunOutcome wrong = RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w",
                                       "%{http_code}", "--max-time", "10", "--cacert", ca, "-u",
                                       "kest:wrong", url},
                                      {}, dir_ / "curl.txt");
  EXPECT_EQ(wrong.output, "401");

  // The system-information module answers once the survey is ready.
  const std::string basicInfo =
      "https://127.0.0.1:" + lock[2] + "/kestclient/system-info/v1/basic-info";
  RunOutcome info;
  for (int i = 0; i < 100 && info.output.find("physicalMemory") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    info = RunProgram({"/usr/bin/curl", "-sS", "--max-time", "10", "--cacert", ca, "-u",
                       "kest:" + lock[3], basicInfo},
                      {}, dir_ / "curl.txt");
  }
  EXPECT_NE(info.output.find("\"platform\": \"Linux\""), std::string::npos) << info.output;

  // A second start hands its arguments to the running host and ends.
  const RunOutcome second =
      RunProgram({program, "--headless", "--no-kups"}, {}, dir_ / "second.txt");
  EXPECT_EQ(second.exitCode, 0) << second.output;

  kill(pid, SIGTERM);
  const RunOutcome outcome = WaitProgram(pid, output);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
}

// The publisher-library stand-ins beside the program: the login reaches the
// argument list, and its values reach no log in the clear.
TEST_F(HostProgramTest, RegionalLoginIsAppendedAndRedacted) {
  struct Case {
    const char* name;
    const char* library;
    const char* libraryName;
    std::vector<std::string> options;
    std::string answers;  // the stand-in's JSON members
    std::vector<std::string> calls;  // recorded, in this order
    const char* console;  // on standard error (nothing logs to a file yet), or null
  };
  const Case cases[] = {
      {"platform SDK", kTarnStandIn, "tarn_api.so", {"--use-updated-lumarin-api"},
       R"("sessionKey":"e2e-secret","userId":"e2e-user","launchTexts":["--e2e-piece"])",
       {"TarnFactory", "GetLaunchInfo", "GetAuthenticatedInfo", "GetAppId", "TarnFinalize"},
       nullptr},
      {"launcher proxy", kProxyStandIn, "LumProxy.so", {},
       R"("loginKey":"e2e-secret","xmNumber":777,"appData":"--e2e-piece")",
       {"Invoke", "Initialize", "ConfirmLogin", "CloseSession", "Uninitialize", "Release"},
       "ALWAYS| Loaded MOXA Proxy."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "Logs");
    fs::remove(dir_ / "record.jsonl");
    fs::remove(dir_ / "tarn_api.so");
    fs::remove(dir_ / "LumProxy.so");
    fs::copy_file(c.library, dir_ / c.libraryName);
    std::ofstream(dir_ / "answers.json")
        << R"({"record":")" << (dir_ / "record.jsonl") << R"(",)" << c.answers << "}";
    std::vector<std::string> argv = {Install("VantorClient.exe"), "--headless", "--no-kups"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const std::string output = dir_ / "out.txt";
    const pid_t pid =
        StartProgram(argv, {"KEST_REGIONAL_STANDIN=" + (dir_ / "answers.json")}, output);
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(WaitUntilRunning()) << LogText();
    kill(pid, SIGTERM);
    const RunOutcome outcome = WaitProgram(pid, output);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;

    const std::string log = LogText();
    for (const char* line : {"\t--moxa\n", "\t--e2e-piece\n", "\t--login.sessionKey=<redacted>\n",
                             "\t--login.userId=<redacted>\n"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
    EXPECT_EQ((log + outcome.output).find("e2e-secret"), std::string::npos);
    if (c.console) {
      EXPECT_NE(outcome.output.find(c.console), std::string::npos) << outcome.output;
    }
    std::ifstream record(dir_ / "record.jsonl");
    std::stringstream recorded;
    recorded << record.rdbuf();
    size_t at = 0;
    for (const std::string& call : c.calls) {
      at = recorded.str().find("\"" + call + "\"", at);
      EXPECT_NE(at, std::string::npos) << call << recorded.str();
    }
  }
}

TEST_F(HostProgramTest, SdkLoginWithMoxaGivenIsFatal) {
  fs::copy_file(kTarnStandIn, dir_ / "tarn_api.so");
  std::ofstream(dir_ / "answers.json") << R"({"record":")" << (dir_ / "record.jsonl") << R"("})";
  const RunOutcome outcome =
      RunProgram({Install("VantorClient.exe"), "--headless", "--no-kups",
                  "--use-updated-lumarin-api", "--moxa"},
                 {"KEST_REGIONAL_STANDIN=" + (dir_ / "answers.json")}, dir_ / "out.txt");
  EXPECT_NE(outcome.exitCode, 0);
  EXPECT_NE(outcome.output.find("ALE-A5008F28"), std::string::npos) << outcome.output;
  EXPECT_FALSE(fs::exists(dir_ / "record.jsonl"));
}

// Of the refused requests' lines: how many were written, and how many the
// "... N more like this" lines say were left out.
std::pair<int64_t, int64_t> CountRefusalLines(const std::string& log) {
  const std::string line = "HTTP Response 401 to GET '/kestclient/app-port'";
  const std::string more = " more like this";
  int64_t written = 0, left = 0;
  std::stringstream lines(log);
  for (std::string text; std::getline(lines, text);) {
    const size_t at = text.find(line);
    if (at == std::string::npos) continue;
    const std::string rest = text.substr(at + line.size());
    if (rest.empty()) {
      ++written;
    } else if (rest.rfind(" ... ", 0) == 0 && rest.size() > more.size() &&
               rest.compare(rest.size() - more.size(), more.size(), more) == 0) {
      left += std::stoll(rest.substr(5, rest.size() - 5 - more.size()));
    }
  }
  return {written, left};
}

TEST_F(HostProgramTest, RefusalFloodsLeaveTheLogSmall) {
  constexpr int kRefusals = 20000;
  const pid_t pid = StartHost();
  const std::vector<std::string> lock = WaitForLockfile(dir_ / "lockfile");
  ASSERT_FALSE(lock.empty()) << LogText();
  ASSERT_TRUE(WaitForLog("Acquired process singleton"));
  const uintmax_t before = LogSize();
  const RunOutcome flood =
      RunProgram({"/usr/bin/python3", KEST_SOURCE_DIR "/apps/host/tests/refusal_flood.py",
                  lock[2], dir_ / "localapi/ca.pem", std::to_string(kRefusals)},
                 {}, dir_ / "flood.txt");
  EXPECT_EQ(flood.exitCode, 0) << flood.output;
  EXPECT_NE(flood.output.find("STATUS 401 " + std::to_string(kRefusals)), std::string::npos)
      << flood.output;
  // Once the last burst has ended, the log accounts for every refusal.
  std::pair<int64_t, int64_t> counted;
  for (int i = 0; i < 500; ++i) {
    counted = CountRefusalLines(LogText());
    if (counted.first + counted.second >= kRefusals) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(counted.first + counted.second, kRefusals);
  EXPECT_GT(counted.second, kRefusals / 2);
  const uintmax_t growth = LogSize() - before;
  EXPECT_LT(growth, 1u << 20);
  std::printf("log growth after %d refusals: %ju bytes (%lld lines written, %lld left out)\n",
              kRefusals, growth, static_cast<long long>(counted.first),
              static_cast<long long>(counted.second));
  EXPECT_EQ(StopHost(pid), 0);
}

TEST_F(HostProgramTest, TheRunLogStopsAtItsMaximumSize) {
  AddSettings("  log_max_size: 1000\n", "");
  const pid_t pid = StartProgram({Install("VantorClient.exe"), "--headless", "--no-kups"}, {},
                                 dir_ / "out.txt");
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(WaitForLog("Max log file size reached: 1000. No more entries will be written to "
                         "the log file."))
      << LogText();
  const std::vector<std::string> lock = WaitForLockfile(dir_ / "lockfile");
  ASSERT_FALSE(lock.empty());
  // Later lines, such as refusals, are left out.
  const RunOutcome refused =
      RunProgram({"/usr/bin/python3", KEST_SOURCE_DIR "/apps/host/tests/refusal_flood.py",
                  lock[2], dir_ / "localapi/ca.pem", "20"},
                 {}, dir_ / "flood.txt");
  EXPECT_EQ(refused.exitCode, 0) << refused.output;
  EXPECT_EQ(StopHost(pid), 0);
  // The line that passed the size, then the notice.
  EXPECT_LT(LogSize(), 1000u + 2 * 4096u);
  EXPECT_EQ(LogText().find("HTTP Response 401"), std::string::npos);
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Trace events posted with the password fill the run's trace file up to its
// maximum (vantor_client_tracing.max_log_size) and no further: one log line
// says the maximum was reached, later records are left out and counted at
// the close, and the file stays one JSON document. A long details text is
// cut to a few KiB as it is recorded.
TEST_F(HostProgramTest, TheTraceFileStopsAtItsMaximumSize) {
  constexpr int kMaximum = 200'000;
  constexpr int kPosts = 60;
  AddRegionSettings("    vantor_client_tracing: {max_log_size: " + std::to_string(kMaximum) + "}\n");
  const pid_t pid = StartHost();
  const std::vector<std::string> lock = WaitForLockfile(dir_ / "lockfile");
  ASSERT_GE(lock.size(), 4u) << LogText();
  std::ofstream(dir_ / "event.json")
      << R"({"when":0,"name":"n","src":"s","dest":"d","tags":"t","details":")"
      << std::string(60'000, 'x') << "\"}";
  // One connection, kPosts requests; each status on its own line. The
  // lockfile is written before the local API listens: a refused connect is
  // tried again.
  auto post = [&] {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30",
                                     "--retry", "30", "--retry-delay", "1", "--retry-connrefused",
                                     "--cacert",
                                     dir_ / "localapi/ca.pem", "-u", "kest:" + lock[3], "-H",
                                     "content-type: application/json", "--data-binary",
                                     "@" + (dir_ / "event.json"), "-o", "/dev/null",
                                     "-w", "%{http_code}\n"};
    for (int i = 0; i < kPosts; ++i) {
      argv.push_back("https://127.0.0.1:" + lock[2] + "/tracing/v1/trace/event");
    }
    return RunProgram(argv, {}, dir_ / "curl.txt");
  };
  const RunOutcome first = post();
  EXPECT_EQ(CountOf(first.output, "204\n"), size_t{kPosts}) << first.output;
  const std::string reached = "Max trace file size reached: " + std::to_string(kMaximum) + ".";
  EXPECT_TRUE(WaitForLog(reached, 10000)) << LogText(".log").substr(0, 4000);
  const RunOutcome second = post();
  EXPECT_EQ(CountOf(second.output, "204\n"), size_t{kPosts}) << second.output;
  EXPECT_EQ(StopHost(pid), 0);

  std::string trace;
  for (const auto& file : LogFiles()) {
    if (file.ends_with("-tracing.json")) trace = file;
  }
  ASSERT_FALSE(trace.empty());
  EXPECT_LE(fs::file_size(trace), uintmax_t{kMaximum});
  // The document parses; every event's details were cut to 4,096 bytes.
  const RunOutcome parsed = RunProgram(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "d = json.load(open(sys.argv[1]))\n"
       "e = [x for x in d['entries'] if x['t'] == 'e1']\n"
       "print('events', len(e), 'details', sorted({len(x['de']) for x in e}), d['entries'][-1]['t'])\n",
       trace},
      {}, dir_ / "parsed.txt");
  EXPECT_EQ(parsed.exitCode, 0) << parsed.output;
  EXPECT_NE(parsed.output.find("details [4096] end"), std::string::npos) << parsed.output;
  const std::string log = LogText(".log");
  EXPECT_EQ(CountOf(log, reached), 1u) << log.substr(0, 4000);
  EXPECT_EQ(CountOf(log, " trace records were left out of "), 1u);
  std::printf("%s", parsed.output.c_str());
}

// app.log_dir and "--log-subdir" naming new folders: the whole path is made
// and the log lands at its end. A path that cannot be made is said on stderr
// and in the log, which then goes to the working directory: one line, the
// system's reason without its line end, control characters escaped.
TEST_F(HostProgramTest, TheLogFolderIsMadeWithAllItsParents) {
  struct Case {
    const char* name;
    const char* logDir;
    const char* subdir;
    const char* expectedFolder;  // under Logs/; null: cannot be made
    const char* shownSubdir = nullptr;  // in the notice; null: subdir
  };
  const Case cases[] = {
      {"new log_dir and subfolder", "New/Deeper", "sub/more", "New/Deeper/sub/more"},
      {"new log_dir alone", "Fresh/One", nullptr, "Fresh/One"},
      {"a file in the way", "Blocked/x", "sub", nullptr},
      {"a file in the way, a line break in the subfolder", "Blocked/x",
       "sub\n000001.000|  ERROR| FORGED", nullptr, "sub\\n000001.000|  ERROR| FORGED"},
  };
  std::ifstream in(dir_ / "system.yaml");
  std::stringstream original;
  original << in.rdbuf();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "Logs");
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().extension() == ".log") fs::remove(entry.path());
    }
    fs::create_directories(dir_ / "Logs");
    std::ofstream(dir_ / "Logs/Blocked") << "a file";
    std::string yaml = original.str();
    const std::string key = "log_dir: \"VantorClient\"";
    ASSERT_NE(yaml.find(key), std::string::npos);
    yaml.replace(yaml.find(key), key.size(), std::string("log_dir: \"") + c.logDir + "\"");
    std::ofstream(dir_ / "system.yaml", std::ios::trunc) << yaml;
    std::vector<std::string> argv = {Install("VantorClient.exe"), "--headless", "--no-kups"};
    if (c.subdir != nullptr) argv.push_back(std::string("--log-subdir=") + c.subdir);
    const pid_t pid = StartProgram(argv, {}, dir_ / "out.txt");
    ASSERT_NE(pid, 0);
    EXPECT_FALSE(WaitForLockfile(dir_ / "lockfile").empty());
    const RunOutcome outcome = [&] {
      kill(pid, SIGTERM);
      return WaitProgram(pid, dir_ / "out.txt");
    }();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    std::vector<std::string> rootLogs;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().extension() == ".log") rootLogs.push_back(entry.path().string());
    }
    if (c.expectedFolder != nullptr) {
      EXPECT_TRUE(rootLogs.empty()) << rootLogs[0];
      bool found = false;
      for (const std::string& file : LogFiles()) {
        if (fs::path(file).parent_path() == fs::path(dir_ / "Logs") / c.expectedFolder &&
            file.ends_with("_VantorClient.log")) {
          found = true;
        }
      }
      EXPECT_TRUE(found) << ::testing::PrintToString(LogFiles());
      EXPECT_EQ(outcome.output.find("Cannot use the log folder"), std::string::npos);
      continue;
    }
    const std::string notice = "Cannot use the log folder '" + (dir_ / "Logs/") + c.logDir +
                               "/" + (c.shownSubdir != nullptr ? c.shownSubdir : c.subdir) +
                               "' (Not a directory); the log goes to '";
    EXPECT_NE(outcome.output.find(notice), std::string::npos) << outcome.output;
    ASSERT_EQ(rootLogs.size(), 1u);
    std::ifstream rootLog(rootLogs[0]);
    std::stringstream text;
    text << rootLog.rdbuf();
    EXPECT_NE(text.str().find(notice), std::string::npos) << text.str();
  }
}

// A port option that is no port, in whole: the host takes a port the
// system picks and the log names the value and that port.
TEST_F(HostProgramTest, ARefusedPortOptionIsNamedWithThePortTaken) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"past the last port", "65536", "deserialisedAppPort was too large."},
      {"digits then letters", "12ab", "std::stoul could not interpret portString."},
      {"hexadecimal", "0x50", "std::stoul could not interpret portString."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "Logs");
    fs::remove(dir_ / "lockfile");
    const pid_t pid = StartHost({std::string("--app-port=") + c.value});
    const std::vector<std::string> lock = WaitForLockfile(dir_ / "lockfile");
    ASSERT_FALSE(lock.empty());
    EXPECT_NE(lock[2], "0");
    EXPECT_TRUE(WaitForLog(std::string("Ignoring --app-port=") + c.value +
                           ": not a port from 0 to 65535; listening on port " + lock[2] + "\n"))
        << LogText();
    EXPECT_NE(LogText().find(std::string(" ERROR| ") + c.error), std::string::npos) << LogText();
    EXPECT_EQ(StopHost(pid), 0);
    // The terminal shows the parser's line, then one naming the option.
    std::ifstream out(dir_ / "out.txt");
    const std::string terminal((std::istreambuf_iterator<char>(out)),
                               std::istreambuf_iterator<char>());
    const size_t parser = terminal.find(c.error);
    EXPECT_NE(parser, std::string::npos) << terminal;
    EXPECT_NE(terminal.find(std::string("Ignoring --app-port=") + c.value +
                                ": not a port from 0 to 65535\n",
                            parser),
              std::string::npos)
        << terminal;
  }
}

// scripts/start_host.sh, which ./run.sh ends in: what a user sees when the
// host answers, and when it ends before it did. The rows run in order; all
// but the last on one installation, which the first makes. The curl command
// a running host's banner suggests answers 200 when run as printed.
TEST_F(HostProgramTest, TheStartScriptSaysWhereTheHostAnswersOrWhyItEnded) {
  struct Case {
    const char* name;
    std::string install;
    bool removeSettings;  // system.yaml removed after an earlier run
    std::vector<std::string> options;
    int exitCode;  // on its own; 0: it runs until SIGTERM
    std::vector<std::string> lines;
    std::string linkedSettings = {};  // system.yaml made a link to this file first
    bool lockfileDirectory = false;  // a directory at the lockfile for this run only
  };
  const std::string install = dir_ / "install";
  const std::string blank = dir_ / "an install";
  const std::string linked = dir_ / "linked";
  const std::string outside = dir_ / "outside.yaml";
  const std::string empty = dir_ / "empty";
  const std::string missing = dir_ / "no-such-folder";
  fs::create_directories(empty);
  fs::copy_file(dir_ / "system.yaml", outside);
  const Case cases[] = {
      {"a working directory without system.yaml", install, false,
       {"--working-directory=" + empty}, 128 + SIGSEGV,
       {"The system settings file \"system.yaml\" is taken from the folder '" + empty + "'",
        "Failed to load system settings file: \"system.yaml\"",
        "It stopped on the fatal report ALE-CA900FE5 (signal 11): its text is above."}},
      {"a working directory that does not exist", install, false,
       {"--working-directory=" + missing}, 0,
       {"Failed to set working directory to '" + missing + "'",
        "The host goes on in its program's folder '" + install + "'", "The host is running"}},
      {"another listen address", install, false, {"--app-listen-address=127.0.0.2"}, 0,
       {"The host is running (process ", ") on https://127.0.0.2:"}},
      {"a directory at the lockfile", install, false, {}, 1,
       {"The host ended (exit code 1) before its local API answered.",
        "Lockfile \"" + install + "/lockfile\" is not a regular file and cannot be removed"},
       {}, true},
      {"an installation whose system.yaml was removed", install, true, {}, 128 + SIGSEGV,
       {"WARN: " + install + "/system.yaml is missing",
        "It stopped on the fatal report ALE-CA900FE5 (signal 11): its text is above."}},
      {"a blank in the installation's path", blank, false, {}, 0,
       {"CA certificate: " + blank + "/localapi/ca.pem"}},
      // The keys are made beside the link, which stays; the host reads the
      // file the option names, from its installation when relative.
      {"a linked system.yaml and the override option", linked, false,
       {"--system-yaml-override=../outside.yaml"}, 0,
       {linked + "/../outside.yaml lacks the lines that name this installation's keys",
        "+plugins:",
        "The host is running (process "},
       outside},
  };
  const auto text = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string output = dir_ / "script.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.removeSettings) fs::remove(c.install + "/system.yaml");
    std::string settingsBefore;
    if (!c.linkedSettings.empty()) {
      fs::create_directories(c.install);
      fs::create_symlink(c.linkedSettings, c.install + "/system.yaml");
      settingsBefore = text(c.linkedSettings);
    }
    if (c.lockfileDirectory) fs::create_directory(c.install + "/lockfile");
    // A sanitized host leaves the fatal report's fault to the system, as a
    // Release build does (env replaces the inherited value).
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "ASAN_OPTIONS=handle_segv=0:detect_leaks=1:abort_on_error=0",
                                     "/bin/bash", KEST_SOURCE_DIR "/scripts/start_host.sh",
                                     KEST_BINARY_DIR, c.install};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const pid_t pid = StartProgram(argv, {}, output);
    ASSERT_NE(pid, 0);
    if (c.exitCode == 0) {
      // The banner comes once the local API answers, within the script's
      // own 30 s.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
      std::string text;
      while (text.find("Ctrl-C ") == std::string::npos &&
             text.find("did not answer") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(output);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      const size_t curl = text.find("\n  curl ");
      EXPECT_NE(curl, std::string::npos) << text;
      if (curl != std::string::npos) {
        const std::string line = text.substr(curl + 1, text.find('\n', curl + 1) - curl - 1);
        const RunOutcome answer =
            RunProgram({"/bin/bash", "-c", line + " -o /dev/null -w '%{http_code}'"}, {},
                       dir_ / "curl.txt");
        EXPECT_EQ(answer.output, "200") << line;
      }
      // Without a terminal Ctrl-C cannot reach it: the banner says how to end it.
      EXPECT_NE(text.find("Ctrl-C does not reach it here (a background job, or no terminal): end "
                          "it with kill " +
                          std::to_string(pid) + " (SIGTERM).\n"),
                std::string::npos)
          << text;
      kill(pid, SIGTERM);
    }
    const RunOutcome outcome = WaitProgram(pid, output);
    // A script that had to be killed leaves its host behind.
    const std::vector<std::string> lock = ReadLockfile(c.install + "/lockfile");
    if (outcome.exitCode == -1 && !lock.empty()) kill(std::stoi(lock[1]), SIGKILL);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.output;
    for (const std::string& line : c.lines) {
      EXPECT_NE(outcome.output.find(line), std::string::npos) << line << " in\n" << outcome.output;
    }
    if (!c.linkedSettings.empty()) {
      EXPECT_EQ(fs::read_symlink(c.install + "/system.yaml"), c.linkedSettings);
      EXPECT_EQ(text(c.linkedSettings), settingsBefore);
      EXPECT_TRUE(fs::is_regular_file(c.install + "/plugin-signing/root.pem"));
    }
    if (c.lockfileDirectory) {
      EXPECT_EQ(outcome.output.find("already running"), std::string::npos) << outcome.output;
      // A lockfile the script may not read is no shell error of its own.
      EXPECT_EQ(outcome.output.find("read error"), std::string::npos) << outcome.output;
      EXPECT_TRUE(fs::is_directory(c.install + "/lockfile"));
      fs::remove_all(c.install + "/lockfile");
    }
  }
}

// A lockfile refused for itself (a link, a second name, another user's file)
// gives way: the host removes that name, writes its line to a new lockfile
// and runs; the file the name pointed at is left as it was. A link at the
// guard gives way by the same rule.
TEST_F(HostProgramTest, ARefusedLockfileGivesWayWithoutTouchingTheOtherFile) {
  TestSupport::TempDir outside;
  const fs::path victim = outside / "victim.txt";
  enum Kind { kSymbolicLink, kHardLink, kOtherOwner };
  const struct {
    const char* name;
    const char* file;  // the name made in the installation
    Kind kind;
    const char* rule;  // logged for the file
  } cases[] = {
      {"a symbolic link to an outside file", "lockfile", kSymbolicLink, "is a symbolic link"},
      {"a second name of an outside file", "lockfile", kHardLink, "has a second name"},
      {"another user's file with a stale line", "lockfile", kOtherOwner,
       "is owned by another user"},
      {"a symbolic link at the guard", "lockfile_", kSymbolicLink, "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "Logs");
    // Nothing left of the row before, also when it failed.
    fs::remove(dir_ / "lockfile");
    fs::remove(dir_ / "lockfile_");
    fs::remove(victim);
    std::ofstream(victim) << (c.kind == kOtherOwner ? "VantorClient:1:4567:theirs:https"
                                                    : "precious");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    if (c.kind == kOtherOwner) { ASSERT_EQ(::chown(victim.c_str(), kNobody, kNobody), 0); }
    struct stat before {};
    ASSERT_EQ(::stat(victim.c_str(), &before), 0);
    if (c.kind == kSymbolicLink) {
      fs::create_symlink(victim, dir_ / c.file);
    } else {
      fs::create_hard_link(victim, dir_ / c.file);
    }
    const pid_t pid = StartHost();
    // The host's own line, in a lockfile of its own.
    std::vector<std::string> lock;
    for (int i = 0; i < 1500; ++i) {
      lock = ReadLockfile(dir_ / "lockfile");
      if (!lock.empty() && lock[1] == std::to_string(pid) && lock[2] != "0") break;
      lock.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(lock.empty()) << LogText();
    struct stat lockfile {};
    EXPECT_EQ(::lstat((dir_ / "lockfile").c_str(), &lockfile), 0);
    EXPECT_TRUE(S_ISREG(lockfile.st_mode));
    EXPECT_EQ(lockfile.st_nlink, 1u);
    EXPECT_EQ(lockfile.st_uid, ::geteuid());
    EXPECT_TRUE(WaitForLog("Lockfile \"" + (dir_ / c.file) + "\" " + c.rule +
                               ": removing that name and acquiring again",
                           10000))
        << LogText();
    EXPECT_EQ(StopHost(pid), 0);

    std::ifstream in(victim);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), c.kind == kOtherOwner ? "VantorClient:1:4567:theirs:https" : "precious");
    struct stat after {};
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / c.file)));
  }
}

// A lockfile or guard refused for itself that stays (a directory's name
// cannot be removed; a file of this user that it may not open is not the
// host's to replace) ends the start with 1 and the rule named, not as
// though another client ran; the file is left as it was. Run as an ordinary
// user, to whom a mode of 000 closes a file: nobody, when the test is root.
TEST_F(HostProgramTest, ALockfileThatStaysEndsTheStartWithOne) {
  const bool root = ::geteuid() == 0;
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run as nobody";
  const struct {
    const char* name;
    const char* file;
    bool directory;  // else a file of mode 000
    const char* rule;
  } cases[] = {
      {"a directory at the lockfile", "lockfile", true,
       "is not a regular file and cannot be removed (Is a directory)"},
      {"a directory at the guard", "lockfile_", true,
       "is not a regular file and cannot be removed (Is a directory)"},
      {"a lockfile of mode 000", "lockfile", false,
       "cannot be opened by this user (Permission denied)"},
  };
  const std::string program = Install("VantorClient.exe");
  std::vector<std::string> argv = {program, "--headless", "--no-kups"};
  if (root) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "Logs");
    // Nothing left of the row before, also when it failed.
    fs::remove_all(dir_ / "lockfile");
    fs::remove_all(dir_ / "lockfile_");
    const fs::path path = dir_ / c.file;
    if (c.directory) {
      fs::create_directory(path);
      std::ofstream(path / "inside") << "kept";
    } else {
      std::ofstream(path) << "VantorClient:1:4567:c:https";
      fs::permissions(path, fs::perms::none);
    }
    if (root) {
      for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
      }
      ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0);
    }
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    const RunOutcome outcome = RunProgram(argv, {}, dir_ / "out.txt");
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output << LogText();
    const std::string log = LogText();
    EXPECT_NE(log.find("Lockfile \"" + path.string() + "\" " + c.rule), std::string::npos) << log;
    EXPECT_EQ(log.find("already running"), std::string::npos) << log;

    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    fs::permissions(path, fs::perms::owner_read, fs::perm_options::add);
    std::ifstream in(c.directory ? path / "inside" : path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), c.directory ? "kept" : "VantorClient:1:4567:c:https");
  }
}

TEST_F(HostProgramTest, TelemetryTrustsTheRootThatSystemSettingsName) {
  const TelemetryTesting::TestPki& pki = TelemetryTesting::SharedTestPki();
  ASSERT_TRUE(pki.ok);
  fs::copy_file(pki.caCertificate, dir_ / "telemetry-ca.pem");
  struct Case {
    const char* name;
    const char* file;
    bool sent;
  };
  const Case cases[] = {
      {"the named root", "telemetry-ca.pem", true},
      {"outside the install root", "../telemetry-ca.pem", false},
  };
  const std::string yaml = dir_ / "system.yaml";
  fs::copy_file(yaml, dir_ / "system.yaml.orig");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "Logs");
    fs::copy_file(dir_ / "system.yaml.orig", yaml, fs::copy_options::overwrite_existing);
    AddSettings("", std::string("analytics_ca_file: \"") + c.file + "\"\n");
    TelemetryTesting::HttpsSink sink;
    ASSERT_TRUE(sink.Running());
    const pid_t pid = StartHost({"--telvar-endpoint=" + sink.Url()});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(StopHost(pid), 0);
    // Leaving sends what is pending: "app_start" and "app_terminate" at least.
    const auto records = sink.WaitForRecords(1, c.sent ? 15000 : 1000);
    EXPECT_EQ(!records.empty(), c.sent) << LogText();
    const bool refused =
        LogText().find("Unable to read the telemetry root certificate") != std::string::npos;
    EXPECT_EQ(refused, !c.sent);
    // Each event in full goes to the log, not to the terminal.
    const std::string prepared = "The following message is prepared to be sent to telvar:";
    EXPECT_NE(LogText().find(prepared), std::string::npos) << LogText();
    std::ifstream out(dir_ / "out.txt");
    const std::string terminal((std::istreambuf_iterator<char>(out)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(terminal.find(prepared), std::string::npos) << terminal;
  }
}

// A system.yaml that is there but does not parse (a cut left zeros, or
// ended it inside a line) is named as the file to replace.
TEST_F(HostProgramTest, ADamagedSystemYamlIsNamedAsTheFileToReplace) {
  std::ifstream in(dir_ / "system.yaml", std::ios::binary);
  const std::string bundled((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"zeros", std::string(bundled.size(), '\0')},
      {"cut inside a line", bundled.substr(0, bundled.find("default_region: \"E") + 18)},
  };
  const std::string program = Install("VantorClient.exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "system.yaml", std::ios::binary | std::ios::trunc) << c.bytes;
    const RunOutcome outcome =
        RunProgram({"/usr/bin/env", "ASAN_OPTIONS=handle_segv=0:detect_leaks=0", program,
                    "--headless", "--no-kups"},
                   {}, dir_ / "out.txt");
    EXPECT_EQ(outcome.exitCode, 128 + SIGSEGV) << outcome.output;
    EXPECT_NE(outcome.output.find("The system settings file '" + (dir_ / "system.yaml") +
                                  "' is damaged or not YAML: remove it and put a whole copy in "
                                  "its place."),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("ALE-CA900FE5"), std::string::npos) << outcome.output;
  }
}

TEST_F(HostProgramTest, MissingSystemSettingsAreFatal) {
  fs::remove(dir_ / "system.yaml");
  const RunOutcome outcome =
      RunProgram({Install("VantorClient.exe"), "--headless", "--no-kups"}, {}, dir_ / "out.txt");
  EXPECT_NE(outcome.exitCode, 0);
  EXPECT_NE(outcome.output.find("ALE-CA900FE5"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace Kest::Host
