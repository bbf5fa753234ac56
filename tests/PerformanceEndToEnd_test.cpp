// The performance endpoints of a running host-testrun, through curl: the
// host's own figures against the outside tools (ps, lscpu, free, python3's
// platform), the tracking of other processes (busy, sleeping, gone) and the
// report's restart with its bounds, and requests while the survey is held.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/MemoryStatus.h"
#include "platform/tests/SystemSourceTestSupport.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "services/tests/TelemetrySink.h"
#include "tests/HostInstall.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::HostInstallRoot;
using Testing::HostSystemYaml;
using Testing::LocalApiCurl;
using Testing::ProcessRun;
using Testing::ReadWholeFile;
using Testing::RunProcess;
using Testing::TestHost;

// Shared by both sides: StartHost hands it to the host as an option, and curl sends it as the
// password of its login.
constexpr const char* kPerformanceToken = "performance-end-to-end-token";

// Counts the matches of pattern in text.
size_t CountMatches(const std::string& text, const std::string& pattern) {
  // The pattern is a regular expression, so a caller looking for literal text has to escape dots
  // and brackets. Matches do not overlap.
  const std::regex re(pattern);
  return size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                              std::sregex_iterator()));
}

// The number after "name": in a JSON text; -1 when absent.
long long JsonNumber(const std::string& text, const std::string& name) {
  std::smatch match;
  // Takes the first occurrence at any depth and only its integer digits: 12.5 gives 12. A real -1
  // cannot be told from a missing name.
  if (!std::regex_search(text, match, std::regex("\"" + name + "\": *(-?[0-9]+)"))) return -1;
  return std::atoll(match[1].str().c_str());
}

// A number of a parsed JSON value, whatever its kind; -1 when not a number.
double NumberOf(const BindingProperty& value) {
  // Callers compare shares as doubles without depending on the kind the parser chose. Anything
  // that is not a number ends at -1, which lies below every valid share and so fails a check for
  // at least 0.
  switch (value.GetKind()) {
    case BindingPropertyKind::Unsigned: return double(value.AsUInt64());
    case BindingPropertyKind::Signed: return double(value.AsInt64());
    case BindingPropertyKind::Float: return value.AsDouble();
    default: return -1;
  }
}

// The output of a tool, or "" when it fails.
std::string ToolOutput(std::vector<std::string> args) {
  // A tool that hangs is killed after ten seconds and gets status -1, so it gives "" as well. The
  // text of a successful run includes what the tool wrote to standard error.
  const ProcessRun run = RunProcess(args, 10000);
  return run.status == 0 ? run.output : std::string();
}

// `free -b`'s total memory.
uint64_t FreeTotalBytes() {
  std::smatch match;
  const std::string text = ToolOutput({"/usr/bin/free", "-b"});
  // The -b option makes free print bytes, so the figure compares with the host's without
  // conversion. A failed tool or a missing line gives 0.
  if (!std::regex_search(text, match, std::regex("Mem: +([0-9]+)"))) return 0;
  return std::stoull(match[1].str());
}

// The responses of one curl run over several URLs, each written with
// kResponseEnd: (status, body) in order.
constexpr const char* kResponseEnd = "\n<<%{http_code}>>\n";
// Each body runs from the end of one marker to the start of the next. For
// "ab\n<<200>>\n\n<<204>>\n" the first marker is at 2 and 9 long, giving ("200", "ab") and from =
// 11; the second starts at 11, giving ("204", ""). Text after the last marker is dropped. A
// transfer without an answer is still counted, since curl writes 000 for it.
std::vector<std::pair<std::string, std::string>> Responses(const std::string& output) {
  std::vector<std::pair<std::string, std::string>> responses;
  const std::regex end("\n<<([0-9]{3})>>\n");
  size_t from = 0;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), end); it != std::sregex_iterator();
       ++it) {
    responses.emplace_back((*it)[1].str(), output.substr(from, size_t(it->position()) - from));
    from = size_t(it->position() + it->length());
  }
  return responses;
}

// Gives each test its own install root, host process and curl settings. SetUp only prepares them;
// the test calls StartHost itself, so that it can add options, and nothing may be requested before
// that, because the port is known only then. TearDown ends the children first and then stops the
// host.
class PerformanceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_.Create("kest-performance-e2e"));
    api_ = LocalApiCurl(install_.Ca(), kPerformanceToken);
    errorLog_ = install_.Path() + "/host-stderr.txt";
    // The host's log goes to a file, because the tests wait for lines in it and quote it when a
    // check fails.
    host_.SetErrorOutput(errorLog_);
    install_.WriteSystemYaml(HostSystemYaml("", "launch_ux: false\n"));
  }
  void StartHost(std::vector<std::string> options = {}) {
    // The common options go in front, so those a test passes come last on the command line.
    options.insert(options.begin(),
                   {"--install-root=" + install_.Path(), "--headless", "--allow-multiple-clients",
                    install_.PluginsPathOption(),
                    std::string("--remoting-auth-token=") + kPerformanceToken});
    ASSERT_TRUE(host_.Start(options)) << ReadWholeFile(errorLog_);
    // Reached only after a successful start: a failed assertion above leaves the function, and
    // TearDown then does not stop a host that never ran.
    started_ = true;
    api_.SetPort(host_.Port());
  }
  void TearDown() override {
    // Each pid here must still be an unreaped child. A test that reaps one itself has to take it
    // off the list, or this could signal a process that was given the same id since.
    for (pid_t child : children_) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    // A test that stops the host itself clears started_, so that Stop is not called a second time
    // here.
    if (started_) {
      EXPECT_EQ(host_.Stop(), 1) << ReadWholeFile(errorLog_);
    }
  }

  // A child that sleeps, or spins, until killed.
  pid_t StartChild(bool busy) {
    const pid_t child = fork();
    if (child == 0) {
      if (busy) {
        execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
      } else {
        // The argument list is variadic, so its end must be a null of pointer type; hence the
        // cast.
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      }
      // Reached only when exec failed. _exit ends the copy at once, without running the test
      // program's exit handlers or going on with the tests in a second process.
      _exit(127);
    }
    children_.push_back(child);
    return child;
  }
  pid_t StartSleeper() { return StartChild(false); }

  ProcessRun Call(const std::string& method, const std::string& path) {
    // curl's -X replaces the request method, so this one helper serves GET and POST alike.
    return api_.Get(path, {"-X", method});
  }
  // One curl run (one connection) over every path in turn.
  std::vector<std::pair<std::string, std::string>> CallAll(const std::string& method,
                                                           const std::vector<std::string>& paths) {
    // curl repeats the -w text after every transfer, which is what lets Responses cut the joined
    // output apart again. The -X method applies to all the paths.
    std::vector<std::string> args = {"-u", std::string("kest:") + kPerformanceToken, "-X", method,
                                     "-w", kResponseEnd};
    for (const std::string& path : paths) args.push_back(api_.Base() + path);
    // The exit status of curl is not looked at, so a caller compares the number of answers with
    // the number of paths before it relies on them.
    return Responses(api_.Curl(args).output);
  }
  // The parsed body of a GET that must succeed.
  BindingProperty GetJson(const std::string& path) {
    const ProcessRun run = Call("GET", path);
    // These checks are EXPECT because GoogleTest's ASSERT macros need a function that returns
    // void. After a failure the test goes on with whatever value the parser left.
    EXPECT_EQ(LocalApiCurl::Status(run), "200") << path << run.output;
    BindingResult parsed = ParseJson(LocalApiCurl::Body(run));
    EXPECT_TRUE(parsed.Succeeded()) << run.output;
    return std::move(parsed.value);
  }
  // The report's element of process id; empty when not listed.
  BindingProperty ReportEntry(pid_t id) {
    // Each call fetches a new report, so two entries asked for in turn come from different
    // moments. Callers tell a listed process from a missing one with IsStructure().
    const BindingProperty report = GetJson("/performance/v1/report");
    for (const BindingProperty& element : report.Elements())
      if (element.GetMember("ProcessId").AsUInt64() == uint64_t(id)) return element;
    return BindingProperty();
  }

  TestHost host_{KEST_HOSTTESTRUN};
  HostInstallRoot install_;
  LocalApiCurl api_;
  std::string errorLog_;
  bool started_ = false;
  // Children started and not yet reaped.
  std::vector<pid_t> children_;
};

TEST_F(PerformanceEndToEnd, MemoryAndSystemInfoDescribeTheHost) {
  StartHost();
  ProcessRun memory = Call("GET", "/performance/v1/memory");
  ASSERT_EQ(LocalApiCurl::Status(memory), "200") << memory.output;
  const std::string body = LocalApiCurl::Body(memory);
  // The names are compared exactly as the answer spells them, "Caclulated" included, and with one
  // blank after the colon. Correcting the spelling on one side only would break the check.
  for (const char* name : {"PageFaultCount", "CpuAvgSystemTotal", "VirtualMemoryUsedAfterStaticInit",
                           "CaclulatedTotalFree", "CaclulatedLargestFree",
                           "CaclulatedTotalReserved", "CaclulatedTotalCommit"})
    EXPECT_NE(body.find(std::string("\"") + name + "\": "), std::string::npos) << name;
  // "rss=" with an empty title prints the bare number, which atof can read directly. ps counts in
  // kilobytes, and the comparison below converts nothing, so WorkingSetSize is expected in the
  // same unit.
  ProcessRun ps = RunProcess({"/bin/ps", "-o", "rss=", "-p", std::to_string(host_.Pid())}, 5000);
  const double rss = std::atof(ps.output.c_str());
  const double workingSet = double(JsonNumber(body, "WorkingSetSize"));
  ASSERT_GT(rss, 0) << ps.output;
  // The two readings are taken at different moments, hence the tenth of leeway: for an rss of
  // 50000, anything from 45000 to 55000 passes.
  EXPECT_NEAR(workingSet, rss, rss * 0.1) << body;

  // Gaps, reserved and committed ranges cover the user address space.
  const BindingProperty parsed = std::move(ParseJson(body).value);
  const uint64_t freeTotal = parsed.GetMember("CaclulatedTotalFree").AsUInt64();
  // An exact sum, without leeway: a range counted twice or left out by the host's walk shows up
  // here. All three figures come from the same answer, so they belong to one reading.
  EXPECT_EQ(freeTotal + parsed.GetMember("CaclulatedTotalReserved").AsUInt64() +
                parsed.GetMember("CaclulatedTotalCommit").AsUInt64(),
            Platform::kUserAddressSpaceTop)
      << body;
  EXPECT_GT(parsed.GetMember("CaclulatedLargestFree").AsUInt64(), 0u) << body;
  EXPECT_LE(parsed.GetMember("CaclulatedLargestFree").AsUInt64(), freeTotal) << body;
  EXPECT_GT(parsed.GetMember("CaclulatedTotalCommit").AsUInt64(), 0u) << body;

  ProcessRun info = Call("GET", "/performance/v1/system-info");
  ASSERT_EQ(LocalApiCurl::Status(info), "200") << info.output;
  // Eight names and eight matches: dropping one name or repeating one changes the count.
  EXPECT_EQ(CountMatches(LocalApiCurl::Body(info),
                         "\"(CPUName|GPUName|OSVersion|PhysicalMemory|CoreCount|"
                         "CPUProcessorSpeed|GPUMemory|GPUDriver)\": "),
            8u)
      << info.output;
  const BindingProperty summary = std::move(ParseJson(LocalApiCurl::Body(info)).value);
  EXPECT_EQ(summary.GetMember("PhysicalMemory").AsUInt64(), FreeTotalBytes()) << info.output;
  EXPECT_EQ(summary.GetMember("CoreCount").AsUInt64(), TestSupport::LscpuCorePairs()) << info.output;
  // The log is written by another process, so the line is waited for before the file is read. The
  // expression then takes the rest of that line as the expected version.
  ASSERT_TRUE(Testing::WaitForLine(errorLog_, {"OS Version String: "}));
  std::smatch logged;
  const std::string log = ReadWholeFile(errorLog_);
  ASSERT_TRUE(std::regex_search(log, logged, std::regex("OS Version String: ([^\n]*)")));
  EXPECT_EQ(summary.GetMember("OSVersion").AsString(), logged[1].str());
  // Without this directory the test expects no graphics card to be found, which fixes the name
  // here and the member count further down. With it the values depend on the machine and are not
  // checked.
  if (!std::filesystem::exists("/sys/class/drm")) {
    EXPECT_EQ(summary.GetMember("GPUName").AsString(), "UNKNOWN");
  }

  // The full document once the survey is ready: one member per survey key.
  ASSERT_TRUE(Testing::WaitForLine(errorLog_, {"System information is ready, notifying."}, 15000));
  const BindingProperty full = GetJson("/performance/v1/system-info?full=1");
  // The full document holds this figure as a string, while the short one above holds a number.
  EXPECT_EQ(full.GetMember("mullPhysicalMemory").AsString(), std::to_string(FreeTotalBytes()));
  if (!std::filesystem::exists("/sys/class/drm")) {
    EXPECT_EQ(full.Size(), 55u);
  }
  // One value is no number at all; the other is 2^31, one more than a signed 32-bit integer can
  // hold. Both have to be refused, not cut down to something valid.
  for (const char* bad : {"?full=abc", "?full=2147483648"}) {
    ProcessRun refused = Call("GET", std::string("/performance/v1/system-info") + bad);
    EXPECT_EQ(LocalApiCurl::Status(refused), "400") << bad << refused.output;
  }
}

TEST_F(PerformanceEndToEnd, TrackedProcessIsListedOnceAndRestartKeepsItsBounds) {
  StartHost();
  const std::string pid = std::to_string(StartSleeper());
  // The second round registers the same process again. It has to succeed like the first, and the
  // count of 1 below shows that it added no second entry.
  for (int i = 0; i < 2; ++i) {
    ProcessRun added = Call("POST", "/performance/v1/process/" + pid);
    ASSERT_EQ(LocalApiCurl::Status(added), "204") << added.output;
  }
  // A negative number, a word, and 2^32, which is one too many for 32 bits and would become 0 if
  // it were truncated.
  for (const char* bad : {"-1", "abc", "4294967296"}) {
    ProcessRun refused = Call("POST", std::string("/performance/v1/process/") + bad);
    EXPECT_EQ(LocalApiCurl::Status(refused), "400") << bad << refused.output;
  }
  ProcessRun report = Call("GET", "/performance/v1/report");
  ASSERT_EQ(LocalApiCurl::Status(report), "200") << report.output;
  const std::string body = LocalApiCurl::Body(report);
  // The character after the digits is part of the pattern, so that pid 123 is not also found in
  // 1234.
  EXPECT_EQ(CountMatches(body, "\"ProcessId\": *" + pid + "[,\\s}]"), 1u) << body;
  // The host itself is the primary process and the sleeper the only secondary one.
  EXPECT_EQ(CountMatches(body, "\"ProcessType\": *\"Primary\""), 1u) << body;
  EXPECT_EQ(CountMatches(body, "\"ProcessType\": *\"Secondary\""), 1u) << body;
  EXPECT_EQ(CountMatches(body, "\"CaclulatedTotalFree\""), 1u) << body;  // the host's only

  // The status only has to differ from 200; the message is what shows that the sample bounds
  // caused the refusal.
  for (const char* bad : {"sampleCount=-1", "sampleCount=3601", "sampleLength=86401"}) {
    ProcessRun refused = Call("POST", std::string("/performance/v1/report/restart?") + bad);
    EXPECT_NE(LocalApiCurl::Status(refused), "200") << bad << refused.output;
    EXPECT_NE(refused.output.find("Invalid sample"), std::string::npos) << refused.output;
  }
  ProcessRun restarted = Call("POST", "/performance/v1/report/restart?sampleLength=1&sampleCount=5");
  ASSERT_EQ(LocalApiCurl::Status(restarted), "200") << restarted.output;
  // The restart answers with a report of its own. Two entries mean that the tracked sleeper
  // survived both the refused restarts and this one.
  EXPECT_EQ(CountMatches(LocalApiCurl::Body(restarted), "\"ProcessId\":"), 2u) << restarted.output;
}

TEST_F(PerformanceEndToEnd, BasicInfoAnswersOnceTheSurveyIsReady) {
  StartHost();
  // The survey finishes within seconds; until then the endpoint fails.
  ProcessRun basic;
  // Until the deadline, an answer is either 200, which ends the loop, or the not-ready message;
  // any other failure is reported in the round it occurs. The assertion after the loop catches a
  // survey that never became ready.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  do {
    basic = Call("GET", "/kestclient/system-info/v1/basic-info");
    if (LocalApiCurl::Status(basic) == "200") break;
    EXPECT_NE(basic.output.find("System information isn't ready yet"), std::string::npos)
        << basic.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(LocalApiCurl::Status(basic), "200") << basic.output;
  const std::string body = LocalApiCurl::Body(basic);
  const BindingProperty info = std::move(ParseJson(body).value);
  const BindingProperty& os = info.GetMember("operatingSystem");
  EXPECT_EQ(os.GetMember("platform").AsString(), "Linux") << body;
  // What python3's platform module reads from os-release and uname.
  const std::string python = ToolOutput(
      {"/usr/bin/python3", "-c",
       "import platform\n"
       "r = platform.freedesktop_os_release()\n"
       "arch = {'x86_64': 'x64', 'aarch64': 'unknown'}.get(platform.machine(), platform.machine())\n"
       "print(r.get('VERSION_ID') or r.get('VERSION_CODENAME', ''))\n"
       "print(platform.release())\n"
       "print(r.get('NAME', 'Linux') + ', ' + arch)"});
  // The script prints three lines, so the host's three values are joined in the same way, with a
  // newline after each. If python fails, its text is "", which cannot equal a string with three
  // newlines, so the check fails instead of passing on nothing.
  EXPECT_EQ(os.GetMember("versionMajor").AsString() + "\n" + os.GetMember("versionMinor").AsString() +
                "\n" + os.GetMember("edition").AsString() + "\n",
            python)
      << body;
  EXPECT_EQ(info.GetMember("physicalMemory").AsUInt64(), FreeTotalBytes()) << body;
  EXPECT_EQ(info.GetMember("physicalProcessorCores").AsUInt64(), TestSupport::LscpuCorePairs()) << body;
  EXPECT_GT(info.GetMember("processorSpeed").AsUInt64(), 0u) << body;
  EXPECT_TRUE(Testing::WaitForLine(
      errorLog_, {"System Info Module: System information is ready, notifying."}))
      << ReadWholeFile(errorLog_);
  // The closing line is awaited first, so that the whole summary is in the file before it is
  // searched and the count of its start lines is final.
  EXPECT_TRUE(Testing::WaitForLine(errorLog_, {"-----HARDWARE SUMMARY END-----"}));
  const std::string log = ReadWholeFile(errorLog_);
  EXPECT_EQ(CountMatches(log, "-----HARDWARE SUMMARY START-----"), 1u);
  const size_t memory = log.find("hw.memory.total: ");
  const size_t perf = log.find("perf.primary.");
  EXPECT_NE(memory, std::string::npos);
  EXPECT_NE(perf, std::string::npos);
  EXPECT_LT(memory, perf);  // sorted by name

  // JSON-RPC "Help" describes the endpoints and both types.
  ProcessRun help = api_.Get("/", {"-H", "content-type: application/json", "--data",
                                   R"({"jsonrpc":"2.0","id":1,"method":"Help"})"});
  ASSERT_EQ(LocalApiCurl::Status(help), "200") << help.output;
  for (const char* text :
       {"Returns process memory status",
        "Returns hardware and software specs for the machine the client is running on.",
        "Registers the process and includes it with the performance information.",
        "Returns the various performance information for the cef processes",
        "Restarts the CPU timing information and returns the results from PerfReportProcesses",
        "Get basic system information: OS, memory, processor speed, and number of physical cores",
        "User Experience Settings Operating System Information",
        "User Experience Settings System Information"})
    EXPECT_NE(help.output.find(text), std::string::npos) << text;
  // The full form adds each argument's description and the tags.
  ProcessRun full = api_.Get("/", {"-H", "content-type: application/json", "--data",
                                   R"({"jsonrpc":"2.0","id":1,"method":"Help",)"
                                   R"("params":{"format":"Full"}})"});
  ASSERT_EQ(LocalApiCurl::Status(full), "200") << full.output;
  // Held by value on purpose: the parsed document is a temporary that ends with this statement,
  // and a reference into it would dangle. The lambda below returns references into this copy.
  const BindingProperty functions =
      ParseJson(LocalApiCurl::Body(full)).value.GetMember("result").GetMember("functions");
  auto function = [&](const std::string& name) -> const BindingProperty& {
    for (const BindingProperty& record : functions.Elements())
      if (record.GetMember("name").AsString() == name) return record;
    // An unknown name yields the empty value, which the IsStructure() assertion in the loop turns
    // into a failure naming the endpoint.
    return BindingProperty::EmptyValue();
  };
  // The descriptions and the order of the arguments are compared exactly. An endpoint without the
  // tag must have an empty tag list, so an unexpected tag fails too.
  const struct {
    const char* function;
    std::vector<std::pair<std::string, std::string>> arguments;
    bool tagged;
  } expected[] = {
      {"GetPerformanceV1Memory", {}, false},
      {"GetPerformanceV1SystemInfo", {{"full", "Returns all available system information"}}, false},
      {"PostPerformanceV1ProcessByProcessId",
       {{"processId", "Id of the process to track performance information."}}, true},
      {"GetPerformanceV1Report", {}, true},
      {"PostPerformanceV1ReportRestart",
       {{"sampleLength", "Time in seconds for each CPU timing sample."},
        {"sampleCount", "Number of samples to record."}},
       true},
  };
  for (const auto& endpoint : expected) {
    SCOPED_TRACE(endpoint.function);
    const BindingProperty& record = function(endpoint.function);
    ASSERT_TRUE(record.IsStructure());
    std::vector<std::pair<std::string, std::string>> arguments;
    for (const BindingProperty& argument : record.GetMember("arguments").Elements())
      arguments.emplace_back(argument.GetMember("name").AsString(),
                             argument.GetMember("description").AsString());
    EXPECT_EQ(arguments, endpoint.arguments);
    std::vector<std::string> tags;
    for (const BindingProperty& tag : record.GetMember("tags").Elements()) tags.push_back(tag.AsString());
    EXPECT_EQ(tags, endpoint.tagged ? std::vector<std::string>{"performance"} : std::vector<std::string>{});
  }
}

// A spinning child against a sleeping one over a one-second window; a
// thousand ids of no process are refused, and a child that ends leaves the
// report at the next sample.
TEST_F(PerformanceEndToEnd, ProcessorSharesOfBusySleepingAndGoneProcesses) {
  StartHost();
  const pid_t busy = StartChild(true);
  const pid_t sleeper = StartChild(false);
  for (pid_t pid : {busy, sleeper}) {
    ProcessRun added = Call("POST", "/performance/v1/process/" + std::to_string(pid));
    ASSERT_EQ(LocalApiCurl::Status(added), "204") << added.output;
  }
  // Restarted only after both children are registered, so that the short window covers the two of
  // them.
  ProcessRun restarted = Call("POST", "/performance/v1/report/restart?sampleLength=1&sampleCount=5");
  ASSERT_EQ(LocalApiCurl::Status(restarted), "200") << restarted.output;
  // The main loop samples once a second; the share settles as the window
  // grows (a loaded 2-core machine still gives the spinner a quarter).
  double busyShare = 0, sleeperShare = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Sleeps before each reading, so at least half a second of the new window has passed. The loop
  // ends as soon as the spinner exceeds 25, and the sleeper's share is from that same round.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    busyShare = NumberOf(ReportEntry(busy).GetMember("CpuAvgTotal"));
    sleeperShare = NumberOf(ReportEntry(sleeper).GetMember("CpuAvgTotal"));
  } while (busyShare <= 25 && std::chrono::steady_clock::now() < deadline);
  EXPECT_GT(busyShare, 25);
  // A sleeper missing from the report would read as -1, so this also checks that it is listed.
  EXPECT_GE(sleeperShare, 0);
  EXPECT_LT(sleeperShare, 5);

  // Ids that name no process: from the kernel's limit up, which it never
  // hands out (ids just below it are soon reused on a busy machine).
  std::vector<std::string> paths;
  const long pidMax = std::atol(ReadWholeFile("/proc/sys/kernel/pid_max").c_str());
  // An unreadable file makes atol return 0, which stops the test here before it posts low ids that
  // may belong to real processes.
  ASSERT_GT(pidMax, 1);
  // With a limit of 32768, for example, the ids run from 32768 to 33767.
  for (long id = pidMax; paths.size() < 1000; ++id)
    paths.push_back("/performance/v1/process/" + std::to_string(id));
  const auto added = CallAll("POST", paths);
  // One answer per path, or the loop below would pass over requests that got none.
  ASSERT_EQ(added.size(), paths.size());
  for (const auto& [status, body] : added) {
    // Any 2xx status counts as acceptance. A transfer without an answer has status 000 and passes
    // this line, but then lacks the message looked for next.
    ASSERT_NE(status.substr(0, 1), "2") << body;
    ASSERT_NE(body.find(": no running process"), std::string::npos) << body;
  }
  const BindingProperty report = GetJson("/performance/v1/report");
  // None of the thousand refused ids may have left an entry behind.
  EXPECT_EQ(report.Size(), 3u);  // the host and the two children
  EXPECT_EQ(LocalApiCurl::Status(Call("GET", "/performance/v1/memory")), "200");

  // The sleeper ends (and is reaped): gone at the next one-second sample.
  kill(sleeper, SIGKILL);
  // Until it is reaped, a killed child remains as a zombie that still holds its pid, so the wait
  // has to come before the report is expected to drop it.
  waitpid(sleeper, nullptr, 0);
  // The pid is free for reuse from now on, so TearDown must not signal it.
  children_.erase(std::find(children_.begin(), children_.end(), sleeper));
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ReportEntry(sleeper).IsStructure() && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Asked afresh, because the loop above also ends when its five seconds run out. The spinner must
  // still be listed, so only the ended process was dropped.
  EXPECT_FALSE(ReportEntry(sleeper).IsStructure());
  EXPECT_TRUE(ReportEntry(busy).IsStructure());
}

TEST_F(PerformanceEndToEnd, HeldSurveyAnnouncesBasicInfoOnce) {
  // Held long enough that the peer's call comes before the survey is ready
  // on a loaded machine too (its interpreter, TLS and WebSocket opening
  // took more than 4 s there once).
  StartHost({"--survey-delay-ms=10000"});
  // The minute allowed here has to exceed the ten-second hold by enough for the script to start,
  // connect and receive the event.
  ProcessRun peer = RunProcess({"/usr/bin/python3", "-B",
                                std::string(KEST_SOURCE_DIR) + "/tests/scripts/localapi_peer.py",
                                api_.Port(), install_.Ca(), kPerformanceToken, "system-info-event"},
                               60000);
  EXPECT_EQ(peer.status, 0) << peer.output;
  EXPECT_TRUE(Testing::WaitForLine(errorLog_, {"-----HARDWARE SUMMARY END-----"}));
  const std::string log = ReadWholeFile(errorLog_);
  // The dots are escaped because the text is used as a regular expression. A count of 1 shows that
  // the early call did not cause a second notification.
  EXPECT_EQ(CountMatches(log, "System Info Module: System information is ready, notifying\\."), 1u);
  EXPECT_EQ(CountMatches(log, "-----HARDWARE SUMMARY START-----"), 1u);
}

// Four connections ask for every figure while the survey is held: each
// answer is whole, basic-info fails until the survey is ready, and the full
// document is empty until then.
TEST_F(PerformanceEndToEnd, RequestsFromSeveralConnectionsDuringAHeldSurvey) {
  StartHost({"--survey-delay-ms=1500"});
  const std::vector<std::string> paths = {
      "/kestclient/system-info/v1/basic-info", "/performance/v1/system-info?full=1",
      "/performance/v1/memory", "/performance/v1/report", "/performance/v1/system-info"};
  // Sized before the threads start and not resized after, so each thread can write to its own
  // element without a lock. The elements are read only after all the joins.
  std::vector<std::vector<std::pair<std::string, std::string>>> answers(4);
  std::vector<std::thread> connections;
  for (auto& answer : answers) connections.emplace_back([&] { answer = CallAll("GET", paths); });
  for (std::thread& connection : connections) connection.join();
  const uint64_t memory = FreeTotalBytes();
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      const auto& [status, body] = answer[i];
      BindingResult parsed = ParseJson(body);
      ASSERT_TRUE(parsed.Succeeded()) << body;
      // Only basic-info may fail, and only with this message. Its answer can fall on either side
      // of the survey's end, so both outcomes are accepted, as is an empty full document below.
      if (i == 0 && status != "200") {
        EXPECT_NE(body.find("System information isn't ready yet"), std::string::npos) << body;
        continue;
      }
      ASSERT_EQ(status, "200") << body;
      const BindingProperty& value = parsed.value;
      if (i == 0) {
        EXPECT_EQ(value.GetMember("physicalMemory").AsUInt64(), memory) << body;
      }
      if (i == 1 && value.Size() != 0) {
        EXPECT_EQ(value.GetMember("mullPhysicalMemory").AsString(), std::to_string(memory)) << body;
      }
      if (i == 2) {
        EXPECT_TRUE(value.HasMember("CaclulatedTotalCommit")) << body;
      }
      // This test registers no process, so the report holds the host alone.
      if (i == 3) {
        EXPECT_EQ(value.Size(), 1u) << body;
      }
      if (i == 4) {
        EXPECT_EQ(value.GetMember("PhysicalMemory").AsUInt64(), memory) << body;
      }
    }
  }
  EXPECT_TRUE(Testing::WaitForLine(errorLog_, {"-----HARDWARE SUMMARY END-----"}, 15000));
  // Requests from four connections must not have started the survey's summary more than once.
  EXPECT_EQ(CountMatches(ReadWholeFile(errorLog_), "-----HARDWARE SUMMARY START-----"), 1u);
}

TEST_F(PerformanceEndToEnd, QuitSendsTheHardwarePerformanceEvent) {
  // The certificates and the sink have to be ready before the host starts, because their path and
  // address are passed to it as options.
  ASSERT_TRUE(TelemetryTesting::SharedTestPki().ok);
  TelemetryTesting::HttpsSink sink;
  ASSERT_TRUE(sink.Running());
  StartHost({"--telvar-endpoint=" + sink.Url(),
             "--telvar-ca=" + TelemetryTesting::SharedTestPki().caCertificate});
  ASSERT_TRUE(Testing::WaitForLine(errorLog_, {"-----HARDWARE SUMMARY END-----"}));
  // The event under test is sent on quitting, so the host is stopped here and not in TearDown; the
  // flag below keeps TearDown from stopping it again.
  EXPECT_EQ(host_.Stop(), 1) << ReadWholeFile(errorLog_);
  started_ = false;

  // Points into records, which is refilled only while this is still null. Once a match is found
  // the vector must stay unchanged, since the checks below read through the pointer.
  const BindingProperty* found = nullptr;
  std::vector<BindingProperty> records;
  // The message types of the latest round, kept to show what did arrive if the expected event did
  // not.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (found == nullptr && std::chrono::steady_clock::now() < deadline) {
    records = sink.Records();
    seen.clear();
    for (const BindingProperty& post : records)
      for (const BindingProperty& event : post.GetMember("events").Elements()) {
        seen += event.GetMember("messageType").AsString() + " ";
        // Only the end of the type is compared, so a prefix before the event's name does not
        // matter.
        if (event.GetMember("messageType").AsString().ends_with("hardware_performance"))
          found = &event;
      }
    if (found == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(found, nullptr) << seen;
  for (const char* name : {"hw.memory.total", "hw.cpu.sseversion", "hw.graphics.displaywidth1",
                           "perf.primary.cpuavg", "perf.primary.memorypagedpeak"})
    EXPECT_TRUE(found->HasMember(name)) << name;
  const std::string log = ReadWholeFile(errorLog_);
  EXPECT_NE(log.find("Process Memory:"), std::string::npos);
  EXPECT_NE(log.find("Process Info:"), std::string::npos);
}

}  // namespace
}  // namespace Kest
