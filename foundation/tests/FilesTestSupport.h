// Helpers for tests of files, paths and listings: a unique temporary folder
// and a file-system layer that fails chosen calls.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

namespace Kest::TestSupport {

// Writes past `bytes` fail with EFBIG (SIGXFSZ ignored) while it lives, as
// they would on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before_), 0);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  sighandler_t previous_ = SIG_DFL;
};

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kest-files-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
      // Never fall back to a shared folder: the destructor removes the tree.
      std::fprintf(stderr, "TempDir: mkdtemp failed (errno %d)\n", errno);
      std::abort();
    }
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes a file below the folder, creating its parents.
  std::string Write(const std::string& relative, const std::string& content) const {
    std::string full = *this / relative;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }
  std::string MakeDir(const std::string& relative) const {
    std::string full = *this / relative;
    std::filesystem::create_directories(full);
    return full;
  }

 private:
  std::string path_;
};

// Fails the calls on the paths it was told about, as the system would.
class FailingFileSystem : public Platform::FileSystem {
 public:
  FailingFileSystem() { previous_ = Platform::SetFileSystem(this); }
  ~FailingFileSystem() override { Platform::SetFileSystem(previous_); }

  std::set<std::string> failUnlink;       // EACCES
  std::set<std::string> failReadDirectory;  // EACCES
  std::set<std::string> failAccess;       // EACCES
  int failWritesWithErrno = 0;            // every write fails when set
  int failSyncsWithErrno = 0;             // every fsync fails when set
  int failSyncFileSystemWithErrno = 0;    // every syncfs fails when set
  // Renames from these paths fail with the given Win32 number as last error.
  std::map<std::string, uint32_t> failRename;
  std::set<std::string> failOpen;  // EACCES
  // Called with the path after each successful unlink.
  std::function<void(const std::string&)> afterUnlink;
  // Called with the path before each open.
  std::function<void(const std::string&)> beforeOpen;

  int Open(const char* path, int flags, mode_t mode) override {
    if (beforeOpen) beforeOpen(path);
    if (failOpen.count(path)) {
      Fail(EACCES);
      return -1;
    }
    return FileSystem::Open(path, flags, mode);
  }

  bool Access(const char* path, int access) override {
    if (failAccess.count(path)) return Fail(EACCES);
    return FileSystem::Access(path, access);
  }

  bool Unlink(const char* path) override {
    if (failUnlink.count(path)) return Fail(EACCES);
    if (!FileSystem::Unlink(path)) return false;
    if (afterUnlink) afterUnlink(path);
    return true;
  }
  bool ReadDirectory(const char* path, std::vector<Platform::DirectoryEntry>* out) override {
    if (failReadDirectory.count(path)) return Fail(EACCES);
    return FileSystem::ReadDirectory(path, out);
  }
  bool ReadDirectoryKinds(const char* path, std::vector<Platform::DirectoryEntry>* out) override {
    if (failReadDirectory.count(path)) return Fail(EACCES);
    return FileSystem::ReadDirectoryKinds(path, out);
  }
  bool Rename(const char* from, const char* to, bool replace) override {
    if (auto found = failRename.find(from); found != failRename.end()) {
      Platform::SetLastError(found->second);
      return false;
    }
    return FileSystem::Rename(from, to, replace);
  }
  ssize_t Write(int fd, const void* data, size_t size) override {
    if (failWritesWithErrno) {
      Platform::SetLastErrorFromErrno(failWritesWithErrno);
      return -1;
    }
    return FileSystem::Write(fd, data, size);
  }
  bool Sync(int fd) override {
    if (failSyncsWithErrno) return Fail(failSyncsWithErrno);
    return FileSystem::Sync(fd);
  }
  bool SyncFileSystem(int fd) override {
    if (failSyncFileSystemWithErrno) return Fail(failSyncFileSystemWithErrno);
    return FileSystem::SyncFileSystem(fd);
  }

 private:
  static bool Fail(int err) {
    Platform::SetLastErrorFromErrno(err);
    return false;
  }
  Platform::FileSystem* previous_;
};

// Records each step a writer takes on files and folders, by the name `name`
// gives the path ("open a.tmp" (a stdio open too), "write a.tmp",
// "sync a.tmp", "close a.tmp", "rename a.tmp a", "unlink a"; paths named ""
// are neither recorded nor failed), and fails the step equal to `failing`
// once with `error`, doing nothing of it but a close. With `stop`, that step
// and every named step after it fail: a kill at that step. Tests check the order of a write and
// what a failure, or a kill, at each step leaves.
class StepFileSystem : public Platform::FileSystem {
 public:
  using Namer = std::function<std::string(const std::string& path)>;
  explicit StepFileSystem(Namer name, std::string failing = {}, int error = EIO, bool stop = false)
      : name_(std::move(name)), failing_(std::move(failing)), error_(error), stop_(stop) {
    previous_ = Platform::SetFileSystem(this);
  }
  ~StepFileSystem() override { Platform::SetFileSystem(previous_); }
  const std::vector<std::string>& Steps() const { return steps_; }
  bool Failed() const { return failed_; }

  int Open(const char* path, int flags, mode_t mode) override {
    const std::string name = name_(path);
    if (Fail("open", name)) return -1;
    const int fd = FileSystem::Open(path, flags, mode);
    if (fd >= 0) names_[fd] = name;
    return fd;
  }
  FILE* OpenStdio(const char* path, const char* mode) override {
    return Fail("open", name_(path)) ? nullptr : FileSystem::OpenStdio(path, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override {
    return Fail("write", Named(fd)) ? -1 : FileSystem::Write(fd, data, size);
  }
  bool Sync(int fd) override { return !Fail("sync", Named(fd)) && FileSystem::Sync(fd); }
  int Close(int fd) override {
    const bool fails = Fail("close", Named(fd));
    names_.erase(fd);
    const int closed = FileSystem::Close(fd);
    return fails ? -1 : closed;
  }
  bool Rename(const char* from, const char* to, bool replace) override {
    const std::string names = name_(from) + " " + name_(to);
    return !Fail("rename", names == " " ? "" : names) && FileSystem::Rename(from, to, replace);
  }
  bool Unlink(const char* path) override {
    return !Fail("unlink", name_(path)) && FileSystem::Unlink(path);
  }

 private:
  std::string Named(int fd) const {
    const auto found = names_.find(fd);
    return found == names_.end() ? std::string() : found->second;
  }
  // Records the step; true (errno and the last error set) when it fails.
  bool Fail(const char* verb, const std::string& name) {
    if (name.empty()) return false;
    const std::string step = std::string(verb) + " " + name;
    steps_.push_back(step);
    if (failed_ ? !stop_ : step != failing_) return false;
    failed_ = true;
    Platform::SetLastErrorFromErrno(error_);
    errno = error_;
    return true;
  }

  const Namer name_;
  const std::string failing_;
  const int error_;
  const bool stop_;
  bool failed_ = false;
  std::vector<std::string> steps_;
  std::map<int, std::string> names_;  // descriptor -> its name, for named paths
  Platform::FileSystem* previous_ = nullptr;
};

}  // namespace Kest::TestSupport
