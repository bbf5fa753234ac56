/*
 * Starts programs with their output sent to a file, waits for them under a deadline, and reads
 * back the files they leave. A start yields a pid that the wait later reaps, and the output file
 * is read only after the program has ended, so both calls must be given the same path. Waiting for
 * a file is done by polling every 20 ms with a bounded number of tries. Files that another process
 * may read or run meanwhile are written under a temporary name and then renamed into place.
 */
#include "apps/host/tests/HostProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace Kest::Host::Testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHostProgram = KEST_BINARY_DIR "/apps/host/kest-host";
// The JojoDiff tool the host runs from its own folder.
constexpr const char* kJPatchProgram = KEST_BINARY_DIR "/apps/jpatch/jpatch.exe";

}  // namespace

pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outputFile) {
  // The caller's entries go first because getenv takes the first match, so they win over an
  // inherited variable of the same name.
  std::vector<std::string> environment = env;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  // These arrays only borrow the strings' memory, so argv and environment must stay unchanged
  // until the spawn returns.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Must follow the open: descriptor 2 then shares descriptor 1's file offset, and the two streams
  // do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // args[0] is used as a path, with no PATH search, so argv must hold at least the program's path.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

RunOutcome WaitProgram(pid_t pid, const std::string& outputFile) {
  RunOutcome outcome;
  // A failed start must stop here, since waitpid with 0 would wait for any child of the process
  // group.
  if (pid == 0) return outcome;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child so no zombie stays; the outcome keeps exit code -1 and empty
      // output.
      waitpid(pid, &status, 0);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // An exit with 3 gives 3, while an end by SIGKILL (9) gives 137.
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(outputFile);
  std::stringstream text;
  text << in.rdbuf();
  outcome.output = text.str();
  return outcome;
}

RunOutcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& outputFile) {
  return WaitProgram(StartProgram(argv, env, outputFile), outputFile);
}

std::vector<std::string> ReadLockfile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> pieces;
  std::stringstream text(line);
  for (std::string piece; std::getline(text, piece, ':');) pieces.push_back(piece);
  // A missing, empty or half-written line gives fewer than five pieces and counts as no lockfile,
  // so callers may index a non-empty result up to 4.
  return pieces.size() == 5 ? pieces : std::vector<std::string>{};
}

std::vector<std::string> WaitForLockfile(const std::string& path) {
  // 1500 tries 20 ms apart make the 30 s; a port of "0" counts as not there yet.
  for (int i = 0; i < 1500; ++i) {
    std::vector<std::string> lock = ReadLockfile(path);
    if (!lock.empty() && lock[2] != "0") return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

namespace {

// Copies `from` to a temporary name beside `to`, then renames it over `to`.
// Writing over `to` in place can fail with "Text file busy" after a run of
// it has ended and been reaped: the kernel lets the file be written only once
// the last reference to that process's memory goes, and another process
// reading its /proc entry at its exit can hold one a while longer.
void ReplaceFile(const fs::path& from, const fs::path& to) {
  // The temporary file sits in the same folder because a rename cannot cross file systems.
  const fs::path temporary = to.string() + ".new";
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
  fs::rename(temporary, to);
}

}  // namespace

std::string InstallHost(const std::string& folder, const std::string& name) {
  const fs::path path = fs::path(folder) / name;
  ReplaceFile(kHostProgram, path);
  ReplaceFile(kJPatchProgram, fs::path(folder) / "jpatch.exe");
  return path.string();
}

void WriteRecordingScript(const std::string& path, const std::string& record,
                          const std::string& gate) {
  std::string script = "#!/bin/sh\n";
  // 500 sleeps of 0.02 s make the 10 s, after which the script records even without the gate. The
  // paths stand in single quotes, so they must not contain one.
  if (!gate.empty()) {
    script += "i=0; while [ ! -e '" + gate +
              "' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n";
  }
  script += "printf '%s\\n' \"$@\" \"$(pwd)\" > '" + record + ".tmp'\nmv '" + record +
            ".tmp' '" + record + "'\n";
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement; a script still open for writing
  // could not be executed.
  std::ofstream(path, std::ios::binary) << script;
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::string> ReadRecord(const std::string& record, bool wait) {
  for (int i = 0; wait && i < 500 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> lines;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int RunThisTestAsChild(const char* variable, const std::string& value) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The filter names just the running test, which must check the variable and take its child
  // branch, or it would start children endlessly.
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // The parent's pid keeps test processes running side by side from sharing an output file.
  const std::string output = (fs::temp_directory_path() /
                              ("kest-child-" + std::to_string(::getpid()) + ".txt")).string();
  const RunOutcome outcome =
      RunProgram({self, filter}, {std::string(variable) + "=" + value}, output);
  fs::remove(output);
  if (outcome.exitCode != 0) ADD_FAILURE() << "child output:\n" << outcome.output;
  return outcome.exitCode;
}

}  // namespace Kest::Host::Testing
