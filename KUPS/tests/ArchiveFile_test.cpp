/*
 * Tests how one archive pair is read, changed and written again, together with the builder, the
 * block copy helpers and the throwing C run-time wrappers. The usual path is MakeOld, which builds
 * and reads a pair in a temporary folder, then Add and Delete calls that only queue changes, then
 * Rewrite, which fills a builder from the archive and writes out.kaf. The result is checked
 * through the python reader or by slicing the data file. Several tests look for or count captured
 * log lines, so they also depend on the wording of the log.
 */
#include "KUPS/FileSystem/ArchiveFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "KUPS/FileSystem/ArchiveFileBuilder.h"
#include "KUPS/FileSystem/FileSysHelper.h"
#include "KUPS/tests/ArchiveCheck.h"
#include "KUPS/tests/KupsBuild.h"
#include "foundation/Path.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::FileSystem::Impl {
namespace {

using Patching::AutoUpdateProgress;
using TestSupport::CheckedEntry;
using TestSupport::CheckKaf;
using TestSupport::KafNames;
using TestSupport::ReadSlice;
using TestSupport::Slurp;
using TestSupport::SteppingClock;

// Sets the token when the status names a chosen file.
class CancelAtFile : public AutoUpdateProgress::Listener {
 public:
  CancelAtFile(CancellationToken& token, std::string file)
      : token_(token), file_(std::move(file)) {}
  void OnProgress(const AutoUpdateProgress::Status& status) override {
    if (status.currentFile == file_) token_.Cancel();
  }

 private:
  CancellationToken& token_;
  std::string file_;
};

class ArchiveFileTest : public ::testing::Test {
 protected:
  int Count(const std::string& text) const {
    return TestSupport::CountLogged(log_.Captured(), text);
  }
  bool Logged(const std::string& text) const { return Count(text) > 0; }
  std::string Source(const std::string& name, const std::string& bytes) {
    return dir_.Write("src/" + name, bytes);
  }
  // A pair "old.kaf" in the folder with the given entries, read.
  void MakeOld(const std::string& json, ArchiveFile& archive) {
    // A failed ASSERT leaves only this helper, not the test that called it, which then goes on
    // with an archive that was not read.
    ASSERT_TRUE(TestSupport::BuildKaf(dir_.path(), dir_ / "old.kaf", json));
    ASSERT_TRUE(archive.Read(dir_.path()));
  }
  // Writes the builder of `archive` to out.kaf.
  Common::ErrorPtr Rewrite(ArchiveFile& archive, AutoUpdateProgress::AutoTimer* timer = nullptr) {
    ArchiveFileBuilder builder;
    // Filling the builder can already fail, for instance on a cancelled progress; that error is
    // returned and nothing is written.
    if (auto failure = archive.PopulateBuilder(builder, timer)) return failure;
    return builder.Write(dir_ / "out.kaf", buffer_, timer);
  }

  Kest::TestSupport::TempDir dir_;
  mutable AllLevelsLog log_;
  Common::Buffer buffer_{4};  // small blocks: copies take several rounds
};

// The order and sizes give the ranges the tests count on: a is bytes 0 to 3, b 4 to 5 and c 6 to
// 11, 12 bytes in all.
constexpr const char* kOld =
    R"([{"name":"a","data":"AAAA"},{"name":"b","data":"BB"},{"name":"c","data":"CCCCCC"}])";

TEST_F(ArchiveFileTest, AddRefusesNamesInTheIndexOrQueuedIgnoringCase) {
  ArchiveFile archive("old.kaf", dir_.path());
  MakeOld(kOld, archive);
  EXPECT_EQ(archive.DataTotal(), 12u);
  const std::string source = Source("n", "new");
  EXPECT_FALSE(archive.Add("B", source.c_str(), nullptr));
  EXPECT_TRUE(Logged("ArchiveFile::Add: File already in archive"));
  EXPECT_TRUE(archive.Add("New", source.c_str(), nullptr));
  EXPECT_FALSE(archive.Add("nEW", source.c_str(), nullptr));
  EXPECT_TRUE(Logged("ArchiveFile::Add: File already marked for adding"));
  EXPECT_FALSE(archive.Add("", source.c_str(), nullptr));
  EXPECT_FALSE(archive.Add(nullptr, source.c_str(), nullptr));
  EXPECT_TRUE(Logged("ArchiveFile::Add: Empty file name"));
  // The total counts queued additions too: 12 bytes from the index and 3 of "new"; the refused
  // calls add nothing.
  EXPECT_EQ(archive.DataTotal(), 15u);
  EXPECT_TRUE(archive.Find("A"));
  EXPECT_FALSE(archive.Find("new")) << "queued, not in the index";
}

TEST_F(ArchiveFileTest, RewriteKeepsAddsAndDropsEntries) {
  ArchiveFile archive("old.kaf", dir_.path());
  MakeOld(kOld, archive);
  ASSERT_TRUE(archive.Add("Data/New.txt", Source("n", "fresh").c_str(), nullptr));
  ASSERT_TRUE(archive.Add("both", Source("x", "xx").c_str(), nullptr));
  ASSERT_TRUE(archive.Delete("BOTH", nullptr));  // queued both ways: neither
  ASSERT_TRUE(archive.Delete("b", nullptr));
  ASSERT_TRUE(archive.Delete("B", nullptr));  // a second time changes nothing
  ASSERT_TRUE(archive.Delete("never-there", nullptr));
  EXPECT_FALSE(archive.Delete("", nullptr));
  ASSERT_EQ(Rewrite(archive), nullptr);

  std::vector<CheckedEntry> entries;
  std::string problem;
  ASSERT_TRUE(CheckKaf(dir_ / "out.kaf", &entries, &problem)) << problem;
  ASSERT_EQ(entries.size(), 3u);
  const std::string data = dir_ / "out.kaf.dat";
  // The expected order is that of the names ignoring case; a plain byte comparison would put
  // Data/New.txt before a.
  const std::pair<const char*, const char*> expected[] = {
      {"a", "AAAA"}, {"c", "CCCCCC"}, {"Data/New.txt", "fresh"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].name, expected[i].first);
    EXPECT_EQ(ReadSlice(data, entries[i].offset, entries[i].size), expected[i].second);
  }
}

// Counts the copies by their log lines: kept entries that lie next to each other in the old data
// are copied in one go. Without b, the ranges of a (0 to 3) and c (6 to 11) no longer touch and
// take two copies; without a, those of b and c still touch and take one.
TEST_F(ArchiveFileTest, KeptRangesAreCopiedAsRuns) {
  struct Case {
    const char* name;
    std::vector<const char*> deleted;
    int runs;
  } const cases[] = {
      {"all kept: one run", {}, 1},
      {"middle deleted: two runs", {"b"}, 2},
      {"first deleted: one run", {"a"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveFile archive("old.kaf", dir_.path());
    MakeOld(kOld, archive);
    for (const char* name : c.deleted) archive.Delete(name, nullptr);
    // The log is shared by the cases, so only the lines added by this rewrite are counted.
    const int before = Count("Impl::AppendBinaryFile: (");
    ASSERT_EQ(Rewrite(archive), nullptr);
    EXPECT_EQ(Count("Impl::AppendBinaryFile: (") - before, c.runs);
    EXPECT_EQ(KafNames(dir_ / "out.kaf").size(), 3 - c.deleted.size());
  }
}

TEST_F(ArchiveFileTest, EmptyFilesStayEmptyEntries) {
  ArchiveFile archive("old.kaf", dir_.path());
  MakeOld(R"([{"name":"kept-empty","data":""},{"name":"z","data":"zz"}])", archive);
  ASSERT_TRUE(archive.Add("new-empty", Source("e", "").c_str(), nullptr));
  ASSERT_EQ(Rewrite(archive), nullptr);
  std::vector<CheckedEntry> entries;
  ASSERT_TRUE(CheckKaf(dir_ / "out.kaf", &entries));
  ASSERT_EQ(entries.size(), 3u);
  // new-empty was queued after z was read, yet it is expected between the two, in name order. An
  // entry of no bytes must still appear in the index.
  EXPECT_EQ(entries[0].name, "kept-empty");
  EXPECT_EQ(entries[0].size, 0u);
  EXPECT_EQ(entries[1].name, "new-empty");
  EXPECT_EQ(entries[1].size, 0u);
  EXPECT_EQ(entries[2].size, 2u);
}

TEST_F(ArchiveFileTest, ProgressCountsTheKeptBytesOnceAndEveryWrittenByte) {
  Patching::ProgressClock clock;
  AutoUpdateProgress progress(nullptr, 250, nullptr, &clock);
  ArchiveFile archive("old.kaf", dir_.path());
  MakeOld(kOld, archive);
  ASSERT_TRUE(archive.Add("n", Source("n", "12345").c_str(), &progress));
  // The 12 kept bytes, then the 5 new ones.
  EXPECT_EQ(progress.GetStatus().totalBytes, 17u);
  ASSERT_TRUE(archive.Delete("c", &progress));
  ASSERT_TRUE(archive.Delete("c", &progress));
  // Deleting c takes its 6 bytes off once, 17 - 6 = 11; the second call must not take them off
  // again.
  EXPECT_EQ(progress.GetStatus().totalBytes, 11u);
  {
    AutoUpdateProgress::AutoTimer timer(progress, 1, 0);
    ASSERT_EQ(Rewrite(archive, &timer), nullptr);
  }
  // Written are a, b and n, 4 + 2 + 5 bytes, and the work item the timer was opened for must show
  // the same sum as the whole.
  EXPECT_EQ(progress.GetStatus().completedBytes, 11u);
  EXPECT_EQ(progress.GetWork(1).completedBytes, 11u);

  AutoUpdateProgress fresh(nullptr, 250, nullptr, &clock);
  ArchiveFile other("old.kaf", dir_.path());
  ASSERT_TRUE(other.Read(dir_.path()));
  ASSERT_TRUE(other.Delete("a", &fresh));
  EXPECT_EQ(fresh.GetStatus().totalBytes, 8u) << "12 kept less the 4 deleted";
}

// Between two file systems the kernel cannot copy: the bytes go through the
// buffer instead.
TEST_F(ArchiveFileTest, SourcesOnAnotherFileSystemAreCopiedThroughTheBuffer) {
  // mkstemp replaces the X's in place, so the name is a writable array and not a pointer to a
  // literal.
  char pattern[] = "/dev/shm/kest-kaf-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) GTEST_SKIP() << "no /dev/shm";
  const std::string source = pattern;
  const std::string bytes = "0123456789abcdefghij";
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ArchiveFileBuilder builder;
  // The first entry is a range, the 15 bytes from offset 3; the second sets the last argument,
  // which takes the whole file although its size is given as 0.
  ASSERT_EQ(builder.Add("tail", source.c_str(), 3, 15), kSOk);
  ASSERT_EQ(builder.Add("whole", source.c_str(), 0, 0, true), kSOk);
  const Common::ErrorPtr failure = builder.Write(dir_ / "out.kaf", buffer_, nullptr);
  // Removed before the checks, as a failing ASSERT would return and leave the file in /dev/shm.
  std::remove(source.c_str());
  ASSERT_EQ(failure, nullptr) << failure->Message();
  EXPECT_EQ(Slurp(dir_ / "out.kaf.dat"), bytes.substr(3, 15) + bytes);
  EXPECT_EQ(KafNames(dir_ / "out.kaf"), (std::vector<std::string>{"tail", "whole"}));
}

// Shows that the moment of the cancel decides the error. The stepping clock and an interval of 0
// make each tick report, so the listener sets the token while the chosen entry is current. After
// a, the check before the next entry finds it and gives Cancelled; c is the last entry, so no such
// check follows and the copy itself stops, which surfaces as a failed write.
TEST_F(ArchiveFileTest, CancellationAtABoundaryOrInsideACopy) {
  struct Case {
    const char* name;
    const char* cancelAt;  // the entry whose report sets the token
    const char* message;
    PatchResult code;
  } const cases[] = {
      {"before the next entry", "a", "Cancellation request detected, aborting",
       PatchResult::Cancelled},
      {"in the last run's copy", "c", "Error while writing archive file (", PatchResult::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken token;
    CancelAtFile listener(token, c.cancelAt);
    SteppingClock clock;
    AutoUpdateProgress progress(&listener, 0, &token, &clock);
    ArchiveFile archive("old.kaf", dir_.path());
    MakeOld(kOld, archive);
    AutoUpdateProgress::AutoTimer timer(progress, 1, 0);
    ArchiveFileBuilder builder;
    ASSERT_EQ(archive.PopulateBuilder(builder, &timer), nullptr);
    const Common::ErrorPtr failure = builder.Write(dir_ / "out.kaf", buffer_, &timer);
    ASSERT_NE(failure, nullptr);
    EXPECT_NE(failure->Message().find(c.message), std::string::npos) << failure->Message();
    EXPECT_EQ(failure->code, ToCode(c.code));
    // The failure's text also holds the arguments of the write, here the target path followed by
    // the timer's address.
    if (c.code == PatchResult::Failed) {
      char address[32];
      std::snprintf(address, sizeof address, ", " KEST_POINTER ")",
                    reinterpret_cast<uintptr_t>(&timer));
      EXPECT_NE(failure->Message().find(dir_ / "out.kaf" + address), std::string::npos);
    }
  }
}

TEST_F(ArchiveFileTest, PopulateStopsAtACancelledProgress) {
  CancellationToken token;
  Patching::ProgressClock clock;
  AutoUpdateProgress progress(nullptr, 250, &token, &clock);
  ArchiveFile archive("old.kaf", dir_.path());
  MakeOld(kOld, archive);
  AutoUpdateProgress::AutoTimer timer(progress, 1, 0);
  // Cancelled before the builder is filled, so the error has to come from PopulateBuilder and not
  // from a write.
  token.Cancel();
  ArchiveFileBuilder builder;
  const Common::ErrorPtr failure = archive.PopulateBuilder(builder, &timer);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, ToCode(PatchResult::Cancelled));
  EXPECT_NE(failure->Message().find("Failed to copy kept file to new archive"), std::string::npos);
}

TEST_F(ArchiveFileTest, WriteFailuresBecomeChains) {
  ArchiveFileBuilder missing;
  // Add accepts a source that does not exist; the missing file shows only in Write.
  ASSERT_EQ(missing.Add("x", (dir_ / "no-such-file").c_str(), 0, 0, true), kSOk);
  Common::ErrorPtr failure = missing.Write(dir_ / "out.kaf", buffer_, nullptr);
  ASSERT_NE(failure, nullptr);
  EXPECT_NE(failure->Message().find("Error while writing archive file ("), std::string::npos);
  EXPECT_TRUE(Logged("CRTThrows::fopen: ("));

  ArchiveFileBuilder past;  // a kept range beyond its source's end
  // From offset 2 only one byte is left of the 5 asked for.
  ASSERT_EQ(past.Add("x", Source("s", "abc").c_str(), 2, 5), kSOk);
  failure = past.Write(dir_ / "out.kaf", buffer_, nullptr);
  ASSERT_NE(failure, nullptr);
  EXPECT_NE(failure->Message().find("Error while writing archive file ("), std::string::npos);
  // The count runs over the whole test, so it also shows that the missing source above logged no
  // such line.
  EXPECT_EQ(Count("Impl::AppendBinaryFile: ("), 2) << "its entry and its failure";

  ArchiveFileBuilder unwritable;
  // The builder is empty, so what fails can only be the output, whose folder does not exist.
  failure = unwritable.Write(dir_ / "no-folder/out.kaf", buffer_, nullptr);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, ToCode(PatchResult::Failed));

  Common::Buffer empty(0);
  ArchiveFileBuilder anything;
  failure = anything.Write(dir_ / "out.kaf", empty, nullptr);
  ASSERT_NE(failure, nullptr) << "an empty copy buffer is refused";

  ArchiveFileBuilder names;
  EXPECT_EQ(names.Add("", "s", 0, 0), kEFail);
  EXPECT_EQ(names.Add("Same", "s", 0, 0), kSOk);
  EXPECT_EQ(names.Add("sAME", "s", 0, 0), kEFail);
  EXPECT_TRUE(Logged("ArchiveFileBuilder::Add: File already marked for adding"));
}

TEST_F(ArchiveFileTest, ReadRejectsBrokenPairsAndResetForgetsEverything) {
  ArchiveFile archive("old.kaf", dir_.path());
  EXPECT_FALSE(archive.Read(dir_.path()));
  EXPECT_TRUE(Logged("ArchiveFile::Read: Missing the corresponding data file for"));
  ASSERT_TRUE(TestSupport::BuildKaf(dir_.path(), dir_ / "old.kaf", kOld, "data_one_short"));
  EXPECT_FALSE(archive.Read(dir_.path()));
  // A rejected pair leaves nothing half loaded: no bytes counted and no name found.
  EXPECT_EQ(archive.DataTotal(), 0u);
  EXPECT_EQ(archive.LookUp(0, "a"), -1);
  MakeOld(kOld, archive);
  archive.Add("n", Source("n", "1").c_str(), nullptr);
  archive.Reset("Other.kaf");
  EXPECT_FALSE(archive.HasIndex());
  EXPECT_FALSE(archive.HasPendingChanges());
  EXPECT_EQ(archive.DataTotal(), 0u);
  EXPECT_EQ(archive.Filename(), "Other.kaf");
}

TEST_F(ArchiveFileTest, ExtractPieceCopiesARange) {
  using Common::FileSysHelper::ExtractPieceOfBinaryFile;
  const std::string source = Source("pkg", "0123456789");
  // With blocks of 4 bytes, the 9 bytes from offset 1 take three rounds (4, 4 and 1). The range of
  // 5 at offset 8 finds only 2 bytes in the 10-byte file, and running into the end sets no error
  // number, hence the text Success.
  struct Case {
    const char* name;
    uint32_t offset;
    uint32_t length;
    const char* bytes;  // null: fails
    const char* message;
  } const cases[] = {
      {"empty", 4, 0, "", nullptr},
      {"middle over several blocks", 1, 9, "123456789", nullptr},
      {"past the end", 8, 5, nullptr, "expected size='5', actual size='2', error='Success'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ / "piece";
    // The last case's file is removed so that FileExists below proves this call made it, even for
    // a range of no bytes.
    std::remove(out.c_str());
    const Common::ErrorPtr failure =
        ExtractPieceOfBinaryFile(buffer_, source.c_str(), c.offset, c.length, out.c_str(), nullptr);
    if (c.bytes != nullptr) {
      ASSERT_EQ(failure, nullptr) << failure->Message();
      EXPECT_TRUE(FileExists(out.c_str()));
      EXPECT_EQ(ReadSlice(out, 0, std::string(c.bytes).size()), c.bytes);
    } else {
      ASSERT_NE(failure, nullptr);
      EXPECT_NE(failure->Message().find(c.message), std::string::npos) << failure->Message();
    }
  }
  Common::ErrorPtr failure = ExtractPieceOfBinaryFile(buffer_, (dir_ / "none").c_str(), 0, 1,
                                                      (dir_ / "o").c_str(), nullptr);
  ASSERT_NE(failure, nullptr);
  EXPECT_NE(failure->Message().find("Failed to open source file"), std::string::npos);
  failure =
      ExtractPieceOfBinaryFile(buffer_, source.c_str(), 0, 1, (dir_ / "no/o").c_str(), nullptr);
  ASSERT_NE(failure, nullptr);
  EXPECT_NE(failure->Message().find("Failed to open destination file"), std::string::npos);
  CancellationToken token;
  token.Cancel();
  // A token set beforehand ends this copy as Cancelled, whereas a cancel inside a copy of the
  // archive writer ends as Failed.
  failure = ExtractPieceOfBinaryFile(buffer_, source.c_str(), 0, 6, (dir_ / "o").c_str(), &token);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, ToCode(PatchResult::Cancelled));
}

TEST_F(ArchiveFileTest, ReadBlockReturnsTheBytesOrTheLastError) {
  using Common::FileSysHelper::ReadFileBlockIntoBuffer;
  using Common::FileSysHelper::ReadFileIntoBuffer;
  const std::string source = Source("f", "abcdef");
  std::shared_ptr<Common::Buffer> out;
  ASSERT_EQ(ReadFileBlockIntoBuffer(source.c_str(), 2, 3, out), kSOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->Data()), out->Size()), "cde");
  // Bytes 4 to 6 are asked for but the last one is byte 5: a partial block is a failure, not a
  // shorter result.
  EXPECT_EQ(ReadFileBlockIntoBuffer(source.c_str(), 4, 3, out), kEFail);
  EXPECT_TRUE(Logged("ReadFileBlockIntoBuffer: fread failed"));
  EXPECT_EQ(ReadFileBlockIntoBuffer((dir_ / "none").c_str(), 0, 1, out), HResultFromWin32(2));
  ASSERT_EQ(ReadFileIntoBuffer(source.c_str(), out), kSOk);
  EXPECT_EQ(out->Size(), 6u);
  // A folder in place of a file is expected to fail at finding the size.
  EXPECT_EQ(ReadFileIntoBuffer((dir_ / "src").c_str(), out), kEFail);
  EXPECT_TRUE(Logged("to determine file size."));
}

TEST_F(ArchiveFileTest, RunTimeWrappersThrowWithTheSystemText) {
  EXPECT_THROW(CRTThrows::fopen((dir_ / "none").c_str(), "rb"), std::runtime_error);
  FILE* file = CRTThrows::fopen(Source("f", "ab").c_str(), "rb");
  char bytes[4];
  // The array has room for the 4 bytes asked for while the file holds 2; the short read throws
  // like an error.
  EXPECT_THROW(CRTThrows::fread(bytes, 1, 4, file), std::runtime_error);
  EXPECT_THROW(CRTThrows::fseek(file, -10, SEEK_SET), std::runtime_error);
  EXPECT_TRUE(Logged("CRTThrows::fseek: (0x"));
  EXPECT_TRUE(Logged(", -10, SEEK_SET)"));
  // The stream stays usable after a failed read and a failed seek.
  EXPECT_EQ(CRTThrows::fseek(file, 0, SEEK_END), 0);
  EXPECT_EQ(CRTThrows::ftell(file), 2);
  CRTThrows::fclose(file);
}

}  // namespace
}  // namespace Kest::KUPS::FileSystem::Impl
