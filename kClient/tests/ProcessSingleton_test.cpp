/*
 * Tests how a starting host takes the lockfile of its folder, or deals with whoever holds it. A
 * start takes the lock and writes a line with name, pid, port, credential and scheme; if another
 * holds the lock, that line is parsed to forward the arguments, raise a repair window or end the
 * holder. A second file, the lockfile's name plus an underscore, guards the start and is gone
 * afterwards. The tests hold the lock themselves, plant odd files at both names or make file
 * operations fail, then check the outcome, the log and what is left on disk.
 */
#include "kClient/process/ProcessSingleton.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "foundation/Logger.h"
#include "foundation/Process.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "kClient/tests/HostTestSupport.h"
#include "platform/UiRecorder.h"

namespace Kest::Client {
namespace {

namespace fs = std::filesystem;

// Missing pieces leave pid and port at 0, the credential empty and the scheme at https. Numbers
// are read from their leading digits, so 12abc gives 12 and 80x gives 80. What does not fit
// becomes 0 instead of being cut down: port 70000 exceeds 65535, and pid 2147483648 exceeds the
// largest pid_t, 2147483647.
TEST(ParseLockfileLine, Table) {
  const struct {
    const char* name;
    std::string text;
    size_t pieces;
    uint32_t pid;
    uint16_t port;
    const char* credential;
    const char* scheme;
  } cases[] = {
      {"whole", "app:1234:5678:abcdefghijklmnopqrstuv:http", 5, 1234, 5678,
       "abcdefghijklmnopqrstuv", "http"},
      {"empty", "", 0, 0, 0, "", "https"},
      {"two pieces", "app:12", 2, 12, 0, "", "https"},
      // The empty credential is dropped: the scheme takes its place.
      {"empty credential", "app:12:34::http", 4, 12, 34, "http", "https"},
      {"colons only", ":::::", 0, 0, 0, "", "https"},
      {"leading digits", "app:12abc:80x", 3, 12, 80, "", "https"},
      {"no digits", "app:x:y:c", 4, 0, 0, "c", "https"},
      {"pid 0", "app:0:80:c:https", 5, 0, 80, "c", "https"},
      {"pid 2^40", "app:1099511627776:80:c", 4, 0, 80, "c", "https"},
      {"pid above pid_t", "app:2147483648:80:c", 4, 0, 80, "c", "https"},
      {"negative pid", "app:-5:80:c", 4, 0, 80, "c", "https"},
      {"port 70000", "app:12:70000:c", 4, 12, 0, "c", "https"},
      {"port 65535", "app:12:65535:c", 4, 12, 65535, "c", "https"},
      {"not UTF-8", "\xff\xfe:\x80" "9:\xc3:\xc3\x28", 4, 0, 0, "\xc3\x28", "https"},
      {"line end kept", "app:1:2:c:https\n", 5, 1, 2, "c", "https\n"},
      {"more pieces", "a:1:2:c:http:extra", 6, 1, 2, "c", "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LockfileEntry entry = ParseLockfileLine(c.text);
    // Pieces are counted without the empty ones and without a limit: five colons give 0, and a
    // line with a sixth piece gives 6 though no field takes it.
    EXPECT_EQ(entry.pieceCount, c.pieces);
    EXPECT_EQ(entry.processId, c.pid);
    EXPECT_EQ(entry.port, c.port);
    EXPECT_EQ(entry.credential, c.credential);
    EXPECT_EQ(entry.scheme, c.scheme);
  }
}

// Linux adds " (deleted)" to the program path of a running process once its file was removed or
// replaced, as an update does. One such ending is ignored on either side; of two, one remains and
// the paths differ. A path that is empty, also after the ending is taken off, matches nothing.
TEST(IsSameProgramFile, ReplacedFilesStillMatch) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/opt/host/client", "/opt/host/client", true},
      {"/opt/host/client", "/opt/host/client (deleted)", true},
      {"/opt/host/client (deleted)", "/opt/host/client (deleted)", true},
      {"/opt/host/client", "/opt/host/other", false},
      {"/opt/host/client", "/opt/host/client2 (deleted)", false},
      {"", "", false},
      {" (deleted)", "", false},
      {"/opt/host/client (deleted) (deleted)", "/opt/host/client", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSameProgramFile(c.a, c.b), c.same) << c.a << " | " << c.b;
    // Swapping the arguments must not change the answer, as either process may be the one whose
    // file was replaced.
    EXPECT_EQ(IsSameProgramFile(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

TEST(IsKillableHostProcess, OnlyOtherProcessesOfThisProgram) {
  // These ids must be refused before a signal is sent. kill() takes 0 as the caller's own process
  // group and negative numbers as groups or more: 0xFFFFFFFF turns into -1 as a pid_t, which
  // addresses every process the user may signal. Pid 1 is the init process, and the last one is
  // the test itself.
  for (const uint32_t pid : {0u, 1u, static_cast<uint32_t>(::getpid()), 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(IsKillableHostProcess(pid)) << pid;
  }
  // Another program is never ended.
  ProcessHandle sleeper;
  // The process really runs, so the refusal below comes from its being another program and not
  // from a missing pid. Its 30 seconds also bound how long it lives if the test stops early.
  ASSERT_TRUE(processSpawnA("/bin/sleep", nullptr, {"30"}, &sleeper));
  EXPECT_FALSE(IsKillableHostProcess(sleeper.GetId()));
  TerminateProcessHandle(sleeper);
  WaitForProcessExit(sleeper, 10000);
}

// Gives a test its own folder and the lockfile path in it, with helpers to hold the lock and to
// read what was written.
class ProcessSingletons : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pid and test name together keep test programs running side by side from meeting at the same
    // lockfile, which would make one see the other as a running host.
    dir_ = fs::temp_directory_path() /
           ("kest-singleton-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    lockfile_ = (dir_ / "lockfile").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads without taking the lock, so it works while a holder exists. A missing file reads as an
  // empty text, so tests that care check for existence separately.
  std::string ReadLockfile() const {
    std::ifstream in(lockfile_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Holds the lockfile in this process (an open-file lock refuses a second
  // open of the same process too) with content.
  std::unique_ptr<LockFile> Hold(const std::string& content) {
    auto lock = LockFile::TryAcquire(lockfile_);
    EXPECT_NE(lock, nullptr);
    // The text goes in through a separate stream while the lock is held: the lock refuses another
    // acquisition, not a plain write.
    std::ofstream(lockfile_, std::ios::binary) << content;
    // The caller has to keep the result alive for as long as the lock should count as held;
    // dropping it releases the lock.
    return lock;
  }
  bool Logged(const CapturedLog& log, const std::string& text) {
    CapturedLog::Line line;
    return log.Find(text, &line);
  }

  LogEverything logging_;
  fs::path dir_;
  std::string lockfile_;
};

TEST_F(ProcessSingletons, TheHolderWritesItsLineAndDeletesTheFileOnExit) {
  {
    CapturedLog log;
    // The singleton lives only in this block, so that the check after it sees what its destructor
    // does to the lockfile.
    auto singleton = MakeProcessSingleton(dir_.string(), "app", 4321, "c", false, false, {});
    ASSERT_NE(singleton, nullptr);
    EXPECT_TRUE(singleton->HoldsLock());
    EXPECT_EQ(ReadLockfile(), "app:" + std::to_string(getpid()) + ":4321:c:https");
    struct stat info {};
    ASSERT_EQ(::stat(lockfile_.c_str(), &info), 0);
    // The line contains the credential, hence no access for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(singleton->GuardPath()));  // the guard is released on return
    // The lock is still held after the call returned, and not even this process can take it a
    // second time.
    EXPECT_EQ(LockFile::TryAcquire(lockfile_), nullptr);
    EXPECT_TRUE(Logged(log, "Acquired process singleton"));
  }
  EXPECT_FALSE(fs::exists(lockfile_));
  // The fifth argument picks the scheme written at the end of the line: true gives http, false
  // gives https. The port is written as given, also when it is 0.
  auto http = MakeProcessSingleton(dir_.string(), "app", 0, "c", true, false, {});
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(ReadLockfile(), "app:" + std::to_string(getpid()) + ":0:c:http");
}

// The lock is held, but the line has fewer than three pieces and so names no port to reach the
// holder at. The outcome is kAcquired although HoldsLock() is false, so a caller must not read
// kAcquired as proof that it owns the lock.
TEST_F(ProcessSingletons, UnreadableLinesRunWithoutTheLock) {
  const struct {
    const char* name;
    std::string content;
    unsigned pieces;
  } cases[] = {
      {"two pieces", "app:12", 2},
      {"empty", "", 0},
      {"1 MB without colons", std::string(1 << 20, 'x'), 1},
      {"not UTF-8", "\xff\xfe\x80", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = Hold(c.content);
    CapturedLog log;
    ProcessSingleton singleton(dir_.string());
    EXPECT_EQ(singleton.AcquireProcessSingleton("app", 1, "c", false, false, {"--foo"}),
              SingletonOutcome::kAcquired);
    EXPECT_FALSE(singleton.HoldsLock());
    EXPECT_TRUE(Logged(log, "Did not initially acquire process singleton"));
    // The length in this message is the number of pieces, not of bytes: the megabyte of text
    // without a colon is reported as 1.
    EXPECT_TRUE(Logged(log, "Lockfile contents invalid, length: " + std::to_string(c.pieces)));
    EXPECT_FALSE(Logged(log, "Killing"));
    // A start without the lock must leave the holder's line alone.
    EXPECT_EQ(ReadLockfile(), c.content);
  }
}

// A link at the guard is not followed: what it points at is neither made
// private nor written. The link's name gives way to a guard of its own, as a
// lockfile's would, so the start is guarded.
TEST_F(ProcessSingletons, AGuardLinkIsReplacedNotFollowed) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim, std::ios::trunc) << "precious";
  // A mode other than the private 0600 makes a chmod that went through the link visible in the
  // check below.
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  fs::create_symlink(victim, dir_ / "lockfile_");
  {
    CapturedLog log;
    ProcessSingleton singleton(dir_.string());
    EXPECT_EQ(singleton.AcquireProcessSingleton("app", 1, "secret", false, false, {}),
              SingletonOutcome::kAcquired);
    EXPECT_TRUE(singleton.HoldsLock());
    EXPECT_TRUE(Logged(log, "Lockfile \"" + (dir_ / "lockfile_").string() +
                                "\" is a symbolic link: removing that name and acquiring again"));
  }
  std::ifstream in(victim);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "precious");
  struct stat info {};
  ASSERT_EQ(::stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // symlink_status looks at the name itself. A plain exists() follows links and would report a
  // dangling one as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "lockfile_")));
}

// A lockfile refused for itself: its name in the folder is removed (never
// the file it names, nor that file's other name) and the start takes a new
// lockfile and writes its line there.
class RefusedLockfiles : public ProcessSingletons {
 protected:
  // Content and status of one file, taken together so that two moments can be compared.
  struct FileFacts {
    std::string content;
    struct stat status {};
  };
  // The stream follows a symbolic link while lstat does not: for a link, the content is that of
  // its target and the status that of the link.
  static FileFacts Facts(const fs::path& path) {
    FileFacts facts;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    facts.content = text.str();
    EXPECT_EQ(::lstat(path.c_str(), &facts.status), 0) << path;
    return facts;
  }
  // The inode shows that the file is still the same one and not a copy with equal content; the
  // link count shows that no name was added or lost. Times are left out, since merely reading a
  // file may change them.
  static void ExpectSame(const FileFacts& before, const FileFacts& after) {
    EXPECT_EQ(after.content, before.content);
    EXPECT_EQ(after.status.st_ino, before.status.st_ino);
    EXPECT_EQ(after.status.st_mode, before.status.st_mode);
    EXPECT_EQ(after.status.st_uid, before.status.st_uid);
    EXPECT_EQ(after.status.st_nlink, before.status.st_nlink);
  }
  // A file outside the folder: "precious", mode 0644, owned by uid.
  fs::path Outside(uid_t uid = ::geteuid()) {
    // The folder lies under dir_, so TearDown removes it too; it is outside only in that the file
    // does not sit beside the lockfile.
    const fs::path file = dir_ / "outside" / "victim";
    fs::create_directories(file.parent_path());
    // Removing first gives a new inode, so links or an owner from an earlier row do not carry over
    // to this file.
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << "precious";
    EXPECT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(::chown(file.c_str(), uid, uid), 0);
    return file;
  }
  // The whole line a start of this process writes for the port, in the https form the tests here
  // ask for.
  std::string OwnLine(uint16_t port) const {
    return "app:" + std::to_string(getpid()) + ":" + std::to_string(port) + ":c:https";
  }
};

// Another start in the moment between the refusal and the unlink's look:
// the look finds a lockfile of that start's own at the name, once.
class ReplacedBeforeTheLook : public TestSupport::FailingFileSystem {
 public:
  explicit ReplacedBeforeTheLook(std::string path) : path_(std::move(path)) {}
  // The swap happens before the call is passed on, so the caller gets the status of the new file
  // although it was another one that had been refused. The new file is regular, private and has a
  // single name, so the start can take it instead of removing it.
  bool LinkStatus(const char* path, Platform::FileStatus* out) override {
    if (!replaced_ && path_ == path) {
      replaced_ = true;
      fs::remove(path_);
      std::ofstream(path_).close();
      fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    }
    return FailingFileSystem::LinkStatus(path, out);
  }

 private:
  std::string path_;
  // Limits the swap to the first look. Without it, later looks at the path would replace the
  // lockfile again, even after the start had locked it and written its line.
  bool replaced_ = false;
};

TEST_F(RefusedLockfiles, TheNameIsReplacedAndTheOtherFileKept) {
  // Giving a file to another uid takes root's rights, so the rows using this one depend on the
  // test running as root.
  constexpr uid_t kOtherUser = 65534;
  const struct {
    const char* name;
    // The reason as logged, between the path and the words on removing the name.
    const char* rule;
    // Makes the lockfile; returns the other file to keep, or "".
    std::function<fs::path()> make;
    bool replacedBeforeTheLook = false;
  } cases[] = {
      {"a second name of an outside file", "has a second name",
       [this] {
         const fs::path victim = Outside();
         fs::create_hard_link(victim, lockfile_);
         return victim;
       }},
      {"a symbolic link to an outside file", "is a symbolic link",
       [this] {
         const fs::path victim = Outside();
         fs::create_symlink(victim, lockfile_);
         return victim;
       }},
      {"a dangling symbolic link", "is a symbolic link",
       [this] {
         fs::create_symlink(dir_ / "nowhere", lockfile_);
         return fs::path();
       }},
      {"another user's stale line", "is owned by another user",
       [this] {
         std::ofstream(lockfile_) << "app:1:4567:theirs:https";
         EXPECT_EQ(::chown(lockfile_.c_str(), kOtherUser, kOtherUser), 0);
         return fs::path();
       }},
      {"another user's empty file, named outside too", "is owned by another user",
       [this] {
         const fs::path victim = Outside(kOtherUser);
         std::ofstream(victim, std::ios::trunc).close();
         fs::create_hard_link(victim, lockfile_);
         return victim;
       }},
      {"a FIFO", "is not a regular file",
       [this] {
         EXPECT_EQ(::mkfifo(lockfile_.c_str(), 0600), 0);
         return fs::path();
       }},
      // Not removed (the name holds another file now), and that one taken.
      {"a second name another start replaced before the look", "has a second name",
       [this] {
         const fs::path victim = Outside();
         fs::create_hard_link(victim, lockfile_);
         return victim;
       },
       true},
  };
  // Raised before each start, so the line found in the lockfile can only come from the row's own
  // start: the first row writes 101, the seventh 107.
  uint16_t port = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing left of the row before, also when it failed.
    fs::remove(lockfile_);
    fs::remove_all(dir_ / "outside");
    const fs::path victim = c.make();
    FileFacts before;
    if (!victim.empty()) {
      // The victim as it was before the folder named it.
      before = Facts(victim);
      // The status was read after make(), when a hard link at the lockfile already counted: 2
      // becomes 1, the number that must remain once that name is removed. A symbolic link adds
      // nothing to the count of its target, so nothing is taken off.
      before.status.st_nlink -= fs::is_symlink(lockfile_) ? 0 : 1;
    }
    {
      // Declared ahead of the singleton, so it is destroyed after it and the replacement still
      // stands while the singleton removes its lockfile. Rows without the swap leave it empty and
      // run on the usual file system.
      std::optional<ReplacedBeforeTheLook> files;
      if (c.replacedBeforeTheLook) files.emplace(lockfile_);
      CapturedLog log;
      ++port;
      ProcessSingleton singleton(dir_.string());
      EXPECT_EQ(singleton.AcquireProcessSingleton("app", port, "c", false, false, {}),
                SingletonOutcome::kAcquired);
      EXPECT_TRUE(singleton.HoldsLock());
      EXPECT_TRUE(Logged(log, "Lockfile \"" + lockfile_ + "\" " + c.rule +
                                  ": removing that name and acquiring again"));
      // The refused file must not be read as the line of a running host; that path would end with
      // a start that holds no lock.
      EXPECT_FALSE(Logged(log, "Lockfile contents invalid"));
      const FileFacts lockfile = Facts(lockfile_);
      EXPECT_EQ(lockfile.content, OwnLine(port));
      EXPECT_TRUE(S_ISREG(lockfile.status.st_mode));
      EXPECT_EQ(lockfile.status.st_mode & 0777, 0600u);
      EXPECT_EQ(lockfile.status.st_uid, ::geteuid());
      // A single link shows that the new lockfile shares its inode with no other name, so writing
      // the line reached no other file.
      EXPECT_EQ(lockfile.status.st_nlink, 1u);
      if (!victim.empty()) ExpectSame(before, Facts(victim));
    }
    // The destructor ran at the end of the block and removed the name again, whatever had been
    // there before.
    EXPECT_FALSE(fs::exists(fs::symlink_status(lockfile_)));
  }
}

TEST_F(RefusedLockfiles, ANameThatCannotBeReplacedEndsTheStartWithTheRule) {
  const struct {
    const char* name;
    bool failUnlink;  // else the name comes back as a link after removal
    std::string message;
  } cases[] = {
      {"removal fails", true,
       "\" has a second name and cannot be removed (Permission denied); the host cannot run on "
       "this installation until it is removed"},
      {"a link comes back", false,
       "\" has a second name; it was removed, but the new one cannot be acquired ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path victim = Outside();
    fs::create_hard_link(victim, lockfile_);
    TestSupport::FailingFileSystem files;
    // The first row makes the unlink itself fail; the second lets it succeed and has the hook put
    // a link there at once, so the second attempt to acquire meets a refused name again. The start
    // then ends as refused instead of removing names over and over.
    if (c.failUnlink) {
      files.failUnlink.insert(lockfile_);
    } else {
      files.afterUnlink = [&](const std::string& path) {
        if (path == lockfile_) fs::create_symlink(victim, lockfile_);
      };
    }
    CapturedLog log;
    ProcessSingleton singleton(dir_.string());
    EXPECT_EQ(singleton.AcquireProcessSingleton("app", 1, "c", false, false, {}),
              SingletonOutcome::kRefused);
    EXPECT_FALSE(singleton.HoldsLock());
    EXPECT_TRUE(Logged(log, "Lockfile \"" + lockfile_ + c.message)) << c.message;
    EXPECT_FALSE(Logged(log, "Lockfile contents invalid"));
    EXPECT_EQ(Facts(victim).content, "precious");
    // The name stays in both rows: a start that never held the lockfile does not delete it on its
    // way out. The guard checked next was its own and has to be gone.
    EXPECT_TRUE(fs::exists(fs::symlink_status(lockfile_)));
    EXPECT_FALSE(fs::exists(lockfile_ + "_"));
    fs::remove(lockfile_);
    fs::remove_all(dir_ / "outside");
  }
}

// Sets or clears the immutable flag of the file at path; false where the
// user or the file system cannot.
bool SetImmutable(const std::string& path, bool immutable) {
  // O_NOFOLLOW keeps the flag from landing on the target of a link. Reading rights are enough, as
  // the flags are changed through ioctl and not by writing to the file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Only the one bit changes; the other flags read from the file go back as they were.
  flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // If the read failed, flags does not hold the file's real ones, so the && must keep them from
  // being written.
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// A file this user may not open: mode 000, and for root, who opens any mode,
// immutable as well (until destroyed). Made() is false where that cannot be.
class ClosedFile {
 public:
  ClosedFile(std::string path, const std::string& content) : path_(std::move(path)) {
    std::ofstream(path_) << content;
    // The order matters: the content is written first, then the mode is changed, and the flag
    // comes last, because an immutable file accepts neither a write nor a chmod.
    made_ = ::chmod(path_.c_str(), 0) == 0 && (::geteuid() != 0 || SetImmutable(path_, true));
  }
  // Undoes the steps in reverse. While the flag is set the mode cannot be changed and the file
  // cannot be deleted, so the test's folder would be left behind.
  ~ClosedFile() {
    if (::geteuid() == 0) SetImmutable(path_, false);
    ::chmod(path_.c_str(), 0600);
  }
  bool Made() const { return made_; }

 private:
  std::string path_;
  bool made_ = false;
};

// A refused file that stays (its name cannot be removed, or this user may
// not open a file of its own) ends the start as refused, not as another
// host's, and is left as it was; the guard by the same rules.
TEST_F(RefusedLockfiles, AFileThatStaysEndsTheStartAsRefused) {
  const std::string guard = lockfile_ + "_";
  const struct {
    const char* name;
    // A reference and not a copy, because the checks at the end of the loop compare addresses to
    // tell which of the two names a row uses.
    const std::string& path;
    bool directory;  // else a file this user may not open
    const char* logged;
  } cases[] = {
      {"a directory at the lockfile", lockfile_, true,
       "\" is not a regular file and cannot be removed (Is a directory); the host cannot run on "
       "this installation until it is removed"},
      {"a directory at the guard", guard, true,
       "\" is not a regular file and cannot be removed (Is a directory)"},
      // Root opens any file whatever its mode, but not an immutable one.
      {"a closed lockfile", lockfile_, false,
       ::geteuid() == 0 ? "\" cannot be opened by this user (Operation not permitted); the host "
                          "cannot run on this installation until it is removed or this user may "
                          "read and write it"
                        : "\" cannot be opened by this user (Permission denied)"},
      {"a closed guard", guard, false, "\" cannot be opened by this user ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ClosedFile> closed;
    if (c.directory) {
      fs::create_directory(c.path);
      // A file inside shows later that the folder was not emptied in an attempt to remove it.
      std::ofstream(c.path + "/inside") << "kept";
    } else if (!closed.emplace(c.path, "app:1:2:c:https").Made()) {
      // The destructor has to lift the closure before the file can be removed.
      closed.reset();
      fs::remove(c.path);
      // Only this row is left out. GTEST_SKIP would return from the test and drop the remaining
      // rows as well.
      std::cout << "[  SKIPPED ] " << c.name << ": no closed files here\n";
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
    {
      CapturedLog log;
      ProcessSingleton singleton(dir_.string());
      EXPECT_EQ(singleton.AcquireProcessSingleton("app", 1, "c", false, false, {}),
                SingletonOutcome::kRefused);
      EXPECT_FALSE(singleton.HoldsLock());
      EXPECT_TRUE(Logged(log, "Lockfile \"" + c.path + c.logged)) << c.logged;
      EXPECT_FALSE(Logged(log, "Lockfile contents invalid"));
      // That message belongs to a lock held by another host. A file that merely stands in the way
      // must not be reported like one.
      EXPECT_FALSE(Logged(log, "Did not acquire process singleton"));
    }
    struct stat after {};
    ASSERT_EQ(::lstat(c.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // The file has to be opened up again before its content can be read. This comes after the
    // second lstat, since it changes the mode that was just compared.
    closed.reset();
    EXPECT_EQ(Facts(c.directory ? c.path + "/inside" : c.path).content,
              c.directory ? "kept" : "app:1:2:c:https");
    // The guard is never left behind; a lockfile only when it was the row's.
    if (&c.path != &guard) { EXPECT_FALSE(fs::exists(fs::symlink_status(guard))); }
    if (&c.path != &lockfile_) { EXPECT_FALSE(fs::exists(fs::symlink_status(lockfile_))); }
    fs::remove_all(c.path);
  }
}

// Lines that name no process this program may end: the forwarding fails (no
// API at the port), the kill is refused, and the lock stays with its holder.
TEST_F(ProcessSingletons, NoKillOfProcessesThatAreNotAHost) {
  // A live process of another program: it could be ended, so that it survives proves that the
  // program was checked and not just the pid.
  ProcessHandle sleeper;
  ASSERT_TRUE(processSpawnA("/bin/sleep", nullptr, {"30"}, &sleeper));
  const std::string self = std::to_string(getpid());
  const std::string other = std::to_string(sleeper.GetId());
  const struct {
    const char* name;
    std::string content;
    bool autoKill;
    // This is the pid after parsing, so the row with 2^40 expects 0.
    const char* killed;  // the pid in "Killing other Vantor Client %d"
  } cases[] = {
      {"pid 0", "app:0:1:c:https", true, "0"},
      {"pid 1", "app:1:1:c:https", true, "1"},
      {"self", "app:" + self + ":1:c:http", false, self.c_str()},
      {"pid 2^40", "app:1099511627776:1:c", true, "0"},
      {"another program", "app:" + other + ":1:c:http", true, other.c_str()},
      {"port 70000", "app:" + other + ":70000:c:http", false, other.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held to the end of the row, so the start cannot get the lock and has to go through
    // forwarding and killing.
    auto holder = Hold(c.content);
    CapturedLog log;
    ProcessSingleton singleton(dir_.string());
    // Forwarding retries until its budget is spent; 150 ms keeps the rows short while still
    // letting it fail.
    singleton.SetForwardBudgetForTesting(150);
    EXPECT_EQ(singleton.AcquireProcessSingleton("app", 1, "c", false, c.autoKill, {}),
              SingletonOutcome::kRunning);
    // With autoKill the start goes straight to the kill. Without it, forwarding is tried first and
    // the kill follows only when that fails.
    EXPECT_EQ(Logged(log, "Bringing other Vantor Client window"), !c.autoKill);
    EXPECT_TRUE(Logged(log, std::string("Killing other Vantor Client ") + c.killed));
    EXPECT_TRUE(Logged(log, "Couldn't kill all processes"));
    EXPECT_TRUE(Logged(log, "Did not acquire process singleton"));
    EXPECT_EQ(ReadLockfile(), c.content);
  }
  // Two kinds of row named this process, with autoKill and without, and neither may have ended it.
  EXPECT_TRUE(IsProcessHandleRunning(sleeper));
  TerminateProcessHandle(sleeper);
  WaitForProcessExit(sleeper, 10000);
}

TEST_F(ProcessSingletons, ForwardingToADeadPortRetriesUntilTheBudgetIsSpent) {
  // A text unlikely to turn up in a log by chance, so finding it in a message would mean that the
  // credential was logged.
  constexpr const char* kCredential = "Qx7credentialZ9";
  CapturedLog log;
  ProcessSingleton singleton(dir_.string());
  singleton.SetForwardBudgetForTesting(350);
  const auto start = std::chrono::steady_clock::now();
  const ForwardOutcome outcome =
      singleton.ForwardArgumentsToRunningInstance(1, kCredential, "http", false, 77, {"--foo"});
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(outcome.succeeded);
  // The pid passed in comes back also on failure, so the caller still knows which process it
  // failed to reach.
  EXPECT_EQ(outcome.processId, 77u);
  // The bounds are looser than the 350 ms budget: 300 allows for a last pause that would overrun
  // it and is cut, 3000 for a slow machine.
  EXPECT_GE(spent, std::chrono::milliseconds(300));
  EXPECT_LT(spent, std::chrono::milliseconds(3000));
  EXPECT_TRUE(Logged(log, "Bringing other Vantor Client window at \"http://127.0.0.1:1/\" to foreground"));
  EXPECT_TRUE(Logged(log, "Connection to other Vantor Client failed"));
  EXPECT_TRUE(Logged(log, "Reattempting to contact other Vantor Client"));
  EXPECT_TRUE(Logged(log, "Ran out of time while attempting to contact other Vantor Client"));
  // Failed attempts pause instead of spinning.
  size_t attempts = 0;
  for (const auto& line : log.Lines()) attempts += line.message == "Connection to other Vantor Client failed";
  // Without a pause, refused connections would fail within microseconds and the log would hold far
  // more than five attempts in 350 ms.
  EXPECT_LE(attempts, 5u);
  // The credential is in no line.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.message.find(kCredential), std::string::npos);
}

// The app-repair name at the start of the line marks a holder with a repair window. While its
// process runs, the window is brought forward by pid; the port of 0 shows that no API is needed
// for it.
TEST_F(ProcessSingletons, ARepairHolderHasItsWindowRaised) {
  ProcessHandle sleeper;
  ASSERT_TRUE(processSpawnA("/bin/sleep", nullptr, {"30"}, &sleeper));
  auto holder = Hold("app-repair:" + std::to_string(sleeper.GetId()) + ":0:c:https");
  // Drops items recorded by earlier tests, so the single record expected below is from this start.
  Platform::ClearRecordedUiItems();
  CapturedLog log;
  ProcessSingleton singleton(dir_.string());
  EXPECT_EQ(singleton.AcquireProcessSingleton("app", 1, "c", false, false, {}),
            SingletonOutcome::kRunning);
  EXPECT_TRUE(Logged(log, "Bringing repair window to foreground"));
  EXPECT_FALSE(Logged(log, "Killing"));
  const auto records = Platform::RecordedUiItems();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].action, "to-front");
  EXPECT_EQ(records[0].Get("pid"), std::to_string(sleeper.GetId()));
  TerminateProcessHandle(sleeper);
  WaitForProcessExit(sleeper, 10000);
}

TEST_F(ProcessSingletons, AGoneRepairHolderTakesTheKillPath) {
  ProcessHandle gone;
  ASSERT_TRUE(processSpawnA("/bin/true", nullptr, std::vector<std::string>{}, &gone));
  // Waiting for the exit makes sure that the pid in the line belongs to a finished process. The id
  // is read before Close(), while the handle still refers to it.
  ASSERT_EQ(WaitForProcessExit(gone, 10000), kProcessWaitExited);
  const std::string pid = std::to_string(gone.GetId());
  gone.Close();
  auto holder = Hold("app-repair:" + pid + ":0:c:https");
  CapturedLog log;
  ProcessSingleton singleton(dir_.string());
  // The process is gone but the test still holds the lock, so the attempt after the kill path
  // fails and the start reports a running instance.
  EXPECT_EQ(singleton.AcquireProcessSingleton("app", 1, "c", false, false, {}),
            SingletonOutcome::kRunning);
  EXPECT_TRUE(Logged(log, "Repair process is not running"));
  EXPECT_TRUE(Logged(log, "Killing other Vantor Client " + pid));
  EXPECT_TRUE(Logged(log, "Did not acquire process singleton"));

  // Released during the 1,000 ms attempt: the next start takes the lock and
  // writes its own line.
  std::thread releaser([&holder] {
    // 200 ms falls well inside the 1,000 ms attempt but lets the start find the lock taken first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.reset();
  });
  ProcessSingleton next(dir_.string());
  EXPECT_EQ(next.AcquireProcessSingleton("app", 9, "d", true, false, {}),
            SingletonOutcome::kAcquired);
  // Joined before the checks, so the thread is done with the local holder it captured by
  // reference.
  releaser.join();
  EXPECT_TRUE(next.HoldsLock());
  EXPECT_EQ(ReadLockfile(), "app:" + std::to_string(getpid()) + ":9:d:http");
}

TEST_F(ProcessSingletons, SimultaneousStartsGiveOneHolder) {
  constexpr int kStarters = 4;
  std::atomic<int> holders{0};
  // Sized in advance: each thread writes only its own slot and the vector never grows, so no lock
  // is needed here. Only the count is shared, and it is atomic.
  std::vector<std::unique_ptr<ProcessSingleton>> singletons(kStarters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarters; ++i) {
    threads.emplace_back([&, i] {
      singletons[i] = std::make_unique<ProcessSingleton>(dir_.string());
      // Starts that lose try to forward to port 1 and fail; a small budget keeps that short.
      singletons[i]->SetForwardBudgetForTesting(50);
      // Every line names this process, which is never killed.
      singletons[i]->AcquireProcessSingleton("app", 1, "c", true, false, {});
      if (singletons[i]->HoldsLock()) ++holders;
    });
  }
  for (auto& thread : threads) thread.join();
  // Read after the joins but before the singletons are destroyed. A winner that gave up its lock
  // early could let a second start count as a holder too.
  EXPECT_EQ(holders.load(), 1);
  singletons.clear();
  EXPECT_FALSE(fs::exists(lockfile_));
  EXPECT_FALSE(fs::exists(lockfile_ + "_"));
}

// Where no lockfile can be made there is no lock to run under: the start
// ends rather than run beside another.
TEST_F(ProcessSingletons, AMissingDirectoryEndsTheStart) {
  CapturedLog log;
  const std::string missing = (dir_ / "missing").string();
  ProcessSingleton singleton(missing);
  EXPECT_EQ(singleton.AcquireProcessSingleton("app", 1, "c", false, false, {}),
            SingletonOutcome::kRefused);
  EXPECT_FALSE(singleton.HoldsLock());
  EXPECT_TRUE(Logged(log, "Lockfile \"" + missing +
                              "/lockfile\" cannot be created or opened (No such file or "
                              "directory); the host cannot run on this installation until it can"));
  EXPECT_FALSE(Logged(log, "Lockfile contents invalid"));
  // The start must not make the missing folder itself.
  EXPECT_FALSE(fs::exists(missing));
}

// A lock taken whose line cannot be written is no lock: another start would
// find it empty and run beside this one. The start ends, its lockfile gone,
// and a start with room takes the role.
TEST_F(ProcessSingletons, ALineThatCannotBeWrittenEndsTheStart) {
  ProcessHandle gone;
  ASSERT_TRUE(processSpawnA("/bin/true", nullptr, std::vector<std::string>{}, &gone));
  ASSERT_EQ(WaitForProcessExit(gone, 10000), kProcessWaitExited);
  // The line names a process that has ended, so the kill path has nothing to end and the outcome
  // rests on the lock being released in time.
  const std::string stale = "app:" + std::to_string(gone.GetId()) + ":1:c:https";
  gone.Close();
  const struct {
    const char* name;
    bool deadHolder;  // else no lockfile: the lock is taken at once
  } cases[] = {
      {"taking a free lockfile", false},
      {"taking over from a dead holder", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<LockFile> holder;
    // The stale line has to be written before the size limit below applies, or it would fail as
    // well.
    if (c.deadHolder) holder = Hold(stale);
    CapturedLog log;
    ProcessSingleton singleton(dir_.string());
    // Filled inside the block and checked after it. The limit of 0 bytes counts for the whole
    // process, so a write that makes a file longer fails with "File too large" while it lasts, the
    // test's own output included.
    std::optional<SingletonOutcome> outcome;
    {
      // Checks wait until the limit is gone: the test's output may go to a file.
      TestSupport::FileSizeLimit full(0);
      std::thread releaser;
      if (c.deadHolder) {
        // Released during the 1,000 ms attempt after the kill.
        releaser = std::thread([&holder] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          holder.reset();
        });
      }
      outcome = singleton.AcquireProcessSingleton("app", 1, "c", false, true, {});
      // The thread exists only in the row with a dead holder. It must be joined before the block
      // ends, as destroying a joinable std::thread ends the program.
      if (releaser.joinable()) releaser.join();
    }
    EXPECT_EQ(outcome, SingletonOutcome::kRefused);
    EXPECT_FALSE(singleton.HoldsLock());
    EXPECT_TRUE(Logged(log, "Lockfile \"" + lockfile_ +
                                "\" cannot be written (File too large); the host cannot run on "
                                "this installation until it can"));
    // Only the row with a holder passes through the kill; the other fails at the first write, yet
    // both must end with the same refusal.
    EXPECT_EQ(Logged(log, "Killing other Vantor Client"), c.deadHolder);
    EXPECT_FALSE(Logged(log, "Acquired process singleton"));
    EXPECT_FALSE(fs::exists(lockfile_));
    // The refused singleton still exists at this point, so the new start shows that the lock was
    // given up with the refusal and not only on destruction.
    auto next = MakeProcessSingleton(dir_.string(), "app", 2, "d", false, false, {});
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(ReadLockfile(), "app:" + std::to_string(getpid()) + ":2:d:https");
  }
}

}  // namespace
}  // namespace Kest::Client
