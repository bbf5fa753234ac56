#include "platform/SealedLibrary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

// A regular file under /tmp, removed with its scope.
struct TempFile {
  explicit TempFile(const std::string& content) {
    char pattern[] = "/tmp/kest-sealed-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) std::abort();
    ::close(fd);
    path = pattern;
    Write(content);
  }
  ~TempFile() { ::unlink(path.c_str()); }
  void Write(const std::string& content) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  std::string path;
};

// A descriptor closed with its scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string ContentOf(int fd) {
  std::string content(64, '\0');
  const ssize_t got = ::pread(fd, content.data(), content.size(), 0);
  content.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return content;
}

// The copy holds the file's bytes as they were, is sealed for good, and
// nothing changes it: neither through its own descriptor nor through the
// path the loader opens it by; the file changing later leaves it alone.
TEST(SealedCopyTest, ACopyKeepsTheFilesBytesAndCannotBeChanged) {
  const TempFile library("checked bytes");
  const Fd file{::open(library.path.c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(file.fd, 0);
  const Fd copy{SealedCopyOf(file.fd, "kpf-be-x.so")};
  ASSERT_GE(copy.fd, 0);
  EXPECT_EQ(::fcntl(copy.fd, F_GET_SEALS),
            F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  EXPECT_EQ(::fcntl(copy.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(SealedCopyPath(copy.fd), "/proc/self/fd/" + std::to_string(copy.fd));
  char link[256] = {};
  ASSERT_GT(::readlink(SealedCopyPath(copy.fd).c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "/memfd:kpf-be-x.so (deleted)");

  library.Write("other bytes, longer");
  EXPECT_EQ(ContentOf(copy.fd), "checked bytes");

  const Fd writable{::open(SealedCopyPath(copy.fd).c_str(), O_RDWR | O_CLOEXEC)};
  struct Change {
    const char* what;
    std::function<bool(int fd)> tried;  // true when the change went through
  };
  const Change changes[] = {
      {"write", [](int fd) { return ::pwrite(fd, "XX", 2, 0) >= 0; }},
      {"append", [](int fd) { return ::pwrite(fd, "XX", 2, 13) >= 0; }},
      {"shrink", [](int fd) { return ::ftruncate(fd, 3) == 0; }},
      {"grow", [](int fd) { return ::ftruncate(fd, 4096) == 0; }},
      {"shared writable mapping",
       [](int fd) {
         void* map = ::mmap(nullptr, 13, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         if (map == MAP_FAILED) return false;
         ::munmap(map, 13);
         return true;
       }},
      {"a further seal", [](int fd) { return ::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE) == 0; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    EXPECT_FALSE(change.tried(copy.fd));
    // The loader's path opens (the copy is readable), but writes nothing.
    if (writable.fd >= 0) {
      EXPECT_FALSE(change.tried(writable.fd));
    }
  }
  EXPECT_EQ(ContentOf(copy.fd), "checked bytes");
}

TEST(SealedCopyTest, OnlyRegularFilesAreCopied) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const Fd reader{pipeEnds[0]};
  const Fd writer{pipeEnds[1]};
  const Fd folder{::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  struct Case {
    const char* what;
    int fd;
    int errnoSet;
  } cases[] = {
      {"a folder", folder.fd, EISDIR},
      {"a pipe", reader.fd, EINVAL},
      {"no descriptor", -1, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SealedCopyOf(c.fd, "x.so"), -1);
    EXPECT_EQ(GetLastErrno(), c.errnoSet);
  }
}

}  // namespace
}  // namespace Kest::Platform
