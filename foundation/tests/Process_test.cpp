#include "foundation/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Win32Error.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint32_t kTenSeconds = 10000;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state letter and process group of a process; state 0 when it is gone.
struct StatFields {
  char state = 0;
  long group = 0;
};
StatFields ReadStat(uint32_t pid) {
  StatFields fields;
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  long parent = 0;
  sscanf(text.c_str() + close + 1, " %c %ld %ld", &fields.state, &parent, &fields.group);
  return fields;
}

bool GoneOrZombieWithin(uint32_t pid, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    char state = ReadStat(pid).state;
    if (state == 0 || state == 'Z') return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kest-process-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (auto& handle : started_) TerminateProcessHandle(handle);
    fs::remove_all(dir_);
  }

  ProcessHandle& Start(const std::string& executable, const std::vector<std::string>& arguments) {
    ProcessHandle handle;
    EXPECT_TRUE(processSpawnA(executable.c_str(), nullptr, arguments, &handle));
    started_.push_back(std::move(handle));
    return started_.back();
  }

  int RunToEnd(const std::string& shellCode) {
    ProcessHandle& handle = Start("/bin/sh", {"-c", shellCode});
    EXPECT_EQ(WaitForProcessExit(handle, kTenSeconds), kProcessWaitExited);
    int32_t code = 0;
    EXPECT_EQ(GetProcessExitCode(handle, &code), kProcessEnded);
    return code;
  }

  fs::path dir_;
  std::vector<ProcessHandle> started_;
};

TEST_F(Processes, ArgumentsReachTheProgramByteForByte) {
  fs::path out = dir_ / "argv.txt";
  const std::vector<std::string> given = {
      "has spaces and \"inner\" quotes", "\"C:\\Program Files\\pre quoted\"",
      "ends in a backslash\\", "", "$(touch injected); rm -rf x", "--option=a=b", "\xC3\xA9t\xC3\xA9"};
  std::vector<std::string> arguments = {
      "-c", "import sys; open(sys.argv[1], 'wb').write(b'\\0'.join(a.encode('utf-8', 'surrogateescape') for a in sys.argv[2:]))",
      out.string()};
  arguments.insert(arguments.end(), given.begin(), given.end());
  ProcessHandle handle;
  ASSERT_TRUE(processSpawnA("/usr/bin/python3", dir_.c_str(), arguments, &handle));
  ASSERT_EQ(WaitForProcessExit(handle, kTenSeconds), kProcessWaitExited);
  int32_t code = -5;
  ASSERT_EQ(GetProcessExitCode(handle, &code), kProcessEnded);
  EXPECT_EQ(code, 0);

  std::string expected;
  for (size_t i = 0; i < given.size(); ++i) {
    if (i > 0) expected += '\0';
    // A pre-quoted argument loses its outer quotes, nothing else changes.
    expected += i == 1 ? "C:\\Program Files\\pre quoted" : given[i];
  }
  EXPECT_EQ(ReadFile(out), expected);
  EXPECT_FALSE(fs::exists(dir_ / "injected"));
}

TEST_F(Processes, ExitCodesFollowHowTheProcessEnded) {
  struct Case {
    const char* name;
    const char* code;
    int32_t expected;
  } cases[] = {
      {"normal exit", "exit 3", 3},
      {"success", "true", 0},
      {"ended by SIGTERM", "kill -TERM $$", 128 + SIGTERM},
      {"ended by SIGKILL from elsewhere", "kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunToEnd(c.code), c.expected);
  }
}

TEST_F(Processes, WaitsTimeOutAndTerminationReadsZero) {
  ProcessHandle& handle = Start("/bin/sleep", {"100"});
  EXPECT_TRUE(IsProcessHandleRunning(handle));
  EXPECT_TRUE(IsProcessRunning(handle.GetId()));
  EXPECT_EQ(WaitForProcessExit(handle, 50), kProcessWaitTimedOut);
  EXPECT_EQ(WaitForProcessExit(handle.GetId(), 0), kProcessWaitTimedOut);
  int32_t code = 0;
  EXPECT_EQ(GetProcessExitCode(handle, &code), kProcessStillRunning);
  EXPECT_EQ(code, kStillActive);

  EXPECT_TRUE(TerminateProcessHandle(handle));
  EXPECT_EQ(WaitForProcessExit(handle, kTenSeconds), kProcessWaitExited);
  EXPECT_EQ(GetProcessExitCode(handle, &code), kProcessEnded);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(IsProcessHandleRunning(handle));
}

TEST_F(Processes, EmptyHandlesAndVanishedProcesses) {
  ProcessHandle empty;
  int32_t code = 0;
  EXPECT_EQ(empty.GetId(), 0u);
  EXPECT_EQ(WaitForProcessExit(empty, 0), kProcessWaitNoProcess);
  EXPECT_EQ(GetProcessExitCode(empty, &code), kProcessQueryFailed);
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(IsProcessHandleRunning(empty));
  EXPECT_FALSE(TerminateProcessHandle(empty));

  ProcessHandle& ended = Start("/bin/true", {});
  uint32_t id = ended.GetId();
  ASSERT_EQ(WaitForProcessExit(ended, kTenSeconds), kProcessWaitExited);
  ended.Close();
  EXPECT_EQ(WaitForProcessExit(id, 0), kProcessWaitNoProcess);
  EXPECT_FALSE(IsProcessRunning(id));
  EXPECT_EQ(WaitForProcessExit(0x7FFFFFF0u, 0), kProcessWaitNoProcess);
}

TEST_F(Processes, FailedSpawnsSayWhyAndLeaveNoHandle) {
  std::string missing = (dir_ / "no-such-program").string();
  ProcessHandle handle;
  // Spawns with limits take their own path.
  for (uint64_t maxFileSize : {Platform::SpawnLimits::kNoFileSizeLimit, uint64_t{4096}}) {
    SCOPED_TRACE(maxFileSize);
    const Platform::SpawnLimits limits{maxFileSize};
    EXPECT_FALSE(processSpawnA(missing.c_str(), nullptr, {}, &handle, limits));
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorFileNotFound);
    EXPECT_TRUE(handle.IsEmpty());

    EXPECT_FALSE(processSpawnA("/bin/true", (dir_ / "no-such-dir").c_str(), {}, &handle, limits));
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorFileNotFound);
    EXPECT_TRUE(handle.IsEmpty());
  }

  EXPECT_FALSE(processSpawnA(nullptr, nullptr, {}, &handle));
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInvalidParameter);

  SpawnResult result = SpawnProcess(missing, "", {"--flag"});
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(std::string(result.GetFailure().GetMessage()).rfind("processSpawnW failed:", 0), 0u)
      << result.GetFailure().GetMessage();
  EXPECT_EQ(result.GetFailure().code, static_cast<int32_t>(Platform::kErrorFileNotFound));
}

TEST_F(Processes, CommandLinesOverTheLimitAreRefused) {
  fs::path marker = dir_ / "ran";
  std::string code = "touch " + marker.string() + " #";
  // "/bin/sh" + blank + quoted "-c" + blank + quoted code: 7 + 5 + 3 + size.
  size_t room = kMaxCommandLineLength - (7 + 5 + 3);
  std::string fits = code + std::string(room - code.size(), 'x');
  ProcessHandle handle;
  ASSERT_TRUE(processSpawnA("/bin/sh", nullptr, {"-c", fits}, &handle));
  EXPECT_EQ(WaitForProcessExit(handle, kTenSeconds), kProcessWaitExited);
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);

  ProcessHandle refused;
  EXPECT_FALSE(processSpawnA("/bin/sh", nullptr, {"-c", fits + "x"}, &refused));
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInvalidParameter);
  EXPECT_TRUE(refused.IsEmpty());
  std::u16string wide(kMaxCommandLineLength, u'x');
  const char16_t* wideArguments[] = {wide.c_str()};
  EXPECT_FALSE(processSpawnW(u"/bin/true", nullptr, 1, wideArguments, &refused));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Processes, ChildrenRunInTheirOwnProcessGroup) {
  ProcessHandle& handle = Start("/bin/sleep", {"100"});
  EXPECT_EQ(ReadStat(handle.GetId()).group, static_cast<long>(handle.GetId()));
  ProcessHandle limited;
  ASSERT_TRUE(processSpawnA("/bin/sleep", nullptr, {"100"}, &limited, {4096}));
  EXPECT_EQ(ReadStat(limited.GetId()).group, static_cast<long>(limited.GetId()));
  started_.push_back(std::move(limited));
}

// A child's file size limit is its own, set before it runs: writes past it
// fail (SIGXFSZ does not end it), in the folder it was given; this process
// and later children keep their limits.
TEST_F(Processes, AFileSizeLimitIsTheChildsFromItsStart) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const std::string write = "head -c 10000 /dev/zero > out; echo $? > code";
  ProcessHandle limited;
  ASSERT_TRUE(processSpawnA("/bin/sh", dir_.c_str(), {"-c", write}, &limited, {4096}));
  ASSERT_EQ(WaitForProcessExit(limited, kTenSeconds), kProcessWaitExited);
  int32_t code = -5;
  EXPECT_EQ(GetProcessExitCode(limited, &code), kProcessEnded);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fs::file_size(dir_ / "out"), 4096u);
  EXPECT_EQ(ReadFile(dir_ / "code"), "1\n");  // head's failed write

  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_EQ(RunToEnd("cd '" + dir_.string() + "' && " + write + " && test $(stat -c %s out) = 10000"),
            0);
  EXPECT_EQ(ReadFile(dir_ / "code"), "0\n");
}

// Runs `spawn` in a forked copy of this process whose own file size limit
// is `own`, so this process keeps its limit. True when the copy ended with
// `spawn` true, within ten seconds.
bool InCopyLimitedTo(const rlimit& own, const std::function<bool()>& spawn) {
  const pid_t copy = fork();
  if (copy == 0) {
    signal(SIGXFSZ, SIG_IGN);
    _exit(setrlimit(RLIMIT_FSIZE, &own) == 0 && spawn() ? 0 : 1);
  }
  if (copy < 0) return false;
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;;) {
    if (waitpid(copy, &status, WNOHANG) == copy) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(5ms);
  }
  kill(copy, SIGKILL);
  waitpid(copy, &status, 0);
  return false;
}

// A child never gets a larger file than this process may write, whatever
// limit it is spawned with.
TEST_F(Processes, AFileSizeLimitIsNeverAboveThisProcesssOwn) {
  const struct {
    const char* name;
    rlimit own;
  } rows[] = {
      {"own soft limit below the asked one", {4096, RLIM_INFINITY}},
      {"own soft and hard limits below the asked one", {4096, 4096}},
  };
  const std::string write = "head -c 10000 /dev/zero > out; echo $? > code";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir_ / "out");
    fs::remove(dir_ / "code");
    EXPECT_TRUE(InCopyLimitedTo(row.own, [&] {
      ProcessHandle limited;
      return processSpawnA("/bin/sh", dir_.c_str(), {"-c", write}, &limited, {1 << 20}) &&
             WaitForProcessExit(limited, kTenSeconds) == kProcessWaitExited;
    }));
    EXPECT_EQ(ReadFile(dir_ / "code"), "1\n");  // head's failed write
    ASSERT_TRUE(fs::exists(dir_ / "out"));
    EXPECT_EQ(fs::file_size(dir_ / "out"), 4096u);
  }
}

// A child gets descriptors 0-2 and nothing else of this process, not even a
// descriptor opened without O_CLOEXEC.
TEST_F(Processes, ChildrenGetOnlyTheStandardDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // Far above what the child's own opens would take.
  const int high = fcntl(leaked, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  for (uint64_t maxFileSize : {Platform::SpawnLimits::kNoFileSizeLimit, uint64_t{1 << 20}}) {
    SCOPED_TRACE(maxFileSize);
    fs::remove(dir_ / "fds");
    // Three at the lowest free numbers, the first two freed again: a spawn
    // that opens a pipe of its own gets those two, and the third is the
    // descriptor right above the pipe's write end.
    int low[3];
    for (int& fd : low) fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low[0], 0);
    ASSERT_EQ(low[1], low[0] + 1);
    ASSERT_EQ(low[2], low[0] + 2);
    ::close(low[0]);
    ::close(low[1]);
    ProcessHandle handle;
    const bool spawned = processSpawnA("/bin/sh", dir_.c_str(), {"-c", "ls /proc/self/fd > fds"},
                                       &handle, {maxFileSize});
    ::close(low[2]);
    ASSERT_TRUE(spawned);
    ASSERT_EQ(WaitForProcessExit(handle, kTenSeconds), kProcessWaitExited);
    // 0-2, and the listing's own descriptor of the folder it lists.
    EXPECT_EQ(ReadFile(dir_ / "fds"), "0\n1\n2\n3\n");
  }
  ::close(high);
  ::close(leaked);
}

// Collects the records of the walk.
struct Collect : ProcessVisitor {
  bool Visit(const ProcessRecord& record) override {
    records.push_back(record);
    return true;
  }
  std::vector<ProcessRecord> records;
};

TEST_F(Processes, TheWalkListsOurChildrenWithTheirNames) {
  ProcessHandle& handle = Start("/bin/sleep", {"100"});
  Collect walk;
  EXPECT_TRUE(EnumerateProcesses(walk));
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorNoMoreFiles);
  bool found = false;
  for (const auto& record : walk.records) {
    if (record.processId != handle.GetId()) continue;
    found = true;
    EXPECT_EQ(record.parentId, static_cast<uint32_t>(getpid()));
    EXPECT_STREQ(record.name, "sleep");
    EXPECT_EQ(std::string(record.path).substr(std::string(record.path).size() - 6), "/sleep");
  }
  EXPECT_TRUE(found);

  struct StopAtOnce : ProcessVisitor {
    bool Visit(const ProcessRecord&) override { return false; }
  } stop;
  EXPECT_FALSE(EnumerateProcesses(stop));

  char path[260];
  ASSERT_TRUE(GetCurrentProcessImagePath(sizeof path, path));
  EXPECT_NE(std::string(path).find("foundation_tests"), std::string::npos) << path;
  char tiny[5];
  ASSERT_TRUE(GetCurrentProcessImagePath(sizeof tiny, tiny));
  EXPECT_EQ(strlen(tiny), 4u);
  EXPECT_FALSE(GetCurrentProcessImagePath(0, path));
}

// A process table staged by the test: ids, reported parents, start times.
class StagedTable : public Platform::ProcessTableSource {
 public:
  struct Row {
    uint32_t id, parent;
    uint64_t startedMs;
    const char* path;
  };
  explicit StagedTable(std::vector<Row> rows) : rows_(std::move(rows)) {
    Platform::SetProcessTableSource(this);
  }
  ~StagedTable() override { Platform::SetProcessTableSource(nullptr); }

  bool List(std::vector<Platform::ProcessEntry>* entries) override {
    for (const auto& row : rows_) entries->push_back({row.id, row.parent});
    return true;
  }
  uint64_t CreationTimeMs(uint32_t id) override {
    for (const auto& row : rows_)
      if (row.id == id) return row.startedMs;
    return 0;
  }
  bool ImagePath(uint32_t id, std::string* path) override {
    for (const auto& row : rows_)
      if (row.id == id && row.path != nullptr) *path = row.path;
    return !path->empty();
  }

 private:
  std::vector<Row> rows_;
};

TEST(ProcessWalk, KeepsOnlyParentsThatStartedFirst) {
  StagedTable table({
      {100, 1, 5000, "/usr/bin/host"},
      {200, 100, 4000, "/opt/old child"},   // its parent's id now names a younger process
      {300, 100, 5000, "C:\\Games\\ui.exe"},  // same 10 ms step as its parent
      {400, 300, 6000, nullptr},            // path unreadable
      {500, 999, 7000, "/bin/orphan"},      // parent gone
  });
  Collect walk;
  ASSERT_TRUE(EnumerateProcesses(walk));
  struct Expected {
    uint32_t id, parent;
    const char* name;
  } expected[] = {
      {100, 0, "host"}, {200, 0, "old child"}, {300, 100, "ui.exe"}, {400, 300, ""}, {500, 0, "orphan"},
  };
  ASSERT_EQ(walk.records.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(walk.records[i].processId, expected[i].id);
    EXPECT_EQ(walk.records[i].parentId, expected[i].parent);
    EXPECT_STREQ(walk.records[i].name, expected[i].name);
  }
}

TEST_F(Processes, KillProcessTreeEndsTheRootAndItsDescendants) {
  ProcessHandle& shell = Start("/bin/sh", {"-c", "sleep 100 & sleep 100"});
  std::set<uint32_t> tree;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (tree.size() < 2 && std::chrono::steady_clock::now() < until) {
    Collect walk;
    EnumerateProcesses(walk);
    tree.clear();
    for (const auto& record : walk.records)
      if (record.parentId == shell.GetId()) tree.insert(record.processId);
    if (tree.size() < 2) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(tree.size(), 2u);
  tree.insert(shell.GetId());

  EXPECT_TRUE(KillProcessTree(shell.GetId(), true));
  for (uint32_t pid : tree) EXPECT_TRUE(GoneOrZombieWithin(pid, 5s)) << pid;
  EXPECT_EQ(WaitForProcessExit(shell, kTenSeconds), kProcessWaitExited);
  int32_t code = -5;
  EXPECT_EQ(GetProcessExitCode(shell, &code), kProcessEnded);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(IsProcessRunning(static_cast<uint32_t>(getpid())));
}

TEST_F(Processes, AZombieCountsAsEnded) {
  // The shell starts `true` and becomes `sleep`, which never reaps it.
  ProcessHandle& parent = Start("/bin/sh", {"-c", "/bin/true & exec /bin/sleep 100"});
  uint32_t zombie = 0;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (zombie == 0 && std::chrono::steady_clock::now() < until) {
    Collect walk;
    EnumerateProcesses(walk);
    for (const auto& record : walk.records)
      if (record.parentId == parent.GetId() && ReadStat(record.processId).state == 'Z')
        zombie = record.processId;
    if (zombie == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(zombie, 0u);
  EXPECT_FALSE(IsProcessRunning(zombie));
  EXPECT_EQ(WaitForProcessExit(zombie, 0), kProcessWaitExited);
  EXPECT_TRUE(IsProcessHandleRunning(parent));
}

// While a handle is held, its ended child stays unreaped (its id cannot be
// reused) whatever other spawns and opens happen; the handle's own query
// reaps it. A child whose handles are all closed is reaped by the next spawn.
TEST_F(Processes, OnlyItsHandlesReapAHeldChild) {
  ProcessHandle held;
  ASSERT_TRUE(processSpawnA("/bin/sh", nullptr, {"-c", "exit 7"}, &held));
  const uint32_t id = held.GetId();
  ASSERT_TRUE(GoneOrZombieWithin(id, 10s));
  ProcessHandle dropped;
  ASSERT_TRUE(processSpawnA("/bin/true", nullptr, {}, &dropped));
  const uint32_t droppedId = dropped.GetId();
  ASSERT_TRUE(GoneOrZombieWithin(droppedId, 10s));
  dropped.Close();

  Start("/bin/true", {});
  ProcessHandle limited;
  ASSERT_TRUE(processSpawnA("/bin/true", nullptr, {}, &limited, {4096}));
  // Read before any open by id: an open makes a handle, whose query reaps.
  EXPECT_EQ(ReadStat(id).state, 'Z');
  EXPECT_NE(ReadStat(droppedId).state, 'Z');
  EXPECT_FALSE(IsProcessRunning(droppedId));

  int32_t code = -5;
  EXPECT_EQ(GetProcessExitCode(held, &code), kProcessEnded);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(ReadStat(id).state, 0);
}

TEST_F(Processes, KillProcessTreeOfAMissingRootEndsNothing) {
  ProcessHandle& bystander = Start("/bin/sleep", {"100"});
  EXPECT_TRUE(KillProcessTree(0x7FFFFFF0u, true));
  // A killed child counts as running until it is reaped: wait for an exit.
  EXPECT_EQ(WaitForProcessExit(bystander, 500), kProcessWaitTimedOut);
  EXPECT_TRUE(IsProcessHandleRunning(bystander));
}

TEST_F(Processes, SpawnProcessTakesUtf8Texts) {
  fs::path out = dir_ / "w\xC3\xB6rk";
  fs::create_directories(out);
  SpawnResult result = SpawnProcess("/bin/sh", out.string(), {"-c", "pwd > here.txt"});
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  ProcessHandle& handle = *result.GetValue();
  ASSERT_EQ(WaitForProcessExit(handle, kTenSeconds), kProcessWaitExited);
  EXPECT_EQ(ReadFile(out / "here.txt"), out.string() + "\n");
}

}  // namespace
}  // namespace Kest
