/*
 * Runs the planning and execution steps of an update on real files in a temporary folder.
 * CalculateWorkStep weighs a target manifest against installed releases, loose files, archives and
 * an optional patch manifest, then sorts files into lists to download, patch, copy, archive or
 * delete from archives and raises the byte totals of a shared progress object. Later tests hand
 * hand-made lists to the copy, archive and delete steps, choose releases and patches from a fake
 * server, and start scripts marked to run once. Lists and totals live as long as one test, so
 * tests that plan repeatedly reset the lists and compare differences of totals.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/MD5Helper.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/TmpFs.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Common/ZLibHelper.h"
#include "KUPS/Patching/Install/ProductTarget.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "KUPS/tests/ArchiveCheck.h"
#include "KUPS/tests/KupsBuild.h"
#include "foundation/Path.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "platform/FileSystem.h"

namespace Kest::KUPS::Patching::UpdateAndInstallShared {
namespace {

using Common::ReleaseManifest;
using Common::ReleaseManifestEntry;
using Flags = Common::ReleaseManifestFlags;
using TestSupport::CountLogged;

// Each version part takes one byte, so comparing the plain integers also orders the releases.
constexpr uint32_t kV3 = 0x01000003;  // 1.0.0.3
constexpr uint32_t kV5 = 0x01000005;  // 1.0.0.5
constexpr uint32_t kV6 = 0x01000006;  // the target

// Calculate plans for kV6, so the lower versions serve as installed or source releases. The test
// framework builds a new fixture object for each test, which gives it its own folder, lists,
// totals and cancellation token.
class WorkCalculationTest : public ::testing::Test {
 protected:
  // An entry whose MD5 is that of `body`.
  ReleaseManifestEntry Entry(const std::string& path, uint32_t version, uint32_t flags,
                             const std::string& body, uint32_t compressedSize = 0) {
    // The MD5 helper reads a file, so the body is written out first. Numbered names keep two
    // entries with the same path, such as the old and new a.txt, from overwriting each other's
    // body.
    const std::string file = dir_.Write("bodies/" + std::to_string(bodies_++), body);
    ReleaseManifestEntry entry;
    entry.path = path;
    entry.version = version;
    entry.flags = flags;
    entry.size = static_cast<uint32_t>(body.size());
    // Taken as given and not derived from the body, so a test can claim 5 compressed bytes for an
    // 8 byte body and follow that number through the totals.
    entry.compressedSize = compressedSize;
    EXPECT_EQ(Common::MD5Helper::ComputeMD5(file.c_str(), entry.md5, nullptr), nullptr);
    return entry;
  }
  static std::unique_ptr<ReleaseManifest> Manifest(uint32_t version,
                                                   std::vector<ReleaseManifestEntry> entries) {
    auto manifest = std::make_unique<ReleaseManifest>();
    manifest->mName = "app";
    manifest->mVersion = version;
    manifest->mEntries = std::move(entries);
    // Tests index mEntries by sorted place, not by the order they were written in: a source built
    // from p.txt and k.txt has k.txt at index 0.
    EXPECT_EQ(manifest->SortEntries(nullptr), nullptr);
    return manifest;
  }
  std::string Deploy(uint32_t version, const std::string& path) const {
    return root_ + "/projects/app/releases/" + KUPS::VersionToString(version) + "/deploy/" + path;
  }
  std::string Loose(const char* folder, uint32_t version, const std::string& path) const {
    return root_ + "/projects/app/" + folder + "/" + KUPS::VersionToString(version) + "/" + path;
  }
  // The path must lie below the temporary folder: Write takes a relative path, so the folder's
  // length plus one slash is cut off the front without a check.
  void Put(const std::string& path, const std::string& body) const {
    dir_.Write(path.substr(dir_.path().size() + 1), body);
  }
  // The step works on the fixture's own lists_ and progress_, so what an earlier call in the same
  // test left there is still present unless the test resets it.
  Common::ErrorPtr Calculate(const ReleaseManifest& target,
                             const Common::PatchManifest* patch = nullptr,
                             const ReleaseManifest* source = nullptr) {
    return CalculateWorkStep(scope_, kV6, target, installed_, patch, source, lists_, progress_,
                             tmp_, files_);
  }
  // Gives the planned bytes. What a step has finished is counted apart, in completedBytes.
  uint64_t Total(uint32_t kind) const { return progress_.GetWork(kind).totalBytes; }

  // The order of these members matters, since they are built from top to bottom. root_ needs the
  // folder, the scope, temporary files and archives need root_, and progress_ and tmp_ take the
  // address of token_.
  Kest::TestSupport::TempDir dir_;
  std::string root_ = dir_.MakeDir("KUPS");
  ProjectScope scope_{root_, "app"};
  CancellationToken token_;
  AutoUpdateProgress progress_{nullptr, 250, &token_};
  Common::TmpFs tmp_{root_, "work", &token_};
  ManagedFs files_{root_, "app", nullptr};
  std::vector<std::unique_ptr<ReleaseManifest>> installed_;
  WorkLists lists_;
  int bodies_ = 0;
  AllLevelsLog all_;
  // Refers to an object reached through all_, so all_ has to be declared before it.
  CapturedLog& log_ = all_.Captured();
};

// With no installed release there is nothing to copy from, and with no patch manifest nothing to
// patch, so a download is the one choice left for each entry.
TEST_F(WorkCalculationTest, WithoutInstalledReleasesEveryFileIsDownloaded) {
  // Plain, compressed on the server only, and stored compressed as delivered.
  auto target = Manifest(kV6, {Entry("a.txt", kV6, 0, "aaaa"),
                               Entry("b.bin", kV6, Flags::Compressed, "bbbbbbbb", 5),
                               Entry("c.bin", kV6, Flags::Compressed | Flags::CompressedInArchive,
                                     "cccccc", 3)});
  ASSERT_EQ(Calculate(*target), nullptr);
  ASSERT_EQ(lists_.mFilesToDownload.size(), 3u);
  // The work item points into the manifest and does not hold a copy of the entry, so the manifest
  // must outlive the lists.
  EXPECT_EQ(lists_.mFilesToDownload[0].mEntry, &target->mEntries[0]);
  EXPECT_EQ(lists_.mFilesToDownload[0].mLocalPath, Deploy(kV6, "a.txt"));
  EXPECT_TRUE(lists_.mFilesToCopy.empty());
  EXPECT_TRUE(lists_.mFilesToPatch.empty());
  // Downloads: size, compressed sizes; conversion only for b (0x4 without 0x10).
  EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork), 4u + 5u + 3u);
  // b adds its 5 compressed and 8 plain bytes, 13 in all. c is stored in the form it is delivered
  // in and adds nothing.
  EXPECT_EQ(Total(AutoUpdateProgress::kProcessingWork), 5u + 8u);
  EXPECT_EQ(CountLogged(log_, "will be downloaded"), 3);
}

TEST_F(WorkCalculationTest, UnchangedDeployFileIsCopiedFromHighestHolder) {
  // One entry serves all three manifests, so version, size and MD5 agree and the file counts as
  // unchanged.
  const ReleaseManifestEntry file = Entry("dir/x.txt", kV3, 0, "old contents");
  installed_.push_back(Manifest(kV3, {file}));
  installed_.push_back(Manifest(kV5, {file}));
  Put(Deploy(kV3, "dir/x.txt"), "old contents");
  Put(Deploy(kV5, "dir/x.txt"), "old contents");
  auto target = Manifest(kV6, {file});
  ASSERT_EQ(Calculate(*target), nullptr);
  ASSERT_EQ(lists_.mFilesToCopy.size(), 1u);
  const CopyWork& copy = lists_.mFilesToCopy[0];
  // Both releases hold a good file, so the result shows that the higher version is preferred to
  // the first one in the list.
  EXPECT_EQ(copy.mSourceRelease, kV5);
  EXPECT_EQ(copy.mSourcePath, Deploy(kV5, "dir/x.txt"));
  EXPECT_EQ(copy.mLocalPath, Deploy(kV6, "dir/x.txt"));
  // A copy counts the file size twice: "old contents" has 12 bytes, which makes 24.
  EXPECT_EQ(Total(AutoUpdateProgress::kProcessingWork), 2u * file.size);
  EXPECT_TRUE(lists_.mFilesToDownload.empty());
  // The folder for the copy was made.
  EXPECT_TRUE(PathExists((root_ + "/projects/app/releases/1.0.0.6/deploy/dir").c_str()));
}

TEST_F(WorkCalculationTest, PresentFilesNeedNoWorkAndMissingOnesAreReplaced) {
  const ReleaseManifestEntry deployed = Entry("d.txt", kV5, 0, "deployed");
  const ReleaseManifestEntry managed = Entry("m.txt", kV5, Flags::Managed, "managed");
  const ReleaseManifestEntry gone = Entry("n.txt", kV5, Flags::Managed, "gone");
  const ReleaseManifestEntry archived = Entry("z.txt", kV5, Flags::Archived, "archived");
  installed_.push_back(Manifest(kV5, {deployed, managed, gone, archived}));
  // The deployed file already stands in the folder of the release being installed, so it needs no
  // copy from 1.0.0.5.
  Put(Deploy(kV6, "d.txt"), "deployed");
  Put(Loose("managedfiles", kV5, "m.txt"), "managed");
  auto target = Manifest(kV6, {deployed, managed, gone, archived});
  ASSERT_EQ(Calculate(*target), nullptr);
  EXPECT_EQ(CountLogged(log_, "is already present and valid"), 1);
  EXPECT_EQ(CountLogged(log_, "File will be replaced."), 2);
  ASSERT_EQ(lists_.mFilesToDownload.size(), 2u);
  EXPECT_EQ(lists_.mFilesToDownload[0].mEntry->path, "n.txt");
  EXPECT_EQ(lists_.mFilesToDownload[1].mEntry->path, "z.txt");
  EXPECT_EQ(lists_.mFilesToDownload[1].mLocalPath, Loose("filearchives", kV5, "z.txt"));
  EXPECT_TRUE(lists_.mFilesToCopy.empty());
  // Only the two downloads count.
  EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork), 4u + 8u);
  EXPECT_EQ(Total(AutoUpdateProgress::kProcessingWork), 0u);
}

TEST_F(WorkCalculationTest, ArchivedFileInArchivesNeedsNoWork) {
  const ReleaseManifestEntry archived = Entry("z.txt", kV5, Flags::Archived, "archived");
  const std::string source = dir_.Write("z.src", "archived");
  ASSERT_EQ(files_.AddFile(kV5, "z.txt", source.c_str()), kSOk);
  // An added file stays pending until it is written. Flushing here gives the planner finished
  // archives to search.
  ASSERT_EQ(files_.Flush(), nullptr);
  installed_.push_back(Manifest(kV5, {archived}));
  auto target = Manifest(kV6, {archived});
  ASSERT_EQ(Calculate(*target), nullptr);
  // No loose z.txt was put anywhere, so an empty list means the copy inside the archives was found
  // and accepted.
  EXPECT_TRUE(lists_.mFilesToDownload.empty());
  EXPECT_TRUE(lists_.mFilesToDeleteFromArchives.empty());
  EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork) + Total(AutoUpdateProgress::kProcessingWork),
            0u);
}

TEST_F(WorkCalculationTest, LeftoversAreArchivedCompressedOrRemoved) {
  // A loose leftover of an archived file, one stored compressed found
  // uncompressed, and a damaged loose deploy file.
  const ReleaseManifestEntry plain = Entry("p.txt", kV6, Flags::Archived, "plain");
  const ReleaseManifestEntry packed =
      Entry("q.txt", kV6, Flags::Archived | Flags::Compressed | Flags::CompressedInArchive,
            "packed packed packed", 9);
  // "wrong" and "right" both have five bytes, so the size check cannot tell them apart and the MD5
  // has to.
  const ReleaseManifestEntry damaged = Entry("r.txt", kV6, 0, "right");
  // Opening the archives clears loose files from their folder: open them first.
  ASSERT_NE(files_.GetManager(kV6), nullptr);
  Put(Loose("filearchives", kV6, "p.txt"), "plain");
  Put(Loose("filearchives", kV6, "q.txt"), "packed packed packed");
  Put(Deploy(kV6, "r.txt"), "wrong");
  auto target = Manifest(kV6, {plain, packed, damaged});
  ASSERT_EQ(Calculate(*target), nullptr);
  // Planning lists the two leftovers but does not put them into the archives. That is the work of
  // ArchiveFilesStep.
  ASSERT_EQ(lists_.mFilesToArchive.size(), 2u);
  EXPECT_EQ(lists_.mFilesToArchive[0].mLocalPath, Loose("filearchives", kV6, "p.txt"));
  EXPECT_EQ(lists_.mFilesToArchive[1].mLocalPath, Loose("filearchives", kV6, "q.txt"));
  // This is q.txt: its plain bytes match the MD5, so it is compressed on the spot during planning
  // and no download is needed.
  EXPECT_EQ(CountLogged(log_, "Validated uncompressed version of"), 1);
  // The compressed file now holds a zlib stream of the contents.
  bool correct = false;
  // The manifest's MD5 is that of the plain contents, so the stream has to be inflated before it
  // can be compared.
  EXPECT_EQ(Common::ZLibHelper::IsCompressedFileMD5Correct(
                Loose("filearchives", kV6, "q.txt").c_str(), packed.md5, correct, 0, -1, nullptr),
            nullptr);
  EXPECT_TRUE(correct);
  // The damaged file is deleted and downloaded.
  EXPECT_FALSE(FileExists(Deploy(kV6, "r.txt").c_str()));
  ASSERT_EQ(lists_.mFilesToDownload.size(), 1u);
  EXPECT_EQ(lists_.mFilesToDownload[0].mEntry->path, "r.txt");
  // Archiving a leftover raises no total; the download does.
  EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork), 5u);
  EXPECT_EQ(Total(AutoUpdateProgress::kProcessingWork), 0u);
}

TEST_F(WorkCalculationTest, BadArchivedCopyIsRemovedAndDownloaded) {
  const ReleaseManifestEntry archived = Entry("z.txt", kV6, Flags::Archived, "good");
  // As long as "good", so the bad copy passes a size check and is found out by its MD5.
  const std::string source = dir_.Write("z.src", "bad!");
  ASSERT_EQ(files_.AddFile(kV6, "z.txt", source.c_str()), kSOk);
  ASSERT_EQ(files_.Flush(), nullptr);
  auto target = Manifest(kV6, {archived});
  ASSERT_EQ(Calculate(*target), nullptr);
  // One file lands in two lists: its bad copy is to leave the archives and a fresh one is to be
  // fetched.
  ASSERT_EQ(lists_.mFilesToDeleteFromArchives.size(), 1u);
  EXPECT_EQ(lists_.mFilesToDeleteFromArchives[0], &target->mEntries[0]);
  ASSERT_EQ(lists_.mFilesToDownload.size(), 1u);
  EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork), 4u);
}

TEST_F(WorkCalculationTest, CompressedStorageWithoutCompressionFailsTheStep) {
  // CompressedInArchive asks for compressed storage while Compressed is not set, so no compression
  // is named. With a copy in the archives this fails the whole step, whereas the same flags
  // without an archived copy lead to a plain download, as the table of bad flags below shows.
  const ReleaseManifestEntry archived =
      Entry("z.txt", kV6, Flags::Archived | Flags::CompressedInArchive, "good");
  // The contents are right, so the failure comes from the flags and not from the MD5.
  const std::string source = dir_.Write("z.src", "good");
  ASSERT_EQ(files_.AddFile(kV6, "z.txt", source.c_str()), kSOk);
  ASSERT_EQ(files_.Flush(), nullptr);
  auto target = Manifest(kV6, {archived});
  auto error = Calculate(*target);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ToCode(PatchResult::Failed));
  EXPECT_EQ(CountLogged(log_, "Unsupported compression specified for: \"z.txt\"."), 1);
  EXPECT_TRUE(lists_.mFilesToDownload.empty());
}

TEST_F(WorkCalculationTest, CheckFileRefusesCompressedStorageWithoutCompression) {
  const ReleaseManifestEntry entry = Entry("c.bin", kV6, Flags::CompressedInArchive, "abc");
  // Twelve bytes against an entry size of 3: the file is already invalid by its size, and the
  // flags are still reported as an error.
  const std::string path = dir_.Write("c.bin", "not the size");
  CheckFileResult result = CheckFile(path, tmp_, entry, &progress_);
  ASSERT_NE(result.error, nullptr);
  EXPECT_EQ(result.error->code, ToCode(PatchResult::Failed));
  EXPECT_NE(result.error->Message().find("Unsupported compression specified for: \"c.bin\"."),
            std::string::npos);
  EXPECT_FALSE(result.valid);
  EXPECT_FALSE(FileExists(path.c_str()));  // an invalid file is removed
}

TEST_F(WorkCalculationTest, PatchManifestDecidesPatchOrDownload) {
  const ReleaseManifestEntry oldFile = Entry("p.txt", kV5, 0, "old body");
  const ReleaseManifestEntry oldPacked = Entry("k.txt", kV5, 0, "old packed");
  auto source = Manifest(kV5, {oldFile, oldPacked});
  auto target = Manifest(kV6, {Entry("p.txt", kV6, 0, "new body!"),
                               Entry("k.txt", kV6, 0, "new packed"),
                               Entry("n.txt", kV6, 0, "brand new"),
                               Entry("o.txt", kV6, 0, "other dest"),
                               Entry("s.txt", kV6, 0, "no source")});
  Common::PatchManifest patch;
  patch.mSourceVersion = kV5;
  patch.mDestinationVersion = kV6;
  patch.mRows = {{"k.txt", kV5, kV6, 7, Common::PatchEntryFlags::Compressed |
                                            Common::PatchEntryFlags::Unchanged},
                 {"n.txt", 0, kV6, 11, Common::PatchEntryFlags::NewFile},
                 {"o.txt", kV5, kV5, 13, 0},
                 {"p.txt", kV5, kV6, 17, 0},
                 {"s.txt", kV5, kV6, 19, 0}};
  ASSERT_EQ(Calculate(*target, &patch, source.get()), nullptr);
  ASSERT_EQ(lists_.mFilesToPatch.size(), 3u);
  const PatchWork& k = lists_.mFilesToPatch[0];
  EXPECT_EQ(k.mTargetEntry->path, "k.txt");
  // The source was given as p.txt, k.txt and then sorted, so k.txt is at index 0.
  EXPECT_EQ(k.mSourceEntry, &source->mEntries[0]);
  const PatchWork& n = lists_.mFilesToPatch[1];
  EXPECT_TRUE(n.mIsNewFile);
  EXPECT_EQ(n.mSourceEntry, nullptr);
  const PatchWork& p = lists_.mFilesToPatch[2];
  EXPECT_FALSE(p.mIsNewFile);
  EXPECT_EQ(p.mSourceEntry->path, "p.txt");
  ASSERT_EQ(lists_.mFilesToDownload.size(), 2u);
  EXPECT_EQ(lists_.mFilesToDownload[0].mEntry->path, "o.txt");
  EXPECT_EQ(lists_.mFilesToDownload[1].mEntry->path, "s.txt");
  EXPECT_EQ(CountLogged(log_, "could not find it in the source release manifest"), 1);
  // Patches count with their patch size (k 7, n 11, p 17) and the two fallbacks with their full
  // file size ("other dest" 10, "no source" 9), 54 in all.
  EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork), 7u + 11u + 17u + 10u + 9u);
  // k: twice its patch size (compressed); p: source + target + patch.
  EXPECT_EQ(Total(AutoUpdateProgress::kProcessingWork), 2u * 7u + (8u + 9u + 17u));
}

TEST_F(WorkCalculationTest, ReplacedAndBadArchivedFilesArePatchedWhenThePatchHasThem) {
  // m.txt: unchanged since 1.0.0.5 but gone; z.txt: new, its archived copy bad.
  const ReleaseManifestEntry managed = Entry("m.txt", kV5, Flags::Managed, "managed");
  const ReleaseManifestEntry archived = Entry("z.txt", kV6, Flags::Archived, "good");
  const std::string bad = dir_.Write("z.src", "bad!");
  ASSERT_EQ(files_.AddFile(kV6, "z.txt", bad.c_str()), kSOk);
  ASSERT_EQ(files_.Flush(), nullptr);
  installed_.push_back(Manifest(kV5, {managed}));
  auto source = Manifest(kV5, {managed, Entry("z.txt", kV5, Flags::Archived, "old z")});
  auto target = Manifest(kV6, {managed, archived});
  Common::PatchManifest patch;
  patch.mSourceVersion = kV5;
  patch.mDestinationVersion = kV6;
  patch.mRows = {{"m.txt", kV5, kV5, 3, Common::PatchEntryFlags::Unchanged},
                 {"z.txt", kV5, kV6, 5, 0}};
  ASSERT_EQ(Calculate(*target, &patch, source.get()), nullptr);
  EXPECT_EQ(CountLogged(log_, "File will be replaced."), 1);
  ASSERT_EQ(lists_.mFilesToDeleteFromArchives.size(), 1u);
  EXPECT_EQ(lists_.mFilesToDeleteFromArchives[0]->path, "z.txt");
  ASSERT_EQ(lists_.mFilesToPatch.size(), 2u);
  EXPECT_EQ(lists_.mFilesToPatch[0].mLocalPath, Loose("managedfiles", kV5, "m.txt"));
  // The archived file is patched into its loose path. Its bad copy is listed separately for
  // removal from the archives.
  EXPECT_EQ(lists_.mFilesToPatch[1].mLocalPath, Loose("filearchives", kV6, "z.txt"));
  EXPECT_EQ(lists_.mFilesToPatch[1].mSourceEntry, &source->mEntries[1]);
  EXPECT_TRUE(lists_.mFilesToDownload.empty());
  EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork), 3u + 5u);
  // m: an unchanged copy; z: source + target + patch.
  EXPECT_EQ(Total(AutoUpdateProgress::kProcessingWork), 5u + 4u + 5u);
}

TEST_F(WorkCalculationTest, PatchNamingTheFileTwiceMeansDownload) {
  auto source = Manifest(kV5, {Entry("a.txt", kV5, 0, "old")});
  auto target = Manifest(kV6, {Entry("a.txt", kV6, 0, "new!")});
  Common::PatchManifest patch;
  patch.mSourceVersion = kV5;
  patch.mDestinationVersion = kV6;
  // Rows that differ only in case sort together.
  patch.mRows = {{"A.txt", kV5, kV6, 3, 0}, {"a.txt", kV5, kV6, 3, 0}};
  ASSERT_EQ(Calculate(*target, &patch, source.get()), nullptr);
  // Names are matched without regard to case, so both rows fit a.txt and neither can be singled
  // out. The planner treats that as no row at all and takes the full 4 byte download.
  EXPECT_TRUE(lists_.mFilesToPatch.empty());
  ASSERT_EQ(lists_.mFilesToDownload.size(), 1u);
  EXPECT_EQ(CountLogged(log_, "in patch from release 0x01000005 to 0x01000006 but did not find it"),
            1);
  EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork), 4u);
}

TEST_F(WorkCalculationTest, PatchTotalsFollowThePatchFlags) {
  using PatchFlags = Common::PatchEntryFlags;
  struct Case {
    uint32_t flags;
    uint32_t size;
    uint64_t processing;  // with a source of 3 bytes and a target of 4
  };
  // Two rules add up. Compressed adds twice the patch size, and a patch without Unchanged adds
  // source, target and patch: 20 + 3 + 4 + 10 = 37 for the second row. The last row exceeds 32
  // bits, so the sums have to be done in 64.
  const Case cases[] = {
      {0, 10, 3 + 4 + 10},
      {PatchFlags::Compressed, 10, 2 * 10 + 3 + 4 + 10},
      {PatchFlags::Unchanged, 10, 0},
      {PatchFlags::Compressed | PatchFlags::Unchanged, 10, 2 * 10},
      {PatchFlags::Compressed, 0xFFFFFFFFu, 2 * 0xFFFFFFFFull + 3 + 4 + 0xFFFFFFFFull},
  };
  auto source = Manifest(kV5, {Entry("a.txt", kV5, 0, "old")});
  auto target = Manifest(kV6, {Entry("a.txt", kV6, 0, "new!")});
  for (const Case& c : cases) {
    Common::PatchManifest patch;
    patch.mSourceVersion = kV5;
    patch.mDestinationVersion = kV6;
    patch.mRows = {{"a.txt", kV5, kV6, c.size, c.flags}};
    // Totals keep growing across the rows, so each row is measured by the difference it makes.
    const uint64_t download = Total(AutoUpdateProgress::kDownloadWork);
    const uint64_t processing = Total(AutoUpdateProgress::kProcessingWork);
    // Starting from empty lists makes the count below that of this row alone.
    lists_ = WorkLists{};
    ASSERT_EQ(Calculate(*target, &patch, source.get()), nullptr);
    ASSERT_EQ(lists_.mFilesToPatch.size(), 1u) << c.flags;
    EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork) - download, c.size) << c.flags;
    EXPECT_EQ(Total(AutoUpdateProgress::kProcessingWork) - processing, c.processing) << c.flags;
  }
}

// Every regular file below `folder`.
std::set<std::string> FilesBelow(const std::string& folder) {
  std::set<std::string> files;
  // By default the iterator does not descend into linked folders, and it throws when the folder
  // does not exist.
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    if (item.is_regular_file()) files.insert(item.path().string());
  }
  return files;
}

TEST_F(WorkCalculationTest, BadFlagsAndSizesArePlannedDownloadsInsideTheProject) {
  // Lies outside the range of uint32_t, which leaves 0xFFFFFFFF free as a real size to test. This
  // is why the size column is a signed 64-bit number.
  constexpr int64_t kBodySize = -1;
  struct Case {
    const char* name;
    uint32_t flags;
    std::string body;
    int64_t size;  // kBodySize: the body's
    uint32_t compressedSize;
    // Null leaves the path without a file. Any string is written there before planning.
    const char* leftover;  // at the entry's path, or null
    bool download;         // else no work
    uint64_t downloadTotal;
    uint64_t processingTotal;
  };
  // Downloads count the compressed size when Compressed is set and the plain size otherwise.
  // Processing adds both sizes when exactly one of Compressed and CompressedInArchive is set,
  // since the delivered and stored forms then differ: 7 + 2 for the third row, but 0 with every
  // flag set, as both bits are on.
  const Case cases[] = {
      {"managed and archived", Flags::Managed | Flags::Archived, "ma", kBodySize, 0, nullptr,
       true, 2, 0},
      {"run-me and archived", Flags::RunOnce | Flags::Archived, "ra", kBodySize, 0, nullptr,
       true, 2, 0},
      {"stored compressed without compression", Flags::CompressedInArchive, "sc", kBodySize, 7,
       nullptr, true, 2, 7 + 2},
      {"stored compressed without compression, leftover",
       Flags::CompressedInArchive | Flags::Archived, "left", kBodySize, 7, "left", true, 4,
       7 + 4},
      {"every flag", 0xFFFFFFFFu, "all", kBodySize, 5, nullptr, true, 5, 0},
      {"size 0", 0, "", kBodySize, 0, nullptr, true, 0, 0},
      {"size 0, present", 0, "", kBodySize, 0, "", false, 0, 0},
      {"size 0xFFFFFFFF", Flags::Compressed, "big", 0xFFFFFFFFu, 0xFFFFFFFFu, "junk", true,
       0xFFFFFFFFu, 2 * 0xFFFFFFFFull},
      {"size 0xFFFFFFFF, stored compressed",
       Flags::Archived | Flags::Compressed | Flags::CompressedInArchive, "big", 0xFFFFFFFFu, 3,
       "junk", true, 3, 0},
  };
  // Opening the archives clears loose files from their folder: open them first.
  ASSERT_NE(files_.GetManager(kV6), nullptr);
  const std::string project = root_ + "/projects/app/";
  // Taken after the archives were opened, so files made by opening them do not count as new at the
  // end.
  const std::set<std::string> before = FilesBelow(dir_.path());
  std::vector<ReleaseManifestEntry> entries;
  for (const Case& c : cases) {
    ReleaseManifestEntry entry =
        Entry("f" + std::to_string(entries.size()) + ".bin", kV6, c.flags, c.body,
              c.compressedSize);
    if (c.size != kBodySize) entry.size = static_cast<uint32_t>(c.size);
    // The folder depends on the flags, so the path comes from the same helper for every row,
    // however odd its combination of flags.
    const std::string path = root_ + Common::ConstructLocalFilePath("app", kV6, entry);
    if (c.leftover != nullptr) Put(path, c.leftover);
    auto target = Manifest(kV6, {entry});
    const uint64_t download = Total(AutoUpdateProgress::kDownloadWork);
    const uint64_t processing = Total(AutoUpdateProgress::kProcessingWork);
    // Also drops the pointers into the previous row's manifest, which was destroyed at the end of
    // its pass.
    lists_ = WorkLists{};
    ASSERT_EQ(Calculate(*target), nullptr) << c.name;
    ASSERT_EQ(lists_.mFilesToDownload.size(), c.download ? 1u : 0u) << c.name;
    if (c.download) {
      EXPECT_EQ(lists_.mFilesToDownload[0].mLocalPath, path) << c.name;
      // A search that may start no later than position 0 can match only there, so this asks
      // whether the path begins with the project folder.
      EXPECT_EQ(path.rfind(project, 0), 0u) << c.name;
      // A leftover that was not valid is gone.
      EXPECT_FALSE(FileExists(path.c_str())) << c.name;
    }
    // This covers the leftover "left" too: its bytes match the entry, yet its flags keep it from
    // being taken into the archives.
    EXPECT_TRUE(lists_.mFilesToArchive.empty() && lists_.mFilesToPatch.empty() &&
                lists_.mFilesToCopy.empty())
        << c.name;
    EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork) - download, c.downloadTotal) << c.name;
    EXPECT_EQ(Total(AutoUpdateProgress::kProcessingWork) - processing, c.processingTotal)
        << c.name;
    entries.push_back(entry);
  }

  // The same entries unchanged since an installed release: no failure either.
  installed_.push_back(Manifest(kV5, entries));
  auto target = Manifest(kV6, entries);
  lists_ = WorkLists{};
  ASSERT_EQ(Calculate(*target), nullptr);
  // Of the nine entries, f6.bin, the empty file that was already present, still stands and needs
  // no work. The other eight are downloaded or copied.
  EXPECT_EQ(lists_.mFilesToDownload.size() + lists_.mFilesToCopy.size(), entries.size() - 1);

  // Nothing was written outside the project but the bodies of the entries.
  for (const std::string& file : FilesBelow(dir_.path())) {
    if (before.count(file) == 0 && file.rfind(dir_ / "bodies/", 0) != 0) {
      EXPECT_EQ(file.rfind(project, 0), 0u) << file;
    }
  }
}

TEST_F(WorkCalculationTest, FoldersAndLinksAreNeverValidLooseFiles) {
  // a.txt: a folder stands at its path; b.txt: held by 1.0.0.5, a folder at
  // its path too; sub/c.txt: reached through a link to a folder outside.
  const ReleaseManifestEntry a = Entry("a.txt", kV6, 0, "aaa");
  const ReleaseManifestEntry b = Entry("b.txt", kV5, 0, "bbb");
  const ReleaseManifestEntry c = Entry("sub/c.txt", kV6, 0, "ccc");
  installed_.push_back(Manifest(kV5, {b}));
  Put(Deploy(kV5, "b.txt"), "bbb");
  // Also makes the deploy folder in which the link to the outside folder is created further down.
  std::filesystem::create_directories(Deploy(kV6, "a.txt"));
  std::filesystem::create_directories(Deploy(kV6, "b.txt"));
  // The contents are right for sub/c.txt, so it is the link in the path, and not the bytes, that
  // keeps the file from being accepted.
  const std::string outside = dir_.Write("outside/c.txt", "ccc");
  std::filesystem::create_symlink(dir_ / "outside", Deploy(kV6, "sub"));
  auto target = Manifest(kV6, {a, b});
  ASSERT_EQ(Calculate(*target), nullptr);
  ASSERT_EQ(lists_.mFilesToDownload.size(), 1u);
  EXPECT_EQ(lists_.mFilesToDownload[0].mEntry->path, "a.txt");
  ASSERT_EQ(lists_.mFilesToCopy.size(), 1u);
  EXPECT_EQ(lists_.mFilesToCopy[0].mEntry->path, "b.txt");
  // An invalid file is deleted while planning, but a folder in its place is left standing.
  EXPECT_TRUE(std::filesystem::is_directory(Deploy(kV6, "a.txt")));

  lists_ = WorkLists{};
  auto linked = Manifest(kV6, {c});
  ASSERT_EQ(Calculate(*linked), nullptr);
  EXPECT_EQ(lists_.mFilesToDownload.size(), 1u);
  EXPECT_EQ(CountLogged(log_, "is already present and valid"), 0);
  EXPECT_EQ(CountLogged(log_, "exists and passed the MD5 check"), 0);
  // Removing the rejected file through the link would have deleted this one.
  EXPECT_EQ(TestSupport::Slurp(outside), "ccc");
}

TEST_F(WorkCalculationTest, CancellationStopsBeforeTheFirstFile) {
  auto target = Manifest(kV6, {Entry("a.txt", kV6, 0, "a")});
  // progress_ was given this token, so the step sees the cancellation before it looks at any
  // entry.
  token_.Cancel();
  auto error = Calculate(*target);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ToCode(PatchResult::Cancelled));
  EXPECT_TRUE(lists_.mFilesToDownload.empty());
}

TEST_F(WorkCalculationTest, IsReleaseInstalledNeedsTheOkFile) {
  Put(root_ + "/projects/app/releases/1.0.0.5/S_OK", "");
  // A release folder without the S_OK file, as an unfinished installation could leave, does not
  // count as installed.
  dir_.MakeDir("KUPS/projects/app/releases/1.0.0.6");
  bool installed = false;
  ASSERT_EQ(IsReleaseInstalled(scope_, kV5, installed), nullptr);
  EXPECT_TRUE(installed);
  // A missing S_OK file is an answer and not an error: the call succeeds and sets the output to
  // false, here over the true left by the call before.
  ASSERT_EQ(IsReleaseInstalled(scope_, kV6, installed), nullptr);
  EXPECT_FALSE(installed);
}

}  // namespace
}  // namespace Kest::KUPS::Patching::UpdateAndInstallShared

namespace Kest::KUPS::Patching::UpdateAndInstallShared {
namespace {

// A server with a fixed release list and at most one patch manifest.
class FakeServer final : public IRemoteFileServer {
 public:
  // Writes the same text whatever path is asked for, so the caller parses patchText as if it were
  // the downloaded manifest. The recorded path is what tests check.
  Common::ErrorPtr GetFile(const std::string& remotePath, const std::string& localPath,
                           Common::IGetFileProgress*, uint64_t) override {
    fetched.push_back(remotePath);
    std::ofstream(localPath, std::ios::binary) << patchText;
    return nullptr;
  }
  HRESULT GetFileSize(const std::string&, uint32_t* size) override {
    *size = 0;
    return kSOk;
  }
  BoolResult FileExists(const std::string&) override { return false; }
  const std::string& GetServerRoot() override { return root; }
  Common::HTTPConnection* GetConnection() override { return nullptr; }
  Common::ErrorPtr EnumerateAvailableReleases(const ProductTarget&, AutoUpdateProgress*,
                                              std::vector<uint32_t>& out) override {
    out = releases;
    return nullptr;
  }
  // Each source release has a patch as long as patchText is not empty. asked keeps the order in
  // which sources were tried.
  BoolResult IsPatchAvailable(const ProductTarget&, uint32_t, uint32_t source) override {
    asked.push_back(source);
    return !patchText.empty();
  }

  std::string root = "/base";
  std::vector<uint32_t> releases;
  std::string patchText;
  std::vector<std::string> fetched;
  std::vector<uint32_t> asked;
};

class ReleaseChoiceTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so root_ already names the existing folder when it
  // is copied into the target.
  ReleaseChoiceTest() {
    target_.id = "app";
    target_.remote_path = "/base";
    target_.kups_root = root_;
  }
  Kest::TestSupport::TempDir dir_;
  std::string root_ = dir_.MakeDir("KUPS");
  ProductTarget target_;
  FakeServer server_;
  Common::TmpFs tmp_{root_, "choice", nullptr};
  AllLevelsLog all_;
  CapturedLog& log_ = all_.Captured();
};

TEST_F(ReleaseChoiceTest, ChooseProjectVersion) {
  struct Case {
    std::vector<uint32_t> listed;
    uint32_t requested;
    uint32_t expected;  // kNoVersion: a failure with `text`
    const char* text;
  };
  // A request for kNoVersion takes the highest release listed, and a named one must be in the
  // list. The message prints the version in decimal: 0x01000004 is 16777216 + 4 = 16777220.
  const Case cases[] = {
      {{0x01000003, 0x01000005}, kNoVersion, 0x01000005, ""},
      {{0x01000003, 0x01000005}, 0x01000003, 0x01000003, ""},
      {{0x01000003, 0x01000005}, 0x01000004, kNoVersion, "Project release 16777220 is not available"},
      {{}, kNoVersion, kNoVersion, "No releases are available."},
  };
  for (const Case& c : cases) {
    server_.releases = c.listed;
    uint32_t chosen = 0;
    auto error = ChooseProjectVersion(target_, c.requested, server_, nullptr, chosen);
    if (c.expected == kNoVersion) {
      ASSERT_NE(error, nullptr) << c.text;
      EXPECT_NE(error->Message().find(c.text), std::string::npos) << error->Message();
    } else {
      ASSERT_EQ(error, nullptr);
      EXPECT_EQ(chosen, c.expected);
    }
  }
}

TEST_F(ReleaseChoiceTest, FindBestPatchForRelease) {
  std::unique_ptr<Common::PatchManifest> patch;
  std::unique_ptr<Common::ReleaseManifest> source;
  // The first line names the project, the second gives source and destination release, and then
  // each file has a row with path, source version, destination version, patch size and flags.
  // Lines end in CR LF.
  server_.patchText = "app\r\n1.0.0.5,1.0.0.6\r\na.txt,1.0.0.5,1.0.0.6,10,0\r\n";
  // Nothing installed.
  ASSERT_EQ(FindBestPatchForRelease(target_, 0x01000006, server_, patch, source, nullptr, tmp_),
            nullptr);
  EXPECT_EQ(patch, nullptr);
  EXPECT_EQ(CountLogged(log_, "No installed releases to patch from."), 1);

  for (const char* version : {"1.0.0.3", "1.0.0.5"}) {
    ASSERT_TRUE(TestSupport::BuildTree(
        root_, std::string(R"({"project": "app", "version": ")") + version +
                   R"(", "files": [{"path": "a.txt", "data": "a"}]})"));
  }
  ASSERT_EQ(FindBestPatchForRelease(target_, 0x01000006, server_, patch, source, nullptr, tmp_),
            nullptr);
  ASSERT_NE(patch, nullptr);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(server_.asked, std::vector<uint32_t>{0x01000005});
  ASSERT_EQ(server_.fetched.size(), 1u);
  EXPECT_EQ(server_.fetched[0], "/base/projects/app/releases/1.0.0.6/patchmanifests/1.0.0.5.patchmanifest");
  EXPECT_EQ(patch->mRows.size(), 1u);
  EXPECT_EQ(source->mVersion, 0x01000005u);

  // With no text the fake denies every patch. patch and source still hold the results of the call
  // before, so the null checks below show that the outputs are cleared.
  server_.patchText.clear();
  ASSERT_EQ(FindBestPatchForRelease(target_, 0x01000006, server_, patch, source, nullptr, tmp_),
            nullptr);
  EXPECT_EQ(patch, nullptr);
  EXPECT_EQ(source, nullptr);
  EXPECT_EQ(CountLogged(log_, "Did not find a patch from any installed release to \"1.0.0.6\"."), 1);
}

}  // namespace
}  // namespace Kest::KUPS::Patching::UpdateAndInstallShared

namespace Kest::KUPS::Patching::UpdateAndInstallShared {
namespace {

TEST_F(WorkCalculationTest, CopyStepMovesFromTheMovableReleaseElseCopies) {
  const ReleaseManifestEntry a = Entry("a.txt", kV5, 0, "aaa");
  const ReleaseManifestEntry b = Entry("b.txt", kV5, 0, "bbb");
  Put(Deploy(kV5, "a.txt"), "aaa");
  Put(Deploy(kV5, "b.txt"), "bbb");
  Put(Deploy(kV6, "b.txt"), "stale");  // the move of b fails: its destination exists
  // The fields are entry, destination, source and source release. The destination comes before the
  // source, and both are strings, so a swap would still compile.
  const std::vector<CopyWork> copies = {{&a, Deploy(kV6, "a.txt"), Deploy(kV5, "a.txt"), kV5},
                                        {&b, Deploy(kV6, "b.txt"), Deploy(kV5, "b.txt"), kV5}};
  EXPECT_EQ(CopyFilesStep(copies, kV5, progress_), kSOk);
  EXPECT_FALSE(FileExists(Deploy(kV5, "a.txt").c_str()));  // moved
  EXPECT_EQ(TestSupport::Slurp(Deploy(kV6, "a.txt")), "aaa");
  EXPECT_EQ(CountLogged(log_, "Move failed for \"" + Deploy(kV5, "b.txt") + "\""), 1);
  // The failed move falls back to a copy, which does overwrite the stale file.
  EXPECT_EQ(TestSupport::Slurp(Deploy(kV6, "b.txt")), "bbb");
  // Two files of 3 bytes, each counted twice, make 12. A move counts as much as a copy, so the
  // progress can still reach the planned total.
  EXPECT_EQ(progress_.GetWork(AutoUpdateProgress::kProcessingWork).completedBytes, 12u);
}

TEST_F(WorkCalculationTest, CopyStepNeverGoesThroughLinks) {
  const ReleaseManifestEntry a = Entry("a.txt", kV5, 0, "aaa");
  const std::string outside = dir_.Write("outside/a.txt", "secret");
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    uint32_t movable;
  };
  // A source that is a link to a file outside; a destination whose folder
  // is a link to a folder outside (copied, then moved).
  Put(Deploy(kV5, "a.txt"), "aaa");
  std::filesystem::create_directories(Deploy(kV3, ""));
  std::filesystem::create_symlink(outside, Deploy(kV3, "a.txt"));
  const std::string release6 = root_ + "/projects/app/releases/1.0.0.6";
  // Stops one level above deploy, because the link created next needs that name to be free.
  std::filesystem::create_directories(release6);
  std::filesystem::create_symlink(dir_ / "outside", release6 + "/deploy");
  const Case cases[] = {
      {"linked source", Deploy(kV3, "a.txt"), Deploy(kV5, "b.txt"), kNoVersion},
      {"linked destination folder, copy", Deploy(kV5, "a.txt"), Deploy(kV6, "a.txt"), kNoVersion},
      {"linked destination folder, move", Deploy(kV5, "a.txt"), Deploy(kV6, "a.txt"), kV5},
  };
  // Failures leave both sides as they were, so the later rows can reuse the same a.txt as their
  // source.
  for (const Case& c : cases) {
    const std::vector<CopyWork> copies = {{&a, c.destination, c.source, kV5}};
    // A negative HRESULT means failure.
    EXPECT_LT(CopyFilesStep(copies, c.movable, progress_), 0) << c.name;
    EXPECT_EQ(TestSupport::Slurp(outside), "secret") << c.name;
  }
  EXPECT_FALSE(FileExists(Deploy(kV5, "b.txt").c_str()));
  // The refused move has not taken the source away.
  EXPECT_TRUE(FileExists(Deploy(kV5, "a.txt").c_str()));
}

TEST_F(WorkCalculationTest, FailedCopyStopsTheStep) {
  const ReleaseManifestEntry a = Entry("a.txt", kV5, 0, "aaa");
  const ReleaseManifestEntry b = Entry("b.txt", kV5, 0, "bbb");
  Put(Deploy(kV3, "b.txt"), "bbb");
  const std::vector<CopyWork> copies = {{&a, Deploy(kV6, "a.txt"), Deploy(kV3, "a.txt"), kV3},
                                        {&b, Deploy(kV6, "b.txt"), Deploy(kV3, "b.txt"), kV3}};
  const HRESULT result = CopyFilesStep(copies, kNoVersion, progress_);
  EXPECT_LT(result, 0);
  // The copy's own result, unchanged.
  EXPECT_EQ(result, Common::LocalFileSystem::CopyFileA(Deploy(kV3, "a.txt").c_str(),
                                                       (dir_ / "probe").c_str(), false));
  EXPECT_EQ(progress_.GetWork(AutoUpdateProgress::kProcessingWork).completedBytes, 0u);
  EXPECT_EQ(CountLogged(log_, "Failed to copy unmanaged file"), 1);
  EXPECT_FALSE(FileExists(Deploy(kV6, "b.txt").c_str()));
  // The same list now gives kEAbort and not the copy error, so the token is looked at before the
  // first copy.
  token_.Cancel();
  EXPECT_EQ(CopyFilesStep(copies, kNoVersion, progress_), kEAbort);
}

TEST_F(WorkCalculationTest, ArchiveStepArchivesThenDeletesLeftovers) {
  const ReleaseManifestEntry z = Entry("z.txt", kV6, Flags::Archived, "zzz");
  // Has to come before the loose file is written: opened later, the archives would clear it and
  // leave nothing to archive.
  ASSERT_NE(files_.GetManager(kV6), nullptr);
  const std::string loose = Loose("filearchives", kV6, "z.txt");
  Put(loose, "zzz");
  std::vector<DownloadWork> downloads;
  ASSERT_EQ(ArchiveFilesStep({{&z, loose}}, downloads, files_, progress_), nullptr);
  EXPECT_TRUE(downloads.empty());
  // The loose file may go because its contents are now in the archives, as the lookup below
  // confirms.
  EXPECT_FALSE(FileExists(loose.c_str()));
  std::string path;
  uint32_t offset = 0;
  uint32_t size = 0;
  EXPECT_TRUE(files_.FindFile(kV6, "z.txt", &path, &offset, &size));
  EXPECT_EQ(size, 3u);
}

TEST_F(WorkCalculationTest, ArchiveStepDownloadsWhatCannotBeArchived) {
  // The archives folder is a regular file: no manager.
  const ReleaseManifestEntry z =
      Entry("z.txt", kV6, Flags::Archived | Flags::Compressed, "zzzz", 2);
  Put(root_ + "/projects/app/filearchives", "not a folder");
  const std::string loose = dir_.Write("z.txt", "zzzz");
  std::vector<DownloadWork> downloads;
  ASSERT_EQ(ArchiveFilesStep({{&z, loose}}, downloads, files_, progress_), nullptr);
  // A file that cannot be archived does not fail the step. It joins the caller's download list, so
  // that list has to be processed after this step.
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].mLocalPath, loose);
  EXPECT_EQ(Total(AutoUpdateProgress::kDownloadWork), 2u);
  // The step raises the totals itself for this late download: 2 compressed bytes to fetch, then 2
  // + 4 to convert, since the entry is stored uncompressed.
  EXPECT_EQ(Total(AutoUpdateProgress::kProcessingWork), 6u);
  EXPECT_EQ(CountLogged(log_, "Will attempt to download/patch."), 1);
}

// The cancelled step leaves the loose file in place and the archives without it, so the leftover
// can be archived by a later run.
TEST_F(WorkCalculationTest, CancelledArchiveStepWritesAndDeletesNothing) {
  const ReleaseManifestEntry z = Entry("z.txt", kV6, Flags::Archived, "zzz");
  ASSERT_NE(files_.GetManager(kV6), nullptr);
  const std::string loose = Loose("filearchives", kV6, "z.txt");
  Put(loose, "zzz");
  token_.Cancel();
  std::vector<DownloadWork> downloads;
  auto error = ArchiveFilesStep({{&z, loose}}, downloads, files_, progress_);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ToCode(PatchResult::Cancelled));
  EXPECT_TRUE(FileExists(loose.c_str()));
  std::string path;
  uint32_t offset = 0;
  uint32_t size = 0;
  EXPECT_FALSE(files_.FindFile(kV6, "z.txt", &path, &offset, &size));
}

TEST_F(WorkCalculationTest, DeleteFromArchivesRemovesAndAlwaysWrites) {
  const ReleaseManifestEntry z = Entry("z.txt", kV6, Flags::Archived, "zzz");
  const std::string source = dir_.Write("z.src", "zzz");
  // Left unflushed on purpose, so that there is a pending addition for the delete step to write.
  ASSERT_EQ(files_.AddFile(kV6, "z.txt", source.c_str()), kSOk);
  std::string path;
  uint32_t offset = 0;
  uint32_t size = 0;
  // An empty list still writes the pending addition.
  ASSERT_EQ(DeleteFilesFromArchivesStep({}, files_, progress_), nullptr);
  EXPECT_TRUE(files_.FindFile(kV6, "z.txt", &path, &offset, &size));
  ASSERT_EQ(DeleteFilesFromArchivesStep({&z}, files_, progress_), nullptr);
  EXPECT_FALSE(files_.FindFile(kV6, "z.txt", &path, &offset, &size));
}

TEST_F(WorkCalculationTest, DeleteFilesGoesOnPastMissingPaths) {
  const std::string kept = dir_.Write("kept.txt", "x");
  const std::string second = dir_.Write("second.txt", "x");
  // The missing path comes first, so the removal of second.txt shows that the loop goes on and
  // that a missing file is not an error.
  EXPECT_EQ(DeleteFiles({dir_ / "gone.txt", second}, progress_), kSOk);
  EXPECT_FALSE(FileExists(second.c_str()));
  token_.Cancel();
  EXPECT_EQ(DeleteFiles({kept}, progress_), kEAbort);
  EXPECT_TRUE(FileExists(kept.c_str()));
}

}  // namespace
}  // namespace Kest::KUPS::Patching::UpdateAndInstallShared

namespace Kest::KUPS::Patching::UpdateAndInstallShared {
namespace {

// Scripts prove that they ran by adding a line to a side file, so its contents show which ones
// were started, how often and in what order.
class RunMeTest : public WorkCalculationTest {
 protected:
  // The runner is set through a free function and outlives the fixture. Clearing it keeps one
  // test's runner from starting the scripts of the next.
  ~RunMeTest() override { SetRunMeRunner({}); }
  // A script that appends its name to the side file and exits with `code`.
  ReleaseManifestEntry Script(const std::string& name, uint32_t flags, int code) {
    // Appending keeps the lines of earlier scripts, and the quotes let the path hold blanks.
    const std::string body = "#!/bin/sh\necho " + name + " >> '" + side_ + "'\nexit " +
                             std::to_string(code) + "\n";
    if ((flags & Flags::Managed) != 0) {
      Put(Loose("managedfiles", kV5, name), body);
    } else {
      Put(Deploy(kV6, name), body);
    }
    return Entry(name, kV5, flags | Flags::RunOnce, body);
  }
  // verified says whether the release manifest came over a verified TLS connection. Without that,
  // the step refuses to start scripts.
  HRESULT Run(const ReleaseManifest& target, bool verified = true) {
    return ExecuteRunMeFilesStep(target, root_, progress_, verified);
  }
  // A missing side file reads as empty text, which stands for no script having run.
  std::string Side() const { return FileExists(side_.c_str()) ? TestSupport::Slurp(side_) : ""; }

  std::string side_ = dir_ / "side.txt";
};

TEST_F(RunMeTest, RunsEachScriptOnceInManifestOrder) {
  auto target = Manifest(kV6, {Script("a.sh", 0, 3), Script("b.sh", Flags::Managed, 0),
                               Entry("c.txt", kV6, 0, "not run")});
  // c.txt lacks the RunOnce flag, so it is passed over although it is in the manifest.
  ASSERT_EQ(Run(*target), kSOk);
  EXPECT_EQ(Side(), "a.sh\nb.sh\n");  // a non-zero exit goes on
}

TEST_F(RunMeTest, RunnerReceivesThePath) {
  // With "sh -c" the first argument after the command becomes $0. The step appends the script's
  // path there, so the shell prints the path and does not run the script.
  SetRunMeRunner({"/bin/sh", "-c", "echo \"$0\" >> '" + side_ + "'"});
  auto target = Manifest(kV6, {Script("a.sh", 0, 0)});
  ASSERT_EQ(Run(*target), kSOk);
  EXPECT_EQ(Side(), Deploy(kV6, "a.sh") + "\n");
}

TEST_F(RunMeTest, RefusedScriptsStopTheStep) {
  struct Case {
    uint32_t flags;
    bool verified;
    const char* logged;
  };
  // Compression flags are checked before the archive flag: the last row has both bits set and logs
  // the compression message.
  const Case cases[] = {
      {Flags::Archived, true, "is marked as run-me-once, but is in an archive"},
      {Flags::CompressedInArchive | Flags::Compressed, true,
       "Unsupported compression specified for: \"a.sh\"."},
      {0, false, "its release manifest did not come over a verified TLS connection"},
      {Flags::CompressedInArchive, true, "Unsupported compression specified for: \"a.sh\"."},
      {0xFFFFFFFFu, true, "Unsupported compression specified for: \"a.sh\"."},
  };
  for (const Case& c : cases) {
    // b.sh has nothing wrong with it, so an empty side file shows that the refusal of a.sh ends
    // the step.
    auto target = Manifest(kV6, {Script("a.sh", c.flags, 0), Script("b.sh", 0, 0)});
    // Three rows log the same message, so the lines are counted from here and not from the start
    // of the test.
    const int before = CountLogged(log_, c.logged);
    EXPECT_EQ(Run(*target, c.verified), kEFail) << c.logged;
    EXPECT_EQ(CountLogged(log_, c.logged) - before, 1) << c.logged;
    EXPECT_EQ(Side(), "") << c.logged;
  }
}

TEST_F(RunMeTest, LinkBelowTheRootIsNotStarted) {
  // The script is created normally and then moved, so its contents still match the entry and the
  // link is the one difference.
  const ReleaseManifestEntry script = Script("a.sh", 0, 0);
  const std::string real = dir_.MakeDir("elsewhere");
  std::filesystem::rename(Deploy(kV6, "a.sh"), real + "/a.sh");
  std::filesystem::create_symlink(real + "/a.sh", Deploy(kV6, "a.sh"));
  auto target = Manifest(kV6, {script});
  EXPECT_EQ(Run(*target), kEFail);
  EXPECT_EQ(CountLogged(log_, "CreateProcess failed for: '" + Deploy(kV6, "a.sh") + "'"), 1);
  EXPECT_EQ(Side(), "");
}

TEST_F(RunMeTest, ReleaseWithoutRunMeFilesStartsNothing) {
  auto target = Manifest(kV6, {Entry("a.txt", kV6, 0, "a")});
  // An unverified manifest is refused only when it has something to run, so this release passes.
  EXPECT_EQ(Run(*target, false), kSOk);
  token_.Cancel();
  // Cancellation is reported even though there is no script to start.
  EXPECT_EQ(Run(*target), kEAbort);
}

}  // namespace
}  // namespace Kest::KUPS::Patching::UpdateAndInstallShared

namespace Kest::KUPS::Patching::UpdateAndInstallShared {
namespace {

TEST_F(WorkCalculationTest, SetExecutableSetsTheOwnerBitAndRefusesLinks) {
  const std::string file = dir_.Write("KUPS/run.sh", "x");
  // Takes the execute bits away first, so that the check below proves they were set by the call.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  ASSERT_TRUE(Platform::GetFileSystem().SetExecutable(file.c_str()));
  EXPECT_NE(std::filesystem::status(file).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  const std::string link = root_ + "/link.sh";
  // A link can be made before its target exists. The target is written before the call below, so
  // the refusal is due to the link and not to a missing file.
  std::filesystem::create_symlink(dir_ / "outside.sh", link);
  dir_.Write("outside.sh", "x");
  EXPECT_FALSE(Platform::GetFileSystem().SetExecutable(link.c_str()));
  EXPECT_FALSE(Platform::GetFileSystem().SetExecutable((root_ + "/missing.sh").c_str()));
}

}  // namespace
}  // namespace Kest::KUPS::Patching::UpdateAndInstallShared
