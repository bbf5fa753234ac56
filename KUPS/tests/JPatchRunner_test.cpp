/*
 * Runs the external patch tool through JPatchRunner and checks the result code, the output file
 * and the exact log lines. The built tool at KEST_JPATCH covers real patches and the output limit,
 * while small shell scripts stand in for it where arguments, exit codes, cancelling or time-outs
 * are tested. Process ids written to files or handed to a hook let the tests see whether a process
 * has really ended. The last test goes through JojoDecoder, which turns the runner's result into
 * success or failure.
 */
#include "KUPS/Common/JPatchRunner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "KUPS/Common/JojoDecoder.h"
#include "KUPS/tests/DeltaPatch.h"
#include "foundation/Path.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace JojoDiff {
namespace {

using Kest::CapturedLog;
using Kest::KUPS::TestSupport::ReadBytes;

// Keeps scripts, patches and outputs in a temporary folder of its own for each test.
class JPatchRunnerTest : public ::testing::Test {
 protected:
  // An executable shell script below the test folder.
  std::string Script(const std::string& name, const std::string& body) {
    // The "#!" line and the execute permission set below let the runner start the script directly,
    // as it would the real tool.
    const std::string path = dir_.Write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // Compares whole messages, so a line with extra text doesn't match.
  bool Logged(const CapturedLog& log, const std::string& line) {
    for (const auto& l : log.Lines())
      if (l.message == line) return true;
    return false;
  }

  // True once the process whose id the file holds has ended (bounded wait).
  static bool EndsSoon(const std::string& pidFile) {
    const std::string pid = ReadBytes(pidFile);
    // An empty or missing id file means the process never reported itself. That counts as a
    // failure, not as a process that has ended.
    if (pid.empty()) return false;
    // At most 200 waits of 10 ms, about 2 seconds.
    for (int i = 0; i < 200; ++i) {
      if (!Kest::IsProcessRunning(static_cast<uint32_t>(std::stoul(pid)))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Kest::TestSupport::TempDir dir_;
};

TEST_F(JPatchRunnerTest, AppliesAPatchWithTheBuiltTool) {
  const std::string source = dir_.Write("source", "0123456789");
  // Inserts "ab", then copies from the start of the source. The short length byte holds one less
  // than the count, so 03 copies four bytes, "0123". The literal is split because a and b are hex
  // digits and would otherwise be read as part of the \xA5 escape.
  const std::string patch = dir_.Write("patch", "\xA7\xA5" "ab\xA7\xA3\x03");
  Kest::LogEverything everything;
  CapturedLog log;
  JPatchRunner runner(KEST_JPATCH);
  EXPECT_EQ(runner.ApplyPatch(source.c_str(), patch.c_str(), (dir_ / "out").c_str()), 0);
  EXPECT_EQ(ReadBytes(dir_ / "out"), "ab0123");
  EXPECT_TRUE(Logged(log, "JojoDiff::JPatchRunner::ApplyPatch: Succeeded (exit code 0): Patch "
                          "applied successfully."));
  EXPECT_TRUE(Logged(log, "JojoDiff::AbstractRunner::GetExitCode: 'jpatch.exe' exited with code "
                          "'0'."));
  EXPECT_TRUE(Logged(log, "JojoDiff::AbstractRunner::WaitToFinish: Waiting for '" +
                              std::string(KEST_JPATCH) + "' to finish (no timeout)."));

  // A missing patch: the tool's exit code 3 is the result.
  EXPECT_EQ(runner.ApplyPatch(source.c_str(), (dir_ / "none").c_str(), (dir_ / "out").c_str()), 3);
  EXPECT_TRUE(Logged(log, "JojoDiff::JPatchRunner::ApplyPatch: Failed (exit code 3): Failed to "
                          "open patch file."));
}

TEST_F(JPatchRunnerTest, PassesThreePathsInOrderWithoutTheirQuotes) {
  const std::string args = dir_ / "args";
  // The script writes each argument on a line of its own, so a path with a space that was split,
  // or a quote that was passed on, would show in the file.
  JPatchRunner runner(Script("tool", "printf '%s\\n' \"$@\" > '" + args + "'"));
  EXPECT_EQ(runner.ApplyPatch("/a b/source", "patch", "out put"), 0);
  EXPECT_EQ(ReadBytes(args), "/a b/source\npatch\nout put\n");
}

TEST_F(JPatchRunnerTest, ExitCodesOutsideTheTableAreUnknown) {
  // The result table has a text of its own for 9, but a tool that exits with 9 is still reported
  // as an unknown exit code, just like 20. The log keeps the code the tool really gave.
  for (int code : {9, 20}) {
    SCOPED_TRACE(code);
    CapturedLog log;
    JPatchRunner runner(Script("exit" + std::to_string(code), "exit " + std::to_string(code)));
    EXPECT_EQ(runner.ApplyPatch("s", "p", "o"), kJPatchUnknownExitCode);
    EXPECT_TRUE(Logged(log, "JojoDiff::JPatchRunner::ApplyPatch: Failed (exit code " +
                                std::to_string(code) + "): Unknown exit code."));
  }
}

TEST_F(JPatchRunnerTest, MissingToolIsAnUnknownError) {
  // Nothing is created at this path, so starting the process fails and there is no exit code to
  // report.
  const std::string tool = dir_ / "jpatch.exe";
  CapturedLog log;
  JPatchRunner runner(tool);
  EXPECT_EQ(runner.ApplyPatch("s", "p", "o"), kJPatchUnknownError);
  EXPECT_TRUE(Logged(log, "JojoDiff::AbstractRunner::SpawnProcess: Failed to spawn '" + tool +
                              "'.  Ensure that the file exists."));
  // The logged command puts quotes around the three arguments but not around the tool's path.
  EXPECT_TRUE(Logged(log, "JojoDiff::AbstractRunner::RunToCompletion: Failed to start process "
                          "(command = \"" + tool + " \"s\" \"p\" \"o\"\")."));
  EXPECT_TRUE(Logged(log, "JojoDiff::JPatchRunner::ApplyPatch: Unknown error"));
}

TEST_F(JPatchRunnerTest, ResultTableAndDefaultPath) {
  EXPECT_TRUE(GetJPatchResult(0).success);
  EXPECT_STREQ(GetJPatchResult(8).text, "Error writing file.");
  EXPECT_STREQ(GetJPatchResult(10).text, "Unknown exit code.");
  EXPECT_STREQ(GetJPatchResult(11).text, "Timed out.");
  // Numbers on both sides of the table, and 9 within it, give the same failure text and don't read
  // out of range.
  for (int t : {9, 12, 13, -1}) {
    EXPECT_FALSE(GetJPatchResult(t).success);
    EXPECT_STREQ(GetJPatchResult(t).text, "Unknown error.");
  }
  char folder[Kest::kMaxPath];
  ASSERT_TRUE(Kest::GetExecutableDirectory(sizeof folder, folder));
  std::string path;
  EXPECT_TRUE(JPatchRunner().GetExecutablePath(&path));
  // The folder already ends with its separator, so the file name is appended directly.
  EXPECT_EQ(path, std::string(folder) + "jpatch.exe");
}

TEST_F(JPatchRunnerTest, CancellingKillsTheToolAndWhatItStarted) {
  const std::string pidFile = dir_ / "pid";
  // $! is the id of the background sleep, not of the script. The final check therefore looks at
  // the tool's child, which would live on if the script alone were killed.
  const std::string tool = Script("slow", "sleep 30 &\necho $! > '" + pidFile + "'\nwait");
  Kest::CancellationToken cancel;
  JPatchRunner runner(tool, &cancel);
  std::chrono::steady_clock::time_point cancelledAt;
  // ApplyPatch blocks until the tool ends, so the cancel has to come from another thread.
  std::thread canceller([&] {
    // Cancel once the tool's child runs (bounded).
    for (int i = 0; i < 200 && ReadBytes(pidFile).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Taken before Cancel so that the measured span covers the whole of it.
    cancelledAt = std::chrono::steady_clock::now();
    cancel.Cancel();
  });
  EXPECT_EQ(runner.ApplyPatch("s", "p", "o"), kJPatchUnknownError);
  const auto returnedAt = std::chrono::steady_clock::now();
  // The join must come before cancelledAt is read, as the other thread writes it.
  canceller.join();
  // Far below the tool's 30 s, with room for a loaded machine.
  EXPECT_LT(returnedAt - cancelledAt, std::chrono::seconds(10));
  EXPECT_TRUE(EndsSoon(pidFile)) << "the tool's child still runs";
}

TEST_F(JPatchRunnerTest, WaitThatTimesOutEndsTheTool) {
  const std::string pidFile = dir_ / "pid";
  // $$ is the script's own id, and exec keeps that id for the sleep, so the file names the tool
  // process itself.
  JPatchRunner runner(Script("slow", "echo $$ > '" + pidFile + "'\nexec sleep 30"));
  int32_t code = -1;
  const auto start = std::chrono::steady_clock::now();
  // The tool would sleep for 30 seconds; after 200 ms the runner gives up and returns 2.
  EXPECT_EQ(runner.RunToCompletion({}, 200, &code), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(EndsSoon(pidFile));
}

// Holds the run once the tool started, as a loaded machine may.
class HeldRunner : public JPatchRunner {
 public:
  // Passes the built tool to the base class and keeps the hook, which OnSpawned calls with the new
  // process id before the runner goes on to wait.
  explicit HeldRunner(std::function<void(uint32_t)> hold)
      : JPatchRunner(KEST_JPATCH), hold_(std::move(hold)) {}

 private:
  void OnSpawned(uint32_t processId) override { hold_(processId); }
  std::function<void(uint32_t)> hold_;
};

// True once the process is a zombie: ended, not reaped (bounded wait).
bool EndedUnreapedSoon(uint32_t pid) {
  for (int i = 0; i < 1000; ++i) {
    // Once the process has been reaped this file is gone and the text is empty, so the function
    // can return true only while nobody has waited for it.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), {}};
    // The state follows the program name, which stands in parentheses and may contain a ")"
    // itself, so the search is for the last one.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The tool writes no more than its output limit: a target that passes it
// fails with at most the limit on disk; one that fills it exactly succeeds.
// The limit holds from the tool's start, however long the runner takes to
// come back to it, and another run starting meanwhile takes nothing of this
// one. The limit is the tool's alone (this process keeps no file size limit).
TEST_F(JPatchRunnerTest, TargetPastTheOutputLimitFailsWithinIt) {
  // 1 << 20 is 1048576 bytes, or 0x00100000, the length given in the patch.
  constexpr uint64_t kTarget = 1 << 20;
  const std::string source = dir_.Write("source", std::string(kTarget, 'x'));
  // EQL of 0x00100000 bytes: the whole source.
  const std::string patch = dir_.Write("patch", std::string("\xA7\xA3\xFE\x00\x10\x00\x00", 7));
  const std::string out = dir_ / "out";
  auto untilEnded = [](uint32_t pid) { EXPECT_TRUE(EndedUnreapedSoon(pid)); };
  auto whileAnotherRuns = [&](uint32_t pid) {
    EXPECT_TRUE(EndedUnreapedSoon(pid));
    JPatchRunner other(KEST_JPATCH);
    // Both inputs are missing, which gives 2, whereas a missing patch alone gives 3. The run has
    // no limit of its own and must leave the held one as it is.
    EXPECT_EQ(other.ApplyPatch("none", "none", (dir_ / "other").c_str()), 2);
  };
  struct Case {
    const char* name;
    std::function<void(uint32_t)> hold;
  } cases[] = {
      {"not held", [](uint32_t) {}},
      {"held until the tool ended", untilEnded},
      {"held while another run starts", whileAnotherRuns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRunner runner(c.hold);
    runner.SetOutputLimit(4096);
    // 8 is the tool's "Error writing file.": the write past 4096 bytes fails and the runner passes
    // the code on.
    EXPECT_EQ(runner.ApplyPatch(source.c_str(), patch.c_str(), out.c_str()), 8);
    EXPECT_LE(std::filesystem::file_size(out), 4096u);
    // The same runner and output path are used again, so the new limit must replace the old one. A
    // limit equal to the target size is enough.
    runner.SetOutputLimit(kTarget);
    EXPECT_EQ(runner.ApplyPatch(source.c_str(), patch.c_str(), out.c_str()), 0);
    EXPECT_EQ(std::filesystem::file_size(out), kTarget);
  }
}

TEST_F(JPatchRunnerTest, JojoDecoderSucceedsOnlyWhenTheToolDoes) {
  const std::string source = dir_.Write("source", "0123456789");
  // Length byte 01 copies two bytes, "01".
  const std::string good = dir_.Write("patch", "\xA7\xA3\x01");
  Kest::KUPS::Common::JojoDecoder decoder(KEST_JPATCH);
  EXPECT_FALSE(decoder.Decode(source.c_str(), good.c_str(), (dir_ / "out").c_str()).IsFailure());
  EXPECT_EQ(ReadBytes(dir_ / "out"), "01");

  // Created after the good run, so the line checked below comes from the failed one.
  CapturedLog log;
  const auto failed =
      decoder.Decode(source.c_str(), (dir_ / "none").c_str(), (dir_ / "out").c_str());
  ASSERT_TRUE(failed.IsFailure());
  EXPECT_STREQ(failed.GetFailure().GetMessage(), "Error creating patch");
  EXPECT_TRUE(Logged(log, "Kest::KUPS::Common::JojoDecoder::Decode: Error applying patch"));
}

}  // namespace
}  // namespace JojoDiff
