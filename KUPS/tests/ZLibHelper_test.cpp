// zlib file-to-file compression, the MD5 check of zlib data, and file MD5s.
#include "KUPS/Common/ZLibHelper.h"

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "KUPS/Common/MD5Helper.h"
#include "foundation/Crypto.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Common {
namespace {

namespace fs = std::filesystem;
using MD5Helper::Md5Bytes;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hashes bytes in memory, giving the tests a reference value that does not pass through the file
// reading under test.
Md5Bytes Md5Of(const std::string& bytes) {
  Md5Digest md5;
  Md5Init(md5);
  Md5Update(md5, bytes.data(), bytes.size());
  Md5Final(md5);
  Md5Bytes out;
  std::copy(std::begin(md5.digest), std::end(md5.digest), out.begin());
  return out;
}

std::string Hex(const Md5Bytes& md5) { return HexEncodeLower(md5); }

std::string Deflate(const std::string& bytes, int level = Z_DEFAULT_COMPRESSION) {
  // compressBound gives the worst-case size, so compress2 has room for the whole stream. It then
  // overwrites size with the real length, to which the string is cut.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()), level);
  out.resize(size);
  return out;
}

// Mixed data: compressible runs and random bytes.
std::string Mixed(size_t size, unsigned seed = 7) {
  // The fixed default seed gives the same bytes on each run of a build, so a failure can be
  // repeated.
  std::mt19937 random(seed);
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    if (random() % 2) {
      // Appends a run of 1 to 5000 equal letters, a, b or c, cut so that the result has exactly
      // the requested size. The limits tested below count on that exact size.
      out.append(std::min<size_t>(size - out.size(), 1 + random() % 5000), 'a' + random() % 3);
    } else {
      for (size_t n = 1 + random() % 5000; n > 0 && out.size() < size; --n) {
        out.push_back(static_cast<char>(random()));
      }
    }
  }
  return out;
}

// Runs a shell command line made by the test itself; its exit status.
int Shell(const std::string& command) { return std::system(command.c_str()); }

class ZLibHelperTest : public ::testing::Test {
 protected:
  // With the default level of -1 a line of any level will do; otherwise the line found must also
  // have that level.
  bool Logged(const std::string& text, int32_t level = -1) const {
    CapturedLog::Line line;
    return log_.Find(text, &line) && (level < 0 || line.level == level);
  }

  TestSupport::TempDir dir_;
  LogEverything everything_;
  CapturedLog log_;
};

TEST_F(ZLibHelperTest, CompressedFilesInflateWithOtherTools) {
  const std::string plain = Mixed(200000);
  // The first entry spells out the pair type so that the type of the list can be deduced; the
  // others are then converted to it. The empty file checks that a stream is written even without
  // input.
  for (const auto& [name, bytes] : {std::pair<const char*, std::string>{"empty", ""},
                                    {"small", "hello"},
                                    {"mixed", plain}}) {
    SCOPED_TRACE(name);
    const std::string source = dir_.Write(std::string(name) + ".src", bytes);
    const std::string packed = dir_ / (std::string(name) + ".z");
    ASSERT_EQ(ZLibHelper::CompressFile(source.c_str(), packed.c_str()), kSOk);
    const std::string python = dir_ / (std::string(name) + ".py");
    // Python's zlib raises an error on a damaged or incomplete stream, which makes the exit status
    // non-zero. Output goes through a file so that binary data can be compared byte for byte.
    ASSERT_EQ(Shell("/usr/bin/python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress("
                    "open(sys.argv[1],\"rb\").read()))' " + packed + " > " + python),
              0);
    EXPECT_EQ(ReadAll(python), bytes);
    const std::string pigz = dir_ / (std::string(name) + ".pigz");
    // A second decoder, with -z choosing the zlib format instead of gzip. The stream comes on
    // standard input, so the .z name plays no part.
    ASSERT_EQ(Shell("pigz -d -z < " + packed + " > " + pigz), 0) << "pigz installed?";
    EXPECT_EQ(ReadAll(pigz), bytes);
    // And back.
    const std::string round = dir_ / (std::string(name) + ".out");
    // The two directions report differently: CompressFile returns an HRESULT, DecompressFile an
    // error pointer that is null on success.
    EXPECT_EQ(ZLibHelper::DecompressFile(packed.c_str(), round.c_str()), nullptr);
    EXPECT_EQ(ReadAll(round), bytes);
  }
  EXPECT_TRUE(Logged("Kest::KUPS::Common::ZLibHelper::CompressFile: " + (dir_ / "small.src") +
                     ", " + (dir_ / "small.z")));
}

TEST_F(ZLibHelperTest, CompressFileFailures) {
  const std::string source = dir_.Write("s", "data");
  EXPECT_LT(ZLibHelper::CompressFile((dir_ / "missing").c_str(), (dir_ / "o").c_str()), 0);
  EXPECT_TRUE(Logged("Failed to open source file \"" + (dir_ / "missing") + "\" for reading.",
                     kLogError));
  // The parent folder does not exist, so opening the destination fails although the source is
  // fine.
  EXPECT_LT(ZLibHelper::CompressFile(source.c_str(), (dir_ / "no/such/o").c_str()), 0);
  EXPECT_TRUE(Logged("Failed to open destination file \"" + (dir_ / "no/such/o") +
                     "\" with mode \"wb\"."));
  // /dev/full opens normally but each write to it fails with "no space left". The -1 in the
  // message is Z_ERRNO, zlib's code for a file error.
  EXPECT_EQ(ZLibHelper::CompressFile(source.c_str(), "/dev/full"), kEFail);
  EXPECT_TRUE(Logged("Failed to do deflate operation (-1)", kLogError));
  FILE* in = std::fopen(source.c_str(), "rb");
  FILE* out = std::fopen((dir_ / "lvl").c_str(), "wb");
  // 10 is past zlib's highest level, 9, so deflate cannot be set up. zpipe_def is called directly
  // because CompressFile takes no level. The caller keeps both files and closes them.
  EXPECT_EQ(zpipe_def(in, out, 10), Z_STREAM_ERROR);
  std::fclose(in);
  std::fclose(out);
}

TEST_F(ZLibHelperTest, DecompressFileCodes) {
  // Two output sizes, 100000 and 100 bytes. The small one can fit a write buffer whole, so its
  // failure may not show until the data is flushed; both must still be reported as a full disk.
  const std::string big = dir_.Write("big.z", Deflate(Mixed(100000)));
  const std::string small = dir_.Write("small.z", Deflate(std::string(100, 'x')));
  for (const std::string& source : {big, small}) {
    SCOPED_TRACE(source);
    auto error = ZLibHelper::DecompressFile(source.c_str(), "/dev/full");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ToCode(PatchResult::DiskFull));
    EXPECT_NE(error->Message().find("Failed to do inflate operation with return value -1"),
              std::string::npos);
  }
  const std::string full = Deflate("full data");
  std::string dictionary;
  {
    // A stream that needs a preset dictionary.
    z_stream s{};
    // The dictionary must be set after deflateInit and before the first deflate call. The stream
    // header then says that a dictionary is needed, and inflating without it cannot go on.
    deflateInit(&s, 9);
    deflateSetDictionary(&s, reinterpret_cast<const Bytef*>("dict"), 4);
    std::string in = "dict dict dict", out(256, '\0');
    s.next_in = reinterpret_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    // avail_out is the unused room after the finished stream, so this cuts the 256-byte buffer to
    // what was written.
    out.erase(out.size() - s.avail_out);
    deflateEnd(&s);
    dictionary = out;
  }
  const std::string mixed = Deflate(Mixed(100000));
  // A zlib stream ends in a 4-byte Adler-32 checksum. "truncated" drops 3 of those bytes, so the
  // data is whole but its check is not. For "full data" the byte sum plus 1 is 878, or 0x36E, so
  // the last byte is 0x6E and replacing it with 0x01 breaks the checksum. The -3 expected for five
  // of the cases is Z_DATA_ERROR.
  struct Case {
    const char* name;
    std::string input;
    std::string message;
    // Without a value the output is in effect unbounded; just the last case sets one, half of the
    // 100000 bytes its stream holds.
    uint64_t limit = UINT64_MAX;
  } cases[] = {
      {"not zlib", "this is plain text, not zlib", "with return value -3"},
      {"empty", "", "with return value -3"},
      {"truncated", full.substr(0, full.size() - 3), "with return value -3"},
      {"bad checksum", full.substr(0, full.size() - 1) + "\x01", "with return value -3"},
      {"needs a dictionary", dictionary, "with return value -3"},
      {"inflates past its limit", mixed, "Inflated data passes its expected size of 50000 bytes",
       50000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir_.Write("in", c.input);
    auto error = ZLibHelper::DecompressFile(source.c_str(), (dir_ / "out").c_str(), c.limit);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ToCode(PatchResult::Failed));
    EXPECT_NE(error->Message().find(c.message), std::string::npos) << error->Message();
    // The output file is still there after a failure, as file_size would throw if it were missing.
    // In the last case it holds no more than 50000 bytes, so the limit is applied before the
    // excess is written.
    EXPECT_LE(fs::file_size(dir_ / "out"), c.limit);
  }
  // Exactly the limit is no failure.
  const std::string atLimit = dir_.Write("in", mixed);
  // The stream inflates to exactly 100000 bytes, so the limit is inclusive.
  EXPECT_EQ(ZLibHelper::DecompressFile(atLimit.c_str(), (dir_ / "out").c_str(), 100000), nullptr);
  // Two streams back to back: the first one is the file, the rest is not read.
  const std::string two = dir_.Write("two", full + Deflate("second"));
  EXPECT_EQ(ZLibHelper::DecompressFile(two.c_str(), (dir_ / "out").c_str()), nullptr);
  EXPECT_EQ(ReadAll(dir_ / "out"), "full data");

  auto error = ZLibHelper::DecompressFile((dir_ / "missing").c_str(), (dir_ / "out").c_str());
  ASSERT_NE(error, nullptr);
  // The 2 is ENOENT, the system's error number for a missing file. The same number comes back
  // below for a destination whose folder does not exist.
  EXPECT_NE(error->Message().find("Failed to open source file \"" + (dir_ / "missing") +
                                  "\" for reading with return value 2."),
            std::string::npos);
  error = ZLibHelper::DecompressFile(two.c_str(), (dir_ / "no/dir").c_str());
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->Message().find("\" for writing with return value 2."), std::string::npos);
}

TEST_F(ZLibHelperTest, CompressedMd5Check) {
  const std::string plain = Mixed(120000, 3);
  const std::string packed = Deflate(plain);
  const Md5Bytes expected = Md5Of(plain);
  // The stream inside a larger file, with junk before and after.
  const std::string path = dir_.Write("f", "HEAD" + packed + "TAIL");
  bool correct = false;
  // Offset 4 skips "HEAD", and the length covers exactly the packed stream. The digest is that of
  // the inflated data, not of the packed bytes.
  EXPECT_EQ(ZLibHelper::IsCompressedFileMD5Correct(path.c_str(), expected, correct, 4,
                                                   static_cast<uint32_t>(packed.size()), nullptr),
            nullptr);
  EXPECT_TRUE(correct);
  // A length far past the end of the file is accepted: reading ends where the zlib stream ends, so
  // "TAIL" does no harm.
  EXPECT_EQ(ZLibHelper::IsCompressedFileMD5Correct(path.c_str(), expected, correct, 4,
                                                   0xFFFFFFFFu, nullptr),
            nullptr);
  EXPECT_TRUE(correct);
  Md5Bytes wrong = expected;
  // One flipped bit is enough for a mismatch. A mismatch is an answer and not an error: the call
  // returns null and sets correct to false.
  wrong[0] ^= 1;
  EXPECT_EQ(ZLibHelper::IsCompressedFileMD5Correct(path.c_str(), wrong, correct, 4, 0xFFFFFFFFu,
                                                   nullptr),
            nullptr);
  EXPECT_FALSE(correct);

  // A range that cuts the stream.
  auto error = ZLibHelper::IsCompressedFileMD5Correct(
      path.c_str(), expected, correct, 4, static_cast<uint32_t>(packed.size() - 10), nullptr);
  // With the last 10 bytes out of range the stream has no end, so no digest can be formed. That is
  // an error, unlike the mismatch above.
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(correct);
  EXPECT_EQ(error->code, ToCode(PatchResult::Failed));
  EXPECT_NE(error->Message().find("Failed to compute MD5 on compressed source file \"" + path +
                                  "\"."),
            std::string::npos);
  EXPECT_NE(error->Message().find("Kest::KUPS::Common::ZLibHelper::IsCompressedFileMD5Correct"),
            std::string::npos);
  // The wrong offset: not zlib data.
  error = ZLibHelper::IsCompressedFileMD5Correct(path.c_str(), expected, correct, 0, 0xFFFFFFFFu,
                                                 nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(correct);
  // The negative offset is refused by the seek, and the message shows it as 32-bit hex, so -1
  // reads 0xffffffff.
  error = ZLibHelper::IsCompressedFileMD5Correct(path.c_str(), expected, correct, -1, 10, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->Message().find("Failed to seek to offset 0xffffffff in source file"),
            std::string::npos);
  error = ZLibHelper::IsCompressedFileMD5Correct((dir_ / "missing").c_str(), expected, correct, 0,
                                                 10, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->Message().find("Failed to open source file"), std::string::npos);

  CancellationToken token;
  // Cancelled before the call, so the outcome does not depend on timing. The arguments are
  // otherwise those that succeeded above, which leaves the token as the sole cause.
  token.Cancel();
  error = ZLibHelper::IsCompressedFileMD5Correct(path.c_str(), expected, correct, 4, 0xFFFFFFFFu,
                                                 &token);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ToCode(PatchResult::Cancelled));
}

// ---- MD5 of plain files ----

TEST_F(ZLibHelperTest, FileMd5) {
  const std::string empty = dir_.Write("empty", "");
  Md5Bytes digest{};
  ASSERT_EQ(MD5Helper::ComputeMD5(empty.c_str(), digest, nullptr), nullptr);
  // The well-known MD5 of no data at all; an empty file is valid input.
  EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");

  const std::string bytes = Mixed(100000, 9);
  const std::string f = dir_.Write("f", bytes);
  ASSERT_EQ(MD5Helper::ComputeMD5(f.c_str(), digest, nullptr), nullptr);
  EXPECT_EQ(digest, Md5Of(bytes));
  // This form takes an offset and a size: bytes 10 to 14 of the file.
  ASSERT_EQ(MD5Helper::ComputeMD5(f.c_str(), 10, 5, digest, nullptr), nullptr);
  EXPECT_EQ(digest, Md5Of(bytes.substr(10, 5)));
  const std::string dd = dir_ / "dd.md5";
  // A block size of 1 makes skip and count plain byte numbers. md5sum prints 32 hex digits
  // followed by the file name, hence the substr below.
  ASSERT_EQ(Shell("dd if=" + f + " bs=1 skip=10 count=5 2>/dev/null | md5sum > " + dd), 0);
  EXPECT_EQ(ReadAll(dd).substr(0, 32), Hex(digest));

  bool correct = false;
  EXPECT_EQ(MD5Helper::IsFileMD5Correct(f.c_str(), Md5Of(bytes.substr(40000, 50000)), correct,
                                        40000, 50000, nullptr),
            nullptr);
  EXPECT_TRUE(correct);
  // 0xFFFFFFFF as the size means the rest of the file, so the 100000 bytes read do not count as
  // too short. Other sizes are taken literally, as the next check shows.
  EXPECT_EQ(MD5Helper::IsFileMD5Correct(f.c_str(), Md5Of(bytes), correct, 0, 0xFFFFFFFFu,
                                        nullptr),
            nullptr);
  EXPECT_TRUE(correct);

  // Shorter than asked: logged, and the check fails.
  EXPECT_EQ(MD5Helper::IsFileMD5Correct(f.c_str(), Md5Of(bytes.substr(99990) + "xx"), correct,
                                        99990, 12, nullptr),
            nullptr);
  // From offset 99990 there are 10 bytes left of the 12 asked for. The short read is logged as a
  // warning and gives a false result, not an error.
  EXPECT_FALSE(correct);
  EXPECT_TRUE(Logged("File \"" + f + "\" not the expected size. Read 10 bytes, expected 12.",
                     kLogWarn));
}

TEST_F(ZLibHelperTest, FileMd5Failures) {
  const std::string f = dir_.Write("f", Mixed(100000, 2));
  Md5Bytes digest{};
  CancellationToken token;
  token.Cancel();
  auto error = MD5Helper::ComputeMD5(f.c_str(), digest, &token);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ToCode(PatchResult::Cancelled));
  EXPECT_NE(error->Message().find("Cancellation request detected, aborting"), std::string::npos);

  // The whole-file form asks for the file size first, so a missing file fails there. The form with
  // a range, used further down, fails at opening instead, with another message.
  error = MD5Helper::ComputeMD5((dir_ / "missing").c_str(), digest, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->Message().find("Failed retrieving the file size: " + (dir_ / "missing")),
            std::string::npos);
  error = MD5Helper::ComputeMD5(dir_.path().c_str(), digest, nullptr);  // a folder
  ASSERT_NE(error, nullptr);
  error = MD5Helper::ComputeMD5((dir_ / "missing").c_str(), 0, 4, digest, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->Message().find("Failed opening " + (dir_ / "missing")), std::string::npos);
  error = MD5Helper::ComputeMD5(f.c_str(), -5, 4, digest, nullptr);
  ASSERT_NE(error, nullptr);
  // -5 as a 32-bit value is 0xfffffffb.
  EXPECT_NE(error->Message().find("Failed to seek to offset 0xfffffffb in source file \"" + f +
                                  "\"."),
            std::string::npos);
  // Starts as true to show that a failed check also resets the result to false.
  bool correct = true;
  error = MD5Helper::IsFileMD5Correct((dir_ / "missing").c_str(), digest, correct, 0,
                                      0xFFFFFFFFu, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(correct);
}

TEST_F(ZLibHelperTest, FileMd5PastTwoGiB) {
  // A sparse file of 2 GiB and one byte, that byte 'x'.
  const std::string big = dir_ / "big";
  // 2^31 is one more than the largest signed 32-bit number, so a size or offset held in such a
  // type would go wrong on this file.
  constexpr uint64_t kTwoGiB = uint64_t{1} << 31;
  {
    std::ofstream(big, std::ios::binary).flush();
    // Growing the file this way writes no data; the gap reads as zeros and takes little disk space
    // where the file system supports sparse files.
    fs::resize_file(big, kTwoGiB);
    // Opened for reading and writing because opening for output alone would empty the file again.
    std::fstream file(big, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(kTwoGiB));
    // Lands at offset 2^31, the first position past the resized end, which makes the file one byte
    // longer. The block's end closes the stream, so the byte is on disk before the size is
    // checked.
    file.put('x');
  }
  ASSERT_EQ(fs::file_size(big), kTwoGiB + 1);
  Md5Bytes digest{};
  ASSERT_EQ(MD5Helper::ComputeMD5(big.c_str(), digest, nullptr), nullptr);
  // A hash that stopped at 2 GiB would miss the final 'x' and give another digest.
  EXPECT_EQ(Hex(digest), "7ceb059e26d93f05e840abdba767cb60");
  // The open-file form takes the size too: it starts reading (and stops at
  // the cancellation after its first chunk).
  FILE* file = std::fopen(big.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  CancellationToken token;
  token.Cancel();
  const ErrorPtr error = MD5Helper::ComputeMD5(file, big.c_str(), digest, &token);
  // The open-file form leaves the file to its caller, which closes it before the checks so that a
  // failed one does not leak it.
  std::fclose(file);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ToCode(PatchResult::Cancelled)) << error->Message();
}

TEST_F(ZLibHelperTest, FifoBelowTheRootIsRefusedUnopened) {
  const std::string root = dir_.MakeDir("KUPS/deploy");
  const std::string fifo = root + "/pipe";
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. If
  // one of the three calls below opened the pipe that way, the test would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Md5Bytes digest{};
  EXPECT_NE(MD5Helper::ComputeMD5(fifo.c_str(), 0, 10, digest, nullptr), nullptr);
  bool correct = true;
  EXPECT_NE(ZLibHelper::IsCompressedFileMD5Correct(fifo.c_str(), digest, correct, 0, 10, nullptr),
            nullptr);
  // Decompression has to refuse the pipe as its source too; the output path is an ordinary one in
  // the same folder.
  EXPECT_NE(ZLibHelper::DecompressFile(fifo.c_str(), (root + "/out").c_str()), nullptr);
}

}  // namespace
}  // namespace Kest::KUPS::Common
