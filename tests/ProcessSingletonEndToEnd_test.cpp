// The process singleton across processes: a holder that is this test
// program started again (so it may be ended as a host), the test host's
// POST /kestclient/new-args over HTTPS as the running instance's API, and a
// python3 probe of the lock.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/Logger.h"
#include "foundation/Process.h"
#include "foundation/tests/CapturedLog.h"
#include "kClient/process/ProcessSingleton.h"
#include "kClient/tests/HostTestSupport.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Client::ProcessSingleton;
using Testing::ReadWholeFile;
using Testing::TestHost;
namespace fs = std::filesystem;

// When this variable is set, SetUp turns the process into the holder instead of running a test.
// StartHolder sets it just long enough to start the child.
constexpr const char* kHolderVariable = "KEST_SINGLETON_HOLDER";
// The test host accepts this token, so a holder's line must carry it for arguments to be handed
// over.
constexpr const char* kToken = "abcdefghijklmnopqrstuv";

// The predicate is tried before the clock is looked at, so a condition that already holds returns
// at once. Otherwise it is tried about every 10 ms until the limit.
template <typename Predicate>
bool WaitFor(Predicate predicate, int ms = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The holder: this program started again by StartHolder, running the
// same test with the variable set ("folder|port|credential|scheme"). It
// takes the role for the folder, reports "held" or "refused" in
// folder/held and keeps it until killed or 60 s have passed.
[[noreturn]] void HoldTheRole(const char* spec) {
  std::vector<std::string> parts;
  std::stringstream in(spec);
  // An empty field between two bars is kept, but an empty last one is lost: "a|b|c|" gives three
  // parts and ends the process with status 2.
  for (std::string part; std::getline(in, part, '|');) parts.push_back(part);
  if (parts.size() != 4) std::_Exit(2);
  // The local variable keeps the singleton, and with it the lock, alive through the sleep below.
  auto singleton = Client::MakeProcessSingleton(parts[0], "app", static_cast<uint16_t>(std::stoi(parts[1])),
                                                parts[2], parts[3] == "http", false, {});
  // The temporary stream closes at the end of this statement, so the word is on disk before the
  // long sleep. A reader may still catch the file empty, which is why StartHolder waits for text.
  std::ofstream(parts[0] + "/held") << (singleton != nullptr && singleton->HoldsLock() ? "held" : "refused");
  // The limit ends a holder whose parent died before it could kill it.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  // _Exit skips destructors and the rest of the test run, so the child never reaches TearDown,
  // which would delete folders.
  std::_Exit(0);
}

// Two processes share the part of the running instance: the holder owns the lock, while its
// lockfile line names the port of the test host, which answers requests. The usual order is
// StartHost, StartHolder with the host's port, then an attempt by Second in this process. Because
// the two are separate, the holder can be killed while the host lives on, or the host stopped
// while the lock stays held.
class ProcessSingletonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must come first: in the restarted child it never returns, so the child makes no folder
    // and runs no test body.
    if (const char* spec = std::getenv(kHolderVariable)) HoldTheRole(spec);
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // literal.
    char folder[] = "/tmp/kest-singleton-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    dir_ = folder;
    ASSERT_TRUE(GenerateLocalTlsCredentials(dir_ + "/tls"));
  }
  void TearDown() override {
    // The holder is ended and waited for before the folder with its lockfile is removed.
    if (!holder_.IsEmpty()) {
      TerminateProcessHandle(holder_);
      WaitForProcessExit(holder_, 10000);
    }
    fs::remove_all(dir_);
  }

  bool StartHost() {
    host_.SetErrorOutput(dir_ + "/host.log");
    return host_.Start({std::string("--token=") + kToken, "--tls-cert=" + dir_ + "/tls/" + kTlsCertificateFileName,
                        "--tls-key=" + dir_ + "/tls/" + kTlsKeyFileName});
  }
  // Starts this program again as the holder of the role, its line naming
  // port and credential.
  void StartHolder(uint16_t port, const std::string& credential) {
    char self[4096];
    ASSERT_TRUE(GetCurrentProcessImagePath(sizeof self, self));
    // The fields are split at the bars by HoldTheRole, so neither folder nor credential may
    // contain one. An example is "/tmp/x|8080|token|https".
    const std::string spec = dir_ + "|" + std::to_string(port) + "|" + credential + "|https";
    ::setenv(kHolderVariable, spec.c_str(), 1);
    // The filter names the running test, so the child enters this same fixture and reaches the
    // check in SetUp.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    // The child inherits the variable, so it is set just before the spawn and removed right after,
    // whether or not the spawn worked.
    const bool started = processSpawnA(self, nullptr, {filter}, &holder_);
    ::unsetenv(kHolderVariable);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitFor([this] { return !ReadWholeFile(dir_ + "/held").empty(); }));
    ASSERT_EQ(ReadWholeFile(dir_ + "/held"), "held");
  }
  // The line reads name, process id, port, credential and scheme. It assumes the holder was
  // started with kToken.
  std::string HolderLine(uint16_t port) const {
    return "app:" + std::to_string(holder_.GetId()) + ":" + std::to_string(port) + ":" + kToken + ":https";
  }
  // It competes for the same folder and uses the authority file to check the host's certificate.
  std::unique_ptr<ProcessSingleton> Second() const {
    return std::make_unique<ProcessSingleton>(dir_, dir_ + "/tls/" + kTlsAuthorityFileName);
  }
  static bool Logged(const CapturedLog& log, const std::string& text) {
    CapturedLog::Line line;
    return log.Find(text, &line);
  }
  std::string Lockfile() const { return ReadWholeFile(dir_ + "/lockfile"); }
  // It matches the tests' calls with "app", "own" and http set to false: port 2 gives
  // "app:<pid>:2:own:https".
  std::string OwnLine(uint16_t port) const {
    return "app:" + std::to_string(::getpid()) + ":" + std::to_string(port) + ":own:https";
  }

  LogEverything logging_;
  std::string dir_;
  TestHost host_;
  ProcessHandle holder_;
};

TEST_F(ProcessSingletonEndToEnd, ASecondStartHandsItsArgumentsOver) {
  ASSERT_TRUE(StartHost());
  StartHolder(host_.Port(), kToken);
  const std::string line = HolderLine(host_.Port());
  ASSERT_EQ(Lockfile(), line);

  // Another process cannot take the lock while the holder lives.
  const Testing::ProcessRun probe = Testing::RunProcess(
      {"/usr/bin/python3", "-c",
       "import fcntl,os,struct,sys\n"
       "fd=os.open(sys.argv[1],os.O_RDWR)\n"
       "try:\n fcntl.fcntl(fd,fcntl.F_OFD_SETLK,struct.pack('hhqqii',fcntl.F_WRLCK,0,0x7FFFFFFF00000000,1,0,0))\n"
       "except BlockingIOError: sys.exit(11)\n",
       dir_ + "/lockfile"},
      10000);
  // The probe exits with 11 only if the lock is refused. Getting the lock gives 0 and another
  // python error gives 1, so neither passes for a held lock.
  EXPECT_EQ(probe.status, 11) << probe.output;

  CapturedLog log;
  auto second = Second();
  // With auto-kill off, a holder that can be reached gets the arguments and keeps its role.
  EXPECT_EQ(second->AcquireProcessSingleton("app", 2, "own", false, false, {"--foo"}),
            Client::SingletonOutcome::kRunning);
  EXPECT_TRUE(Logged(log, "Did not initially acquire process singleton"));
  EXPECT_TRUE(Logged(log, "Connection to other Vantor Client succeeded"));
  EXPECT_TRUE(Logged(log, "Message to other Vantor Client succeeded"));
  EXPECT_TRUE(Logged(log, "Did not acquire process singleton"));
  EXPECT_FALSE(Logged(log, "Killing"));
  EXPECT_EQ(Lockfile(), line);
  EXPECT_TRUE(IsProcessHandleRunning(holder_));
  // The host writes its log in another process, so the line may appear a little after the call
  // returns.
  EXPECT_TRUE(WaitFor([this] { return ReadWholeFile(dir_ + "/host.log").find("Processing 1 new args") != std::string::npos; }));
}

TEST_F(ProcessSingletonEndToEnd, AutoKillEndsTheHolderAndWritesTheNewLine) {
  // No host runs in this test. With auto-kill on, the holder is ended without being contacted, so
  // the port in its line does not matter.
  StartHolder(1, kToken);
  CapturedLog log;
  auto second = Second();
  EXPECT_EQ(second->AcquireProcessSingleton("app", 2, "own", false, true, {}),
            Client::SingletonOutcome::kAcquired);
  EXPECT_FALSE(Logged(log, "Bringing other Vantor Client window"));
  EXPECT_TRUE(Logged(log, "Killing other Vantor Client " + std::to_string(holder_.GetId())));
  EXPECT_FALSE(Logged(log, "Couldn't kill all processes"));
  EXPECT_FALSE(Logged(log, "didn't exit"));
  EXPECT_TRUE(Logged(log, "Acquired process singleton"));
  EXPECT_FALSE(IsProcessHandleRunning(holder_));
  EXPECT_EQ(Lockfile(), OwnLine(2));
  // Giving up the role removes the lockfile.
  second.reset();
  EXPECT_FALSE(fs::exists(dir_ + "/lockfile"));
}

// A wrong credential: the host refuses the connection, so the holder is
// treated as unreachable and replaced.
TEST_F(ProcessSingletonEndToEnd, AnUnreachableHolderIsReplaced) {
  ASSERT_TRUE(StartHost());
  StartHolder(host_.Port(), "not-the-token");
  CapturedLog log;
  auto second = Second();
  // The contact attempts go on until the budget is spent, so 600 ms keeps this test short.
  second->SetForwardBudgetForTesting(600);
  EXPECT_EQ(second->AcquireProcessSingleton("app", 3, "own", false, false, {"--foo"}),
            Client::SingletonOutcome::kAcquired);
  EXPECT_TRUE(Logged(log, "Connection to other Vantor Client failed"));
  EXPECT_TRUE(Logged(log, "Ran out of time while attempting to contact other Vantor Client"));
  EXPECT_TRUE(Logged(log, "Killing other Vantor Client " + std::to_string(holder_.GetId())));
  EXPECT_EQ(Lockfile(), OwnLine(3));
  // The refused connection must not have delivered the arguments.
  EXPECT_EQ(ReadWholeFile(dir_ + "/host.log").find("new args"), std::string::npos);
}

// A stopped host accepts the connection but never answers: the whole
// budget of 5,000 ms passes before the take-over.
TEST_F(ProcessSingletonEndToEnd, AStoppedHostIsReplacedAfterTheBudget) {
  ASSERT_TRUE(StartHost());
  StartHolder(host_.Port(), kToken);
  // The kernel still completes connections for a stopped process, but nothing reads or answers
  // them.
  ASSERT_EQ(::kill(host_.Pid(), SIGSTOP), 0);
  CapturedLog log;
  auto second = Second();
  const auto start = std::chrono::steady_clock::now();
  // The outcome is kept and checked later so that the host is resumed first, whatever the result.
  const bool acquired = second->AcquireProcessSingleton("app", 4, "own", false, false, {"--foo"}) ==
                        Client::SingletonOutcome::kAcquired;
  const auto spent = std::chrono::steady_clock::now() - start;
  ::kill(host_.Pid(), SIGCONT);
  EXPECT_TRUE(acquired);
  // The lower bound proves that the whole budget was used. The upper one leaves 7 s for ending the
  // holder and taking the lock.
  EXPECT_GE(spent, std::chrono::milliseconds(5000));
  EXPECT_LT(spent, std::chrono::milliseconds(12000));
  EXPECT_TRUE(Logged(log, "Ran out of time while attempting to contact other Vantor Client"));
  EXPECT_TRUE(Logged(log, "Killing other Vantor Client " + std::to_string(holder_.GetId())));
  EXPECT_EQ(Lockfile(), OwnLine(4));
}

}  // namespace
}  // namespace Kest
