// The host program's self-update, self-repair and game repair end to end:
// the built host runs as "VantorClient.exe" from a scratch installation
// against nginx over TLS serving releases made by the release builder.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/host/tests/SelfUpdateFixture.h"
#include "kClient/process/ProcessSingleton.h"
#include "patcher/download/tests/NginxCdn.h"
#include "patcher/tests/PatchctlFixture.h"
#include "tests/NginxAccessLog.h"
#include "tests/PeerProcess.h"

namespace Kest::Host {
namespace {

using namespace SelfUpdateTesting;

// Reduces a record to its field names, so that a test can compare the whole set with
// OperationFields: a field too many then fails just as a missing one does, which looking up single
// fields would not show.
std::set<std::string> Keys(const Record& record) {
  std::set<std::string> keys;
  for (const auto& [key, value] : record) keys.insert(key);
  return keys;
}

// Used twice: OperationFields adds these names to the set it returns, and the game repair test
// expects "0" in each of them. A name added here changes both checks.
const std::set<std::string> kCounterFields = {
    "bytes_downloaded_total", "bytes_local_total", "local_bytes", "bytes_archive_total",
    "archive_bytes"};

// cdnBytes is the name of a field, not an amount: it is "game_cdn_bytes" for a game repair and
// "vantor_client_sln_cdn_bytes" for a self-update. Pass withPhase as false for a run that copied
// no progress, such as a headless one, since its record has no phase.
std::set<std::string> OperationFields(const char* cdnBytes, bool withPhase) {
  std::set<std::string> fields = {"release",     "total_duration_secs", "download_duration_secs",
                                  "progress",    "operation_type",      "product_name",
                                  "patchline",   "locale",              "success",
                                  cdnBytes};
  fields.insert(kCounterFields.begin(), kCounterFields.end());
  if (withPhase) fields.insert("phase");
  return fields;
}

// Follows one successful headless update from the files on disk through the log, the restarted
// program's arguments and the requests nginx saw. The release's VantorClient.exe is the recording
// script, so the restart leaves evidence instead of starting a second host.
TEST_F(SelfUpdateTest, GivenReleaseReplacesTheRunningClientAndRestarts) {
  const std::string url = Build(release_);
  Install(root_, ClientSettings());
  WriteFile(root_ + "/Cookies/jar", "cookie");
  WriteFile(root_ + "/Uninstall Vantor.exe", "uninstaller");
  fs::create_directories(root_ + "/Update");
  // Bundles() lists what Build wrote to the server's folder, so Build has to come first. The copy
  // stands for a downloaded update file that the run must delete.
  fs::copy_file(Bundles().at(0), root_ + "/Update/x.bundle");
  // Read before the run, because the run puts another program under this name. The bytes are
  // compared with the "~" file afterwards.
  const std::string host = ReadAll(root_ + "/VantorClient.exe");

  // At the patcher's highest verbosity, still no secret reaches the log.
  const auto run = RunHost(root_, {"--self-update-url=" + url, "--headless", "--verbose-patcher",
                                   std::string("--login.sessionKey=") + kSecret, "--keep-me"});
  const std::string log = LogText(root_);
  ASSERT_EQ(run.status, 0) << run.output << log;
  ExpectReleaseIn(root_);
  // Names of the keep list stay as they were; the old image stays as "~".
  EXPECT_EQ(ReadAll(root_ + "/Cookies/jar"), "cookie");
  EXPECT_EQ(ReadAll(root_ + "/Uninstall Vantor.exe"), "uninstaller");
  // So do the install settings, which no release holds.
  EXPECT_NE(ReadAll(root_ + "/Install.yaml").find("client_patcher_available: true"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(root_ + "/Config"));
  EXPECT_EQ(ReadAll(root_ + "/VantorClient.exe~"), host);
  EXPECT_FALSE(fs::exists(root_ + "/Update/x.bundle"));
  // The std::string wrappers are needed: a braced list in a range-for must have elements of one
  // type, and the first element is already a std::string.
  for (const std::string& line :
       {"Self-update: Renaming in-use file " + root_ + "/VantorClient.exe -> " + root_ +
            "/VantorClient.exe~",
        std::string("Deleted update file x.bundle"),
        std::string("Restarting updated client with arguments: ")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Cuts out this one line up to its newline, so that the checks below judge the restart's
  // arguments and not other text in the log.
  const size_t restart = log.find("Restarting updated client with arguments: ");
  const std::string restartLine = log.substr(restart, log.find('\n', restart) - restart);
  EXPECT_NE(restartLine.find("--login.sessionKey=<redacted>"), std::string::npos) << restartLine;
  EXPECT_NE(restartLine.find("--keep-me"), std::string::npos) << restartLine;
  EXPECT_EQ(restartLine.find("--self-update-url"), std::string::npos) << restartLine;
  // The plain header values are searched for as well as the session key: the settings hold them
  // only encrypted, so finding one here would mean the host printed it after decrypting.
  for (const char* hidden : {kSecret, kHeaderOne, kHeaderTwo}) {
    EXPECT_EQ(log.find(hidden), std::string::npos) << hidden;
    EXPECT_EQ(run.output.find(hidden), std::string::npos) << hidden;
  }

  // The restarted release got the kept arguments in the working directory.
  ASSERT_TRUE(WaitForFile(root_ + "/restarted.txt", 10000));
  const std::string restarted = ReadAll(root_ + "/restarted.txt");
  // rfind with position 0 is a starts-with test. The newline belongs to it: the script's first
  // line must be exactly root_, not a longer path that begins with it.
  EXPECT_EQ(restarted.rfind(root_ + "\n", 0), 0u) << restarted;
  for (const std::string& argument :
       {std::string("--headless"), std::string("--login.sessionKey=") + kSecret,
        std::string("--keep-me")}) {
    // The script prints one argument per line, so the newlines on both sides make this match a
    // whole argument. The session key is expected in plain here: it is redacted in the log, while
    // the restarted program gets the real value.
    EXPECT_NE(restarted.find("\n" + argument + "\n"), std::string::npos) << restarted;
  }
  EXPECT_EQ(restarted.find("--self-update-url"), std::string::npos) << restarted;

  // Every request (manifest and bundles) carried both headers, decrypted.
  // nginx logs a request after its answer: read once the log is quiet.
  std::string access;
  for (const Kest::Testing::AccessLine& line :
       Kest::Testing::WaitForQuietAccessLog(cdn_.AccessLog())) {
    access.append(line.text).push_back('\n');
  }
  // Counted because the loop's checks would pass on an empty log. More than one request is the
  // least that a manifest and a bundle need.
  size_t requests = 0;
  std::istringstream lines(access);
  for (std::string line; std::getline(lines, line);) {
    ++requests;
    EXPECT_NE(line.find(kHeaderOne), std::string::npos) << line;
    EXPECT_NE(line.find(kHeaderTwo), std::string::npos) << line;
  }
  EXPECT_NE(access.find("/releases/"), std::string::npos) << access;
  EXPECT_NE(access.find("/bundles/"), std::string::npos) << access;
  EXPECT_GT(requests, 1u);
}

// A first run fails while it copies the host, then a second run with the same arguments succeeds.
// Between the two, the host must still be complete under its own name, because it is the program
// that has to carry out the second run.
TEST_F(SelfUpdateTest, ACopyOfTheHostThatFailsLeavesItToFinishTheNextRun) {
  const std::string url = InstallWithRelease();
  const std::vector<std::string> arguments = {"--self-update-url=" + url, "--headless"};
  // The limit holds for each file by itself. Half the host's size guarantees that a full copy of
  // the host cannot be written, whatever size the build gave it.
  const auto cut = RunHostWithFileLimit(root_, arguments, fs::file_size(kHost) / 2);
  const std::string log = LogText(root_);
  EXPECT_EQ(cut.status, 1) << cut.output << log;
  EXPECT_NE(log.find("Error copying back in-use file: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Restarting updated client"), std::string::npos);
  ExpectHostInPlace(root_);

  // With room, the host that stayed finishes the update exact.
  fs::remove_all(root_ + "/Logs");
  const auto run = RunHost(root_, arguments);
  ASSERT_EQ(run.status, 0) << run.output << LogText(root_);
  ExpectReleaseIn(root_);
  EXPECT_TRUE(ExecutableImages(root_).empty());
  EXPECT_TRUE(WaitForFile(root_ + "/restarted.txt", 10000));
}

TEST_F(SelfUpdateTest, AFailureAfterTheNewProgramIsWrittenLeavesTheOldOne) {
  // A file installed after the program, in a folder nobody may write to.
  WriteFile(release_ + "/late/last.txt", "last\n");
  // The argument must equal the path relative to the release tree, since Build compares it with
  // each file's relative path to decide which one gets the later stage. The file itself must
  // already be in release_ when Build walks the tree.
  const std::string url = InstallWithRelease("late/last.txt");
  const std::string late = root_ + "/late";
  fs::create_directories(late);
  // The immutable flag is used because permission bits would not stop a host that runs as root.
  // The folder has to exist before it is locked.
  const auto locked = Testing::RunProcess({"/usr/bin/chattr", "+i", late}, 10000);
  if (locked.status != 0) {
    GTEST_SKIP() << "chattr +i failed (it needs root and a file system with the immutable "
                    "flag): "
                 << locked.output;
  }
  // Cleared however the test ends, so the folder can be removed.
  struct Unlock {
    std::string path;
    // Runs when the test body is left, also through a failed ASSERT, and therefore before the
    // fixture's members and their scratch folder are destroyed.
    ~Unlock() { Testing::RunProcess({"/usr/bin/chattr", "-i", path}, 10000); }
  } unlock{late};
  const auto run = RunHost(root_, {"--self-update-url=" + url, "--headless"});
  const std::string log = LogText(root_);
  EXPECT_EQ(run.status, 1) << run.output << log;
  // The file's name in the log ties the failure to the late stage, after the new program was
  // written. A run that failed earlier for another reason would not show what this test is about.
  EXPECT_NE(log.find("last.txt"), std::string::npos) << log;
  EXPECT_EQ(log.find("Restarting updated client"), std::string::npos);
  ExpectHostInPlace(root_);
}

// Each case makes a fresh installation, kills the host once a given state is visible on disk, and
// then checks that the executable's name still holds a complete program. The release is built once
// and serves all cases, as Install does not touch the server's files.
TEST_F(SelfUpdateTest, AKillAtAnyStepLeavesAWholeProgramThatStarts) {
  const std::string url = InstallWithRelease();
  const std::vector<std::string> arguments = {"--self-update-url=" + url, "--headless"};
  const std::string exe = root_ + "/VantorClient.exe";
  const uintmax_t hostSize = fs::file_size(kHost);
  // The size of the host's new image, 0 while there is none.
  const auto imageSize = [&]() -> uintmax_t {
    // The image can be renamed or removed between the listing and the size query. The error_code
    // overload turns that into 0, the same as no image, instead of an exception.
    const std::vector<std::string> images = ExecutableImages(root_);
    std::error_code error;
    const uintmax_t size = images.empty() ? 0 : fs::file_size(images[0], error);
    return error ? 0 : size;
  };
  const auto starts = [](const std::string& path, const std::string& bytes) {
    // The buffer starts as NULs, so a missing or short file does not match. For a file that holds
    // only "#!", the buffer is those two characters and seven NULs, which differs from the nine of
    // "#!/bin/sh".
    std::string head(bytes.size(), '\0');
    std::ifstream(path, std::ios::binary).read(head.data(), head.size());
    return head == bytes;
  };
  const auto imageStarts = [&](const std::string& bytes) {
    const std::vector<std::string> images = ExecutableImages(root_);
    return !images.empty() && starts(images[0], bytes);
  };
  struct Case {
    const char* name;
    // Called from KillHostWhen's polling loop, about every 200 us, so it should be quick and look
    // only at the file system. The host goes on running between the look and the kill, so the
    // state found afterwards can be a later one.
    std::function<bool()> when;
    bool finish;  // the next run updates; else it only shows the old host starts
  };
  // The cases follow the order of the update's steps. The script's first bytes tell the new
  // program from a copy of the host, both in the image and under the final name.
  const Case cases[] = {
      {"the old program's second name made", [&] { return fs::exists(exe + "~"); }, true},
      {"the copy begun", [&] { return imageSize() > 0; }, false},
      {"the copy half done", [&] { return imageSize() >= hostSize / 2; }, false},
      {"the new program written over the copy", [&] { return imageStarts("#!/bin/sh"); }, true},
      {"the new program in place", [&] { return starts(exe, "#!/bin/sh"); }, true},
  };
  // A host that passes a state between two polls is not killed in that case, and the checks still
  // apply to what it left. The test only insists that at least one case did kill.
  int kills = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    Install(root_, ClientSettings());
    kills += KillHostWhen(root_, arguments, c.when) ? 1 : 0;
    // Whatever instant it was: the name holds one whole program or the
    // other, and it starts. The old one finishes the update.
    const bool old = SameFiles(kHost, exe);
    EXPECT_TRUE(old || SameFiles(release_ + "/VantorClient.exe", exe))
        << fs::file_size(exe) << " bytes";
    EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
    fs::remove_all(root_ + "/Logs");
    if (old && !c.finish) {
      // A URL the host refuses shows that it starts and reads its arguments, without the time a
      // download takes. Exit status 1 alone would not prove that, so the refusal is looked for in
      // the log as well.
      const auto run = RunHost(root_, {"--self-update-url=ftp://127.0.0.1/1.manifest", "--headless"});
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_NE(LogText(root_).find("Self-update: Unsupported manifest URL"), std::string::npos)
          << run.output << LogText(root_);
      continue;
    }
    const auto run = RunHost(root_, arguments);
    ASSERT_EQ(run.status, 0) << run.output << LogText(root_);
    if (old) ExpectReleaseIn(root_);
    EXPECT_TRUE(ExecutableImages(root_).empty());
  }
  EXPECT_GT(kills, 0);
}

// The deploy folder is six names below the root: KUPS, solutions, vantor, releases, 1.0 and
// deploy. The release must land in the root, while the host that runs the update stays untouched
// in its own folder.
TEST_F(SelfUpdateTest, DeployFolderUpdatesTheRootSixLevelsUp) {
  const std::string url = Build(release_);
  const std::string deploy = root_ + "/KUPS/solutions/vantor/releases/1.0/deploy";
  Install(deploy, ClientSettings(), false);
  fs::create_directories(root_);
  const auto run = RunHost(deploy, {"--self-update-url=" + url, "--headless"});
  ASSERT_EQ(run.status, 0) << run.output << LogText(deploy);
  ExpectReleaseIn(root_);
  // The deploy folder lies under KUPS, which the update leaves alone.
  EXPECT_TRUE(SameFiles(kHost, deploy + "/VantorClient.exe"));
  ASSERT_TRUE(WaitForFile(root_ + "/restarted.txt", 10000));
  // The script writes its record beside itself, in the root, but the first line of the record is
  // the directory it runs in. That must be the deploy folder, so the restart keeps the old working
  // directory.
  EXPECT_EQ(ReadAll(root_ + "/restarted.txt").rfind(deploy + "\n", 0), 0u);
}

TEST_F(SelfUpdateTest, SelfRepairTakesTheOverrideOverThePublishedRelease) {
  const std::string url = Build(release_);
  // The published URL lies under /gone/, which the fixture's server answers with 404. A repair
  // that preferred it to the override in the install settings could not succeed.
  cdn_.Put("ch/live.json",
           R"({"client_patch_url": ")" + cdn_.Url("/gone/0000000000000001.manifest") + "\"}");
  // ClientSettings pastes the text inside the patcher map after its last member, so it has to
  // begin with a comma.
  Install(root_, ClientSettings(", client_patch_url: \"" + url + "\""));
  WriteFile(root_ + "/readme.txt", "damaged");
  const auto run = RunHost(root_, {"--repair=vantor_saga", "--headless"});
  const std::string log = LogText(root_);
  ASSERT_EQ(run.status, 0) << run.output << log;
  EXPECT_NE(log.find("Overriding latest published client release with " + url), std::string::npos)
      << log;
  ExpectReleaseIn(root_);
  EXPECT_TRUE(WaitForFile(root_ + "/restarted.txt", 10000));
  const std::vector<Record> records = OperationRecords(log);
  // Asserted rather than expected, because the lines below index the first record.
  ASSERT_EQ(records.size(), 1u) << log;
  EXPECT_EQ(Field(records[0], "operation_type"), "self_repair");
  EXPECT_EQ(Field(records[0], "success"), "success");
  EXPECT_EQ(Field(records[0], "release"), "0000000000000000");  // the published one
}

// One installation serves all cases; only the document under the channel URL changes. The expected
// texts are searched for within the log, so the last two may be just the beginning of a longer
// message.
TEST_F(SelfUpdateTest, SelfRepairFailsOnBadPublishedInformation) {
  Install(root_, ClientSettings());
  const std::string info = cdn_.Url("/ch/live.json");
  const std::string prefix = "Self-repair: Error retrieving latest release URL: ";
  struct Case {
    const char* name;
    std::string body;  // empty: nothing served (404)
    std::string expected;
  };
  const Case cases[] = {
      {"no member", R"({"game_patch_url": "https://x/1.manifest"})",
       prefix + "No published release information found in " + info},
      {"empty member", R"({"client_patch_url": ""})",
       prefix + "No published release information found in " + info},
      {"number", R"({"client_patch_url": 5})",
       prefix + "No published release information found in " + info},
      {"cut short", "{", prefix + "Error deserializing published release information: "},
      {"not found", "", prefix + "Error downloading published release information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.body.empty()) {
      // Takes away the document the case before left, so that the server has nothing to send and
      // answers 404.
      fs::remove(cdn_.Root() + "/ch/live.json");
    } else {
      cdn_.Put("ch/live.json", c.body);
    }
    fs::remove_all(root_ + "/Logs");
    const auto run = RunHost(root_, {"--repair=vantor_saga", "--headless"});
    EXPECT_EQ(run.status, 1) << run.output;
    const std::string log = LogText(root_);
    EXPECT_NE(log.find(c.expected), std::string::npos) << c.expected << "\n" << log;
    // The failure has to come before any client database is made, so that a repair with no usable
    // release information leaves the installation without one.
    EXPECT_FALSE(fs::exists(root_ + "/VantorClient.db"));
  }
}

// Covers three kinds of refusal: a manifest URL of an unsupported kind, an install root held by
// another process, and a folder from which no install root can be found. Each must end with status
// 1 and its own message.
TEST_F(SelfUpdateTest, RefusesWhatItCannotUpdateFrom) {
  Install(root_, ClientSettings());
  struct Case {
    const char* name;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"file URL", "file:///etc/passwd", "Self-update: Unsupported manifest URL: file:///etc/passwd"},
      {"ftp URL", "ftp://127.0.0.1/r/1.manifest",
       "Self-update: Unsupported manifest URL: ftp://127.0.0.1/r/1.manifest"},
      {"bare path", "/tmp/1.manifest", "Self-update: Unsupported manifest URL: /tmp/1.manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/Logs");
    const auto run = RunHost(root_, {"--self-update-url=" + c.url, "--headless"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(LogText(root_).find(c.expected), std::string::npos) << LogText(root_);
  }
  EXPECT_TRUE(SameFiles(kHost, root_ + "/VantorClient.exe"));

  // Another process holds the install root.
  {
    // The test process itself is the other process here. A null holder would mean that nothing is
    // held and the run below proves nothing, hence the assertion. The enclosing block releases the
    // hold before the last case.
    auto holder = Client::MakeProcessSingleton(root_, "VantorClient-repair", 0, "", false, false, {});
    ASSERT_NE(holder, nullptr);
    fs::remove_all(root_ + "/Logs");
    // No release is built in this test, so this manifest does not exist. Expecting the message
    // about another process shows that the hold is noticed before a failed download could end the
    // run.
    const auto run =
        RunHost(root_, {"--self-update-url=" + cdn_.Url("/releases/1.manifest"), "--headless"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(LogText(root_).find("Self-update: Another process is running"), std::string::npos)
        << LogText(root_);
  }

  // A working directory that is neither an install root nor a deploy folder.
  const std::string elsewhere = work_.File("elsewhere/a/b");
  // Made without Config/ and not at the end of a KUPS deploy path, so neither way of finding the
  // root applies.
  Install(elsewhere, ClientSettings(), false);
  const auto run =
      RunHost(elsewhere, {"--self-update-url=" + cdn_.Url("/releases/1.manifest"), "--headless"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(LogText(elsewhere).find("Self-update: Cannot determine install root from " + elsewhere),
            std::string::npos)
      << LogText(elsewhere);
  // Looks in the folder itself and in folders above it: a host that guessed at a root would leave
  // its lock file or database in one of them.
  for (const std::string& folder : {elsewhere, work_.File("elsewhere/a"), work_.Path()}) {
    EXPECT_FALSE(fs::exists(folder + "/lockfile")) << folder;
    EXPECT_FALSE(fs::exists(folder + "/VantorClient.db")) << folder;
  }
}

// Unlike a self-update, a game repair leaves the running program alone: the files go to the Game
// folder, nothing restarts, and the start-up continues in the same process. The bundle under
// Update is there to show that this path does not delete it.
TEST_F(SelfUpdateTest, GameRepairWritesTheGameAndTheStartUpGoesOn) {
  const std::string url = Build(release_);
  cdn_.Put("ch/live.json", R"({"game_patch_url": ")" + url + "\"}");
  Install(root_, "install: {globals: {locale: en_GB}, patcher: {game_patcher_available: true}}\n");
  fs::copy(KEST_SOURCE_DIR "/apps/host/install/Plugins", root_ + "/Plugins",
           fs::copy_options::recursive);
  fs::create_directories(root_ + "/Update");
  fs::copy_file(Bundles().at(0), root_ + "/Update/x.bundle");
  // Started in the background because the host does not end after the repair. RunHost would wait
  // for its exit.
  Testing::BackgroundPeer host({root_ + "/VantorClient.exe", "--no-kups", "--repair=vantor_saga",
                                "--headless"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The version line marks the start-up going on after the repair, so a log read once it is there
  // also holds the operation's record. On a timeout the loop just ends, and the assertion below
  // reports it with the log.
  while (LogText(root_).find("Running VantorClient version") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string log = LogText(root_);
  ASSERT_NE(log.find("Running VantorClient version"), std::string::npos) << log;
  ExpectReleaseIn(root_ + "/Game");
  EXPECT_TRUE(fs::exists(root_ + "/Game.manifest"));
  EXPECT_TRUE(fs::exists(root_ + "/Game.db"));
  EXPECT_TRUE(fs::exists(root_ + "/Update/x.bundle"));
  EXPECT_EQ(log.find("Deleted update file"), std::string::npos);
  EXPECT_EQ(log.find("Restarting updated client"), std::string::npos);
  EXPECT_EQ(log.find("Repair: "), std::string::npos) << log;
  EXPECT_TRUE(SameFiles(kHost, root_ + "/VantorClient.exe"));

  // Headless: no progress was copied, so no counter and no phase.
  const std::vector<Record> records = OperationRecords(log);
  ASSERT_EQ(records.size(), 1u) << log;
  const Record& sent = records[0];
  EXPECT_EQ(Keys(sent), OperationFields("game_cdn_bytes", false));
  EXPECT_EQ(Field(sent, "operation_type"), "full_repair");
  EXPECT_EQ(Field(sent, "product_name"), "vsg_game_client_sln");
  EXPECT_EQ(Field(sent, "success"), "success");
  EXPECT_EQ(Field(sent, "download_duration_secs"), "0.000000");
  for (const std::string& counter : kCounterFields) EXPECT_EQ(Field(sent, counter), "0") << counter;
  EXPECT_EQ(Field(sent, "game_cdn_bytes"), "0");
}

// The window's records of a run, as the headless window wrote them.
class WindowRecord {
 public:
  explicit WindowRecord(const std::string& folder) : folder_(folder) {}
  // Reads the file anew on each call, so the same object can be polled while the host is still
  // adding records.
  std::string Lines() const { return ReadAll(folder_ + "/ui.jsonl"); }
  // The recorded status texts, in order.
  std::vector<std::string> Texts() const {
    // Searches the raw text instead of parsing JSON, so it relies on records without spaces around
    // the colons. In {"action":"text","text":"Updating"} the first "text" is followed by a comma
    // and does not match the key; the second does, and the result is Updating. A quote inside a
    // text would end it early.
    std::vector<std::string> texts;
    std::istringstream lines(Lines());
    const std::string marker = R"("action":"text")";
    const std::string key = R"("text":")";
    for (std::string line; std::getline(lines, line);) {
      if (line.find(marker) == std::string::npos) continue;
      const size_t at = line.find(key);
      if (at == std::string::npos) continue;
      const size_t start = at + key.size();
      texts.push_back(line.substr(start, line.find('"', start) - start));
    }
    return texts;
  }
  // The picture files of the frames, in order.
  std::vector<std::string> Frames() const {
    std::vector<std::string> frames;
    std::istringstream lines(Lines());
    const std::string key = R"("file":")";
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("action":"frame")") == std::string::npos) continue;
      const size_t at = line.find(key);
      if (at == std::string::npos) continue;
      const size_t start = at + key.size();
      const std::string file = line.substr(start, line.find('"', start) - start);
      // Relative names are taken from the record folder and absolute ones kept. A frame without a
      // file name is left out, so the last element is a picture that can be opened.
      if (!file.empty()) frames.push_back(file.front() == '/' ? file : folder_ + "/" + file);
    }
    return frames;
  }
  // True if the whole text was shown at some time in the run, even if another one replaced it
  // later.
  bool HasText(const std::string& text) const {
    const std::vector<std::string> texts = Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // Waits at most timeoutMs until `done` holds.
  bool WaitFor(const std::function<bool()>& done, int timeoutMs) const {
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0. The deadline is not looked at while `done` runs, so a slow condition can
    // exceed it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  std::string folder_;
};

// The filled width of the bar in a frame (0-425), read with python's png.
int BarPixels(const std::string& frame) {
  // Counts the pixels of exactly the bar's colour in row 172, columns 39 to 463. A pixel takes
  // four bytes, so the first one is at bytes 156 to 158, with its alpha left out. The result is -1
  // when python fails, which callers that test for more than 0 treat as no progress yet.
  const auto run = Testing::RunProcess(
      {"/usr/bin/python3", "-c",
       "import png, sys\n"
       "w, h, rows, info = png.Reader(filename=sys.argv[1]).asRGBA8()\n"
       "row = list(rows)[172]\n"
       "print(sum(1 for i in range(425) if list(row[(39 + i) * 4:(39 + i) * 4 + 3]) == [0xCC, 0x99, 0x22]))\n",
       frame},
      10000);
  return run.status == 0 ? std::atoi(run.output.c_str()) : -1;
}

// A click on the window's close button, appended to the scripted input.
void ClickClose(const std::string& input) {
  // Opened for appending, so earlier input stays. The stream is a temporary that closes at the end
  // of the statement, which puts both halves of the click into the file before the function
  // returns.
  std::ofstream(input, std::ios::app)
      << R"({"kind":"repair-window","action":"down","x":486,"y":10})" "\n"
      << R"({"kind":"repair-window","action":"up","x":486,"y":10})" "\n";
}

TEST_F(SelfUpdateTest, WindowShowsTheUpdateToAFullBar) {
  const std::string url = Build(release_);
  Install(root_, ClientSettings());
  const std::string ui = work_.File("ui");
  fs::create_directories(ui);
  // RunHost returns only when the host has ended, so the records read below are complete and the
  // last frame is the final one.
  const auto run = RunHost(root_, {"--self-update-url=" + url}, {"KEST_UI_RECORD=" + ui});
  ASSERT_EQ(run.status, 0) << run.output << LogText(root_);
  ExpectReleaseIn(root_);
  const WindowRecord record(ui);
  EXPECT_TRUE(record.HasText("Updating")) << record.Lines();
  EXPECT_FALSE(record.HasText("Repair Failed"));
  const std::vector<std::string> frames = record.Frames();
  ASSERT_FALSE(frames.empty()) << record.Lines();
  EXPECT_EQ(BarPixels(frames.back()), 425);

  // The operation's record, from the progress the window was shown.
  const std::vector<Record> records = OperationRecords(LogText(root_));
  ASSERT_EQ(records.size(), 1u) << LogText(root_);
  const Record& sent = records[0];
  EXPECT_EQ(Keys(sent), OperationFields("vantor_client_sln_cdn_bytes", true));
  // Sums the uncompressed sizes of the release's files, whereas chunkBytes_ is the compressed size
  // of its chunks. Here that is 3145728 bytes for the 3 MiB data file, 14 for the release notes,
  // and the script. The description Build writes lies outside the tree and does not count.
  uint64_t fileBytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(release_)) {
    if (entry.is_regular_file()) fileBytes += entry.file_size();
  }
  // The counters are those of the last progress record copied: the
  // update's own, complete.
  const Record expected = {{"release", releaseId_},
                           {"vantor_client_sln_cdn_bytes", std::to_string(chunkBytes_)},
                           {"bytes_downloaded_total", std::to_string(chunkBytes_)},
                           {"bytes_archive_total", std::to_string(fileBytes)},
                           {"archive_bytes", std::to_string(fileBytes)},
                           {"bytes_local_total", "0"},
                           {"local_bytes", "0"},
                           {"progress", "1.000000"},
                           {"phase", "update"},
                           {"operation_type", "self_update"},
                           {"product_name", "vantor_client_sln"},
                           {"patchline", "live"},
                           {"locale", "en_GB"},
                           {"success", "success"}};
  // The two durations differ from run to run, so they are not in the map and are checked below by
  // their form.
  for (const auto& [key, value] : expected) EXPECT_EQ(Field(sent, key), value) << key;
  for (const char* duration : {"total_duration_secs", "download_duration_secs"}) {
    const std::string& text = Field(sent, duration);
    // Seven characters from the point to the end are the point and six decimals: "1.234567" has 8
    // characters with its point at index 1. The text "<missing>" has no point and fails this
    // check.
    EXPECT_EQ(text.size() - text.find('.'), 7u) << duration << " " << text;
    EXPECT_GT(std::atof(text.c_str()), 0.0) << duration;
  }
}

// A windowed self-update to `url` on a thread of its own, with its window
// records and scripted input in the scratch folder. Join `host` before use.
struct WindowedRun {
  // The thread starts in the constructor's body, when the members it uses exist and the input file
  // has been created empty. It writes `run` through `this`, so the object must stay where it is,
  // and `run` may be read only after the join.
  WindowedRun(SelfUpdateTest& test, const std::string& url)
      : ui(test.work_.File("ui")), input(test.work_.File("input.jsonl")), record(ui) {
    fs::create_directories(ui);
    std::ofstream(input).flush();
    host = std::thread([this, &test, url] {
      run = test.RunHost(test.root_, {"--self-update-url=" + url},
                         {"KEST_UI_RECORD=" + ui, "KEST_UI_INPUT=" + input});
    });
  }
  ~WindowedRun() {
    // Needed for a test that leaves early: destroying a std::thread that is still joinable ends
    // the whole process.
    if (host.joinable()) host.join();
  }
  const std::string ui;
  const std::string input;
  const WindowRecord record;
  Testing::ProcessRun run;
  std::thread host;
};

class SlowSelfUpdateTest : public SelfUpdateTest {
 protected:
  // Limits how fast bundles are served, so that the download lasts long enough for the test to see
  // a partly filled bar and click. The fixture adds its usual server options to these.
  SlowSelfUpdateTest() : SelfUpdateTest({"--location-limit", "/bundles/=256k"}) {}
};

// Cancelling is neither a success nor a failure: the exit status is 1, yet no failed window
// appears, and the record says "canceled" without any failure fields.
TEST_F(SlowSelfUpdateTest, CloseButtonCancelsWithoutTheFailedWindow) {
  const std::string url = Build(release_);
  Install(root_, ClientSettings());
  WindowedRun windowed(*this, url);
  const WindowRecord& record = windowed.record;
  const std::string& input = windowed.input;
  Testing::ProcessRun& run = windowed.run;
  std::thread& host = windowed.host;
  // Progress shows once a frame has part of the bar filled; the click comes
  // while bundles download.
  const bool progressed = record.WaitFor(
      [&] {
        const auto frames = record.Frames();
        // The cheap checks come first, so python is started only once a bundle has been requested
        // and a frame exists.
        return ReadAll(cdn_.AccessLog()).find("/bundles/") != std::string::npos &&
               !frames.empty() && BarPixels(frames.back()) > 0;
      },
      90000);
  // Sent even if no progress was seen, and the assertion on it waits until after the join, so the
  // host is given its way to end before the test gives up.
  ClickClose(input);
  host.join();
  ASSERT_TRUE(progressed) << record.Lines();
  const std::string log = LogText(root_);
  EXPECT_EQ(run.status, 1) << run.output << log;
  EXPECT_NE(log.find("Self-update: Cancelled"), std::string::npos) << log;
  EXPECT_FALSE(record.HasText("Repair Failed")) << record.Lines();
  EXPECT_EQ(log.find("Restarting updated client"), std::string::npos);
  // Shows that the click came before the data was complete. SameFiles is also false when the file
  // was never created, so both outcomes of an early cancel pass.
  EXPECT_FALSE(SameFiles(release_ + "/data/big.pak", root_ + "/data/big.pak"));
  const std::vector<Record> records = OperationRecords(log);
  ASSERT_EQ(records.size(), 1u) << log;
  EXPECT_EQ(Field(records[0], "success"), "canceled");
  EXPECT_EQ(records[0].count("failure_identifier"), 0u);
  EXPECT_EQ(records[0].count("failure_description"), 0u);
  // Nor any named field of the cancellation.
  EXPECT_EQ(Keys(records[0]), OperationFields("vantor_client_sln_cdn_bytes", true));
  EXPECT_EQ(Field(records[0], "phase"), "update");
}

TEST_F(SelfUpdateTest, ForeignSignatureShowsTheFailedWindowUntilClosed) {
  const std::string url = Build(release_);
  const auto other =
      PatchctlTesting::MakeSigningPair(work_.File("other.pem"), work_.File("other-pub.pem"));
  ASSERT_EQ(other.status, 0) << other.output;
  // The release was built before the second pair was made, so it does not carry that pair's
  // signature. The host is given the other public key and must reject the manifest.
  Install(root_, ClientSettings(), true, work_.File("other-pub.pem"));
  WindowedRun windowed(*this, url);
  const WindowRecord& record = windowed.record;
  const std::string& input = windowed.input;
  Testing::ProcessRun& run = windowed.run;
  std::thread& host = windowed.host;
  const bool failed = record.WaitFor([&] { return record.HasText("Repair Failed"); }, 90000);
  // The window stays until the close: the process has not ended yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The failure line is logged only once the window is closed, so its absence shows that the host
  // is still waiting. The pause before this gives a window that closed by itself time to be
  // noticed.
  const bool stillOpen = LogText(root_).find("Self-update: ") == std::string::npos;
  // Comes before the assertions: leaving the test with the window open would make the destructor's
  // join wait until RunHost gives up.
  ClickClose(input);
  host.join();
  ASSERT_TRUE(failed) << record.Lines();
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(run.status, 1) << run.output;
  const std::string log = LogText(root_);
  const size_t failure = log.find("Self-update: ");
  ASSERT_NE(failure, std::string::npos);
  EXPECT_TRUE(SameFiles(kHost, root_ + "/VantorClient.exe"));
  const std::vector<Record> records = OperationRecords(log);
  ASSERT_EQ(records.size(), 1u) << log;
  EXPECT_EQ(Field(records[0], "success"), "failure");
  EXPECT_EQ(Field(records[0], "failure_identifier"), "CorruptData");
  // 13 is the length of "Self-update: ". With the prefix at 100 and the newline at 150, the
  // message is the 37 characters from 113, and the record must hold the same text as the log.
  const std::string message =
      log.substr(failure + 13, log.find('\n', failure) - failure - 13);
  EXPECT_EQ(Field(records[0], "failure_description"), message) << log;
  // The failure's named fields, as text.
  EXPECT_EQ(Field(records[0], "failureCode_int"), "10");
  // The numbers are taken from the record's own fields, so the test ties fields and message
  // together without fixing a manifest size that a change in the release would alter.
  EXPECT_NE(message.find("Error reading " + Field(records[0], "size") + "-byte manifest"),
            std::string::npos);
  EXPECT_NE(message.find(": EVP_DigestVerifyFinal returned " + Field(records[0], "error")),
            std::string::npos);
}

}  // namespace
}  // namespace Kest::Host
