// Runs the built host as the launcher of a legacy installation: a full
// repair ("--repair=") or a soft repair of a release that needs recovery
// fetches what is damaged from an nginx download server, then the release
// is started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KUPS/tests/KupsBuild.h"
#include "KUPS/tests/PatchServer.h"
#include "apps/host/tests/HostProgram.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::Host {
namespace {

namespace fs = std::filesystem;
using KUPS::Testing::NginxPatchServer;
using KUPS::Testing::ReadFileBytes;
using Testing::RunOutcome;
using Testing::RunProgram;

using Event = std::map<std::string, std::string>;

constexpr const char* kRelease = "KUPS/projects/ovex/releases/0.0.0.1/";

std::string Body(const std::string& seed, size_t size) {
  std::string body;
  while (body.size() < size) body += seed + " " + std::to_string(body.size()) + "\n";
  return body;
}

// `text` as a JSON string.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

// The deploy files of release 0.0.0.1 of project "ovex": two data files and
// the executable `script`.
std::string FilesJson(const std::string& script) {
  return R"([{"path": "data/a.txt", "kind": "deploy", "data": )" + JsonText(Body("a", 40000)) +
         R"(}, {"path": "data/b.txt", "kind": "deploy", "data": )" + JsonText(Body("b", 30000)) +
         R"(}, {"path": "Ovex.exe", "kind": "deploy", "data": )" + JsonText(script) + "}]";
}

class LegacyRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The release's executable records its arguments.
    const std::string record = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "started.tmp") +
                               "'\nmv '" + (dir_ / "started.tmp") + "' '" + (dir_ / "started.txt") +
                               "'\n";
    dir_.Write("record.sh", record);
    const std::string files = FilesJson(record);
    serverSpec_ =
        dir_.Write("server.json", R"({"base": "/remote", "project": "ovex", "listings": )"
                                  R"({"EU": ["0.0.0.1"]}, "releases": {"0.0.0.1": {"files": )" +
                                      files + "}}}");
    server_ = std::make_unique<NginxPatchServer>(std::vector<std::string>{"--tree", serverSpec_});
    ASSERT_TRUE(KUPS::TestSupport::BuildTree(
        dir_.MakeDir("KUPS"),
        R"({"project": "ovex", "version": "0.0.0.1", "files": )" + files + "}"));
    // "Ovex.exe" keeps the tree's mode 0644: the launcher makes it executable.
    fs::copy(KEST_SOURCE_DIR "/apps/host/install/Plugins", dir_ / "Plugins",
             fs::copy_options::recursive);
  }

  // The bundled system.yaml with `products` as its products list, and
  // `extra` lines.
  void WriteSettings(const std::string& products, const std::string& extra = "") {
    std::ifstream in(KEST_SOURCE_DIR "/apps/host/install/system.yaml");
    std::stringstream text;
    text << in.rdbuf();
    std::string yaml = text.str();
    const std::string bundled = "products:\n  - id: \"vantor_saga\"\n";
    const size_t at = yaml.find(bundled);
    ASSERT_NE(at, std::string::npos);
    yaml.replace(at, bundled.size(), "products: " + products + "\n" + extra);
    dir_.Write("system.yaml", yaml);
  }
  std::string OvexProduct(const std::string& component = "ovex") const {
    return "{id: ovex, patcher: {id: ovex, components: [{id: " + component +
           ", type: project, hostname: '" + server_->Host() + "', remote_path: /remote}]}}";
  }

  RunOutcome RunRepair(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{Testing::InstallHost(dir_.path(), "Ovex.exe")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, {}, dir_ / "out.txt");
  }
  // The started release's arguments.
  std::vector<std::string> StartedArguments() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "started.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The root's copy as "Ovex.exe" with a release marked for soft repair.
  RunOutcome RunRecovery() {
    dir_.Write(std::string(kRelease) + "SOFT_REPAIR", "");
    return RunProgram({Testing::InstallHost(dir_.path(), "Ovex.exe"), "--headless"}, {},
                      dir_ / "out.txt");
  }
  // The output and every log below the root.
  std::string Logged(const RunOutcome& outcome) const {
    std::string all = outcome.output;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.is_regular_file() && entry.path().extension() == ".log") {
        all += ReadFileBytes(entry.path());
      }
    }
    return all;
  }
  // The "kest__kclient__patcher_cdn" events the run logs (the host log's
  // lines of telemetry about to be sent), as key-value maps.
  std::vector<Event> CdnEvents() const {
    std::vector<Event> events;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
      std::istringstream log(ReadFileBytes(entry.path()));
      Event* event = nullptr;
      for (std::string line; std::getline(log, line);) {
        if (line == "Event Name: kest__kclient__patcher_cdn") {
          event = &events.emplace_back();
        } else if (const size_t colon = line.find(": ");
                   event != nullptr && colon != std::string::npos && line.find('|') == line.npos) {
          (*event)[line.substr(0, colon)] = line.substr(colon + 2);
        } else {
          event = nullptr;
        }
      }
    }
    return events;
  }
  // A windowed "--repair=ovex" with its window records and scripted input in
  // the root; 0 when it did not start.
  pid_t StartWindowed() {
    dir_.MakeDir("ui");
    dir_.Write("input.jsonl", "");
    return Testing::StartProgram(
        {Testing::InstallHost(dir_.path(), "Ovex.exe"), "--repair=ovex"},
        {"KEST_UI_RECORD=" + (dir_ / "ui"), "KEST_UI_INPUT=" + (dir_ / "input.jsonl")},
        dir_ / "out.txt");
  }
  std::string Shown() const { return ReadFileBytes(dir_ / "ui/ui.jsonl"); }
  // Waits at most 20 s for the window to show `text`.
  bool WaitShown(const std::string& text) const {
    for (int i = 0; i < 1000; ++i) {
      if (Shown().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // A click on the window's close button.
  void ClickClose() const {
    std::ofstream(dir_ / "input.jsonl", std::ios::app)
        << R"({"kind":"repair-window","action":"down","x":486,"y":10})"
           "\n"
        << R"({"kind":"repair-window","action":"up","x":486,"y":10})"
           "\n";
  }
  // Every file below KUPS with its bytes.
  std::map<std::string, std::string> TreeBytes() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "KUPS")) {
      files[entry.path().string()] = entry.is_regular_file() ? ReadFileBytes(entry.path()) : "/";
    }
    return files;
  }
  std::string Deploy(const std::string& path) const {
    return dir_ / (std::string(kRelease) + "deploy/" + path);
  }
  // Waits for the started release's record to hold the "--release"
  // argument the launcher always adds: at most 60 s, a run's own bound.
  bool Started() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      for (const std::string& line : StartedArguments()) {
        if (line.rfind("--release=", 0) == 0) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Release 0.0.0.1 as SetUp lays it out, in place of the tree.
  void RebuildTree() {
    fs::remove_all(dir_ / "KUPS");
    ASSERT_TRUE(KUPS::TestSupport::BuildTree(
        dir_.MakeDir("KUPS"), R"({"project": "ovex", "version": "0.0.0.1", "files": )" +
                                  FilesJson(ReadFileBytes(dir_ / "record.sh")) + "}"));
  }
  void RemoveLogs() const {
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.path().extension() == ".log") fs::remove(entry.path());
    }
  }

  TestSupport::TempDir dir_;
  std::string serverSpec_;
  std::unique_ptr<NginxPatchServer> server_;
};

TEST_F(LegacyRepairTest, FullRepairRestoresTheTreeAndStartsTheRelease) {
  // Of two products with the id the later one is used: the first one names
  // a server where nothing listens.
  WriteSettings(
      "[{id: ovex, patcher: {id: ovex, components: [{id: ovex, type: project,"
      " hostname: '127.0.0.1:" +
      std::to_string(KUPS::Testing::RefusedPort()) + "', remote_path: /elsewhere}]}}, " +
      OvexProduct() + "]");
  const std::string intact = ReadFileBytes(Deploy("data/a.txt"));
  fs::resize_file(Deploy("data/a.txt"), 100);
  dir_.Write("KUPS/unknown/stray.bin", "stray");

  const RunOutcome outcome = RunRepair({"--repair=ovex", "--headless"});
  const std::string logged = Logged(outcome);
  EXPECT_EQ(outcome.exitCode, 1) << logged;
  EXPECT_NE(logged.find("Starting full repair"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Successfully finished full repair"), std::string::npos) << logged;
  EXPECT_EQ(ReadFileBytes(Deploy("data/a.txt")), intact);
  EXPECT_FALSE(fs::exists(dir_ / "KUPS/unknown"));
  const auto fromSecond = [](const std::vector<std::string>& requests) {
    return std::any_of(requests.begin(), requests.end(), [](const std::string& request) {
      return request.find("/remote/") != std::string::npos;
    });
  };
  EXPECT_TRUE(fromSecond(server_->RequestsWhen(fromSecond)));
  ASSERT_TRUE(Started()) << logged;
  const std::vector<std::string> arguments = StartedArguments();
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--headless"), arguments.end());
  for (const std::string& argument : arguments)
    EXPECT_EQ(argument.find("--repair"), std::string::npos);
  // The download statistics: one event per CDN, all with one uuid.
  const std::vector<Event> events = CdnEvents();
  ASSERT_FALSE(events.empty()) << logged;
  for (const Event& event : events) {
    EXPECT_EQ(event.at("operation_type"), "vantor_client_repair");
    EXPECT_EQ(event.at("uuid"), events[0].at("uuid"));
  }
}

// A second repair while the first one holds the lock raises the first
// one's window and ends without touching the server.
TEST_F(LegacyRepairTest, SecondRepairDefersToTheRunningOne) {
  WriteSettings("[" + OvexProduct() + "]");
  dir_.MakeDir("ui");
  const std::string host = Testing::InstallHost(dir_.path(), "Ovex.exe");
  const pid_t first = Testing::StartProgram(
      {host, "--repair=ovex", "--headless", "--patcher-aux-data=repair-sleep:3"}, {},
      dir_ / "first.txt");
  ASSERT_NE(first, 0);
  // The first one holds the lock until its pause ends. Each wait ends on
  // its event, at most after 60 s, a run's own bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Testing::ReadLockfile(dir_ / "lockfile").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<std::string> holder = Testing::ReadLockfile(dir_ / "lockfile");
  ASSERT_GE(holder.size(), 2u);
  EXPECT_EQ(holder[1], std::to_string(first));
  while (server_->Requests(0, 0).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const size_t requestsBefore = server_->SettledRequests().size();

  // The first one is held still until the second has ended, so that it
  // still holds the lock however long the second takes to start.
  EXPECT_EQ(::kill(first, SIGSTOP), 0);
  const RunOutcome second = RunProgram({host, "--repair=ovex", "--headless"},
                                       {"KEST_UI_RECORD=" + (dir_ / "ui")}, dir_ / "second.txt");
  EXPECT_EQ(::kill(first, SIGCONT), 0);
  EXPECT_EQ(second.exitCode, 1) << second.output;
  const RunOutcome firstOutcome = Testing::WaitProgram(first, dir_ / "first.txt");
  const double ended =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(firstOutcome.exitCode, 1);
  // The pause (and the report after it) follows the first one's last request.
  double lastRequest = 0;
  for (const Kest::Testing::AccessLine& line :
       Kest::Testing::WaitForQuietAccessLog(server_->AccessLog())) {
    lastRequest = line.seconds;
  }
  EXPECT_GT(ended - lastRequest, 2.5);
  // Both runs' logs.
  const std::string logged = Logged(second);
  EXPECT_NE(logged.find("Did not initially acquire process singleton"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Bringing repair window to foreground"), std::string::npos);
  const size_t started = logged.find("Starting full repair");
  EXPECT_NE(started, std::string::npos);
  EXPECT_EQ(logged.find("Starting full repair", started + 1), std::string::npos);
  EXPECT_NE(logged.find("Successfully finished full repair"), std::string::npos);
  const std::string shown = ReadFileBytes(dir_ / "ui/ui.jsonl");
  EXPECT_NE(shown.find("\"to-front\""), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::to_string(first)), std::string::npos) << shown;
  EXPECT_EQ(server_->SettledRequests(300).size(), requestsBefore);
}

// A TLS component is repaired only when the trust settings name the test
// authority and a suffix its certificate holds.
TEST_F(LegacyRepairTest, FullRepairOverTlsFollowsTheTrustSettings) {
  NginxPatchServer tls({"--tree", serverSpec_, "--tls", "--leaf-names", "localhost,cdn.kups.test"});
  const std::string product =
      "[{id: ovex, patcher: {id: ovex, components: [{id: ovex, type: "
      "project, use_tls: true, hostname: '" +
      tls.Host("localhost") + "', remote_path: /remote}]}}]";
  const std::string intact = ReadFileBytes(Deploy("data/b.txt"));
  struct Case {
    const char* name;
    std::string settings;
    bool repaired;
  } cases[] = {
      {"defaults", "", false},
      {"test authority and suffix",
       "kups:\n  trust_bundle: '" + tls.CaFile() + "'\n  host_suffixes: ['.kups.test']\n", true},
      {"suffix the certificate lacks",
       "kups:\n  trust_bundle: '" + tls.CaFile() + "'\n  host_suffixes: ['.other.test']\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "started.txt");
    WriteSettings(product, c.settings);
    fs::resize_file(Deploy("data/b.txt"), 10);
    const RunOutcome outcome = RunRepair({"--repair=ovex", "--headless"});
    const std::string logged = Logged(outcome);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(logged.find("Successfully finished full repair") != std::string::npos, c.repaired)
        << logged;
    EXPECT_EQ(ReadFileBytes(Deploy("data/b.txt")) == intact, c.repaired);
    // The host ends once it started the release, which records itself
    // later; a failed repair starts nothing.
    if (c.repaired) {
      EXPECT_TRUE(Started()) << logged;
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "started.txt"));
    }
    RemoveLogs();
    // The tree lost what failed to come back: build it again.
    if (!c.repaired) RebuildTree();
  }
  EXPECT_TRUE(server_->SettledRequests(300).empty());
}

// After a repair the release to start is chosen again: the one the repair
// installed, on an empty tree and in place of the release chosen at
// start-up. Its executable's mode is what the patcher left.
TEST_F(LegacyRepairTest, RepairStartsTheReleaseItInstalled) {
  const std::string files = FilesJson(ReadFileBytes(dir_ / "record.sh"));
  const std::string spec = dir_.Write(
      "two.json", R"({"base": "/remote", "project": "ovex", "listings": {"EU": ["0.0.0.1", )"
                  R"("0.0.0.2"]}, "releases": {"0.0.0.1": {"files": )" +
                      files + R"(}, "0.0.0.2": {"files": )" + files + "}}}");
  NginxPatchServer two({"--tree", spec});
  WriteSettings("[{id: ovex, patcher: {id: ovex, components: [{id: ovex, type: project, "
                "hostname: '" +
                two.Host() + "', remote_path: /remote}]}}]");
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty tree" : "0.0.0.1 installed");
    fs::remove(dir_ / "started.txt");
    if (empty) {
      fs::remove_all(dir_ / "KUPS");
      dir_.MakeDir("KUPS");
    }
    const RunOutcome outcome = RunRepair({"--repair=ovex", "--headless"});
    const std::string logged = Logged(outcome);
    EXPECT_EQ(outcome.exitCode, 1) << logged;
    EXPECT_NE(logged.find("Successfully finished full repair"), std::string::npos) << logged;
    ASSERT_TRUE(Started()) << logged;
    const std::vector<std::string> arguments = StartedArguments();
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--release=0.0.0.2"), arguments.end())
        << logged;
    EXPECT_FALSE(fs::exists(dir_ / "KUPS/projects/ovex/releases/0.0.0.1"));
    RemoveLogs();
  }
}

// Windowed: a failed repair (nothing served under the component's path)
// shows the failed state until the user closes the window.
TEST_F(LegacyRepairTest, WindowShowsTheFailureUntilClosed) {
  WriteSettings(
      "[{id: ovex, patcher: {id: ovex, components: [{id: ovex, type: project,"
      " hostname: '" +
      server_->Host() + "', remote_path: /nothing}]}}]");
  const pid_t pid = StartWindowed();
  ASSERT_NE(pid, 0);
  const bool failed = WaitShown("Repair Failed");
  // The window waits for the close button.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
  ClickClose();
  const RunOutcome outcome = Testing::WaitProgram(pid, dir_ / "out.txt");
  const std::string shown = Shown();
  EXPECT_TRUE(failed) << shown;
  EXPECT_EQ(outcome.exitCode, 1) << Logged(outcome);
  // A progress status came before the failure (which one depends on when
  // the window repainted).
  EXPECT_TRUE(shown.find("Checking for corruption") < shown.find("Repair Failed") ||
              shown.find("Updating") < shown.find("Repair Failed"))
      << shown;
  EXPECT_FALSE(fs::exists(dir_ / "started.txt"));
}

// Windowed: a close click while a slow download runs cancels the repair
// without the failed state.
TEST_F(LegacyRepairTest, CloseClickCancelsTheRepair) {
  NginxPatchServer slow({"--tree", serverSpec_, "--location-limit",
                         "/remote/projects/ovex/releases/0.0.0.1/files/=2k"});
  WriteSettings(
      "[{id: ovex, patcher: {id: ovex, components: [{id: ovex, type: project,"
      " hostname: '" +
      slow.Host() + "', remote_path: /remote}]}}]");
  fs::resize_file(Deploy("data/a.txt"), 10);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = StartWindowed();
  ASSERT_NE(pid, 0);
  const bool updating = WaitShown("Updating");
  ClickClose();
  const RunOutcome outcome = Testing::WaitProgram(pid, dir_ / "out.txt");
  const std::string shown = Shown();
  const std::string logged = Logged(outcome);
  EXPECT_TRUE(updating) << shown;
  EXPECT_EQ(outcome.exitCode, 1) << logged;
  // The 40,000-byte file at 2 KiB/s would take about 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_NE(logged.find("Failed to full repair product \"ovex\"."), std::string::npos) << logged;
  EXPECT_NE(logged.find("Cancellation request detected"), std::string::npos);
  EXPECT_EQ(shown.find("Repair Failed"), std::string::npos) << shown;
  EXPECT_FALSE(fs::exists(dir_ / "started.txt"));
}

// Unknown product ids, long ones and climbing ones alike, touch nothing.
TEST_F(LegacyRepairTest, FullRepairOfAnUnknownProductFails) {
  WriteSettings("[" + OvexProduct() + "]");
  const std::map<std::string, std::string> before = TreeBytes();
  for (const std::string& id : {std::string("x"), std::string("ovex/.."), std::string("../../KUPS"),
                                std::string(10000, 'o')}) {
    SCOPED_TRACE(id.substr(0, 20));
    const RunOutcome outcome = RunRepair({"--repair=" + id, "--headless"});
    const std::string logged = Logged(outcome);
    EXPECT_EQ(outcome.exitCode, 1) << logged;
    // The log cuts long lines.
    EXPECT_NE(logged.find("Full Repair cannot find specified product, \"" + id.substr(0, 100)),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "started.txt"));
    EXPECT_TRUE(server_->SettledRequests(300).empty());
    EXPECT_EQ(TreeBytes(), before);
  }
}

TEST_F(LegacyRepairTest, SoftRepairFetchesAWrongSizeFileAndDropsRestoreBackup) {
  WriteSettings("[" + OvexProduct() + "]");
  const std::string intact = ReadFileBytes(Deploy("data/a.txt"));
  std::ofstream(Deploy("data/a.txt"), std::ios::app) << "x";

  const RunOutcome outcome = RunRecovery();
  const std::string logged = Logged(outcome);
  EXPECT_EQ(outcome.exitCode, 1) << logged;
  EXPECT_NE(logged.find("Kest::Client::SoftRepairProduct: Soft repair running"), std::string::npos);
  EXPECT_NE(logged.find("Soft repair found a problem and fixed it"), std::string::npos) << logged;
  EXPECT_EQ(ReadFileBytes(Deploy("data/a.txt")), intact);
  EXPECT_FALSE(fs::exists(dir_ / (std::string(kRelease) + "RestoreBackup")));
  EXPECT_FALSE(fs::exists(dir_ / (std::string(kRelease) + "SOFT_REPAIR")));
  const auto fetched = [](const std::vector<std::string>& requests) {
    return std::any_of(requests.begin(), requests.end(), [](const std::string& request) {
      return request.find("data/a.txt") != std::string::npos;
    });
  };
  EXPECT_TRUE(fetched(server_->RequestsWhen(fetched)));
  EXPECT_TRUE(Started()) << logged;
}

TEST_F(LegacyRepairTest, SoftRepairThatFindsNothingKeepsRestoreBackup) {
  WriteSettings("[" + OvexProduct() + "]");
  const RunOutcome outcome = RunRecovery();
  const std::string logged = Logged(outcome);
  EXPECT_EQ(outcome.exitCode, 1) << logged;
  EXPECT_NE(logged.find("Soft repair running"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Soft repair found a problem and fixed it"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / (std::string(kRelease) + "RestoreBackup")));
  EXPECT_TRUE(server_->SettledRequests(300).empty());
}

TEST_F(LegacyRepairTest, SoftRepairOfAnUnlistedComponentFails) {
  WriteSettings("[" + OvexProduct("other") + "]");
  const RunOutcome outcome = RunRecovery();
  const std::string logged = Logged(outcome);
  EXPECT_EQ(outcome.exitCode, 1) << logged;
  EXPECT_NE(logged.find("Soft repair cannot find specified component, \"ovex\"."),
            std::string::npos)
      << logged;
  EXPECT_FALSE(fs::exists(dir_ / "started.txt"));
  EXPECT_TRUE(fs::exists(dir_ / (std::string(kRelease) + "SOFT_REPAIR")));
}

}  // namespace
}  // namespace Kest::Host
