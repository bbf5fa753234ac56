// The host with its UX: host-testrun, ux-standin as the UX file and an
// all-zero engine library copied into one folder, run with a UX (not
// headless). The host is seen through its standard error, the stand-in
// through the file it records its starts and requests to, and the local API.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kClient/ux/UxWarmTable.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "services/tests/TelemetrySink.h"
#include "tests/HostInstall.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::LocalApiCurl;
using Testing::ProcessEnded;
using Testing::ProcessRun;
using Testing::ReadWholeFile;

constexpr const char* kToken = "ux-end-to-end-token";
// This must equal ux_name in kAppLines, because UxFile() builds from it the path at which the host
// is expected to look.
constexpr const char* kUxName = "KestUx";
// Long enough for a loaded machine to start the stand-in twice.
constexpr int kWaitMs = 20000;

// These values come back in the launch test as --ux-name, --ux-helper-name, --respawn-command and
// --respawn-display-name, so a change here needs the same change in that list. The blanks in the
// respawn values are needed there: they show that a value with blanks stays one argument.
constexpr const char* kAppLines =
    "  ux_name: KestUx\n"
    "  ux_helper_name: KestUxHelper\n"
    "  respawn:\n"
    "    command: kest --respawn\n"
    "    display_name: Kest Client\n";

// The hard link, or a copy where none can be made.
bool Place(const std::string& from, const std::string& to) {
  // The copy overwrites the link's error, so the result tells of the last attempt made. Neither
  // step replaces an existing target, so a caller that places a file again must remove the old one
  // first, as Furnish() does.
  std::error_code error;
  std::filesystem::create_hard_link(from, to, error);
  if (error) std::filesystem::copy_file(from, to, error);
  return !error;
}

class UxEndToEnd : public ::testing::Test {
 protected:
  // The order matters: the other paths are built from root_, which is known only after Create, and
  // the environment must be set before a test starts the host, since a process gets its
  // environment at its start.
  void SetUp() override {
    ASSERT_TRUE(install_.Create("kest-ux-e2e"));
    root_ = install_.Path();
    bin_ = root_ + "/bin";
    std::filesystem::create_directories(bin_);
    // The host goes into bin_ together with the UX file and the library, since the tests expect it
    // to look for both in its own folder.
    ASSERT_TRUE(Place(KEST_HOSTTESTRUN, bin_ + "/host-testrun"));
    Furnish();
    install_.WriteSystemYaml(Testing::HostSystemYaml(kAppLines));
    record_ = root_ + "/ux-record.jsonl";
    errorLog_ = root_ + "/host-stderr.txt";
    api_ = LocalApiCurl(install_.Ca(), kToken);
    // The host object is made here and not as a plain member because the path of its program
    // depends on the folder just created.
    host_ = std::make_unique<Testing::TestHost>(bin_ + "/host-testrun");
    host_->SetErrorOutput(errorLog_);
    // The host hands its environment on to the stand-in.
    ::setenv("KEST_UX_STANDIN_RECORD", record_.c_str(), 1);
    ::setenv("KEST_UX_STANDIN_CA", install_.Ca().c_str(), 1);
    ::unsetenv("KEST_UX_STANDIN_BEHAVIOUR");
  }

  // host_ is still null when an assertion ended SetUp early. The variables belong to the test
  // process, so they would carry over into the next test if they were not cleared.
  void TearDown() override {
    if (host_) host_->Stop();
    for (const char* name : {"KEST_UX_STANDIN_RECORD", "KEST_UX_STANDIN_CA",
                             "KEST_UX_STANDIN_BEHAVIOUR"}) {
      ::unsetenv(name);
    }
  }

  // Places the UX file and a sound engine library (all zero, sparse) next
  // to the host.
  void Furnish() const {
    // The old UX file is removed first because Place() does not overwrite. The error is not looked
    // at: on the first call there is nothing to remove, and if an old file stays, Place() fails.
    std::error_code error;
    std::filesystem::remove(UxFile(), error);
    ASSERT_TRUE(Place(KEST_UXSTANDIN, UxFile()));
    // O_TRUNC throws away the content of an earlier round, such as the byte changed by the
    // no-launch test, so the file is all zero again once it has been extended.
    const int library =
        ::open(EngineLibrary().c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    // Zero is a valid descriptor; only a negative result is a failure.
    ASSERT_GE(library, 0);
    // Growing the empty file to its full length makes the whole of it read as zeros without a byte
    // being written.
    EXPECT_EQ(::ftruncate(library, static_cast<off_t>(Client::kWarmFileEnd)), 0);
    ::close(library);
  }

  // The .exe ending is part of the name on this platform too, as the expected log lines show.
  std::string UxFile() const { return bin_ + "/" + kUxName + ".exe"; }
  std::string EngineLibrary() const { return bin_ + "/libcef.dll"; }

  // The extra options follow the four fixed ones. The launch test relies on the order: the plugins
  // path reaches the UX ahead of the extras. The no-launch test uses the same list with the
  // program's path put in front.
  std::vector<std::string> HostOptions(const std::vector<std::string>& extra) const {
    std::vector<std::string> options = {"--install-root=" + root_, "--allow-multiple-clients",
                                        install_.PluginsPathOption(),
                                        std::string("--remoting-auth-token=") + kToken};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
  }

  // Starts the host (behaviour: the stand-in's, empty for a normal one)
  // with a fresh record.
  void Start(const std::string& behaviour, const std::vector<std::string>& extra = {}) {
    // Removing the record makes the counts of Records() start at zero, which the table test needs
    // because it starts the host once per row within one fixture.
    std::filesystem::remove(record_);
    // The variable is removed for a normal run so that the behaviour of an earlier start in the
    // same process does not stay in force.
    if (behaviour.empty()) {
      ::unsetenv("KEST_UX_STANDIN_BEHAVIOUR");
    } else {
      ::setenv("KEST_UX_STANDIN_BEHAVIOUR", behaviour.c_str(), 1);
    }
    // The host's error output is added to the failure text, since it is the main trace of a host
    // that did not come up.
    ASSERT_TRUE(host_->Start(HostOptions(extra))) << ReadWholeFile(errorLog_);
    // The port is asked of the running host, so the client can be aimed at it only after the
    // start.
    api_.SetPort(host_->Port());
  }

  std::string Log() const { return ReadWholeFile(errorLog_); }
  // Callers pass 0 where the line must be there already, as after the host has ended or after an
  // event that follows the line. The default waits for a line still to come.
  bool Logged(const std::string& text, int timeoutMs = kWaitMs) const {
    return Testing::WaitForLine(errorLog_, {text}, timeoutMs);
  }

  // The stand-in's records of one kind ("start", "loaded", "state", ...).
  std::vector<BindingProperty> Records(const std::string& event) const {
    std::vector<BindingProperty> out;
    std::istringstream lines(ReadWholeFile(record_));
    for (std::string line; std::getline(lines, line);) {
      BindingResult parsed = ParseJson(line);
      if (parsed.Succeeded() && parsed.value.GetMember("event").AsString() == event) {
        out.push_back(parsed.value);
      }
    }
    return out;
  }
  // This waits for at least count records, not for exactly that many. Tests that care about the
  // exact number compare Records(...).size() afterwards.
  bool WaitForRecords(const std::string& event, size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Records(event).size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The order is that of the file, so comparing the result with {"HideAll", "Quit"} checks the
  // sequence and also that no other state was asked for.
  std::vector<std::string> States() const {
    std::vector<std::string> states;
    for (const BindingProperty& record : Records("state")) {
      states.push_back(record.GetMember("state").AsString());
    }
    return states;
  }

  // Members are destroyed in reverse order, so host_ goes before install_, whose folder the host
  // runs in.
  Testing::HostInstallRoot install_;
  std::string root_;
  std::string bin_;
  std::string record_;
  std::string errorLog_;
  LocalApiCurl api_;
  std::unique_ptr<Testing::TestHost> host_;
};

TEST_F(UxEndToEnd, LaunchPassesTheArgumentsInOrderAndQuitAsksTheUxToLeave) {
  Start("", {"--login.sessionKey=secret", "--kest-extra=1", "--kest-quote=a\"b\""});
  ASSERT_TRUE(WaitForRecords("loaded", 1)) << Log();

  const std::string log = Log();
  const size_t library = log.find("Looking for CEF dll at " + EngineLibrary() + "\n");
  const size_t ux = log.find("Looking for ux process at " + UxFile() + "\n");
  const size_t starting = log.find("Starting UX process " + UxFile() + ".\n");
  // Only this position needs a check of its own. find gives npos, the largest size_t, for a
  // missing line, so a missing library or ux line makes one of the two comparisons below fail.
  ASSERT_NE(starting, std::string::npos) << log;
  EXPECT_LT(library, ux) << log;
  EXPECT_LT(ux, starting) << log;

  const BindingProperty start = Records("start").at(0);
  std::vector<std::string> argv;
  for (const BindingProperty& argument : start.GetMember("argv").Elements()) {
    argv.push_back(argument.AsString());
  }
  // The log file's name holds the time: checked apart.
  const std::string logFileOption = "--app-log-file-path=" + root_ + "/Logs/";
  // The size is checked first because index 13 is used next. The 16 entries are the arguments
  // alone; the program's name is not among them.
  ASSERT_EQ(argv.size(), 16u);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(argv[13].rfind(logFileOption, 0), 0u) << argv[13];
  // The text after the first '=' is the path, and the log file must exist by the time the UX is
  // told of it.
  EXPECT_TRUE(std::filesystem::exists(argv[13].substr(argv[13].find('=') + 1))) << argv[13];
  // A fixed text replaces the changing one, so the whole list can be compared at once, order
  // included.
  argv[13] = "log file";
  // The unconsumed options pass (quotes unchanged), the session key does
  // not; the blanks of the respawn values arrive inside one argument each.
  const std::vector<std::string> expected = {
      install_.PluginsPathOption(),
      "--kest-extra=1",
      "--kest-quote=a\"b\"",
      std::string("--remoting-auth-token=") + kToken,
      "--respawn-command=kest --respawn",
      "--respawn-display-name=Kest Client",
      "--app-port=" + api_.Port(),
      "--install-directory=" + root_,
      "--app-name=KestClient",
      "--ux-name=KestUx",
      "--ux-helper-name=KestUxHelper",
      "--log-dir=" + root_ + "/Logs",
      "--bugsplat-name=",
      "log file",
      "--app-pid=" + std::to_string(host_->Pid()),
      "--no-proxy-server",
  };
  EXPECT_EQ(argv, expected);
  // The UX runs in the directory the test itself runs in, not in the folder of its program.
  EXPECT_EQ(start.GetMember("cwd").AsString(), std::filesystem::current_path().string());

  // A quit (the signal) hides the UX, asks it to quit, and it leaves with 1.
  EXPECT_EQ(host_->Stop(), 1) << Log();
  EXPECT_EQ(States(), (std::vector<std::string>{"HideAll", "Quit"}));
  EXPECT_TRUE(Logged("The UX process has stopped.", 0)) << Log();
  // A single start shows that the UX's exit during a quit is not taken for a crash and answered
  // with a restart.
  EXPECT_EQ(Records("start").size(), 1u);
}

// In a behaviour, commas separate the starts. The rows fix these rules: an end after the load
// report brings a restart, an end before it ends the host, and exit code 1 counts as the user's
// wish. In the third row the first start loads and exits with 3, so a second follows; that one
// exits with 4 before loading, so the host gives up after 2 starts.
TEST_F(UxEndToEnd, WatchActsOnHowTheUxEnded) {
  struct Row {
    const char* name;
    const char* behaviour;  // one item per start
    const char* logged;
    bool hostEnds;          // with run result 1
    size_t starts;
  };
  const Row rows[] = {
      {"crash after the load report", "exit:3,normal",
       "  WARN| DBG| UX process unexpectedly exited (exit code 3). Restarting it...", false, 2},
      {"killed after the load report", "kill,normal",
       "UX process unexpectedly exited (exit code 137). Restarting it...", false, 2},
      {"second end without a new load report", "exit:3,exit-early:4",
       " ERROR| DBG| UX process failed to start!", true, 2},
      {"end before the load report", "exit-early:5", " ERROR| DBG| UX process failed to start!",
       true, 1},
      {"closed by the user", "exit:1",
       "  OKAY| GEN| UX process no longer running on user request (exit code 1). Exiting...",
       true, 1},
  };
  // The rows share one host object, so each must see its host gone, by WaitForExit or by Stop,
  // before the next Start.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(row.behaviour);
    if (row.hostEnds) {
      // Waiting for the exit comes first, because the checks below look at the log and the record
      // without waiting.
      EXPECT_EQ(host_->WaitForExit(kWaitMs), 1) << Log();
      EXPECT_TRUE(Logged(row.logged, 0)) << Log();
      EXPECT_TRUE(Logged("  OKAY| GEN| Quitting.", 0)) << Log();
      EXPECT_EQ(Records("start").size(), row.starts);
      continue;
    }
    // The first load report is from the UX that ended, the second from its replacement. Only after
    // the second is the restart complete.
    ASSERT_TRUE(WaitForRecords("loaded", 2)) << Log();
    EXPECT_TRUE(Logged(row.logged, 0)) << Log();
    const ProcessRun count = api_.Get("/kestclient/ux-crash-count");
    EXPECT_EQ(LocalApiCurl::Status(count), "200") << count.output;
    // Both restarting rows expect 1 although they use the same install folder, so the count covers
    // a single run of the host.
    EXPECT_EQ(LocalApiCurl::Body(count), "1") << count.output;
    // The crashed UX is not asked to hide or quit; the running one is.
    EXPECT_EQ(host_->Stop(), 1) << Log();
    EXPECT_EQ(Records("start").size(), row.starts);
    EXPECT_EQ(States(), (std::vector<std::string>{"HideAll", "Quit"}));
  }
}

// The one long test: the grace time of a UX stop is 10 s.
TEST_F(UxEndToEnd, AUxThatIgnoresQuitIsKilledWithItsChild) {
  // The sink is an HTTPS server using this test certificate set, so the host is given the matching
  // CA below to accept it.
  ASSERT_TRUE(TelemetryTesting::SharedTestPki().ok);
  TelemetryTesting::HttpsSink sink;
  ASSERT_TRUE(sink.Running());
  Start("ignore-quit+child", {"--telvar-endpoint=" + sink.Url(),
                              "--telvar-ca=" + TelemetryTesting::SharedTestPki().caCertificate});
  ASSERT_TRUE(WaitForRecords("loaded", 1)) << Log();
  // The child must be on record by the time of the load report; there is no separate wait for it.
  ASSERT_EQ(Records("child").size(), 1u);
  const int64_t standin = Records("start").at(0).GetMember("pid").AsInt64();
  const int64_t child = Records("child").at(0).GetMember("pid").AsInt64();

  // The time is taken before the stop so that it spans the whole grace time. Only a lower bound is
  // checked, since a loaded machine may take longer.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(host_->Stop(), 1) << Log();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_EQ(States(), (std::vector<std::string>{"HideAll", "Quit"}));
  EXPECT_TRUE(Logged("Failed to stop UX process gracefully, killing the process instead.", 0))
      << Log();
  EXPECT_TRUE(ProcessEnded(standin));
  // The child outlives the stand-in unless the stop killed the whole tree.
  EXPECT_TRUE(ProcessEnded(child));
  // A child that survived is ended here, so a failing run leaves no process behind.
  if (!ProcessEnded(child)) ::kill(static_cast<pid_t>(child), SIGKILL);

  // The sink is asked again and again because a post may hold other events, or the wanted one may
  // not be listed yet. Once found, the flag stays true through the rest of the loops.
  bool reported = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!reported && std::chrono::steady_clock::now() < deadline) {
    for (const BindingProperty& post : sink.Records()) {
      for (const BindingProperty& event : post.GetMember("events").Elements()) {
        // Only the end of messageType is compared, so a prefix before "event" does not matter.
        reported = reported ||
                   (event.GetMember("messageType").AsString().ends_with("event") &&
                    event.GetMember("event_name").AsString() == "app_terminates_ux_process_tree");
      }
    }
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reported);
}

// The test follows a delayed restart from the request to the host's end. The field must be absent
// beforehand, or its later appearance would prove nothing.
TEST_F(UxEndToEnd, DelayedRestartCountsDownThenRestarts) {
  Start("");
  ASSERT_TRUE(WaitForRecords("loaded", 1)) << Log();
  const std::string field = "\"restart-countdown-seconds\"";
  ProcessRun state = api_.Get("/process-control/v1/process");
  ASSERT_EQ(LocalApiCurl::Status(state), "200") << state.output;
  EXPECT_EQ(state.output.find(field), std::string::npos) << state.output;

  // Acknowledgements of nothing: a text where the id goes is the binder's
  // 400, an id never issued changes nothing.
  const std::string ack = "/kestclient/ux-state/ack";
  // The list ends in --data, so each copy below only has to add the body as the next argument.
  const std::vector<std::string> json = {"-X", "PUT", "-H", "Content-Type: application/json",
                                         "--data"};
  std::vector<std::string> bad = json;
  // With its quotes this is valid JSON, so the 400 is due to the type of the value and not to
  // broken syntax.
  bad.push_back("\"abc\"");
  EXPECT_EQ(LocalApiCurl::Status(api_.Get(ack, bad)), "400");
  std::vector<std::string> stray = json;
  stray.push_back("12345");
  EXPECT_EQ(LocalApiCurl::Status(api_.Get(ack, stray)), "201");

  // The 204 comes back while the delay is still running, which leaves time to watch the countdown.
  const ProcessRun restart =
      api_.Get("/process-control/v1/process/restart?delaySeconds=3", {"-X", "POST"});
  EXPECT_EQ(LocalApiCurl::Status(restart), "204") << restart.output;

  // The countdown falls; at 0 it is left out of the answer (or the host has
  // gone by then).
  std::vector<double> countdown;
  bool reachedZero = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // There is no sleep here: each round runs a curl process, which paces the loop.
  while (!reachedZero && std::chrono::steady_clock::now() < deadline) {
    state = api_.Get("/process-control/v1/process");
    const BindingResult parsed = ParseJson(LocalApiCurl::Body(state));
    // An answer that fails or does not parse is taken to mean that the host has gone, and that
    // ends the watch as a zero would.
    if (LocalApiCurl::Status(state) != "200" || !parsed.Succeeded()) {
      reachedZero = true;
    } else if (parsed.value.HasMember("restart-countdown-seconds")) {
      countdown.push_back(parsed.value.GetMember("restart-countdown-seconds").AsDouble());
    } else {
      // A missing field counts as zero only after a value was seen, as the countdown may not show
      // yet. For example, 2.9, 1.8 and 0.7 followed by an answer without the field ends the loop;
      // the same answer at the very start does not.
      reachedZero = !countdown.empty();
    }
  }
  EXPECT_TRUE(reachedZero);
  // front() and back() below need at least one value.
  ASSERT_FALSE(countdown.empty());
  EXPECT_LE(countdown.front(), 3.0);
  EXPECT_GT(countdown.front(), 0.0);
  // Read backwards, the values must not fall, so read forwards they never rise. Equal neighbours
  // pass, which two quick requests can give; the next check therefore asks for a real drop.
  EXPECT_TRUE(std::is_sorted(countdown.rbegin(), countdown.rend()));
  EXPECT_LT(countdown.back(), countdown.front());

  // The run result 2 sets a restart apart from a plain quit, which gives 1.
  EXPECT_EQ(host_->WaitForExit(kWaitMs), 2) << Log();
  EXPECT_TRUE(Logged("  OKAY| GEN| Restarting to latest version.", 0)) << Log();
  EXPECT_EQ(States(), (std::vector<std::string>{"HideAll", "Quit"}));
}

// Each row spoils one thing that the launch needs and expects its own error lines, with no UX
// started.
TEST_F(UxEndToEnd, NoLaunchWithoutASoundLibraryOrTheUxFile) {
  struct Row {
    const char* name;
    std::string file;
    bool changeAByte;  // else remove the file
    std::vector<std::string> logged;
  };
  const Row rows[] = {
      {"one changed byte",
       EngineLibrary(),
       true,
       {" ERROR| DBG| Warming " + EngineLibrary() + " - failed due to file corruption",
        " ERROR| DBG| Could not warm CEF dll."}},
      {"no library", EngineLibrary(), false, {" ERROR| DBG| Could not find CEF dll."}},
      {"no UX file", UxFile(), false, {" ERROR| DBG| Could not find UX process."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Furnishing anew undoes the damage of the row before, so each row has exactly one fault.
    Furnish();
    if (row.changeAByte) {
      // The file is opened without O_TRUNC, so one byte changes in place and the size stays right.
      // Only a check of the content can notice it.
      const int file = ::open(row.file.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(file, 0);
      // The byte lies at the start of the first warm section, within the part whose content
      // matters, and 1 differs from the zero Furnish() left there.
      EXPECT_EQ(::pwrite(file, "\x01", 1, static_cast<off_t>(Client::kWarmSections[0].offset)), 1);
      ::close(file);
    } else {
      std::filesystem::remove(row.file);
    }
    std::vector<std::string> args = HostOptions({});
    args.insert(args.begin(), bin_ + "/host-testrun");
    // The host ends by itself here, so it is run to its end as a plain process and its output is
    // checked afterwards.
    const ProcessRun run = Testing::RunProcess(args, Testing::kPeerTimeoutMs);
    // The start-up failure's run result.
    EXPECT_EQ(run.status, 0) << run.output;
    for (const std::string& line : row.logged) {
      EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find("Starting UX process"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(record_));
  }
}

}  // namespace
}  // namespace Kest
