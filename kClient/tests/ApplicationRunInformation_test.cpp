/*
 * Runs the Application against a real lockfile in a scratch folder and checks who holds the
 * singleton role, what the file says meanwhile and which run result follows. The fixture builds an
 * Application per run, switches on its process singleton and reads the lockfile from inside the
 * main loop, since that is the moment when a successful run holds it. Tests that need a rival take
 * the lock first through LockFile in this same process. The last test starts no run and works
 * directly on the token set and cookie jar behind the run information calls.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/LockFile.h"
#include "foundation/tests/CapturedLog.h"
#include "kClient/Application.h"
#include "kClient/tests/HostTestSupport.h"
#include "kClient/tests/ModuleTestHost.h"
#include "kClient/tests/SettingsTestSupport.h"
#include "services/Tracing.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so callers can't tell a missing file from
// an empty one by this alone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ApplicationSingleton : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.installRoot = dir_.Path().string();
    options_.applicationName = "app";
    options_.launchUx = false;
  }

  // Runs an Application with the real singleton; its main loop records the
  // lockfile and quits.
  RunResult Run(std::vector<std::string> arguments) {
    // The fixture's options keep these arguments after the call; the next call replaces them.
    options_.arguments = std::move(arguments);
    Application::Seams seams;
    seams.MainLoop = [this](Application& app) {
      seenLine_ = ReadFile(Lockfile());
      app.SetExitAction(kExitQuit);
    };
    Application app(options_, nullptr, nullptr, tracing_, seams);
    // The singleton and the port must be set before Run, because the lockfile line carries the
    // port and is already written when the main loop reads it.
    app.UseProcessSingleton("");
    app.SetPort(port_);
    RunResult result;
    app.Run(result);
    return result;
  }
  std::string Lockfile() const { return dir_ / "lockfile"; }

  // A loopback port free a moment ago: the cases run side by side.
  static uint16_t UnusedLoopbackPort() {
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back. The socket is closed before returning, which releases the port for the Application.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(fd);
    return ntohs(address.sin_port);
  }

  LogEverything logging_;
  Tracing tracing_{Testing::QuietTracing()};
  SettingsTesting::ScratchFolder dir_;
  ApplicationOptions options_;
  // Stays empty when the main loop did not run, and also when the lockfile it read was empty.
  std::string seenLine_;
  uint16_t port_ = UnusedLoopbackPort();
};

TEST_F(ApplicationSingleton, TheRunHoldsTheLockfileAndDeletesIt) {
  const RunResult result = Run({});
  EXPECT_EQ(result.code, kRunQuit);
  // "name:pid:port:credential:https" with a 22-character credential.
  const std::string prefix =
      "app:" + std::to_string(getpid()) + ":" + std::to_string(port_) + ":";
  // rfind with position 0 matches only at the start of the line, so this is a prefix test.
  ASSERT_EQ(seenLine_.rfind(prefix, 0), 0u) << seenLine_;
  // After the prefix come the 22 characters of the credential and the 6 of ":https"; nothing may
  // follow, not even a newline.
  ASSERT_EQ(seenLine_.size(), prefix.size() + 22 + 6) << seenLine_;
  EXPECT_EQ(seenLine_.substr(seenLine_.size() - 6), ":https");
  EXPECT_FALSE(fs::exists(Lockfile()));
}

TEST_F(ApplicationSingleton, ARunThatCannotTakeTheRoleEndsAsAlreadyRunning) {
  // The holder lives to the end of the test, so the lock stays taken during the whole run below.
  auto holder = LockFile::TryAcquire(Lockfile());
  ASSERT_NE(holder, nullptr);
  // The line names this very process as the owner, with port 1 and a credential of "c", so any
  // rewrite by the second run would show in the final comparison.
  const std::string line = "app:" + std::to_string(getpid()) + ":1:c:https";
  std::ofstream(Lockfile(), std::ios::binary) << line;
  CapturedLog log;
  // Auto-kill: no hand-over; this process is never killed, and the lock
  // stays with its holder.
  const RunResult result = Run({"--auto-kill"});
  EXPECT_EQ(result.code, kRunQuit);
  CapturedLog::Line found;
  EXPECT_TRUE(log.Find("Couldn't kill all processes", &found));
  EXPECT_TRUE(log.Find("Client already running, exiting.", &found));
  EXPECT_EQ(seenLine_, "");  // the main loop never ran
  EXPECT_EQ(ReadFile(Lockfile()), line);
}

TEST_F(ApplicationSingleton, MultipleClientsSkipTheSingleton) {
  auto holder = LockFile::TryAcquire(Lockfile());
  ASSERT_NE(holder, nullptr);
  const RunResult result = Run({"--allow-multiple-clients"});
  EXPECT_EQ(result.code, kRunQuit);
  // The run's main loop did execute here and read the file; had this run written its own line,
  // seenLine_ would hold it.
  EXPECT_EQ(seenLine_, "");  // the holder's empty file
}

TEST_F(ApplicationSingleton, TokenEndpointsChangeTheApplicationsTokenSet) {
  Application app(options_, nullptr, nullptr, tracing_, {});
  TestHostAuth auth;
  auth.Install(app.Server());
  RunInformation& run = app.GetRunInformation();
  EXPECT_EQ(&run, &app.GetRunInformation());
  RemotingRequestContext inProcess;
  // The set is keyed by the hash of user name and token, not by the token as given, so membership
  // is checked with the derived value.
  const std::string derived = app.Server().HashPassword(kHostUserName, "abc");
  ASSERT_TRUE(run.AddAuthToken(&inProcess, "abc").status.Succeeded());
  EXPECT_TRUE(app.HasAuthToken(derived));
  // Adding a token twice is a conflict and removing one that is gone is not found; neither changes
  // the set.
  EXPECT_EQ(run.AddAuthToken(&inProcess, "abc").http.status, 409);
  ASSERT_TRUE(run.RemoveAuthToken(&inProcess, "abc").status.Succeeded());
  EXPECT_FALSE(app.HasAuthToken(derived));
  EXPECT_EQ(run.RemoveAuthToken(&inProcess, "abc").http.status, 404);
  // The reset hands back the jar that GetCookieJar then points to, and it starts without cookies.
  CookieJar& jar = app.ResetCookieJar();
  EXPECT_EQ(app.GetCookieJar(), &jar);
  EXPECT_TRUE(jar.GetCookies().empty());
}

}  // namespace
}  // namespace Kest::Client
