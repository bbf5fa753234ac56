/*
 * Tests the manager of a folder of archive pairs: which archive takes a new file, how changed
 * archives are written, and what a start makes of leftovers and damaged pairs. Adds and deletes
 * are queued in the manager; WriteArchiveFiles builds the new pair under KUPS/temp and moves it
 * into the folder; the next start, made by dropping the last pointer and calling Create again,
 * clears what was left behind. File-system layers that live for a scope make chosen steps fail,
 * and the checks also read the folder without the manager's help.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "KUPS/FileSystem/Manager.h"
#include "KUPS/reader/ArchiveVersionManager.h"
#include "KUPS/tests/ArchiveCheck.h"
#include "KUPS/tests/KupsBuild.h"
#include "foundation/Path.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::FileSystem::Impl {
namespace {

using Patching::AutoUpdateProgress;
using TestSupport::BuildKaf;
using TestSupport::CheckKaf;
using TestSupport::KafNames;
using TestSupport::ReadSlice;
using TestSupport::Slurp;
using TestSupport::SteppingClock;
using Names = std::vector<std::string>;

// The file names of a folder, sorted.
Names Listing(const std::string& folder) {
  Names names;
  std::error_code ec;
  // With the error_code a missing folder gives an empty list and no exception, so an empty listing
  // does not prove that the folder exists.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the token at the n-th report.
class CancelAtReport : public AutoUpdateProgress::Listener {
 public:
  CancelAtReport(CancellationToken& token, int n) : token_(token), n_(n) {}
  void OnProgress(const AutoUpdateProgress::Status&) override {
    if (++seen_ == n_) token_.Cancel();
  }

 private:
  CancellationToken& token_;
  int n_;
  int seen_ = 0;
};

class ArchiveManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = dir_ / "KUPS/projects/p/filearchives/1.0.0.0"; }

  int Count(const std::string& text) const {
    return TestSupport::CountLogged(log_.Captured(), text);
  }
  bool Logged(const std::string& text) const { return Count(text) > 0; }
  std::string Source(const std::string& name, const std::string& bytes) {
    return dir_.Write("src/" + name, bytes);
  }
  void Pair(const std::string& name, const std::string& json, const std::string& damage = "none") {
    std::filesystem::create_directories(folder_);
    ASSERT_TRUE(BuildKaf(dir_.path(), folder_ + "/" + name, json, damage));
  }
  std::shared_ptr<IManager> Create(const std::string& folder = "") {
    // Managers are shared while someone holds them, so a test that wants a fresh start must drop
    // its pointer first.
    return Main::Get().CreateManager(folder.empty() ? folder_ : folder, "");
  }
  static Names ArchiveNames(const std::shared_ptr<IManager>& manager) {
    return static_cast<Manager&>(*manager).ArchiveNames();
  }
  bool Exists(const std::string& name) const { return PathExists((folder_ + "/" + name).c_str()); }
  Names Contents(const std::shared_ptr<IManager>& manager) {
    Names names;
    manager->GetContents(names);
    return names;
  }

  Kest::TestSupport::TempDir dir_;
  mutable AllLevelsLog log_;
  std::string folder_;
  Common::Buffer buffer_{64};
};

TEST_F(ArchiveManagerTest, FirstAddStaysInMemoryUntilWritten) {
  auto manager = Create();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->GetRootDirectory(), folder_);
  ASSERT_TRUE(manager->Add("data/x.txt", Source("x", "hello").c_str(), nullptr));
  // The archive has a name as soon as the file is queued, but nothing is on the disk yet.
  EXPECT_EQ(ArchiveNames(manager), Names{"Archive_1.kaf"});
  EXPECT_TRUE(Listing(folder_).empty());
  std::string data;
  // Nonzero start values show that a miss resets the outputs.
  uint32_t offset = 9;
  uint32_t size = 9;
  EXPECT_FALSE(manager->Find("data/x.txt", &data, &offset, &size));
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(offset + size, 0u);

  ASSERT_EQ(manager->WriteArchiveFiles(buffer_, nullptr), nullptr);
  EXPECT_EQ(Listing(folder_), (Names{"Archive_1.kaf", "Archive_1.kaf.dat"}));
  EXPECT_EQ(KafNames(folder_ + "/Archive_1.kaf"), Names{"data/x.txt"});
  ASSERT_TRUE(manager->Find("DATA/X.TXT", &data, &offset, &size));
  EXPECT_EQ(data, "Archive_1.kaf.dat");
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(Contents(manager), Names{"data/x.txt"});
  EXPECT_TRUE(Listing(dir_ / "KUPS/temp").empty()) << "the temporary pair was moved";

  EXPECT_FALSE(manager->Find("", &data, &offset, &size));
  EXPECT_TRUE(Logged("Manager::Find: Empty name"));
  ASSERT_EQ(manager->WriteArchiveFiles(buffer_, nullptr), nullptr);
  EXPECT_TRUE(Logged("Archive file does not need to be written"));
}

TEST_F(ArchiveManagerTest, AddPicksTheSmallestArchiveBelowOneGiB) {
  Pair("Archive_1.kaf", R"([{"name":"five","data":"55555"}])");
  Pair("Archive_2.kaf", R"([{"name":"three","data":"333"}])");
  Pair("Archive_3.kaf", R"([{"name":"other","data":"xyz"}])");
  auto manager = Create();
  ASSERT_EQ(ArchiveNames(manager), (Names{"Archive_1.kaf", "Archive_2.kaf", "Archive_3.kaf"}));
  // Archives 2 and 3 both hold 3 bytes against 5 in the first; at equal size the earlier one in
  // the list takes the file.
  ASSERT_TRUE(manager->Add("new", Source("n", "n").c_str(), nullptr));
  ASSERT_EQ(manager->WriteArchiveFiles(buffer_, nullptr), nullptr);
  EXPECT_EQ(KafNames(folder_ + "/Archive_2.kaf"), (Names{"new", "three"}));
  EXPECT_EQ(KafNames(folder_ + "/Archive_3.kaf"), Names{"other"});
}

TEST_F(ArchiveManagerTest, FullArchivesGetANewFirstArchive) {
  // 1073741824 is exactly one GiB, which already counts as full; with the second archive one byte
  // larger, neither can take the file. The new one gets the next number, 3, but stands first in
  // the list.
  Pair("Archive_1.kaf", R"([{"name":"big","sparse":1073741824}])");
  Pair("Archive_2.kaf", R"([{"name":"bigger","sparse":1073741825}])");
  auto manager = Create();
  ASSERT_EQ(ArchiveNames(manager).size(), 2u);
  ASSERT_TRUE(manager->Add("small", Source("s", "s").c_str(), nullptr));
  EXPECT_EQ(ArchiveNames(manager), (Names{"Archive_3.kaf", "Archive_1.kaf", "Archive_2.kaf"}));
  ASSERT_EQ(manager->WriteArchiveFiles(buffer_, nullptr), nullptr);
  EXPECT_EQ(KafNames(folder_ + "/Archive_3.kaf"), Names{"small"});
}

TEST_F(ArchiveManagerTest, AddReportsTheArchivesRefusal) {
  Pair("Archive_1.kaf", R"([{"name":"a","data":"x"}])");
  auto manager = Create();
  const std::string source = Source("s", "s");
  EXPECT_FALSE(manager->Add("A", source.c_str(), nullptr));
  EXPECT_TRUE(Logged("Manager::Add: File already in archive"));
  EXPECT_TRUE(manager->Add("b", source.c_str(), nullptr));
  EXPECT_FALSE(manager->Add("B", source.c_str(), nullptr));
  EXPECT_FALSE(manager->Add("", source.c_str(), nullptr));
  EXPECT_TRUE(manager->Delete("not-archived", nullptr));
  EXPECT_FALSE(manager->Delete("", nullptr));
}

TEST_F(ArchiveManagerTest, AddWithoutSourceReadsTheName) {
  auto manager = Create();
  const std::string path = Source("self", "itself");
  // Without a source the name is itself the path to read, here that of a file of 6 bytes.
  ASSERT_TRUE(manager->Add(path.c_str(), nullptr, nullptr));
  ASSERT_EQ(manager->WriteArchiveFiles(buffer_, nullptr), nullptr);
  std::string data;
  uint32_t offset = 0;
  uint32_t size = 0;
  ASSERT_TRUE(manager->Find(path.c_str(), &data, &offset, &size));
  EXPECT_EQ(size, 6u);
}

TEST_F(ArchiveManagerTest, EmptiedArchiveIsWrittenThenDroppedAtTheNextStart) {
  Pair("Archive_1.kaf", R"([{"name":"a","data":"x"}])");
  auto manager = Create();
  ASSERT_TRUE(manager->Delete("A", nullptr));
  std::string data;
  uint32_t offset = 0;
  uint32_t size = 0;
  // Until the write the index still answers, and the log warns that the answer may be stale.
  EXPECT_TRUE(manager->Find("a", &data, &offset, &size)) << "queued, not yet written";
  EXPECT_TRUE(Logged("This search could return an outdated result."));
  ASSERT_EQ(manager->WriteArchiveFiles(buffer_, nullptr), nullptr);
  std::vector<TestSupport::CheckedEntry> entries;
  ASSERT_TRUE(CheckKaf(folder_ + "/Archive_1.kaf", &entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(Slurp(folder_ + "/Archive_1.kaf.dat"), "");
  // Losing its last entry does not remove the archive in this run: an empty pair is written and
  // stays in the list. Only the next load deletes it.
  EXPECT_EQ(ArchiveNames(manager), Names{"Archive_1.kaf"});
  EXPECT_FALSE(manager->Find("a", &data, &offset, &size));

  // Without this reset Create would return the manager that is still alive and load nothing.
  manager.reset();
  manager = Create();
  EXPECT_TRUE(Logged("LoadArchiveFile: Zero sized archive will be deleted and ignored"));
  EXPECT_TRUE(ArchiveNames(manager).empty());
  EXPECT_TRUE(Listing(folder_).empty());
}

TEST_F(ArchiveManagerTest, LockedOldDataFileIsDeletedAtTheNextStart) {
  Pair("Archive_1.kaf", R"([{"name":"a","data":"x"},{"name":"b","data":"yy"}])");
  auto manager = Create();
  ASSERT_TRUE(manager->Add("c", Source("c", "zzz").c_str(), nullptr));
  const std::string oldData = folder_ + "/Archive_1.kaf.dat";
  {
    // The old data file can be neither renamed nor deleted while this layer lives. The write must
    // still succeed: the file's name goes onto the pending list and, since that name stays taken,
    // the new pair becomes Archive_2.
    Kest::TestSupport::FailingFileSystem locked;
    locked.failRename[oldData] = 5;
    locked.failUnlink.insert(oldData);
    ASSERT_EQ(manager->WriteArchiveFiles(buffer_, nullptr), nullptr);
  }
  EXPECT_EQ(Slurp(folder_ + "/pendingdelete.txt"), "Archive_1.kaf.dat\r\n");
  const std::string od = dir_ / "od.txt";
  // od shows the raw bytes, so the line end is proven to be a carriage return and a line feed on
  // the disk. It pads each character to four columns, hence the two spaces in the text looked for.
  ASSERT_EQ(
      std::system(("/usr/bin/od -c '" + folder_ + "/pendingdelete.txt' > '" + od + "'").c_str()),
      0);
  EXPECT_NE(Slurp(od).find("t  \\r  \\n"), std::string::npos) << Slurp(od);
  EXPECT_EQ(ArchiveNames(manager), Names{"Archive_2.kaf"});
  EXPECT_EQ(Listing(folder_), (Names{"Archive_1.kaf.dat", "Archive_2.kaf", "Archive_2.kaf.dat",
                                     "pendingdelete.txt"}));
  std::string data;
  uint32_t offset = 0;
  uint32_t size = 0;
  ASSERT_TRUE(manager->Find("b", &data, &offset, &size));
  EXPECT_EQ(data, "Archive_2.kaf.dat");

  manager.reset();
  // The layer is gone, so this start can delete the listed file and then the list.
  manager = Create();
  EXPECT_EQ(Listing(folder_), (Names{"Archive_2.kaf", "Archive_2.kaf.dat"}));
  EXPECT_EQ(Contents(manager), (Names{"a", "b", "c"}));
}

TEST_F(ArchiveManagerTest, UndeletableOldIndexAndListFailTheWrite) {
  Pair("Archive_1.kaf", R"([{"name":"a","data":"x"}])");
  auto manager = Create();
  ASSERT_TRUE(manager->Add("c", Source("c", "z").c_str(), nullptr));
  const std::string oldIndex = folder_ + "/Archive_1.kaf";
  std::filesystem::create_directories(folder_ + "/pendingdelete.txt");  // cannot be appended to
  Kest::TestSupport::FailingFileSystem locked;
  // All three ways out are closed: the old index can't be moved, can't be deleted and can't be
  // listed for later, so the write has to fail.
  locked.failRename[oldIndex] = 5;
  locked.failUnlink.insert(oldIndex);
  const Common::ErrorPtr failure = manager->WriteArchiveFiles(buffer_, nullptr);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(Logged("Failed to move \"" + oldIndex +
                     "\" to a temp file, delete it, and mark it for delete!"));
  EXPECT_NE(failure->Message().find("Failed to write an archive"), std::string::npos);
}

TEST_F(ArchiveManagerTest, AFailedSyncOfTheNewPairLeavesNoTemporaryFile) {
  Pair("Archive_1.kaf", R"([{"name":"a","data":"x"}])");
  auto manager = Create();
  ASSERT_TRUE(manager->Add("c", Source("c", "z").c_str(), nullptr));
  {
    Kest::TestSupport::FailingFileSystem failing;
    failing.failSyncsWithErrno = EIO;
    EXPECT_NE(manager->WriteArchiveFiles(buffer_, nullptr), nullptr);
  }
  EXPECT_EQ(Listing(dir_ / "KUPS/temp"), Names{});
  // The failed sync comes before the old pair is touched, so it must still be there under its own
  // names.
  EXPECT_EQ(Listing(folder_), (Names{"Archive_1.kaf", "Archive_1.kaf.dat"}));
}

TEST_F(ArchiveManagerTest, ManagersAreSharedPerExactFolderText) {
  auto first = Create(dir_ / "KUPS/a/Arch");
  auto again = Create(dir_ / "KUPS/a/Arch");
  auto upper = Create(dir_ / "KUPS/a/ARCH");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again);
  // Folder names that differ only in case give separate managers and separate folders, unlike
  // entry names, which match ignoring case.
  EXPECT_NE(first, upper);
  EXPECT_TRUE(DirectoryExists((dir_ / "KUPS/a/ARCH").c_str()));
  EXPECT_EQ(Main::Get().CreateManager("", ""), nullptr);
  EXPECT_TRUE(Logged("CreateManager: Empty directory name"));
  dir_.Write("file", "x");
  EXPECT_EQ(Create(dir_ / "file/below"), nullptr);
  first.reset();
  again.reset();
  auto fresh = Create(dir_ / "KUPS/a/Arch");
  EXPECT_NE(fresh, nullptr);
}

TEST_F(ArchiveManagerTest, PairsMatchedIgnoringCaseAreRewrittenUnderTheIndexName) {
  Pair("A.KAF", R"([{"name":"a","data":"x"}])");
  // Index and data file now differ in the case of their names. They still pair up, and the rewrite
  // names the data file after the index, so a.kaf.dat must not stay behind.
  std::filesystem::rename(folder_ + "/A.KAF.dat", folder_ + "/a.kaf.dat");
  auto manager = Create();
  std::string data;
  uint32_t offset = 0;
  uint32_t size = 0;
  ASSERT_TRUE(manager->Find("a", &data, &offset, &size));
  EXPECT_EQ(data, "a.kaf.dat");
  ASSERT_TRUE(manager->Add("b", Source("b", "bb").c_str(), nullptr));
  ASSERT_EQ(manager->WriteArchiveFiles(buffer_, nullptr), nullptr);
  EXPECT_EQ(Listing(folder_), (Names{"A.KAF", "A.KAF.dat"}));
  EXPECT_EQ(KafNames(folder_ + "/A.KAF"), (Names{"a", "b"}));
}

TEST_F(ArchiveManagerTest, CancelDuringARewriteLeavesTheOldOrTheNewPair) {
  const Names before{"a", "b", "c"};
  const Names after{"a", "c", "d", "e"};
  bool finished = false;
  // Each round cancels one report later, in a folder of its own, until n exceeds the number of
  // reports and a write gets through. The bound of 40 only stops a loop that would not end; the
  // check after it demands that a write did finish.
  for (int n = 1; n < 40 && !finished; ++n) {
    SCOPED_TRACE(n);
    folder_ = dir_ / ("KUPS/p" + std::to_string(n));
    Pair("Archive_1.kaf", R"([{"name":"a","data":"1"},{"name":"b","data":"22"},)"
                          R"({"name":"c","data":"333"}])");
    CancellationToken token;
    CancelAtReport listener(token, n);
    SteppingClock clock;
    AutoUpdateProgress progress(&listener, 0, &token, &clock);
    {
      // The inner scope drops the manager, so that the Create after it loads the folder anew.
      auto manager = Create();
      ASSERT_TRUE(manager->Add("d", Source("d", "4444").c_str(), &progress));
      ASSERT_TRUE(manager->Add("e", Source("e", "55555").c_str(), &progress));
      ASSERT_TRUE(manager->Delete("b", &progress));
      const Common::ErrorPtr failure = manager->WriteArchiveFiles(buffer_, &progress);
      finished = failure == nullptr;
      // A cancel inside a copy block is a failed write, elsewhere a cancellation.
      if (failure) {
        EXPECT_TRUE(failure->code == ToCode(PatchResult::Cancelled) ||
                    failure->code == ToCode(PatchResult::Failed));
      }
    }
    auto reopened = Create();
    ASSERT_EQ(ArchiveNames(reopened).size(), 1u);
    const Names names = KafNames(folder_ + "/" + ArchiveNames(reopened)[0]);
    EXPECT_TRUE(names == (finished ? after : before)) << names.size();
    EXPECT_EQ(Contents(reopened), names);
  }
  EXPECT_TRUE(finished);
}

// A kill at any step of a rewrite (every file-system step after it fails)
// leaves, at the next start of the patcher or of the runtime reader, the one
// archive whole under its names: the old pair or the new one, each entry
// reading its own bytes.
TEST_F(ArchiveManagerTest, AKillAtAnyStepOfARewriteLeavesTheOldOrTheNewPair) {
  const std::map<std::string, std::string> bytes = {{"a", "1"}, {"b", "22"}, {"c", "333"}, {"d", "4444"}};
  const Names before{"a", "b", "c"};
  const Names after{"a", "c", "d"};
  const std::string temp = dir_ / "KUPS/temp/";
  // Turns paths into labels that are the same in each run, although the folder changes from run to
  // run. A step recorded in the first run can thus be found again in a later one. The lambda reads
  // folder_ when it is called and so follows the run in progress.
  const auto name = [&](const std::string& path) -> std::string {
    if (path == folder_) return "folder";
    if (path.rfind(folder_ + "/", 0) == 0) return path.substr(folder_.size() + 1);
    if (path.rfind(temp, 0) == 0) return path.ends_with(".dat") ? "temp.dat" : "temp";
    return "";
  };
  // A release's rewrite of the shared archive: one entry goes, one comes.
  const auto rewrite = [&](int run, const std::string& stopAt, std::vector<std::string>* steps) {
    folder_ = dir_ / ("KUPS/p" + std::to_string(run));
    Pair("Archive_1.kaf", R"([{"name":"a","data":"1"},{"name":"b","data":"22"},)"
                          R"({"name":"c","data":"333"}])");
    auto manager = Create();
    ASSERT_TRUE(manager->Delete("b", nullptr));
    ASSERT_TRUE(manager->Add("d", Source("d", bytes.at("d")).c_str(), nullptr));
    // Put in place after the changes are queued, so only the steps of the write are recorded or
    // stopped. It goes away before the manager does, at the end of the lambda.
    Kest::TestSupport::StepFileSystem layer(name, stopAt, EIO, true);
    // What a killed run returns is never seen.
    const Common::ErrorPtr failure = manager->WriteArchiveFiles(buffer_, nullptr);
    EXPECT_TRUE(failure == nullptr || layer.Failed());
    if (steps != nullptr) *steps = layer.Steps();
  };
  std::vector<std::string> steps;
  // An undisturbed run collects the steps; each is then the point of a kill in a run of its own.
  rewrite(0, "", &steps);
  const auto at = [&](const std::string& step) {
    // A step that never happened gives steps.size(). The last check below thus proves that the
    // unlink took place, and with it the folder sync and the index rename that must come before
    // it.
    return std::find(steps.begin(), steps.end(), step) - steps.begin();
  };
  // The old pair stays, set aside, until the new one is in and on the disk.
  EXPECT_LT(at("rename Archive_1.kaf Archive_1.kaf.tmp"), at("rename temp.dat Archive_1.kaf.dat"));
  EXPECT_LT(at("rename temp Archive_1.kaf"), at("sync folder"));
  EXPECT_LT(at("sync folder"), at("unlink Archive_1.kaf.tmp"));
  EXPECT_LT(at("unlink Archive_1.kaf.tmp"), static_cast<ptrdiff_t>(steps.size()));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("killed at " + steps[i]);
    rewrite(static_cast<int>(i) + 1, steps[i], nullptr);
    // The reader starts on a copy of what the kill left.
    const std::string copy = folder_ + "-reader";
    // A start may clean up the folder, so the reader gets a copy and the manager created below
    // still meets what the kill left.
    std::filesystem::copy(folder_, copy);
    const auto reader = Reader::ArchiveVersionManager::Create(copy);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->ArchiveCount(), 1u);
    Names found;
    for (const auto& [entry, content] : bytes) {
      std::string data;
      uint32_t offset = 0;
      uint32_t size = 0;
      if (!reader->Find(entry.c_str(), &data, &offset, &size)) continue;
      found.push_back(entry);
      // The reader gives a path that can be opened as it is, while the manager below gives a name
      // within its folder.
      EXPECT_EQ(ReadSlice(data, offset, size), content) << entry;
    }
    EXPECT_TRUE(found == before || found == after) << ::testing::PrintToString(found);
    auto next = Create();
    ASSERT_EQ(ArchiveNames(next), Names{"Archive_1.kaf"});
    const Names names = Contents(next);
    EXPECT_TRUE(names == before || names == after) << ::testing::PrintToString(names);
    for (const std::string& entry : names) {
      std::string data;
      uint32_t offset = 0;
      uint32_t size = 0;
      ASSERT_TRUE(next->Find(entry.c_str(), &data, &offset, &size)) << entry;
      EXPECT_EQ(ReadSlice(folder_ + "/" + data, offset, size), bytes.at(entry)) << entry;
    }
    // Files set aside under .tmp names must be gone too.
    EXPECT_EQ(Listing(folder_), (Names{"Archive_1.kaf", "Archive_1.kaf.dat"}));
  }
}

// The old pair is deleted only once the folder holding the new one is
// synced; a sync the system fails fails the write with its reason.
TEST_F(ArchiveManagerTest, AFailedSyncOfTheFolderFailsTheWriteAndKeepsTheOldPairAside) {
  Pair("Archive_1.kaf", R"([{"name":"a","data":"x"}])");
  auto manager = Create();
  ASSERT_TRUE(manager->Add("c", Source("c", "z").c_str(), nullptr));
  Common::ErrorPtr failure;
  {
    const std::string folder = folder_;
    // Only the folder itself gets a label, and its sync is the step that is made to fail.
    Kest::TestSupport::StepFileSystem layer(
        [&](const std::string& path) { return path == folder ? "folder" : ""; }, "sync folder");
    failure = manager->WriteArchiveFiles(buffer_, nullptr);
    EXPECT_TRUE(layer.Failed());
  }
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(Logged("Syncing the folder \"" + folder_ + "\" failed due to \"Input/output error\""));
  // The new pair is already in under its names and the old one still stands beside it as .tmp
  // files, because without the sync nothing shows that the renames reached the disk. The next
  // start takes the new pair and deletes the old.
  EXPECT_EQ(Listing(folder_), (Names{"Archive_1.kaf", "Archive_1.kaf.dat", "Archive_1.kaf.dat.tmp",
                                     "Archive_1.kaf.tmp"}));
  manager.reset();
  manager = Create();
  EXPECT_EQ(Contents(manager), (Names{"a", "c"}));
  EXPECT_EQ(Listing(folder_), (Names{"Archive_1.kaf", "Archive_1.kaf.dat"}));
}

// Run by itself as its own child under "prlimit --fsize=1024": the new pair
// cannot be written, in the data file (KEST_KAF_CHILD=data) or only at the
// index's last flush (KEST_KAF_CHILD=index).
TEST_F(ArchiveManagerTest, FullDiskKeepsTheOldPair) {
  // The child runs this same test, so it must return from this branch; otherwise it would start
  // children of its own.
  if (const char* mode = std::getenv("KEST_KAF_CHILD")) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With the signal ignored, a write over the size limit fails with an error instead of killing
    // the process. The folder is the parent's, not the one SetUp chose.
    folder_ = std::getenv("KEST_KAF_FOLDER");
    auto manager = Create();
    ASSERT_EQ(ArchiveNames(manager).size(), 1u);
    const std::string source = std::string(std::getenv("KEST_KAF_SOURCE"));
    // "big" carries 64 KiB, too much for the data file under the limit. The long name carries one
    // byte, so the data fits at 41 bytes and only the index is too large.
    ASSERT_TRUE(manager->Add(std::string(mode) == "data" ? "big" : "z-name-that-takes-room",
                             source.c_str(), nullptr));
    const Common::ErrorPtr failure = manager->WriteArchiveFiles(buffer_, nullptr);
    ASSERT_NE(failure, nullptr);
    ASSERT_NE(failure->Cause(), nullptr);
    ASSERT_NE(failure->Cause()->Cause(), nullptr);
    EXPECT_NE(failure->Cause()->Cause()->Message().find("Error while writing archive file"),
              std::string::npos);
    return;
  }
  // 40 entries: a data file of 40 bytes, an index of about 1.9 KB that the
  // stream holds until it is closed.
  std::string json = "[";
  Names names;
  for (int i = 0; i < 40; ++i) {
    // The numbers 100 to 139 all have three digits, so name order is also the order of the list
    // compared at the end.
    names.push_back(std::string("folder/entry-").append(std::to_string(100 + i)));
    if (i > 0) json += ",";
    json.append(R"({"name":")").append(names.back()).append(R"(","data":"x"})");
  }
  Pair("Archive_1.kaf", json + "]");
  const std::string oldIndex = Slurp(folder_ + "/Archive_1.kaf");
  const std::string oldData = Slurp(folder_ + "/Archive_1.kaf.dat");
  // The index must be over the limit of 1024 bytes, or its write would get through. With 100 bytes
  // of room for the added entry it must also stay under 4096, so that the stream can hold it until
  // the close.
  ASSERT_GT(oldIndex.size(), 1024u);
  ASSERT_LT(oldIndex.size() + 100, 4096u);
  char self[PATH_MAX] = {};
  // readlink adds no terminator; the zeroed array and the byte held back supply one.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::pair<const char*, std::string> runs[] = {
      {"index", Source("small", "y")}, {"data", Source("big", std::string(64 * 1024, 'b'))}};
  for (const auto& [mode, source] : runs) {
    SCOPED_TRACE(mode);
    const std::string command =
        std::string("KEST_KAF_CHILD=") + mode + " KEST_KAF_FOLDER='" + folder_ +
        "' KEST_KAF_SOURCE='" + source + "' /usr/bin/prlimit --fsize=1024 -- '" + self +
        "' --gtest_filter=ArchiveManagerTest.FullDiskKeepsTheOldPair > /dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Neither run may change the pair, so the second starts from the same files as the first.
    EXPECT_EQ(Slurp(folder_ + "/Archive_1.kaf"), oldIndex);
    EXPECT_EQ(Slurp(folder_ + "/Archive_1.kaf.dat"), oldData);
    EXPECT_EQ(KafNames(folder_ + "/Archive_1.kaf"), names);
  }
}

TEST_F(ArchiveManagerTest, StartOverABadFolderKeepsOnlySoundPairs) {
  // The pairs from short.kaf to cut.kaf are each built with a defect; zero.kaf has no entries,
  // orphan.kaf no data file and lonely.kaf no index. Even notes.txt and the pending list are to
  // go, as the final listing holds only the good pair.
  const char* one = R"([{"name":"a","data":"x"}])";
  Pair("Archive_1.kaf", one);
  Pair("short.kaf", one, "short_header");
  Pair("count.kaf", one, "huge_count");
  Pair("strings.kaf", one, "last_name_without_nul");
  Pair("cut.kaf", one, "data_one_short");
  Pair("zero.kaf", "[]");
  Pair("orphan.kaf", one);
  std::filesystem::remove(folder_ + "/orphan.kaf.dat");
  Pair("lonely.kaf", one);
  std::filesystem::remove(folder_ + "/lonely.kaf");
  Pair("listed.kaf", one);
  dir_.Write("KUPS/projects/p/filearchives/1.0.0.0/notes.txt", "x");
  const std::string outside = dir_.Write("outside.txt", "keep");
  const std::string sibling = dir_.Write("KUPS/projects/p/filearchives/sibling", "keep");
  // The list may only name files of this folder: a parent step, an absolute path, a subfolder or a
  // drive is not followed, and the sibling and outside files must survive. Names match ignoring
  // case, so LISTED.KAF removes listed.kaf.
  dir_.Write(
      "KUPS/projects/p/filearchives/1.0.0.0/pendingdelete.txt",
      "../sibling\r\n" + outside + "\r\nsub/x\r\nC:x\r\n..\r\nLISTED.KAF\r\nListed.kaf.dat\r\n");
  auto manager = Create();
  EXPECT_EQ(ArchiveNames(manager), Names{"Archive_1.kaf"});
  EXPECT_EQ(Listing(folder_), (Names{"Archive_1.kaf", "Archive_1.kaf.dat"}));
  EXPECT_TRUE(FileExists(outside.c_str()));
  EXPECT_TRUE(FileExists(sibling.c_str()));
  EXPECT_TRUE(Logged("archive will be deleted and ignored"));
}

TEST_F(ArchiveManagerTest, IndexPendingDeleteThatStaysIsSkipped) {
  Pair("Archive_1.kaf", R"([{"name":"a","data":"x"}])");
  Pair("Archive_2.kaf", R"([{"name":"b","data":"y"}])");
  dir_.Write("KUPS/projects/p/filearchives/1.0.0.0/pendingdelete.txt", "Archive_2.kaf\r\n");
  Kest::TestSupport::FailingFileSystem locked;
  // The pair is sound and would load, but its index is listed for deletion and can't be deleted,
  // so the start must pass over it. The layer has to live until Create has run.
  locked.failUnlink.insert(folder_ + "/Archive_2.kaf");
  auto manager = Create();
  EXPECT_TRUE(
      Logged("Initialize: Skipping file pending delete: \"" + folder_ + "/Archive_2.kaf\""));
  EXPECT_EQ(ArchiveNames(manager), Names{"Archive_1.kaf"});
}

}  // namespace
}  // namespace Kest::KUPS::FileSystem::Impl
