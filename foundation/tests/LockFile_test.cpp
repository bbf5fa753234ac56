#include "foundation/LockFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "foundation/Process.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint32_t kTenSeconds = 10000;

// Takes an OFD lock on the same byte from another process: with "hold" it
// keeps it and reports through the marker file; with "try" it exits 0 when
// the lock was granted, 1 when refused, after copying the file's content to
// the marker file.
constexpr char kPythonLocker[] = R"(
import fcntl, os, struct, sys, time
mode, path, marker = sys.argv[1:4]
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
lock = struct.pack('hhqqii', fcntl.F_WRLCK, 0, 0x7FFFFFFF00000000, 1, 0, 0)
try:
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, lock)
    granted = True
except OSError:
    granted = False
if mode == 'hold':
    open(marker, 'w').write('locked' if granted else 'refused')
    time.sleep(100)
with open(path, 'rb') as f:
    open(marker, 'wb').write(f.read())
sys.exit(0 if granted else 1)
)";

class LockFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kest-lock-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = (dir_ / "host.lock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessHandle StartLocker(const char* mode) {
    ProcessHandle handle;
    EXPECT_TRUE(processSpawnA("/usr/bin/python3", nullptr,
                              {"-c", kPythonLocker, mode, path_, Marker()}, &handle));
    return handle;
  }
  std::string Marker() const { return (dir_ / "marker").string(); }
  std::string ReadMarker() const {
    std::ifstream in(Marker(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LockFiles, OneHolderAtATimeEvenInOneProcess) {
  auto holder = LockFile::TryAcquire(path_);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->GetPath(), path_);
  EXPECT_EQ(LockFile::TryAcquire(path_), nullptr);
  // A lock held elsewhere is no refusal of the file.
  Platform::RefusedFile refused{Platform::FileRefusal::kSecondName, 1, 1};
  EXPECT_EQ(LockFile::TryAcquire(path_, false, &refused), nullptr);
  EXPECT_EQ(refused.rule, Platform::FileRefusal::kNone);

  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(LockFile::AcquireWithTimeout(path_, 50), nullptr);
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(LockFile::AcquireWithTimeout(path_, 0), nullptr);

  holder.reset();
  EXPECT_NE(LockFile::TryAcquire(path_), nullptr);
  EXPECT_NE(LockFile::AcquireWithTimeout(path_, 50), nullptr);
  EXPECT_NE(LockFile::Acquire(path_), nullptr);
}

TEST_F(LockFiles, TheFileIsPrivateAndDeletedWithItsHolder) {
  auto holder = LockFile::TryAcquire(path_);
  ASSERT_NE(holder, nullptr);
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  holder.reset();
  EXPECT_FALSE(fs::exists(path_));
}

// A file left by someone else with looser rights is made private before it
// holds anything.
TEST_F(LockFiles, ALeftoverFileIsMadePrivate) {
  std::ofstream(path_) << "left over\n";
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  auto holder = LockFile::TryAcquire(path_);
  ASSERT_NE(holder, nullptr);
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A link, a second name of a file, a file of another user or a special file
// at the path is neither followed nor locked, and the file it names keeps its
// content and rights.
TEST_F(LockFiles, OnlyRegularFilesAreLockedNeverThroughALink) {
  const std::string target = (dir_ / "target").string();
  const fs::path absent = dir_ / "absent";
  const auto keepMe = [](const std::string& path) {
    std::ofstream(path) << "keep me";
    return chmod(path.c_str(), 0644) == 0;
  };
  ASSERT_TRUE(keepMe(target));
  const struct {
    const char* name;
    // Makes the path; false when this row cannot be made here.
    std::function<bool()> make;
    const std::string& kept;  // the file that must keep its content and rights
  } cases[] = {
      {"link to a file", [&] { fs::create_symlink(target, path_); return true; }, target},
      {"dangling link", [&] { fs::create_symlink(absent, path_); return true; }, target},
      {"second name of a file", [&] { fs::create_hard_link(target, path_); return true; }, target},
      // Only a privileged test can give a file away; without the check such a
      // holder would take it over.
      {"file of another user",
       [&] { return keepMe(path_) && chown(path_.c_str(), 65534, 65534) == 0; }, path_},
      {"fifo", [&] { return mkfifo(path_.c_str(), 0644) == 0; }, target},
      {"directory", [&] { return fs::create_directory(path_); }, target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.make()) {
      EXPECT_EQ(LockFile::TryAcquire(path_), nullptr);
      EXPECT_EQ(LockFile::TryAcquire(path_, true), nullptr);
      EXPECT_EQ(LockFile::ReadContents(path_), "");
      std::ifstream in(c.kept);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), "keep me");
      struct stat info {};
      ASSERT_EQ(stat(c.kept.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0644u);
      EXPECT_FALSE(fs::exists(absent));
    }
    fs::remove(path_);
  }
}

// The content goes through the locked file: a file put at the path later is
// not written.
TEST_F(LockFiles, ContentIsWrittenThroughTheLockedFile) {
  auto holder = LockFile::TryAcquire(path_);
  ASSERT_NE(holder, nullptr);
  EXPECT_TRUE(holder->WriteContents("a first, longer line"));
  EXPECT_EQ(LockFile::ReadContents(path_), "a first, longer line");
  EXPECT_TRUE(holder->WriteContents("short"));
  EXPECT_EQ(LockFile::ReadContents(path_), "short");
  EXPECT_EQ(LockFile::ReadContents(path_ + ".missing"), "");

  const std::string other = (dir_ / "other").string();
  std::ofstream(other) << "other file";
  fs::rename(other, path_);
  EXPECT_TRUE(holder->WriteContents("third"));
  EXPECT_EQ(LockFile::ReadContents(path_), "other file");
}

TEST_F(LockFiles, AMissingDirectoryGivesNoLock) {
  std::string path = (dir_ / "missing" / "host.lock").string();
  EXPECT_EQ(LockFile::TryAcquire(path), nullptr);
  EXPECT_EQ(LockFile::TryAcquire(path, true), nullptr);
  EXPECT_EQ(LockFile::AcquireWithTimeout(path, 0), nullptr);
}

TEST_F(LockFiles, AnotherProcessIsRefusedButReadsTheContent) {
  auto holder = LockFile::TryAcquire(path_);
  ASSERT_NE(holder, nullptr);
  std::ofstream(path_, std::ios::binary) << "name 1234 5678 token https\n";

  ProcessHandle other = StartLocker("try");
  ASSERT_EQ(WaitForProcessExit(other, kTenSeconds), kProcessWaitExited);
  int32_t code = -1;
  ASSERT_EQ(GetProcessExitCode(other, &code), kProcessEnded);
  EXPECT_EQ(code, 1);  // refused
  EXPECT_EQ(ReadMarker(), "name 1234 5678 token https\n");
}

TEST_F(LockFiles, ALockLeftByAKilledProcessIsFreed) {
  ProcessHandle other = StartLocker("hold");
  auto until = std::chrono::steady_clock::now() + 10s;
  while (ReadMarker().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ReadMarker(), "locked");
  EXPECT_EQ(LockFile::TryAcquire(path_), nullptr);

  ASSERT_TRUE(TerminateProcessHandle(other));  // SIGKILL: no clean-up in the holder
  ASSERT_EQ(WaitForProcessExit(other, kTenSeconds), kProcessWaitExited);
  ASSERT_TRUE(fs::exists(path_));  // the stale file stays behind
  EXPECT_NE(LockFile::TryAcquire(path_), nullptr);
}

TEST_F(LockFiles, AWaiterThatLockedTheDeletedFileStartsAgain) {
  auto first = LockFile::TryAcquire(path_);
  ASSERT_NE(first, nullptr);
  std::unique_ptr<LockFile> second;
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    second = LockFile::Acquire(path_);
  });
  for (int i = 0; i < 5000 && !waiting; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(waiting);
  std::this_thread::sleep_for(50ms);  // let the waiter block on the first file
  first.reset();                      // deletes the file, then unlocks it
  waiter.join();
  ASSERT_NE(second, nullptr);
  // The waiter holds the file now at the path, so nobody else gets it.
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(LockFile::TryAcquire(path_), nullptr);
}

}  // namespace
}  // namespace Kest
