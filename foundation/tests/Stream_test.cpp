/*
 * Runs the same operations on a file-backed stream and on a memory stream behind an adapter, and
 * records where the two differ: line endings, end of file, seeking past the end and writing.
 * Further tests take the memory stream, the whole-file helpers and the handle streams on their
 * own. Files live in a temporary directory that each test creates for itself. Several failures are
 * checked twice, by the returned value and by the last error left in Platform.
 */
#include "foundation/Stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Memory.h"
#include <cstring>
#include <functional>

#include "foundation/tests/FilesTestSupport.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

using TestSupport::FailingFileSystem;
using TestSupport::TempDir;

// Nine bytes with one line ended by CR LF, one by LF and one by the end of the data. The lines
// start at offsets 0, 4 and 7, which the seek cases rely on.
constexpr char kContent[] = "ab\r\ncd\nef";
constexpr size_t kContentSize = sizeof kContent - 1;

// The heap block is handed over with true and nothing here frees it; streams over static arrays
// pass false instead.
std::unique_ptr<Stream> MakeMemoryStream() {
  void* block = AllocateMemory(kContentSize);
  std::memcpy(block, kContent, kContentSize);
  return std::make_unique<RawStreamAdapter>(
      "mem", std::make_unique<MemoryStream>(block, kContentSize, true));
}

// The brackets keep an empty line apart from null: past the end the file stream returns null,
// while the adapter returns an empty line. The buffer is longer than any line in kContent, so no
// line is split here.
std::string Lines(Stream& s, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    char buffer[16];
    char* line = s.ReadLine(buffer, sizeof buffer);
    out += line ? "[" + std::string(line) + "]" : "null";
  }
  return out;
}

// Each case runs on a fresh stream over kContent; one expected column per
// stream type.
TEST(Stream, BehavesAsEachTypeSpecifies) {
  // Each operation reduces its outcome to a string, so that one table can hold the expected result
  // for both stream types side by side.
  struct Case {
    const char* name;
    std::function<std::string(Stream&)> run;
    const char* file;
    const char* adapter;
  } cases[] = {
      {"size", [](Stream& s) { return std::to_string(s.GetSize()); }, "9", "9"},
      {"read past end sets eof",
       [](Stream& s) {
         char b[32];
         std::string n = std::to_string(s.Read(b, 1, sizeof b));
         return n + (s.Eof() ? " eof" : "");
       },
       "9 eof", "9 eof"},
      {"exact read leaves eof to the next read",
       [](Stream& s) {
         // Asks for exactly the nine bytes present. The file stream notices the end only when a
         // read tries to go beyond it, but the adapter reports it as soon as the position reaches
         // the size.
         char b[32];
         std::string n = std::to_string(s.Read(b, 1, 9));
         return n + (s.Eof() ? " eof" : "");
       },
       "9", "9 eof"},
      {"whole items only",
       [](Stream& s) {
         // Nine bytes hold two whole items of four, so the count is 2 although three were asked
         // for.
         char b[32];
         return std::to_string(s.Read(b, 4, 3));
       },
       "2", "2"},
      {"lines", [](Stream& s) { return Lines(s, 4); }, "[ab\r\n][cd\n][ef]null", "[ab][cd][ef][]"},
      {"short buffer splits a line",
       [](Stream& s) {
         // Three bytes hold two characters and the terminator, so the first call returns "ab" and
         // the next one the rest of the same line. That rest is the line ending for the file and
         // an empty line for the adapter, which drops endings.
         char b[3];
         std::string first = s.ReadLine(b, sizeof b);
         return first + "|" + Lines(s, 1);
       },
       "ab|[\r\n]", "ab|[]"},
      {"seek end and tell",
       [](Stream& s) {
         std::string rc = std::to_string(s.Seek(0, kSeekEnd));
         return rc + "," + std::to_string(s.Tell());
       },
       "0,9", "0,9"},
      {"seek current",
       [](Stream& s) {
         // 4 from the start and then 2 back gives position 2.
         s.Seek(4, kSeekStart);
         s.Seek(-2, kSeekCurrent);
         return std::to_string(s.Tell());
       },
       "2", "2"},
      {"seek beyond end",
       [](Stream& s) { return std::to_string(s.Seek(5, kSeekEnd) != 0); }, "0", "1"},
      {"seek before start",
       [](Stream& s) { return std::to_string(s.Seek(-1, kSeekStart) != 0); }, "1", "1"},
      {"unknown origin",
       [](Stream& s) { return std::to_string(s.Seek(0, 7) != 0); }, "1", "1"},
      {"write", [](Stream& s) { return std::to_string(s.Write("xy", 2, 1)); }, "1", "0"},
      {"contents from the position",
       [](Stream& s) {
         s.Seek(7, kSeekStart);
         return std::string(s.GetContents());
       },
       "ef", "ef"},
      {"contents cached",
       [](Stream& s) {
         // Pointers are compared rather than text, so the second call has to hand back the buffer
         // of the first.
         const char* first = s.GetContents();
         return std::string(first == s.GetContents() ? "same " : "new ") + first;
       },
       "same ab\r\ncd\nef", "same ab\r\ncd\nef"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The content is written anew for each case because the write case changes the file.
    std::string path = dir.Write("content", kContent);
    auto file = FileStream::Open(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(c.run(*file), c.file);
    auto adapter = MakeMemoryStream();
    EXPECT_EQ(c.run(*adapter), c.adapter);
  }
}

TEST(Stream, FileStreamOnEmptyAndMissingFiles) {
  TempDir dir;
  std::string path = dir.Write("empty", "");
  auto stream = FileStream::Open(path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->IsOpen());
  EXPECT_EQ(stream->GetSize(), 0);
  // An empty file yields an empty string, while null is what a stream without an open file
  // returns, as the end of this test shows.
  ASSERT_NE(stream->GetContents(), nullptr);
  EXPECT_EQ(stream->GetContents()[0], '\0');
  EXPECT_STREQ(stream->GetPath(), path.c_str());
  EXPECT_EQ(FileStream::Open((dir / "missing").c_str(), "rb"), nullptr);
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorFileNotFound);
  FileStream closed(nullptr, "none");
  EXPECT_FALSE(closed.IsOpen());
  EXPECT_EQ(closed.GetContents(), nullptr);
}

TEST(Stream, MemoryStreamSeeksUpToItsEnd) {
  static const char data[] = "abcd";
  MemoryStream stream(data, 4, false);
  // The position may equal the size, which means nothing is left to read, but may not exceed it. A
  // refused seek leaves the position where it was.
  EXPECT_TRUE(stream.Seek(4));
  EXPECT_EQ(stream.Tell(), 4u);
  EXPECT_FALSE(stream.Seek(5));
  EXPECT_EQ(stream.Tell(), 4u);
  char b[4];
  EXPECT_EQ(stream.Read(b, 4, 0), 0u);
  ASSERT_TRUE(stream.Seek(1));
  // The request is far larger than b. Only the 4 - 1 = 3 bytes after the position are copied, so b
  // is not overrun.
  EXPECT_EQ(stream.Read(b, 100, 0), 3u);
  EXPECT_EQ(std::string(b, 3), "bcd");
  EXPECT_EQ(stream.Write("x", 1, 0), 0u);

  // An adapter without a stream behind it counts as closed: it has no contents, and seeking fails
  // even to the start.
  RawStreamAdapter empty("none", nullptr);
  EXPECT_FALSE(empty.IsOpen());
  EXPECT_EQ(empty.GetContents(), nullptr);
  EXPECT_EQ(empty.Seek(0, kSeekStart), 1);
}

// A zero byte ends a line just as a newline does and is consumed with it, so the next line begins
// at 'b'.
TEST(Stream, AdapterReadLineStopsAtZeroByte) {
  static const char data[] = {'a', '\0', 'b', '\n'};
  RawStreamAdapter s("z", std::make_unique<MemoryStream>(data, sizeof data, false));
  EXPECT_EQ(Lines(s, 3), "[a][b][]");
}

TEST(Stream, ReadsStreamsIntoVectors) {
  auto stream = MakeMemoryStream();
  // The position is moved first to show that the vector receives the whole content, not just what
  // follows the position.
  stream->Seek(5, kSeekStart);
  std::vector<uint8_t> bytes;
  ReadStreamToVector(stream.get(), bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kContent);
  // A null stream leaves the vector as it was.
  ReadStreamToVector(nullptr, bytes);
  EXPECT_EQ(bytes.size(), kContentSize);
}

TEST(Stream, ReadsAndWritesWholeFiles) {
  TempDir dir;
  std::string missing = dir / "missing";
  // Reading a missing file returns nothing but also creates the file with length zero, which the
  // stat below confirms.
  EXPECT_TRUE(ReadWholeFile(missing.c_str()).empty());
  struct stat st;
  ASSERT_EQ(stat(missing.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  std::string path = dir / "data";
  std::string payload(100000, 'q');
  ASSERT_TRUE(WriteWholeFile(path.c_str(), payload.data(), payload.size()));
  auto read = ReadWholeFile(path.c_str());
  EXPECT_EQ(std::string(read.begin(), read.end()), payload);
  // Writing zero bytes from a null pointer succeeds and discards the earlier 100000 bytes.
  EXPECT_TRUE(WriteWholeFile(path.c_str(), nullptr, 0));
  EXPECT_TRUE(ReadWholeFile(path.c_str()).empty());

  // On Linux each write to /dev/full fails with ENOSPC, which must surface as the disk-full error.
  // Output that is buffered may meet this error only when it is flushed or closed, so success
  // cannot be reported before that.
  EXPECT_FALSE(WriteWholeFile("/dev/full", "x", 1));
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorDiskFull);
  EXPECT_TRUE(ReadWholeFile((dir / "no/such/dir").c_str()).empty());
  {
    // Writes fail only while this object exists; the block ends its life before the next write,
    // which has to succeed.
    FailingFileSystem failing;
    failing.failWritesWithErrno = ENOSPC;
    EXPECT_FALSE(WriteWholeFile(path.c_str(), "abc", 3));
  }
  EXPECT_TRUE(WriteWholeFile(path.c_str(), "abc", 3));
  EXPECT_TRUE(CreateEmptyFile(path.c_str()));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST(Stream, HandleStreamMapsCreationFlags) {
  TempDir dir;
  std::string existing = dir.Write("existing", "12345");
  std::string fresh = dir / "fresh";
  // The rows depend on their order because they share two files: "fresh" is absent until the
  // open-always row creates it, and "existing" keeps its five bytes until the truncate row. A size
  // of -1 means that the file does not exist.
  struct Case {
    const char* name;
    const std::string& path;
    uint32_t creation;
    bool opens;
    long sizeAfter;
  } cases[] = {
      {"open existing", existing, HandleStream::kOpenExisting, true, 5},
      {"open existing, missing", fresh, HandleStream::kOpenExisting, false, -1},
      {"create new on existing", existing, HandleStream::kCreateNew, false, 5},
      {"truncate existing", existing, HandleStream::kTruncateExisting, true, 0},
      {"open always creates", fresh, HandleStream::kOpenAlways, true, 0},
      {"no disposition", existing, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = HandleStream::Open(c.path.c_str(), HandleStream::kRead | HandleStream::kWrite,
                                     7, c.creation, 0);
    EXPECT_EQ(handle != nullptr, c.opens);
    struct stat st;
    long size = stat(c.path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    EXPECT_EQ(size, c.sizeAfter);
  }
  // "fresh" exists by now, so the failure comes from the missing creation disposition and not from
  // a missing file.
  EXPECT_EQ(HandleStream::Open(fresh.c_str(), 1, 0, 0, 0), nullptr);
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInvalidParameter);

  auto handle = HandleStream::Open(existing.c_str(), HandleStream::kRead, 0,
                                   HandleStream::kOpenExisting, 0);
  ASSERT_NE(handle, nullptr);
  int fd = handle->fd();
  // The descriptor must be closed on exec, or a program started from this process would inherit
  // it.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // Copies share one descriptor: dropping the first keeps it open and dropping the last closes it.
  // The number is saved beforehand, and nothing may open another descriptor before the final
  // check, since the system could give out the same number again.
  auto second = handle;
  handle.reset();
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  second.reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace Kest
