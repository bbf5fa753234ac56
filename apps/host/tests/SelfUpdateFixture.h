// The self-update's end-to-end set-up, shared by the tests that end in a
// self-update: the built host as "VantorClient.exe" in a scratch
// installation, nginx over TLS serving releases made by the release builder,
// and the patcher operation records read back from the host's log.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/host/tests/MinimalSystemYaml.h"
#include "patcher/download/tests/NginxCdn.h"
#include "patcher/tests/PatchctlFixture.h"
#include "tests/PeerProcess.h"

namespace Kest::Host::SelfUpdateTesting {

namespace fs = std::filesystem;

constexpr const char* kHost = KEST_BINARY_DIR "/apps/host/kest-host";
constexpr const char* kHeaderKey = "00112233445566778899aabbccddeeff";
constexpr const char* kSecret = "s3cret-session";
constexpr const char* kHeaderOne = "first-header-value";
constexpr const char* kHeaderTwo = "second header value";
constexpr const char* kSets =
    R"("chunking_parameter_sets":[{"id":0,"version":2,"min":65536,"avg":131072,"max":262144}])";
// Records the directory it runs in and its arguments beside itself.
constexpr const char* kRecordingScript =
    "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } > \"$(dirname \"$0\")/restarted.txt.tmp\"\n"
    "mv \"$(dirname \"$0\")/restarted.txt.tmp\" \"$(dirname \"$0\")/restarted.txt\"\n";

using PatchctlTesting::RandomBytes;
using PatchctlTesting::WriteFile;

inline std::string ReadAll(const std::string& path) { return Testing::ReadWholeFile(path); }

inline bool SameFiles(const std::string& a, const std::string& b) {
  return Testing::RunProcess({"/usr/bin/cmp", a, b}, 10000).status == 0;
}

// Waits at most timeoutMs for the file to exist.
inline bool WaitForFile(const std::string& path, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An installation in a scratch folder and the release server.
class SelfUpdateTest : public ::testing::Test {
 public:
  // Public: the tests' helpers drive the run and read the set-up.
  explicit SelfUpdateTest(std::vector<std::string> cdnOptions = {})
      : cdn_(WithDefaults(std::move(cdnOptions))) {}

  static std::vector<std::string> WithDefaults(std::vector<std::string> options) {
    for (const char* option : {"--tls", "--log-header", "X-One", "--log-header", "X-Two",
                               "--location-status", "/gone/=404"}) {
      options.emplace_back(option);
    }
    return options;
  }

  void SetUp() override {
    const auto made =
        PatchctlTesting::MakeSigningPair(work_.File("key.pem"), work_.File("pub.pem"));
    ASSERT_EQ(made.status, 0) << made.output;
    fs::create_directories(cdn_.Root() + "/ch");
    root_ = work_.File("install");
    release_ = MakeRelease("release", 3);
  }

  // A release tree: the recording script as VantorClient.exe and data.
  std::string MakeRelease(const std::string& name, size_t mebibytes) {
    const std::string tree = work_.File(name);
    WriteFile(tree + "/VantorClient.exe", kRecordingScript);
    WriteFile(tree + "/data/big.pak", RandomBytes(mebibytes << 20, 7));
    WriteFile(tree + "/readme.txt", "release notes\n");
    return tree;
  }

  // Builds a release of `tree` into the server; its manifest URL. The file
  // `last` (a path in the tree), if any, is installed after every other.
  std::string Build(const std::string& tree, const std::string& last = "") {
    std::string files;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = fs::relative(entry.path(), tree).string();
      files += std::string(files.empty() ? "" : ",") + R"({"path":")" + path + "\"" +
               (path == "VantorClient.exe" ? R"(,"executable":1})"
                : path == last             ? R"(,"stage":1})"
                                           : "}");
    }
    std::ofstream(work_.File("desc.json")) << "{" << kSets << R"(,"files":[)" << files << "]}";
    const auto run = PatchctlTesting::BuildRelease(work_.Path(), tree, cdn_.Root(), 4);
    EXPECT_EQ(run.status, 0) << run.output;
    releaseId_ = run.output.substr(0, 16);
    chunkBytes_ = run.output.size() > 17 ? std::strtoull(run.output.c_str() + 17, nullptr, 10) : 0;
    return cdn_.Url("/releases/" + releaseId_ + ".manifest");
  }

  // base64 of the AES-128-CTR ciphertext as the settings store it.
  static std::string EncryptHeader(const std::string& plain) {
    const auto run = Testing::RunProcess(
        {"/bin/sh", "-c",
         "printf %s '" + plain + "' | openssl enc -aes-128-ctr -K " + kHeaderKey +
             " -iv 00000000000000000000000000000000 | base64 -w0"},
        10000);
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
  }

  // The installation in `folder` (made with Config/ unless told not to):
  // the host as VantorClient.exe, system.yaml and the install settings.
  void Install(const std::string& folder, const std::string& installSettings,
               bool withConfig = true, const std::string& verificationKey = "") {
    fs::create_directories(folder);
    if (withConfig) fs::create_directories(folder + "/Config");
    fs::copy_file(kHost, folder + "/VantorClient.exe", fs::copy_options::overwrite_existing);
    std::ofstream(folder + "/system.yaml")
        << kMinimalSystemYaml << "trusted_ca_file: \""
        << cdn_.CaFile()
        << "\"\n"
           "patcher:\n"
           "  manifest_verification_key: \""
        << (verificationKey.empty() ? work_.File("pub.pem") : verificationKey)
        << "\"\n"
           "  header_key: \""
        << kHeaderKey << "\"\n  channel: \"" << cdn_.Url("/ch")
        << "\"\n"
           "  patchline: live\n"
           "  headers:\n"
           "    X-One: \""
        << EncryptHeader(kHeaderOne) << "\"\n    X-Two: \"" << EncryptHeader(kHeaderTwo)
        << "\"\n"
           "  self_update:\n"
           "    executables:\n"
           "      exe: VantorClient.exe\n";
    std::ofstream(folder + "/Install.yaml") << installSettings;
  }

  static std::string ClientSettings(const std::string& extra = "") {
    return "install: {globals: {locale: en_GB}, patcher: {client_patcher_available: true, "
           "client_migrated: true" +
           extra + "}}\n";
  }

  Testing::ProcessRun RunHost(const std::string& folder, std::vector<std::string> arguments,
                              const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(folder + "/VantorClient.exe");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Testing::RunProcess(argv, 60000);
  }

    // RunHost with every file the host writes limited to `bytes`
  // (RLIMIT_FSIZE, SIGXFSZ ignored): a write past it fails with EFBIG, as
  // on a disk that fills there.
  Testing::ProcessRun RunHostWithFileLimit(const std::string& folder,
                                           std::vector<std::string> arguments, uint64_t bytes) {
    std::vector<std::string> argv = {"/bin/sh",          "-c", "trap '' XFSZ; exec \"$@\"", "sh",
                                     "/usr/bin/prlimit", "--fsize=" + std::to_string(bytes), "--",
                                     folder + "/VantorClient.exe"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Testing::RunProcess(argv, 60000);
  }

  // Starts the host in `folder` and kills it (SIGKILL to its process
  // group) as soon as `when` holds, looked at every 200 us. True when it
  // was killed; false when it ended first or ran for 60 s.
  static bool KillHostWhen(const std::string& folder, std::vector<std::string> arguments,
                           const std::function<bool()>& when) {
    std::vector<std::string> argv = {folder + "/VantorClient.exe"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool killed = false;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (when() || std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return killed && WIFSIGNALED(status);
  }

  // The new images of the client's executable a self-update left in
  // `folder`.
  static std::vector<std::string> ExecutableImages(const std::string& folder) {
    std::vector<std::string> images;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("VantorClient.exe.self-update-")) images.push_back(entry.path().string());
    }
    return images;
  }

  // The installation in root_, and a release of release_ that holds its
  // system.yaml as a real one does (an update takes away what its release
  // does not hold); the release's URL. `last` as Build takes it.
  std::string InstallWithRelease(const std::string& last = "") {
    Install(root_, ClientSettings());
    fs::copy_file(root_ + "/system.yaml", release_ + "/system.yaml");
    return Build(release_, last);
  }

  // The installed host is under the executable's name, whole and
  // executable, and no new image of it is left.
  static void ExpectHostInPlace(const std::string& root) {
    const std::string exe = root + "/VantorClient.exe";
    EXPECT_TRUE(SameFiles(kHost, exe)) << fs::file_size(exe) << " bytes";
    EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(ExecutableImages(root).empty());
  }

  // Every log file of an installation.
  static std::string LogText(const std::string& folder) {
    std::string all;
    if (!fs::exists(folder + "/Logs")) return all;
    for (const auto& entry : fs::recursive_directory_iterator(folder + "/Logs")) {
      if (entry.is_regular_file() && entry.path().extension() == ".log") {
        all += ReadAll(entry.path().string());
      }
    }
    return all;
  }

  void ExpectReleaseIn(const std::string& folder) {
    for (const char* file : {"VantorClient.exe", "data/big.pak", "readme.txt"}) {
      EXPECT_TRUE(SameFiles(release_ + "/" + file, folder + "/" + file)) << file;
    }
  }

  // The bundle files the release builder wrote.
  std::vector<std::string> Bundles() {
    std::vector<std::string> bundles;
    for (const auto& entry : fs::directory_iterator(cdn_.Root() + "/bundles")) {
      bundles.push_back(entry.path().string());
    }
    return bundles;
  }

  Testing::NginxCdn cdn_;
  Testing::ScratchFolder work_;
  std::string root_;
  std::string release_;
  std::string releaseId_;    // of the last release built
  uint64_t chunkBytes_ = 0;  // its chunks' compressed size
};

using Record = std::map<std::string, std::string>;

// The patcher operation records in a log, without their "common." fields.
inline std::vector<Record> OperationRecords(const std::string& log) {
  std::vector<Record> records;
  std::istringstream lines(log);
  Record* current = nullptr;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Event Name: kest__kclient__kups__patcher_operation") {
      records.emplace_back();
      current = &records.back();
      continue;
    }
    const size_t colon = line.find(": ");
    // A log line ("000001.226|   OKAY| ...") or any other text ends the record.
    const bool logLine = line.size() > 10 && line[6] == '.' && line[10] == '|';
    if (current == nullptr || colon == std::string::npos || logLine) {
      current = nullptr;
      continue;
    }
    const std::string key = line.substr(0, colon);
    if (!key.starts_with("common.")) (*current)[key] = line.substr(colon + 2);
  }
  return records;
}

// A field's value; "<missing>" when the record has none.
inline std::string Field(const Record& record, const std::string& key) {
  const auto found = record.find(key);
  return found == record.end() ? "<missing>" : found->second;
}

}  // namespace Kest::Host::SelfUpdateTesting
