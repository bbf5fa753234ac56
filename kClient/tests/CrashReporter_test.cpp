/*
 * Runs a separate probe program that crashes in a chosen way, then checks what the crash left on
 * disk and how the process ended. The fixture's Run starts the probe in a fresh scratch directory,
 * waits for it and returns a ProbeRun, and the tests read the report folder, the crash-time text
 * file and the captured standard error through it. The last tests call the reporter inside the
 * test process instead, where one sender lives for the whole process and keeps its state from test
 * to test.
 */
#include "kClient/process/CrashReporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "foundation/FileLog.h"
#include "foundation/Logger.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing report shows up as a text that
// was not found.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One run of the crash probe in a scratch working directory.
struct ProbeRun {
  fs::path directory;
  bool signaled = false;
  int signal = 0;
  // Run sets -1 here for a probe that a signal ended, and signal is 0 for one that exited by
  // itself.
  int exitCode = -1;
  std::string errors;  // the probe's standard error

  fs::path Logs() const { return directory / "Logs"; }
  // Takes the first entry of Logs whose name starts with "crash-" and returns an empty path when
  // there is none. The iterator throws if Logs itself does not exist, so a test that expects no
  // report has to ask for the folder first.
  fs::path CrashFolder() const {
    for (const auto& entry : fs::directory_iterator(Logs()))
      if (entry.path().filename().string().rfind("crash-", 0) == 0) return entry.path();
    return {};
  }
};

class CrashProbe : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test may call Run several times, and each call has added its own directory to the list.
    for (const fs::path& directory : directories_) fs::remove_all(directory);
  }

  // Starts the probe with the given arguments and blocks until it has ended, for 30 seconds at
  // most. The result's directory stays on disk until TearDown, so a test can read the files after
  // the call.
  ProbeRun Run(const std::vector<std::string>& arguments) {
    ProbeRun run;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/crashprobe-XXXXXX";
    run.directory = mkdtemp(pattern);
    directories_.push_back(run.directory);
    std::vector<std::string> words = {KEST_CRASHPROBE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not grow or go away between here and
    // the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The sanitizer must leave the fault signals to the handlers under test.
    std::string asan = "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:"
                       "handle_sigfpe=0:handle_abort=0:detect_leaks=0:use_sigaltstack=0";
    std::string temporary = "TMPDIR=" + run.directory.string();
    // This is the probe's whole environment: nothing is inherited from the test process, so a
    // variable the probe needs must be added here.
    std::vector<char*> envp = {asan.data(), temporary.data(), nullptr};
    const std::string errorsPath = (run.directory / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, run.directory.c_str());
    posix_spawn_file_actions_addopen(&actions, 2, errorsPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, 0 for success, and does not search PATH, so the
    // probe's path must be usable as it stands.
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // With WNOHANG waitpid returns 0 as long as the probe runs; any other result ends the loop,
    // with the status filled in once the probe was reaped.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        // The second, blocking wait reaps the killed probe. The status then says SIGKILL, so the
        // caller's check of the signal fails along with the message about the hang.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the probe hung";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The status holds either a signal or an exit code, never both, so one of the two fields keeps
    // its neutral value.
    run.signaled = WIFSIGNALED(status);
    run.signal = run.signaled ? WTERMSIG(status) : 0;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.errors = ReadText(errorsPath);
    return run;
  }

 private:
  std::vector<fs::path> directories_;
};

TEST_F(CrashProbe, FaultWritesTheReportFolderWithTheAttachments) {
  const ProbeRun run = Run({"segv"});
  EXPECT_TRUE(run.signaled) << run.errors;
  EXPECT_EQ(run.signal, SIGSEGV);
  const fs::path folder = run.CrashFolder();
  ASSERT_FALSE(folder.empty()) << run.errors;
  const std::string report = ReadText(folder / "report.txt");
  EXPECT_NE(report.find("signal: 11 (SIGSEGV)"), std::string::npos) << report;
  EXPECT_NE(report.find("code: 80"), std::string::npos);
  EXPECT_NE(report.find("exception code: 0xC0000005"), std::string::npos);
  EXPECT_NE(report.find("database: kest_db\napplication: kClient\nversion: 1.2.3"),
            std::string::npos);
  EXPECT_NE(report.find("flags: 0x6016"), std::string::npos);
  EXPECT_NE(report.find("identifier: region-1|parent"), std::string::npos);
  EXPECT_NE(report.find("dump type: 0"), std::string::npos);
  // The host's log and the caller's log are copied; the path swapped for a
  // link out of the logs folder and the file never written are not.
  EXPECT_EQ(ReadText(folder / "1-host.log"), "host log line\n");
  EXPECT_EQ(ReadText(folder / "2-ux.log"), "ux log line\n");
  EXPECT_EQ(report.find("swapped.log"), std::string::npos) << report;
  EXPECT_EQ(report.find("not-written-yet.log"), std::string::npos) << report;
  // The crash-time text file, written into the working directory, comes
  // last.
  fs::path crashLog;
  // The iterator does not descend, so the logs inside Logs are not seen and only a .log file
  // directly in the working directory counts.
  for (const auto& entry : fs::directory_iterator(run.directory))
    if (entry.path().extension() == ".log") crashLog = entry.path();
  ASSERT_FALSE(crashLog.empty());
  EXPECT_NE(report.find(crashLog.filename().string()), std::string::npos) << report;
  const std::string context = ReadText(folder / ("3-" + crashLog.filename().string()));
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with this head.
  EXPECT_EQ(context.rfind("kest-crashprobe caused ACCESS_VIOLATION in module kest-crashprobe\n\n"
                          "Write to location 00000000 caused an access violation.\n\n"
                          "User Information:\n",
                          0),
            0u)
      << context;
  EXPECT_EQ(context, ReadText(crashLog));
  // The log line names the report relative to the Logs folder, as the folder's name followed by
  // "/report.txt".
  const std::string line = ReadText(run.Logs() / "bugsplat.txt");
  EXPECT_NE(line.find(folder.filename().string() + "/report.txt: SIGSEGV"), std::string::npos)
      << line;
}

// The crash-time text file that a run left in its working directory.
std::string CrashLogOf(const ProbeRun& run, std::string* name) {
  for (const auto& entry : fs::directory_iterator(run.directory))
    if (entry.path().extension() == ".log") {
      *name = entry.path().filename().string();
      return ReadText(entry.path());
    }
  return {};
}

// Each crash kind must give its own first lines. Only the plain access violations have a sentence
// with the address; the other heads go straight on to "User", the start of the next section. A
// stack overflow also ends by SIGSEGV, so only the text tells it from a bad read or write.
TEST_F(CrashProbe, CrashTimeTextFiles) {
  struct Case {
    const char* crash;
    int signal;
    std::string head;
  };
  const std::string caused = "kest-crashprobe caused ";
  const std::string module = " in module kest-crashprobe\n\n";
  const Case cases[] = {
      {"read", SIGSEGV, caused + "ACCESS_VIOLATION" + module +
                            "Read from location 00000010 caused an access violation.\n\nUser"},
      {"write", SIGSEGV, caused + "ACCESS_VIOLATION" + module +
                             "Write to location 00000020 caused an access violation.\n\nUser"},
      {"divide", SIGFPE, caused + "INT_DIVIDE_BY_ZERO" + module + "User"},
      {"int3", SIGTRAP, caused + "BREAKPOINT" + module + "User"},
      {"ud2", SIGILL, caused + "ILLEGAL_INSTRUCTION" + module + "User"},
      {"overflow", SIGSEGV, caused + "STACK_OVERFLOW" + module + "User"},
      {"bus", SIGBUS, caused + "IN_PAGE_ERROR" + module + "User"},
  };
  // regex_match must cover the whole name: four digits, five groups of two digits, then the
  // program's name and the extension.
  const std::regex name(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_kest-crashprobe\.log)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crash);
    const ProbeRun run = Run({"log", c.crash});
    EXPECT_TRUE(run.signaled) << run.errors;
    EXPECT_EQ(run.signal, c.signal);
    std::string fileName;
    const std::string text = CrashLogOf(run, &fileName);
    EXPECT_TRUE(std::regex_match(fileName, name)) << fileName;
    EXPECT_EQ(text.rfind(c.head, 0), 0u) << text.substr(0, 400);
    // The probe runs without USERNAME and USER.
    EXPECT_NE(text.find("User Information:\n    User Name: \n    Computer Name: "), std::string::npos);
    EXPECT_NE(text.find("\nOS Info:\n    Linux "), std::string::npos);
    EXPECT_NE(text.find(" processor(s), type 8664.\n"), std::string::npos);
    EXPECT_NE(text.find("M total physical memory.\n"), std::string::npos);
    EXPECT_NE(text.find("\nProcess Memory:\n"), std::string::npos);
    // The descriptors the probe held, as it counted them itself.
    const std::string held = ReadText(run.directory / "fds.txt");
    EXPECT_NE(text.find("Process Info:\n    HandleCount: " + held + "\n    ThreadCount: 1\n"),
              std::string::npos)
        << held << "\n" << text;
    // The closing blank line shows that the text was written to its end and not cut off by a
    // second fault.
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  }
}

TEST_F(CrashProbe, CrashTimeTextNeedsNoAllocation) {
  // The same bad read as in the table above, with one more argument for the probe. The crash must
  // still end by SIGSEGV and the text must still reach its last blank line.
  const ProbeRun run = Run({"log", "read", "hook"});
  EXPECT_TRUE(run.signaled) << "exit " << run.exitCode << " " << run.errors;
  EXPECT_EQ(run.signal, SIGSEGV);
  std::string fileName;
  const std::string text = CrashLogOf(run, &fileName);
  EXPECT_NE(text.find("Process Info:\n    HandleCount: "), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST_F(CrashProbe, QuietStartPassesTheQuietFlag) {
  const ProbeRun run = Run({"segv", "quiet"});
  const fs::path folder = run.CrashFolder();
  ASSERT_FALSE(folder.empty()) << run.errors;
  // The loud run above reports 0x6016, so the quiet flag is the lowest bit.
  EXPECT_NE(ReadText(folder / "report.txt").find("flags: 0x6017"), std::string::npos);
}

TEST_F(CrashProbe, BusErrorAndStackOverflowAreReported) {
  // The two scenarios end by different signals, as a stack overflow arrives as SIGSEGV, but both
  // must leave a report folder.
  for (const char* scenario : {"bus", "overflow"}) {
    SCOPED_TRACE(scenario);
    const ProbeRun run = Run({scenario});
    EXPECT_TRUE(run.signaled) << run.errors;
    const fs::path folder = run.CrashFolder();
    ASSERT_FALSE(folder.empty()) << run.errors;
    const bool bus = std::string(scenario) == "bus";
    EXPECT_EQ(run.signal, bus ? SIGBUS : SIGSEGV);
    EXPECT_NE(ReadText(folder / "report.txt").find(bus ? "(SIGBUS)" : "(SIGSEGV)"),
              std::string::npos);
  }
}

TEST_F(CrashProbe, GuardedBodyReportIsLoggedInEitherInstallOrder) {
  // Whichever of the two is installed first, both outputs are required: the thread name on
  // standard error and the report folder.
  for (const char* scenario : {"guarded-first", "reporter-first"}) {
    SCOPED_TRACE(scenario);
    const ProbeRun run = Run({scenario});
    EXPECT_EQ(run.signal, SIGSEGV);
    EXPECT_NE(run.errors.find("Thread name: CrashWorker"), std::string::npos) << run.errors;
    EXPECT_FALSE(run.CrashFolder().empty()) << run.errors;
  }
}

TEST_F(CrashProbe, BreakpointBecomesTheFatalReport) {
  const ProbeRun run = Run({"trap"});
  EXPECT_NE(run.errors.find(kBreakpointReportId), std::string::npos) << run.errors;
  // The probe ends by SIGSEGV and not SIGTRAP, so the breakpoint was turned into another fault on
  // the way; the next test is the counterpart.
  EXPECT_EQ(run.signal, SIGSEGV);
  EXPECT_FALSE(run.CrashFolder().empty());
}

TEST_F(CrashProbe, WithoutTheReporterABreakpointEndsByItsSignal) {
  const ProbeRun run = Run({"trap-disabled"});
  EXPECT_EQ(run.signal, SIGTRAP);
  EXPECT_EQ(run.errors.find(kBreakpointReportId), std::string::npos) << run.errors;
  // The existence check must come first, because CrashFolder throws when there is no Logs folder.
  EXPECT_FALSE(fs::exists(run.Logs()) && !run.CrashFolder().empty());
}

TEST(CallerLogPath, OnlyAbsolutePathsUnderTheLogsFolder) {
  char pattern[] = "/tmp/crashlogs-XXXXXX";
  const std::string root = mkdtemp(pattern);
  // The trailing slash matters: "/LogsX/ux.log" starts with the folder's name but not with the
  // name and its slash.
  const std::string logs = root + "/Logs/";
  fs::create_directories(logs);
  // None of the accepted files is created, so the check works on the text of the path alone.
  // Backslashes count as separators, both for accepting a path and for finding a dot-dot segment.
  struct Case {
    const char* name;
    std::string path;
    bool accepted;
  } cases[] = {
      {"file in the folder", logs + "ux.log", true},
      {"file in a subfolder", logs + "ux/renderer.log", true},
      {"backslashes", root + "\\Logs\\ux.log", true},
      {"relative", "Logs/ux.log", false},
      {"dot-dot", logs + "../secret", false},
      {"dot-dot with backslash", logs + "..\\secret", false},
      {"outside", "/etc/passwd", false},
      {"sibling with the same prefix", root + "/LogsX/ux.log", false},
      {"the folder itself", logs, false},
      {"empty", "", false},
      {"64 KB", logs + std::string(65536, 'a'), false},
      {"NUL inside", logs + std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAcceptableCallerLogPath(c.path, logs), c.accepted);
  }
  fs::remove_all(root);
}

TEST(CrashReporter, SecondInitChangesNothingAndCallbackHandsOverAttachments) {
  char pattern[] = "/tmp/crashinit-XXXXXX";
  const std::string root = mkdtemp(pattern);
  InitCrashReporter("db", "app", "1", kCrashReporterBreakpointHandler);
  Platform::MiniDmpSender* sender = GetCrashReporter();
  ASSERT_NE(sender, nullptr);
  // No loud flag was given, so the value has the quiet bit set, as in the quiet probe run.
  EXPECT_EQ(sender->Flags(), 0x6017u);
  EXPECT_EQ(sender->MiniDumpType(), 0u);
  InitCrashReporter("other", "app", "2", kCrashReporterLoud | kCrashReporterFullDump);
  EXPECT_EQ(GetCrashReporter(), sender);
  EXPECT_EQ(sender->Flags(), 0x6017u);

  SetCrashReporterLogDirectory(root);
  EXPECT_EQ(sender->LogFilePath(), root + "/bugsplat.txt");
  SetCrashReporterAppIdentifier("id-7");
  EXPECT_EQ(sender->AppIdentifier(), "id-7");

  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is attached.
  std::ofstream(root + "/present.log") << "x";
  AddCrashReportAttachment(root + "/present.log");
  AddCrashReportAttachment(root + "/missing.log");
  // The sender is the process's: what an earlier run of this case handed
  // it stays.
  const std::vector<std::string> earlier = sender->AdditionalFiles();
  // Any other code only flushes.
  EXPECT_FALSE(CrashReportCallback(81, nullptr, nullptr));
  EXPECT_EQ(sender->AdditionalFiles(), earlier);
  EXPECT_TRUE(CrashReportCallback(80, nullptr, nullptr));
  std::string expected = root + "/present.log";
  // The sender gets the path with backslashes, so "/tmp/a/present.log" is expected as
  // "\tmp\a\present.log".
  for (char& c : expected)
    if (c == '/') c = '\\';
  std::vector<std::string> wanted = earlier;
  wanted.push_back(expected);
  EXPECT_EQ(sender->AdditionalFiles(), wanted);
  fs::remove_all(root);
}

// A crash sends the run's log: the lines still queued for its writer are in
// the file when the callback returns, not after the process is gone.
TEST(CrashReporter, CallbackWaitsForTheRunLogsQueuedLines) {
  char pattern[] = "/tmp/crashlog-XXXXXX";
  const std::string root = mkdtemp(pattern);
  {
    FileLog log(root + "/", "crash-run", 10);
    ASSERT_TRUE(log.GetLogger().WaitUntilWritten(5000));  // the header's pass
    // WARN lines are queued without waking the writer (its interval is 1 s,
    // its threshold 100 lines); 400 KB take it a moment to write.
    const std::string filler(4000, 'x');
    // 99 lines stay one short of the threshold, so the lines are still queued when the callback
    // starts.
    for (int i = 0; i < 99; ++i) LogPrintf(kLogWarn, kLogGen, "%s %d", filler.c_str(), i);
    EXPECT_TRUE(CrashReportCallback(80, nullptr, nullptr));
    const std::string path = log.GetLogger().GetPath();
    // 99 lines of 4000 characters are 396000 bytes, and each line also carries its number. The
    // check runs while the log is still alive, so its destructor cannot have written the lines.
    EXPECT_GT(fs::file_size(path), 99u * filler.size());
    EXPECT_NE(ReadText(path).find(filler + " 98\n"), std::string::npos);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace Kest::Client
