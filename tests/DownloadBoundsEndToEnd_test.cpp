// What a hostile server gets from the host's and the patchers' downloads
// (tests/scripts/hostile_downloads.py): each request that keeps an answer
// ends at its bound with a clear failure, against a bomb of every encoding
// it accepts, an endless body and a body one byte past the bound; a request
// that keeps nothing ends at its time-out. docs/downloads.md is the table.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "kClient/update/ClientPatcher.h"
#include "kClient/update/ClientPatcherFileSystem.h"
#include "kClient/update/PatcherOperationTelemetry.h"
#include "net/HttpClient.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/YamlReader.h"
#include "services/DiscoveryClient.h"
#include "services/EventCollectorHttpSender.h"
#include "services/tests/TelemetryDoubles.h"
#include "tests/PeerProcess.h"

// The schema PatchctlFixture.h's release builder run names; only its
// signing pair is used here.
#ifndef KEST_MANIFEST_SCHEMA
#define KEST_MANIFEST_SCHEMA KEST_SOURCE_DIR "/patcher/manifest/ManifestSchema.fbs"
#endif
#include "patcher/tests/PatchctlFixture.h"

extern char** environ;

namespace Kest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1 << 20;

// hostile_downloads.py in a process of its own, serving `root`.
class HostileServer {
 public:
  // `log` non-empty: the file where the server notes each request.
  explicit HostileServer(const std::string& root, const std::string& log = "") {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string script = KEST_SOURCE_DIR "/tests/scripts/hostile_downloads.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--root", root};
    if (!log.empty()) args.insert(args.end(), {"--log", log});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;  // the port
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pid_ > 0 && line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~HostileServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  bool running() const { return port_ != 0; }
  // The base URL of one way of answering: "http://127.0.0.1:<port>/<mode>/<n>".
  std::string Url(const std::string& mode, uint64_t n) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/" + std::to_string(n);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// How one request ended: failed or not, and the text that says so.
struct Outcome {
  bool failed = false;
  std::string text;
};

// Turns the log on for everything from OKAY up while it lives.
class VerboseLog {
 public:
  VerboseLog() : level_(GetMinimumLogLevel()), excluded_(GetExcludedLogCategories()) {
    SetMinimumLogLevel(kLogOkay);
    SetExcludedLogCategories(0);
  }
  ~VerboseLog() {
    SetMinimumLogLevel(level_);
    SetExcludedLogCategories(excluded_);
  }
  // Every line holding `text`, once one arrived or `limit` ran out.
  std::string WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string found;
      for (const auto& line : log_.Lines())
        if (line.message.find(text) != std::string::npos) found += line.message + "\n";
      if (!found.empty() || std::chrono::steady_clock::now() >= deadline) return found;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string All() const {
    std::string all;
    for (const auto& line : log_.Lines()) all += line.message + "\n";
    return all;
  }

 private:
  int32_t level_;
  LogCategory excluded_;
  CapturedLog log_;
};

// The registration POST of the service-discovery client, on its own worker.
Outcome RegisterWithDiscovery(const std::string& base) {
  VerboseLog log;
  DiscoveryClient client(DiscoveryClientOptions{});
  if (!client.Start({base}, "")) return {false, "client did not start"};
  DiscoveryInstance instance;
  instance.app = "bounds";
  instance.hostName = "127.0.0.1:4567";
  instance.ipAddr = "127.0.0.1";
  client.RegisterInstance(instance);
  // A registration that succeeds logs nothing; a failed one says so.
  const std::string failed = log.WaitFor("Failed to register", 20s);
  if (failed.empty()) return {false, log.All()};
  return {true, log.WaitFor("larger than", 0ms) + failed};
}

// `step` on a client patcher over a scratch install whose system settings
// are `systemYaml`.
Outcome WithClientPatcher(const std::string& systemYaml,
                          const std::function<Outcome(Client::ClientPatcher&)>& step) {
  TestSupport::TempDir folder;
  fs::create_directories(folder.path() + "/Config");
  TelemetryTesting::MemoryInstallSettings settings;
  BindingResult system = ParseYaml(systemYaml);
  BindingResult install = ParseYaml("install: {}\n");
  if (!system.Succeeded() || !install.Succeeded()) return {false, "settings"};
  settings.system = std::move(system.value);
  settings.install = std::move(install.value);
  Client::ClientPatcherContext context;
  context.settings = &settings;
  context.applicationName = "VantorClient";
  context.workingDirectory = folder.path();
  Client::SelfUpdateFileSystem fileSystem(folder.path());
  Client::ClientPatcher patcher(fileSystem, context);
  return step(patcher);
}

// The published release information of the self-update.
Outcome FetchPublishedRelease(const std::string& base) {
  return WithClientPatcher(
      "patcher: {channel: \"" + base + "\", patchline: live}\n",
      [](Client::ClientPatcher& patcher) -> Outcome {
        auto fetched =
            patcher.FetchPublishedRelease(Client::kPatcherOperationClient, {}, {}, nullptr);
        if (!fetched.IsFailure()) return {false, fetched.GetValue()};
        return {true, fetched.GetFailure().GetMessage()};
      });
}

// A self-update to `manifestUrl`, checked with the public key in `key`; as
// it retries for ever, it is cancelled after `limit`.
Outcome SelfUpdateFor(const std::string& manifestUrl, const std::string& key,
                      std::chrono::milliseconds limit) {
  return WithClientPatcher(
      "patcher: {manifest_verification_key: \"" + key + "\"}\n",
      [&](Client::ClientPatcher& patcher) -> Outcome {
        CancellationToken token;
        std::thread cancel([&] {
          std::this_thread::sleep_for(limit);
          token.Cancel();
        });
        const Failure failure = patcher.SelfUpdate(Client::kPatcherOperationClient, manifestUrl,
                                                   false, nullptr, &token);
        cancel.join();
        return {failure.HasMessage(), failure.GetMessage()};
      });
}

// A request of the plugins' HTTP bridge: the client's defaults.
Outcome PluginRequest(const std::string& base) {
  HttpClient client(HttpClient::Options{});
  HttpClient::Request request;
  request.method = "GET";
  request.url = base + "/plugin";
  auto sent = client.Send(std::move(request));
  if (sent.response.wait_for(60s) != std::future_status::ready) return {false, "no answer"};
  const HttpClient::Response response = sent.response.get();
  return {!response.ok, response.error};
}

// One batch of the telemetry sender, whose answer is read and dropped.
Outcome SendTelemetry(const std::string& base) {
  HttpEventSenderOptions options;
  options.url = base + "/events";
  HttpEventSender sender(options, 2000, 3000);
  if (!sender.Connect(2000)) return {false, "no handle"};
  const auto start = std::chrono::steady_clock::now();
  const bool sent = sender.Send({}, "host", "aux", "bounds");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return {!sent, "ended after " + std::to_string(ms.count()) + " ms"};
}

// `patchctl update` of a release whose manifest comes from `base`.
Outcome PatchctlUpdate(const std::string& base) {
  TestSupport::TempDir folder;
  const Testing::ProcessRun run = Testing::RunProcess(
      {KEST_PATCHCTL, "update", "--manifest-url", base + "/releases/00000000000000AB.manifest",
       "--manifest", folder.path() + "/local.manifest", "--db", folder.path() + "/patch.db",
       "--root", folder.path() + "/root", "--allow-unsigned", "--retries", "1"},
      120000);
  return {run.status != 0, run.output};
}

// `kups-patch` of a legacy product whose download server root is `base`:
// the release listing is its first download.
Outcome KupsPatch(const std::string& base) {
  TestSupport::TempDir folder;
  const std::string prefix = "http://";
  const size_t slash = base.find('/', prefix.size());
  const Testing::ProcessRun run = Testing::RunProcess(
      {KEST_KUPSPATCH, "--root", folder.path(), "--host", base.substr(prefix.size(), slash - prefix.size()),
       "--path", base.substr(slash), "--id", "app", "--region", "EUW"},
      120000);
  return {run.status != 0, run.output};
}

struct Row {
  const char* name;
  uint64_t bound;  // decoded body bytes kept at most; 0: nothing is kept
  std::vector<const char*> encodings;
  std::function<Outcome(const std::string& base)> run;
  std::string failure;  // in the text of every failed case
};

TEST(DownloadBounds, EachRequestEndsAtItsBound) {
  TestSupport::TempDir folder;
  HostileServer server(folder.path());
  ASSERT_TRUE(server.running());
  const std::vector<const char*> all = {"gzip", "deflate", "zstd"};
  const Row rows[] = {
      {"service discovery", kMiB, all, RegisterWithDiscovery, "larger than 1048576 bytes"},
      {"published release", kMiB, all, FetchPublishedRelease,
       "Published release information exceeds 1048576 bytes"},
      {"plugin request", 64 * kMiB, all, PluginRequest, "Response body larger than 67108864 bytes"},
      {"telemetry", 0, {}, SendTelemetry, "ended after"},
      {"chunk patcher manifest", 64 * kMiB, {}, PatchctlUpdate,
       "Manifest file too large at 67108865 bytes"},
      {"legacy release listing", 4 * kMiB, all, KupsPatch, "passes its expected 4194304 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    struct Case {
      std::string name;
      std::string base;
    };
    std::vector<Case> cases = {{"endless", server.Url("endless", 0)}};
    if (row.bound != 0) cases.push_back({"one byte past", server.Url("bytes", row.bound + 1)});
    // Bombs of twice the bound, so that a request without one holds them.
    for (const char* encoding : row.encodings)
      cases.push_back({encoding, server.Url(encoding, 2 * row.bound + kMiB)});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto start = std::chrono::steady_clock::now();
      const Outcome outcome = row.run(c.base);
      EXPECT_TRUE(outcome.failed) << outcome.text;
      EXPECT_NE(outcome.text.find(row.failure), std::string::npos) << outcome.text;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    }
  }
}

// Files of a release, one chunk and one bundle each: more than the
// downloader's 8 connections, so that downloads that never end hold every
// connection while others wait.
constexpr int kReleaseFiles = 12;

std::string ReleaseFileName(int index) { return "data" + std::to_string(index) + ".bin"; }

// A release of kReleaseFiles files built by release_builder.py into `out`;
// returns its id (empty on failure, with the builder's output in `output`).
std::string BuildRelease(const std::string& folder, const std::string& out, std::string& output,
                         const std::vector<std::string>& sets = {}, const std::string& key = "") {
  const std::string tree = folder + "/tree";
  fs::create_directories(tree);
  fs::create_directories(out);
  std::string files;
  for (int f = 0; f < kReleaseFiles; ++f) {
    std::ofstream file(tree + "/" + ReleaseFileName(f), std::ios::binary);
    for (int i = 0; i < 20000; ++i) file.put(static_cast<char>((i + f * 131) * 7919 >> 3));
    files += std::string(f == 0 ? "" : ", ") + R"({"path": ")" + ReleaseFileName(f) + R"("})";
  }
  {
    std::ofstream description(folder + "/release.json");
    description << R"({"chunking_parameter_sets": [{"id": 0, "version": 2, "min": 65536,)"
                   R"( "avg": 131072, "max": 262144}], "files": [)" << files << "]}";
  }
  std::vector<std::string> args = {
      "/usr/bin/python3", KEST_SOURCE_DIR "/tests/scripts/release_builder.py", "build", "--tree", tree,
      "--description", folder + "/release.json", "--out", out, "--schema",
      KEST_SOURCE_DIR "/patcher/manifest/ManifestSchema.fbs", "--chunks-per-bundle", "1"};
  for (const std::string& set : sets) args.insert(args.end(), {"--set", set});
  if (!key.empty()) args.insert(args.end(), {"--key", key});
  const Testing::ProcessRun built = Testing::RunProcess(args, 60000);
  output = built.output;
  return built.status == 0 ? built.output.substr(0, 16) : "";
}

// Seconds (monotonic) of the range requests the server noted, by path.
std::map<std::string, std::vector<double>> RangeRequestTimes(const std::string& log) {
  std::map<std::string, std::vector<double>> times;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    const size_t end = line.find(' ', space + 1);
    if (space == std::string::npos || end == std::string::npos || line.ends_with(" -")) continue;
    times[line.substr(space + 1, end - space - 1)].push_back(std::stod(line.substr(0, space)));
  }
  return times;
}

// `patchctl update` against a server that misbehaves past what a bound on
// the body catches: each run ends in time, as a success where the bytes
// asked for arrived whole, and without hammering the server. So does the
// self-update, which retries for ever and is cancelled.
TEST(DownloadBounds, HostileAnswersEndInTime) {
  TestSupport::TempDir folder;
  const std::string out = folder.path() + "/www";
  const std::string key = folder.path() + "/key.pem";
  const std::string publicKey = folder.path() + "/pub.pem";
  const Testing::ProcessRun made = PatchctlTesting::MakeSigningPair(key, publicKey);
  ASSERT_EQ(made.status, 0) << made.output;
  std::string output;
  const std::string releaseId = BuildRelease(folder.path(), out, output, {}, key);
  ASSERT_FALSE(releaseId.empty()) << output;
  const std::string log = folder.path() + "/requests.log";
  HostileServer server(out, log);
  ASSERT_TRUE(server.running());
  struct Row {
    const char* name;
    std::string manifestUrl;
    std::vector<std::string> options;
    bool succeeds;
    std::vector<std::string> failures;  // one of them in the output
    std::chrono::seconds within;
    std::vector<double> minimumGaps;  // seconds between the bundle's range requests, in order
    bool selfUpdate = false;          // else patchctl
  };
  const std::string manifest = "/releases/" + releaseId + ".manifest";
  const Row rows[] = {
      {"a range answered with an endless body", server.Url("longranges", 0) + manifest, {}, true, {}, 30s,
       {}},
      {"a manifest trickled at 2 bytes a second", server.Url("trickle", 100000) + manifest,
       {"--file-timeout", "2"}, false, {"error code 28"}, 20s, {}},
      {"a chunk with a flipped byte", server.Url("flipped", 0) + manifest, {"--retries", "2"}, false,
       {"Error decompressing chunk", "Error verifying chunk"}, 30s, {0.9, 1.9}},
      // Cancelled after 5 s: before the fourth request, 7 s after the first.
      {"a chunk with a flipped byte, to the self-update", server.Url("flipped", 0) + manifest, {},
       false, {"Cancelled"}, 10s, {0.9, 1.9}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSupport::TempDir run;
    fs::remove(log);
    std::vector<std::string> args = {KEST_PATCHCTL, "update", "--manifest-url", row.manifestUrl,
                                     "--manifest", run.path() + "/local.manifest", "--db",
                                     run.path() + "/patch.db", "--root", run.path() + "/root",
                                     "--allow-unsigned", "--retries", "1"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const auto start = std::chrono::steady_clock::now();
    Testing::ProcessRun result;
    if (row.selfUpdate) {
      const Outcome outcome = SelfUpdateFor(row.manifestUrl, publicKey, 5s);
      result.status = outcome.failed ? 1 : 0;
      result.output = outcome.text;
    } else {
      result = Testing::RunProcess(args, static_cast<int>(std::chrono::milliseconds(row.within).count()));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, row.within);
    EXPECT_EQ(result.status == 0, row.succeeds) << result.output;
    for (int f = 0; row.succeeds && f < kReleaseFiles; ++f) {
      std::ifstream installed(run.path() + "/root/" + ReleaseFileName(f), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(installed)), std::istreambuf_iterator<char>());
      std::ifstream source(folder.path() + "/tree/" + ReleaseFileName(f), std::ios::binary);
      std::string expected((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(bytes == expected) << ReleaseFileName(f) << ": " << bytes.size() << " bytes installed";
    }
    bool named = row.failures.empty();
    for (const std::string& failure : row.failures)
      named = named || result.output.find(failure) != std::string::npos;
    EXPECT_TRUE(named) << result.output;
    if (!row.minimumGaps.empty()) {
      // Each bundle is asked for once and then once per retry, each retry
      // after its delay; the run ends when the first chunk has used its
      // retries.
      size_t most = 0;
      for (const auto& [path, times] : RangeRequestTimes(log)) {
        SCOPED_TRACE(path);
        most = std::max(most, times.size());
        EXPECT_LE(times.size(), row.minimumGaps.size() + 1);
        for (size_t i = 0; i + 1 < times.size() && i < row.minimumGaps.size(); ++i)
          EXPECT_GE(times[i + 1] - times[i], row.minimumGaps[i]) << "retry " << i + 1;
      }
      EXPECT_EQ(most, row.minimumGaps.size() + 1) << result.output;
    }
  }
}

// A chunk whose compressed size is past what its bytes can compress to is
// refused with the manifest, before any range of it is asked for.
TEST(DownloadBounds, ChunkClaimingMoreThanItsCompressionBoundIsRefusedAtLoad) {
  TestSupport::TempDir folder;
  const std::string tree = folder.path() + "/tree";
  const std::string out = folder.path() + "/www";
  fs::create_directories(tree);
  fs::create_directories(out);
  {
    std::ofstream file(tree + "/data.bin", std::ios::binary);
    for (int i = 0; i < 100000; ++i) file.put(static_cast<char>(i * 7919 >> 3));
  }
  {
    std::ofstream description(folder.path() + "/release.json");
    description << R"({"chunking_parameter_sets": [{"id": 0, "version": 2, "min": 65536,)"
                   R"( "avg": 131072, "max": 262144}], "files": [{"path": "data.bin"}]})";
  }
  const Testing::ProcessRun built = Testing::RunProcess(
      {"/usr/bin/python3", KEST_SOURCE_DIR "/tests/scripts/release_builder.py", "build", "--tree",
       tree, "--description", folder.path() + "/release.json", "--out", out, "--schema",
       KEST_SOURCE_DIR "/patcher/manifest/ManifestSchema.fbs", "--chunks-per-bundle", "1", "--set",
       "chunk.0.0.compressed_size=100000000"},
      60000);
  ASSERT_EQ(built.status, 0) << built.output;
  const std::string releaseId = built.output.substr(0, 16);
  HostileServer server(out);
  ASSERT_TRUE(server.running());
  const Testing::ProcessRun run = Testing::RunProcess(
      {KEST_PATCHCTL, "update", "--manifest-url",
       server.Url("release", 0) + "/releases/" + releaseId + ".manifest", "--manifest",
       folder.path() + "/local.manifest", "--db", folder.path() + "/patch.db", "--root",
       folder.path() + "/root", "--allow-unsigned", "--retries", "1", "--verbosity", "2"},
      120000);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("Invalid compressed size 100000000 for chunk"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("byte 1-range download"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(folder.path() + "/root/data.bin"));
}

}  // namespace
}  // namespace Kest
