#include "platform/FileRangeLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "foundation/tests/FilesTestSupport.h"
#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct stat LinkStat(const std::string& path) {
  struct stat entry {};
  EXPECT_EQ(::lstat(path.c_str(), &entry), 0) << path;
  return entry;
}

class OpenOwnRegularFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "lockfile";
    other_ = dir_.Write("other", "other file");
  }

  TestSupport::TempDir dir_;
  std::string path_;
  std::string other_;
};

// The opener names the rule and the entry it found it on, whether the open
// itself failed (a directory opened for writing, a link) or what it opened
// broke a rule (a FIFO, a second name, another user's file).
TEST_F(OpenOwnRegularFiles, ARefusalNamesTheRuleAndTheEntry) {
  const struct {
    const char* name;
    std::function<void()> make;
    int flags;
    FileRefusal rule;
    int error;
    bool rootOnly = false;  // only root can give a file away
  } cases[] = {
      {"a link to a file", [&] { fs::create_symlink(other_, path_); }, O_RDWR | O_CREAT,
       FileRefusal::kSymbolicLink, ELOOP},
      {"a dangling link", [&] { fs::create_symlink(dir_ / "nowhere", path_); }, O_RDWR | O_CREAT,
       FileRefusal::kSymbolicLink, ELOOP},
      {"a directory opened for writing", [&] { fs::create_directory(path_); }, O_RDWR | O_CREAT,
       FileRefusal::kNotRegular, EISDIR},
      {"a directory opened for reading", [&] { fs::create_directory(path_); }, O_RDONLY,
       FileRefusal::kNotRegular, EACCES},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, O_RDWR | O_CREAT,
       FileRefusal::kNotRegular, EACCES},
      {"a second name", [&] { fs::create_hard_link(other_, path_); }, O_RDWR | O_CREAT,
       FileRefusal::kSecondName, EMLINK},
      {"another user's file",
       [&] {
         std::ofstream(path_) << "theirs";
         ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
       },
       O_RDWR | O_CREAT, FileRefusal::kOtherOwner, EACCES, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && ::geteuid() != 0) continue;
    fs::remove_all(path_);
    c.make();
    const struct stat entry = LinkStat(path_);
    RefusedFile refused;
    EXPECT_EQ(OpenOwnRegularFile(path_, c.flags, 0600, false, &refused), -1);
    EXPECT_EQ(GetLastErrno(), c.error);
    EXPECT_EQ(refused.rule, c.rule);
    EXPECT_EQ(refused.device, entry.st_dev);
    EXPECT_EQ(refused.inode, entry.st_ino);
    // Nothing was made or changed at the path.
    const struct stat now = LinkStat(path_);
    EXPECT_EQ(now.st_ino, entry.st_ino);
    EXPECT_EQ(now.st_mode, entry.st_mode);
  }
  EXPECT_EQ(Content(other_), "other file");
}

// A missing file, or a missing folder, is no refusal of a file.
TEST_F(OpenOwnRegularFiles, AMissingPathIsNoRefusal) {
  for (const std::string& path : {path_, dir_ / "missing/lockfile"}) {
    SCOPED_TRACE(path);
    RefusedFile refused{FileRefusal::kSecondName, 1, 1};
    EXPECT_EQ(OpenOwnRegularFile(path, O_RDONLY, 0, false, &refused), -1);
    EXPECT_EQ(GetLastErrno(), ENOENT);
    EXPECT_EQ(refused.rule, FileRefusal::kNone);
  }
  RefusedFile refused;
  const int fd = OpenOwnRegularFile(path_, O_RDWR | O_CREAT, 0600, false, &refused);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(refused.rule, FileRefusal::kNone);
  CloseDescriptor(fd);
}

// A file of this user that its mode closes to it, opened as an ordinary
// user (root opens it whatever its mode): refused as closed, not taken for a
// missing file; another user's closed file is that user's. The opener runs
// in a child that drops to the user nobody when this test runs as root.
TEST_F(OpenOwnRegularFiles, AFileThisUserMayNotOpenIsRefusedAsClosed) {
  const bool root = ::geteuid() == 0;
  const uid_t self = root ? kNobody : ::geteuid();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  if (root) { ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0); }
  const struct {
    const char* name;
    uid_t owner;
    FileRefusal rule;
  } cases[] = {
      {"this user's file of mode 000", self, FileRefusal::kNoAccess},
      // Only root can give a file away.
      {"root's file of mode 000", 0, FileRefusal::kOtherOwner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner == 0 && !root) continue;
    fs::remove(path_);
    std::ofstream(path_) << "kept";
    ASSERT_EQ(::chown(path_.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
    const struct stat entry = LinkStat(path_);
    // The child reports the rule (or 100 + errno when it went wrong) and
    // whether the entry named was this one.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (root && (::setresgid(kNobody, kNobody, kNobody) != 0 ||
                   ::setresuid(kNobody, kNobody, kNobody) != 0)) {
        ::_exit(100 + errno);
      }
      RefusedFile refused;
      if (OpenOwnRegularFile(path_, O_RDWR | O_CREAT, 0600, false, &refused) >= 0) ::_exit(99);
      if (refused.device != entry.st_dev || refused.inode != entry.st_ino) ::_exit(98);
      ::_exit(static_cast<int>(refused.rule));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.rule));
    const struct stat now = LinkStat(path_);
    EXPECT_EQ(now.st_mode & 0777, 0u);
    EXPECT_EQ(now.st_ino, entry.st_ino);
  }
}

// Only the entry that was refused loses its name: a file that took the name
// since, a name that is gone, or no refusal at all removes nothing.
TEST_F(OpenOwnRegularFiles, OnlyTheRefusedEntryIsUnlinked) {
  const std::string fresh = dir_ / "fresh";
  const struct {
    const char* name;
    // Runs between the refusal and the unlink.
    std::function<void()> between;
    bool refusal;  // else the unlink is given no refusal
    bool removed;
    int error;
  } cases[] = {
      {"the refused second name", [] {}, true, true, 0},
      {"a fresh file took the name",
       [&] {
         std::ofstream(fresh) << "fresh";
         fs::rename(fresh, path_);
       },
       true, false, ESTALE},
      {"the name is gone", [&] { fs::remove(path_); }, true, false, ENOENT},
      {"no refusal", [] {}, false, false, ESTALE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::create_hard_link(other_, path_);
    RefusedFile refused;
    ASSERT_EQ(OpenOwnRegularFile(path_, O_RDWR | O_CREAT, 0600, false, &refused), -1);
    ASSERT_EQ(refused.rule, FileRefusal::kSecondName);
    c.between();
    const std::string before = fs::exists(path_) ? Content(path_) : "";
    EXPECT_EQ(UnlinkRefusedFile(path_, c.refusal ? refused : RefusedFile{}), c.removed);
    if (!c.removed) {
      EXPECT_EQ(GetLastErrno(), c.error);
      EXPECT_EQ(fs::exists(path_) ? Content(path_) : "", before);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
    }
    EXPECT_EQ(Content(other_), "other file");
  }
}

}  // namespace
}  // namespace Kest::Platform
