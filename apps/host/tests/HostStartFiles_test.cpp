// The files a start of the built host makes before it answers (the local
// API's certificate set, the lockfile), when a run before it was cut or the
// disk has no room for them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/host/tests/HostProgram.h"
#include "foundation/tests/FilesTestSupport.h"
#include "tests/PeerProcess.h"

namespace Kest::Host {
namespace {

namespace fs = std::filesystem;

using Testing::RunOutcome;
using Testing::StartProgram;
using Testing::WaitForLockfile;
using Testing::WaitProgram;

constexpr int kRunTimeoutMs = 60000;
const std::vector<std::string> kSetFiles = {"ca.pem", "server-key.pem", "server.pem"};

class HostStartFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(KEST_SOURCE_DIR "/apps/host/install/system.yaml", dir_ / "system.yaml");
    fs::copy(KEST_SOURCE_DIR "/apps/host/install/Plugins", dir_ / "Plugins",
             fs::copy_options::recursive);
    program_ = Testing::InstallHost(dir_.path(), "VantorClient.exe");
  }

  std::string LogText() const {
    std::string all;
    if (!fs::exists(dir_ / "Logs")) return all;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "Logs")) {
      if (!entry.is_regular_file() || !entry.path().string().ends_with(".log")) continue;
      std::ifstream in(entry.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // The names in localapi/, sorted.
  std::vector<std::string> SetFolder() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir_ / "localapi", error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Starts the host, and once its lockfile names it, asks its local API for
  // its port with the lockfile's credential, trusting localapi/ca.pem; ends
  // it with SIGTERM. True when the API answered and the host ended with 0.
  bool RunUntilTheApiAnswers() {
    const pid_t pid = StartProgram({program_, "--headless", "--no-kups"}, {}, dir_ / "out.txt");
    if (pid == 0) return false;
    std::vector<std::string> lock = WaitForLockfile(dir_ / "lockfile");
    bool answered = !lock.empty() && lock[1] == std::to_string(pid);
    if (answered) {
      const std::string url = "https://127.0.0.1:" + lock[2] + "/kestclient/app-port";
      Kest::Testing::ProcessRun curl;
      // The lockfile comes before the server listens; a host that ended
      // leaves no lockfile.
      for (int i = 0; i < 200 && curl.status != 0 && fs::exists(dir_ / "lockfile"); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        curl = Kest::Testing::RunProcess({"/usr/bin/curl", "-sS", "--max-time", "10", "--cacert",
                                    dir_ / "localapi/ca.pem", "-u", "kest:" + lock[3], url},
                                   30000);
      }
      answered = curl.status == 0 && curl.output.find(lock[2]) != std::string::npos;
      if (!answered) ADD_FAILURE() << "curl: " << curl.output;
    }
    kill(pid, SIGTERM);
    const RunOutcome outcome = WaitProgram(pid, dir_ / "out.txt");
    if (!answered) ADD_FAILURE() << outcome.output << LogText();
    return answered && outcome.exitCode == 0;
  }

  TestSupport::TempDir dir_;
  std::string program_;
};

// A first run cut between the files of its set (a kill, a failure) leaves
// part of one; the next start makes a whole set and answers with it.
TEST_F(HostStartFilesTest, APartOfTheLocalApiSetIsMadeWholeAtTheNextStart) {
  ASSERT_TRUE(RunUntilTheApiAnswers());
  ASSERT_EQ(SetFolder(), kSetFiles);
  fs::copy(dir_ / "localapi", dir_ / "first-set");
  const struct {
    const char* name;
    std::vector<std::string> kept;  // files of the first set left in localapi/
    bool cutCertificate;            // and a temporary certificate file
  } cases[] = {
      {"the authority alone", {"ca.pem"}, false},
      {"the authority and the key", {"ca.pem", "server-key.pem"}, false},
      {"the authority, the key and a cut certificate", {"ca.pem", "server-key.pem"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "localapi");
    fs::create_directory(dir_ / "localapi");
    for (const std::string& name : c.kept) {
      fs::copy_file(dir_ / ("first-set/" + name), dir_ / ("localapi/" + name));
    }
    if (c.cutCertificate) {
      std::ofstream(dir_ / "localapi/server.pem.tmp") << "-----BEGIN CERTIFICATE-----\nMIIE";
    }
    EXPECT_TRUE(RunUntilTheApiAnswers());
    EXPECT_EQ(SetFolder(), kSetFiles);
  }
}

// Runs `script` with sh in a mount namespace of its own (as root, else as
// root of a user namespace), its arguments after it; its outcome.
Kest::Testing::ProcessRun InOwnMounts(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/unshare"};
  if (::geteuid() != 0) argv.insert(argv.end(), {"--user", "--map-root-user"});
  argv.insert(argv.end(), {"--mount", "/bin/sh", "-c", script, "sh"});
  argv.insert(argv.end(), args.begin(), args.end());
  return Kest::Testing::RunProcess(argv, kRunTimeoutMs);
}

// A first run whose localapi/ has room for two of the three files (a full
// disk) leaves none of them; the next run, with room, makes a whole set.
TEST_F(HostStartFilesTest, AFullDiskLeavesNoPartOfTheLocalApiSet) {
  fs::create_directory(dir_ / "localapi");
  fs::create_directory(dir_ / "left");
  // Two pages of tmpfs over localapi/; what the host leaves there is copied
  // out before the namespace, and the tmpfs with it, ends.
  const Kest::Testing::ProcessRun first = InOwnMounts(
      "mount -t tmpfs -o size=8k,mode=0755 tmpfs \"$1/localapi\" || exit 1\n"
      "echo mounted\n"
      "\"$2\" --headless --no-kups\n"
      "echo \"exit code $?\"\n"
      "cp -a \"$1/localapi/.\" \"$1/left/\"\n",
      {dir_.path(), program_});
  if (first.output.find("mounted") == std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << first.output;
  }
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_NE(LogText().find("No space left on device"), std::string::npos) << LogText();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_ / "left")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << first.output;

  fs::remove_all(dir_ / "localapi");
  fs::rename(dir_ / "left", dir_ / "localapi");
  EXPECT_TRUE(RunUntilTheApiAnswers());
  EXPECT_EQ(SetFolder(), kSetFiles);
}

// A host that cannot write its lockfile's line does not run: an empty
// lockfile would let the next start run beside it. It names the file and
// the reason on standard error, leaves no lockfile and ends with 1; a start
// with room then runs.
TEST_F(HostStartFilesTest, ALockfileLineThatCannotBeWrittenEndsTheStart) {
  // A whole installation first: the run under the limit writes nothing new
  // before its lockfile.
  ASSERT_TRUE(RunUntilTheApiAnswers());
  // Writes fail with EFBIG, as on a full disk, rather than raise SIGXFSZ;
  // the output goes through a pipe, which the limit does not apply to.
  const Kest::Testing::ProcessRun full = Kest::Testing::RunProcess(
      {"/bin/bash", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=0 -- \"$@\"", "bash",
       program_, "--headless", "--no-kups"},
      kRunTimeoutMs);
  EXPECT_EQ(full.status, 1) << full.output;
  EXPECT_NE(full.output.find("Lockfile \"" + (dir_ / "lockfile") +
                             "\" cannot be written (File too large); the host cannot run on "
                             "this installation until it can"),
            std::string::npos)
      << full.output;
  EXPECT_FALSE(fs::exists(dir_ / "lockfile"));
  EXPECT_TRUE(RunUntilTheApiAnswers());
}

}  // namespace
}  // namespace Kest::Host
