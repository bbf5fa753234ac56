// The files the host keeps, each under the faults that cut its writing short:
// a full disk (RLIMIT_FSIZE, SIGXFSZ ignored) and SIGKILL at a chosen
// instant. Each row drives its fault on the built host and then checks that
// the next start serves, with what was whole before still there.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// First: its helpers name Kest::Testing, which HostProgram.h's
// Kest::Host::Testing would hide.
#include "apps/host/tests/SelfUpdateFixture.h"
#include "apps/host/tests/HostProgram.h"
#include "tests/HostInstall.h"
#include "tests/PeerProcess.h"

namespace Kest::Host {
namespace {

namespace fs = std::filesystem;
using namespace SelfUpdateTesting;

using Clock = std::chrono::steady_clock;

// The install settings file the bundled system.yaml names.
constexpr const char* kSettings = "VantorClientInstallSettings.yaml";

// Runs "$@" with SIGXFSZ ignored (a write past the limit then fails with
// EFBIG instead of ending the process).
constexpr const char* kIgnoreXfsz = "trap '' XFSZ; exec \"$@\"";
// The same under a file-size limit ($1 bytes) and at most $2 s; the output
// goes through a pipe, which the limit does not cut; the program's exit code.
constexpr const char* kLimited =
    "trap '' XFSZ; limit=$1; seconds=$2; shift 2; "
    "timeout -s KILL \"$seconds\" prlimit --fsize=\"$limit\" -- \"$@\" 2>&1 | cat; "
    "exit ${PIPESTATUS[0]}";

std::vector<std::string> Prepend(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Polls (every millisecond, at most timeoutMs) until ready holds.
bool PollUntil(const std::function<bool()>& ready, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool AnyFileEndingWith(const std::string& folder, const std::string& suffix) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().ends_with(suffix)) return true;
  }
  return false;
}

// Whether folder holds a save's file of the settings file (of process pid
// when it is not 0): a save under way, or one a kill cut.
bool AnySaveFile(const std::string& folder, pid_t pid = 0) {
  const std::string prefix =
      std::string(kSettings) + "." + (pid != 0 ? std::to_string(pid) + "." : "");
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) return true;
  }
  return false;
}

// A process id that no process has (one that has just ended and been reaped).
pid_t EndedPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class HostFilesTest : public SelfUpdateTest {
 protected:
  // Drives the rows of the self-update's program (updates) or those of the
  // other files, each on a fresh installation, and checks the next start.
  void RunRows(bool updates);

  // A fresh installation named name: the bundled system.yaml and plugins,
  // the built host as VantorClient.exe.
  std::string Fresh(const std::string& name) {
    const std::string folder = work_.File("rows/" + name);
    fs::create_directories(folder);
    fs::copy_file(KEST_SOURCE_DIR "/apps/host/install/system.yaml", folder + "/system.yaml");
    fs::copy(KEST_SOURCE_DIR "/apps/host/install/Plugins", folder + "/Plugins",
             fs::copy_options::recursive);
    Testing::InstallHost(folder, "VantorClient.exe");
    return folder;
  }

  static std::vector<std::string> HostArgv(const std::string& folder,
                                           const std::vector<std::string>& extra = {}) {
    return Prepend({folder + "/VantorClient.exe", "--headless", "--no-kups"}, extra);
  }

  // Starts the host with SIGXFSZ ignored; its pid (0 when it did not start).
  static pid_t Start(const std::string& folder, const std::vector<std::string>& extra = {}) {
    return Testing::StartProgram(Prepend({"/bin/sh", "-c", kIgnoreXfsz, "sh"}, HostArgv(folder, extra)),
                                 {}, folder + ".out");
  }

  // Runs the host under a file-size limit of bytes, at most 30 s.
  static Testing::RunOutcome RunLimited(const std::string& folder, uint64_t bytes,
                                        const std::vector<std::string>& extra = {}) {
    return Testing::RunProgram(
        Prepend({"/bin/bash", "-c", kLimited, "bash", std::to_string(bytes), "30"},
                HostArgv(folder, extra)),
        {}, folder + ".out");
  }

  // The lockfile pieces of host pid once they name its port; empty when
  // they did not come within 30 s or the host ended (a lockfile a killed
  // host left names that host).
  static std::vector<std::string> WaitServing(const std::string& folder, pid_t pid) {
    std::vector<std::string> lock;
    PollUntil(
        [&] {
          lock = Testing::ReadLockfile(folder + "/lockfile");
          if (!lock.empty() && lock[1] == std::to_string(pid) && lock[2] != "0") return true;
          lock.clear();
          return ::Kest::Testing::ProcessEnded(pid);
        },
        30000);
    return lock;
  }

  // WaitServing, then until the local API answers (the lockfile may come
  // before its socket listens); empty when it did not within 30 s.
  static std::vector<std::string> WaitAnswering(const std::string& folder, pid_t pid) {
    std::vector<std::string> lock = WaitServing(folder, pid);
    std::string status;
    for (int i = 0; !lock.empty() && i < 100 && status != "200"; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = Status(Curl(folder, lock, "/kestclient/app-port"));
    }
    if (status != "200") lock.clear();
    return lock;
  }

  // curl to the host of lock; the body, then the status on its own line.
  static ::Kest::Testing::ProcessRun Curl(const std::string& folder,
                                          const std::vector<std::string>& lock,
                                          const std::string& path,
                                          const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert",
                                     folder + "/localapi/ca.pem", "-u", "kest:" + lock[3], "-w",
                                     "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:" + lock[2] + path);
    return ::Kest::Testing::RunProcess(argv, 30000);
  }
  static std::string Status(const ::Kest::Testing::ProcessRun& run) {
    return run.output.substr(run.output.rfind('\n') + 1);
  }
  static std::string Body(const ::Kest::Testing::ProcessRun& run) {
    return run.output.substr(0, run.output.rfind('\n'));
  }

  // Writes the install setting key (a JSON value); the answer's status.
  static std::string Post(const std::string& folder, const std::vector<std::string>& lock,
                          const std::string& key, const std::string& json,
                          std::string* body = nullptr) {
    // The value goes through a file: it may be larger than an argument.
    const std::string file = folder + ".body";
    std::ofstream(file, std::ios::trunc) << json;
    auto posted = Curl(folder, lock, "/data-store/v1/install-settings/" + key,
                       {"-X", "POST", "-H", "content-type: application/json", "--data-binary",
                        "@" + file});
    if (body != nullptr) *body = Body(posted);
    return Status(posted);
  }

  // Stops the host with SIGTERM; its exit code.
  static int Stop(pid_t pid, const std::string& folder) {
    kill(pid, SIGTERM);
    return Testing::WaitProgram(pid, folder + ".out").exitCode;
  }

  // Kills the host the instant ready holds (polled every millisecond, at
  // most 60 s); whether it held before the host ended.
  static bool KillWhen(pid_t pid, const std::function<bool()>& ready) {
    int status = 0;
    const bool held = PollUntil([&] { return ready() || waitpid(pid, &status, WNOHANG) != 0; },
                                60000) &&
                      ready();
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return held;
  }

  // A start that serves: the lockfile names its port, the local API answers
  // with the lockfile's credential, and SIGTERM ends it with 0. Then, for
  // each key of values, the value read back.
  void ExpectNextStartServes(const std::string& folder,
                             const std::vector<std::pair<std::string, std::string>>& values = {}) {
    const pid_t pid = Start(folder);
    ASSERT_NE(pid, 0);
    const std::vector<std::string> lock = WaitAnswering(folder, pid);
    if (lock.empty()) {
      kill(pid, SIGKILL);
      const auto outcome = Testing::WaitProgram(pid, folder + ".out");
      FAIL() << "no local API answered; exit " << outcome.exitCode << "\n"
             << outcome.output << LogText(folder);
    }
    for (const auto& [key, json] : values) {
      const auto read = Curl(folder, lock, "/data-store/v1/install-settings/" + key);
      EXPECT_EQ(Body(read), json) << key;
    }
    EXPECT_EQ(Stop(pid, folder), 0);
  }

  // A first run that makes the local API's files and the settings file.
  void FirstRun(const std::string& folder) {
    const pid_t pid = Start(folder);
    ASSERT_NE(pid, 0);
    ASSERT_FALSE(WaitServing(folder, pid).empty()) << LogText(folder);
    ASSERT_EQ(Stop(pid, folder), 0);
  }

  // An installation for a self-update of release_ (built once; its URL in
  // url_): the built host as VantorClient.exe.
  std::string ForUpdate(const std::string& name) {
    const std::string folder = work_.File("rows/" + name);
    Install(folder, ClientSettings());
    if (url_.empty()) {
      // A release holds the installation's system.yaml, as a real one does.
      fs::copy_file(folder + "/system.yaml", release_ + "/system.yaml");
      url_ = Build(release_);
    }
    return folder;
  }

  std::vector<std::string> UpdateArgv(const std::string& folder) const {
    return {folder + "/VantorClient.exe", "--self-update-url=" + url_, "--headless"};
  }

  // The program the next start runs is whole, the old one or the new one,
  // and executable; a self-update with room then finishes.
  void ExpectProgramStarts(const std::string& folder) {
    const std::string program = folder + "/VantorClient.exe";
    std::error_code missing;
    EXPECT_TRUE(SameFiles(kHost, program) || SameFiles(release_ + "/VantorClient.exe", program))
        << "VantorClient.exe is " << fs::file_size(program, missing) << " bytes";
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
    const auto run =
        Testing::RunProgram(Prepend({"/bin/sh", "-c", kIgnoreXfsz, "sh"}, UpdateArgv(folder)),
                            {}, folder + ".out");
    EXPECT_EQ(run.exitCode, 0) << run.output << LogText(folder);
    ExpectReleaseIn(folder);
  }

  std::string url_;

  // Whether the local API's default set is whole (three files) or absent.
  static bool CredentialsWholeOrAbsent(const std::string& folder) {
    int present = 0;
    for (const char* name : {"ca.pem", "server.pem", "server-key.pem"}) {
      present += fs::exists(folder + "/localapi/" + name) ? 1 : 0;
    }
    return (present == 0 || present == 3) && !AnyFileEndingWith(folder + "/localapi", ".tmp");
  }
};

void HostFilesTest::RunRows(bool updates) {
  using Values = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* name;
    // Drives the fault on a fresh installation; the settings the next start
    // must read back.
    std::function<Values(const std::string& folder)> fault;
    // What else the next start must have done, checked after it.
    std::function<void(const std::string& folder)> after = nullptr;
    // A self-update's installation: the next start runs the self-update
    // again, with room, and it must finish.
    bool update = false;
  };
  pid_t killed = 0;
  std::string unreadable;
  const std::string kept = "\"" + std::string(300, 'k') + "\"";
  const Row rows[] = {
      {"lockfile on a full disk",
       [&](const std::string& folder) -> Values {
         FirstRun(folder);
         const auto outcome = RunLimited(folder, 0);
         EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
         EXPECT_NE(outcome.output.find("lockfile"), std::string::npos) << outcome.output;
         EXPECT_NE(outcome.output.find("File too large"), std::string::npos) << outcome.output;
         EXPECT_FALSE(fs::exists(folder + "/lockfile"));
         return {};
       }},
      {"local API files: a first run on a full disk",
       [&](const std::string& folder) -> Values {
         // Room for the key and the authority, not for the certificate.
         RunLimited(folder, 1400);
         EXPECT_TRUE(CredentialsWholeOrAbsent(folder));
         return {};
       }},
      {"local API files: a first run killed once ca.pem is there",
       [&](const std::string& folder) -> Values {
         const pid_t pid = Start(folder);
         EXPECT_TRUE(KillWhen(pid, [&] { return fs::exists(folder + "/localapi/ca.pem"); }));
         return {};
       }},
      {"local API files: ca.pem alone",
       [&](const std::string& folder) -> Values {
         FirstRun(folder);
         fs::remove(folder + "/localapi/server.pem");
         fs::remove(folder + "/localapi/server-key.pem");
         return {};
       }},
      {"local API files: ca.pem, the key and server.pem.tmp",
       [&](const std::string& folder) -> Values {
         FirstRun(folder);
         fs::rename(folder + "/localapi/server.pem", folder + "/localapi/server.pem.tmp");
         return {};
       }},
      {"local API files: an empty key",
       [&](const std::string& folder) -> Values {
         FirstRun(folder);
         std::ofstream(folder + "/localapi/server-key.pem", std::ios::trunc).flush();
         return {};
       }},
      {"settings: a save killed midway",
       [&](const std::string& folder) -> Values {
         const pid_t pid = Start(folder);
         const std::vector<std::string> lock = WaitAnswering(folder, pid);
         EXPECT_FALSE(lock.empty());
         if (lock.empty()) return {};
         EXPECT_EQ(Post(folder, lock, "kept", kept), "204");
         // Saves of a growing file (to 40 values of 60,000 characters, a
         // request's body stays below 64 KiB), one after the other, killed
         // as one is written.
         std::ofstream(folder + ".big") << "\"" << std::string(60000, 'b') << "\"";
         std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "/dev/null"};
         for (int i = 0; i < 80; ++i) {
           if (i > 0) argv.push_back("--next");
           for (const std::string& piece :
                {std::string("--max-time"), std::string("30"), std::string("--cacert"),
                 folder + "/localapi/ca.pem", std::string("-u"), "kest:" + lock[3],
                 std::string("-H"), std::string("content-type: application/json"),
                 std::string("--data-binary"), "@" + folder + ".big",
                 "https://127.0.0.1:" + lock[2] + "/data-store/v1/install-settings/big/" +
                     std::to_string(i % 40)}) {
             argv.push_back(piece);
           }
         }
         pid_t writer = Testing::StartProgram(argv, {}, folder + ".curl");
         EXPECT_TRUE(KillWhen(pid, [&] {
           if (AnySaveFile(folder)) return true;
           // A save can come and go between two looks on a loaded machine:
           // more saves until one is seen.
           if (writer != 0 && waitpid(writer, nullptr, WNOHANG) == writer) {
             writer = Testing::StartProgram(argv, {}, folder + ".curl");
           }
           return false;
         }));
         killed = pid;
         Testing::WaitProgram(writer, folder + ".curl");
         // A save's file of a process that still runs is not touched.
         std::ofstream(folder + "/" + kSettings + "." + std::to_string(getpid()) + ".0.tmp") << "x";
         return {{"kept", kept}};
       },
       [&](const std::string& folder) {
         EXPECT_FALSE(AnySaveFile(folder, killed));
         EXPECT_TRUE(fs::exists(folder + "/" + kSettings + "." + std::to_string(getpid()) + ".0.tmp"));
       }},
      {"settings: a save's file of an ended process",
       [&](const std::string& folder) -> Values {
         FirstRun(folder);
         killed = EndedPid();
         std::ofstream(folder + "/" + kSettings + "." + std::to_string(killed) + ".3.tmp")
             << std::string(4096, 'x');
         return {};
       },
       [&](const std::string& folder) {
         EXPECT_FALSE(fs::exists(folder + "/" + kSettings + "." + std::to_string(killed) + ".3.tmp"));
       }},
      {"settings: a save on a full disk",
       [&](const std::string& folder) -> Values {
         const pid_t pid = Start(folder);
         const std::vector<std::string> lock = WaitAnswering(folder, pid);
         EXPECT_FALSE(lock.empty());
         if (lock.empty()) return {};
         EXPECT_EQ(Post(folder, lock, "kept", kept), "204");
         const std::string before = ReadAll(folder + "/" + kSettings);
         const auto limited = ::Kest::Testing::RunProcess(
             {"/usr/bin/prlimit", "--pid", std::to_string(pid),
              "--fsize=" + std::to_string(before.size() + 100)},
             10000);
         EXPECT_EQ(limited.status, 0) << limited.output;
         std::string answer;
         EXPECT_EQ(Post(folder, lock, "lost", "\"" + std::string(4096, 'l') + "\"", &answer),
                   "500");
         EXPECT_NE(answer.find("File too large"), std::string::npos) << answer;
         EXPECT_EQ(ReadAll(folder + "/" + kSettings), before);
         EXPECT_EQ(Stop(pid, folder), 0);
         return {{"kept", kept}, {"lost", ""}};
       }},
      {"settings that do not parse",
       [&](const std::string& folder) -> Values {
         FirstRun(folder);
         unreadable = ReadAll(folder + "/" + kSettings) + "mine:\n\tvalue: 1\n";
         std::ofstream(folder + "/" + kSettings, std::ios::trunc) << unreadable;
         return {};
       },
       [&](const std::string& folder) {
         EXPECT_EQ(ReadAll(folder + "/" + kSettings + ".unreadable"), unreadable);
         EXPECT_NE(LogText(folder).find(std::string(kSettings) + ".unreadable"), std::string::npos);
       }},
      {"a folder the host cannot write",
       [&](const std::string& folder) -> Values {
         FirstRun(folder);
         // The root's folders as they are; nobody may enter, not write.
         for (fs::path p = folder; p != "/" && p != "/tmp"; p = p.parent_path()) {
           fs::permissions(p, fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
         }
         const auto outcome = Testing::RunProgram(
             Prepend({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                     HostArgv(folder)),
             {"KEST_ELEVATION=decline"}, folder + ".out");
         EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
         EXPECT_NE(outcome.output.find("Cannot write to the installation folder '" + folder +
                                       "': Permission denied"),
                   std::string::npos)
             << outcome.output;
         return {};
       }},
      {"self-update: the program's copy on a full disk",
       [&](const std::string& folder) -> Values {
         const auto size = fs::file_size(kHost);
         const auto run = Testing::RunProgram(
             Prepend({"/bin/bash", "-c", kLimited, "bash", std::to_string(size / 2), "60"},
                     UpdateArgv(folder)),
             {}, folder + ".out");
         EXPECT_NE(run.exitCode, 0) << run.output;
         return {};
       },
       nullptr, true},
      {"self-update: killed once the program is moved aside",
       [&](const std::string& folder) -> Values {
         const pid_t pid = Testing::StartProgram(
             Prepend({"/bin/sh", "-c", kIgnoreXfsz, "sh"}, UpdateArgv(folder)), {},
             folder + ".out");
         EXPECT_TRUE(KillWhen(pid, [&] { return fs::exists(folder + "/VantorClient.exe~"); }));
         return {};
       },
       nullptr, true},
  };
  for (const Row& row : rows) {
    if (row.update != updates) continue;
    SCOPED_TRACE(row.name);
    std::string folderName = row.name;
    for (char& c : folderName) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    const std::string folder = row.update ? ForUpdate(folderName) : Fresh(folderName);
    const Values values = row.fault(folder);
    if (row.update) {
      ExpectProgramStarts(folder);
      continue;
    }
    ExpectNextStartServes(folder, values);
    EXPECT_TRUE(CredentialsWholeOrAbsent(folder));
    if (row.after) row.after(folder);
  }
}

TEST_F(HostFilesTest, EachFaultLeavesAStartThatServes) { RunRows(false); }

TEST_F(HostFilesTest, EachSelfUpdateFaultLeavesAProgramThatStarts) { RunRows(true); }

}  // namespace
}  // namespace Kest::Host
