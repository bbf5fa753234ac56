// scripts/start_host.sh on installations it must not start a host on: a
// damaged system.yaml, a folder it cannot write or sync, a disk without room
// for the program, a key step that fails. None of these starts the host;
// each ends with one reason.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/tests/FilesTestSupport.h"
#include "tests/PeerProcess.h"

namespace Kest::Host {
namespace {

namespace fs = std::filesystem;

constexpr int kRunTimeoutMs = 60000;
constexpr const char* kBundledSettings = KEST_SOURCE_DIR "/apps/host/install/system.yaml";

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class StartScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable by nobody, who runs the script in one case.
    fs::permissions(dir_.path(), static_cast<fs::perms>(0755));
    install_ = dir_ / "install";
  }

  // The script on install_, with `prefix` before it (another user, limits).
  Kest::Testing::ProcessRun RunScript(const std::vector<std::string>& options = {},
                                      std::vector<std::string> prefix = {}) {
    prefix.insert(prefix.end(), {"/bin/bash", KEST_SOURCE_DIR "/scripts/start_host.sh",
                                 KEST_BINARY_DIR, install_});
    prefix.insert(prefix.end(), options.begin(), options.end());
    return Kest::Testing::RunProcess(prefix, kRunTimeoutMs);
  }

  // A prefix for RunScript that puts `tool`, a bash script of `body`, first
  // on PATH.
  std::vector<std::string> WithTool(const std::string& tool, const std::string& body) const {
    const std::string bin = dir_ / "bin";
    fs::create_directories(bin);
    WriteBytes(bin + "/" + tool, "#!/bin/bash\n" + body);
    fs::permissions(bin + "/" + tool, static_cast<fs::perms>(0755));
    const char* path = std::getenv("PATH");
    return {"/usr/bin/env", "PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
  }

  // The names in the installation (or another folder) that start with a
  // dot: temporary files and the run's marks.
  std::vector<std::string> DotFiles(const std::string& folder = {}) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.empty() ? install_ : folder)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".")) names.push_back(name);
    }
    return names;
  }

  TestSupport::TempDir dir_;
  std::string install_;
};

// A system.yaml a cut left damaged (zeros, empty, cut inside a line) or that
// is not YAML is named with what to do; the host does not start on it and
// the file stays as it was.
TEST_F(StartScriptTest, ADamagedSystemYamlIsNamedAndTheHostDoesNotStart) {
  const std::string bundled = ReadBytes(kBundledSettings);
  const size_t cut = bundled.find("default_region: \"E") + 18;
  ASSERT_LT(cut, bundled.size());
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
    bool override = false;  // named by --system-yaml-override
  };
  const Case cases[] = {
      {"zeros", std::string(bundled.size(), '\0'), "it holds NUL bytes"},
      {"empty", "", "it is empty"},
      {"cut inside a line", bundled.substr(0, cut), "it ends inside a line"},
      {"not YAML", "app: [one\nbuild: {\n", "it is not YAML ("},
      {"an override cut inside a line", bundled.substr(0, cut), "it ends inside a line", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::create_directories(install_);
    const std::string file = c.override ? dir_ / "other.yaml" : install_ + "/system.yaml";
    WriteBytes(file, c.bytes);
    const Kest::Testing::ProcessRun run =
        RunScript(c.override ? std::vector<std::string>{"--system-yaml-override=" + file}
                             : std::vector<std::string>{});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("start_host.sh: the host cannot read " + file + ": " + c.reason),
              std::string::npos)
        << run.output;
    const std::string advice = c.override ? "Repair or replace it."
                                          : "Remove it and copy the bundled one in its place";
    EXPECT_NE(run.output.find(advice), std::string::npos) << run.output;
    if (!c.override) {
      const std::string bundled = fs::canonical(kBundledSettings).string();
      EXPECT_NE(run.output.find("  rm " + file + " && cp " + bundled + " " + file),
                std::string::npos)
          << run.output;
    }
    EXPECT_EQ(run.output.find("ALE-"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(install_ + "/lockfile"));
    EXPECT_EQ(ReadBytes(file), c.bytes);
  }
}

// A disk without room for the program's copy: the start ends naming the
// file and the reason, and no cut temporary copy is left beside it.
TEST_F(StartScriptTest, AFullDiskLeavesNoCutCopyOfTheProgram) {
  const uintmax_t program = fs::file_size(KEST_BINARY_DIR "/apps/host/kest-host");
  // Room for the bundled files and the keys, not for the program. Writes
  // past the limit fail with EFBIG, as on a full disk, rather than raise
  // SIGXFSZ; the output goes through a pipe, which the limit does not bind.
  const uintmax_t room = 1 << 20;
  ASSERT_GT(program, room);
  const Kest::Testing::ProcessRun run =
      RunScript({}, {"/bin/bash", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=" +
                                            std::to_string(room) + " -- \"$@\"",
                     "bash"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("start_host.sh: cannot write " + install_ +
                            "/VantorClient.exe: File too large"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists(install_ + "/VantorClient.exe"));
  EXPECT_EQ(DotFiles(), std::vector<std::string>{}) << run.output;
  // What was installed is whole.
  EXPECT_EQ(ReadBytes(install_ + "/VantorClientInstallSettings.yaml"),
            ReadBytes(KEST_SOURCE_DIR "/apps/host/install/VantorClientInstallSettings.yaml"));
}

// A folder that cannot be synced after a file was renamed into it ends the
// start naming the file and the reason, as a failed copy does.
TEST_F(StartScriptTest, AFolderThatCannotBeSyncedIsNamedWithTheFile) {
  // A `sync` that fails on folders only.
  const Kest::Testing::ProcessRun run = RunScript(
      {}, WithTool("sync",
                   "for a in \"$@\"; do\n"
                   "  [[ -d $a ]] && { echo \"sync: $a: Input/output error\" >&2; exit 1; }\n"
                   "done\n"
                   "exec /bin/sync \"$@\"\n"));
  EXPECT_EQ(run.status, 1) << run.output;
  const size_t named = run.output.find("start_host.sh: cannot write " + install_ + "/");
  ASSERT_NE(named, std::string::npos) << run.output;
  const std::string line = run.output.substr(named, run.output.find('\n', named) - named);
  EXPECT_TRUE(line.ends_with(": Input/output error")) << run.output;
  EXPECT_EQ(DotFiles(), std::vector<std::string>{}) << run.output;
}

// A key step that fails ends the start and leaves none of the temporary
// files the keys were being made in.
TEST_F(StartScriptTest, AFailedKeyStepLeavesNoTemporaryFiles) {
  // An openssl that cannot issue the signer's certificate.
  const Kest::Testing::ProcessRun run = RunScript(
      {}, WithTool("openssl", "[[ $1 == x509 ]] && exit 1\nexec /usr/bin/openssl \"$@\"\n"));
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_FALSE(fs::exists(install_ + "/plugin-signing/signer.pem"));
  for (const std::string& folder : {install_ + "-keys", install_ + "/plugin-signing", install_}) {
    EXPECT_EQ(DotFiles(folder), std::vector<std::string>{}) << folder;
  }
}

// An installation folder the user cannot write is named once, with the
// system's reason, and the start ends with 1 before anything else runs.
// Run as an ordinary user, to whom a mode of 0555 closes a folder: nobody,
// when the test is root.
TEST_F(StartScriptTest, AFolderThatCannotBeWrittenIsNamedOnce) {
  const bool root = ::geteuid() == 0;
  if (root && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run as nobody";
  fs::create_directories(install_);
  fs::permissions(install_, static_cast<fs::perms>(0555));
  std::vector<std::string> prefix;
  if (root) prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const Kest::Testing::ProcessRun run = RunScript({}, prefix);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(run.output,
            "start_host.sh: cannot use " + install_ +
                " as the installation folder: Permission denied\n");
  EXPECT_TRUE(fs::is_empty(install_));
}

}  // namespace
}  // namespace Kest::Host
