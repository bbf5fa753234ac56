/*
 * Checks reading files of installed releases through a provider that looks them up in a list of
 * project listings. Most tests build a small tree on disk, load its listings into the fixture's
 * own environment and pass that to the functions ending in In. Starting the library proper sets an
 * environment for the whole process and works once, so those tests run themselves again as a child
 * process. The parent prepares the folders, and after the child ends it checks the exit code and
 * the marker files.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/reader/KupsFileProvider.h"
#include "KUPS/tests/KupsBuild.h"
#include "foundation/Path.h"
#include "foundation/Process.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Reader {
namespace {

using Provider = KupsFileProvider;

class KupsFileProviderTest : public ::testing::Test {
 protected:
  // The constructor uses dir_ to make root_, so dir_ must stay declared before root_.
  KupsFileProviderTest() : root_(dir_.MakeDir("KUPS")) {}

  // Two projects; "first" listed before "second".
  void BuildTwo() {
    // The raw strings hand \r\n to the script as JSON escapes, so the line break becomes real
    // bytes when the JSON is parsed. DATA/x.bin is in both projects with different contents, which
    // shows which project served it.
    ASSERT_TRUE(TestSupport::BuildTree(
        root_, R"({"project":"first","version":"0.0.0.1","files":[)"
               R"({"path":"DATA/x.bin","data":"first x"},{"path":"DATA/a.bin","data":"a"},)"
               R"({"path":"DATA/notes.txt","data":"ab\r\ncd"},{"path":"big","size":100},)"
               R"({"path":"z.dat","kind":"zlib","size":3000}]})"));
    ASSERT_TRUE(TestSupport::BuildTree(
        root_, R"({"project":"second","version":"0.0.0.1","files":[)"
               R"({"path":"DATA/x.bin","data":"second x"},{"path":"DATA/Sub/y.bin","data":"y"}]})"));
    // The order of this loop is the search order, so "first" wins for a path that both projects
    // hold.
    for (const char* project : {"first", "second"}) {
      auto listing = CreateListing(root_, root_ + "/projects/" + project + "/releases/0.0.0.1");
      ASSERT_NE(listing, nullptr);
      environment_.mListings.push_back(std::move(listing));
    }
  }
  std::vector<std::string> List(const char* pattern, uint32_t flags = 0) {
    std::vector<std::string> names;
    auto source = Provider::OpenDirectoryIn(environment_, pattern, flags);
    // A pattern that gives no source yields "<null>", which keeps it apart from a source without
    // entries.
    if (!source) return {"<null>"};
    for (; source->IsValid(); source->Next())
      names.push_back(std::string(source->GetName()) + (source->IsDirectory() ? "/" : ""));
    return names;
  }
  bool Logged(const std::string& text) const {
    CapturedLog::Line line;
    return log_.Find(text, &line);
  }

  Kest::TestSupport::TempDir dir_;
  std::string root_;
  RuntimeEnvironment environment_;
  LogEverything levels_;
  CapturedLog log_;
};

TEST_F(KupsFileProviderTest, OpenModesAndAccess) {
  BuildTwo();
  // Only the plain read modes are served. "DATA/../big" is refused although "big" exists, so the
  // parent step is not resolved.
  struct Case {
    const char* path;
    const char* mode;
    bool served;
  } const cases[] = {
      {"DATA/x.bin", "rb", true},  {"DATA/x.bin", "rt", true},  {"DATA/x.bin", "r+", false},
      {"DATA/x.bin", "w", false},  {"DATA/x.bin", "", false},   {"missing", "rb", false},
      {"DATA/../big", "rb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.mode);
    EXPECT_EQ(Provider::OpenIn(environment_, c.path, c.mode) != nullptr, c.served);
  }
  // The file exists at this absolute path, yet the provider refuses it, because it takes paths
  // relative to the release.
  const std::string absolute = root_ + "/projects/first/releases/0.0.0.1/deploy/DATA/x.bin";
  EXPECT_EQ(Provider::OpenIn(environment_, absolute.c_str(), "rb"), nullptr);
  EXPECT_EQ(Provider::CheckAccessIn(environment_, absolute.c_str(), 4), -1);
  // The last argument follows POSIX access(): 4 asks for reading, 6 for reading and writing, and 0
  // for existence. Folders can be read but not written.
  EXPECT_EQ(Provider::CheckAccessIn(environment_, "DATA", 4), 0);
  EXPECT_EQ(Provider::CheckAccessIn(environment_, "DATA/", 4), 0);
  EXPECT_EQ(Provider::CheckAccessIn(environment_, "DATA", 6), -1);
  EXPECT_EQ(Provider::CheckAccessIn(environment_, "", 0), -1);
  EXPECT_EQ(Provider::CheckAccessIn(environment_, std::string(300, 'a').c_str(), 0), -1);
  // The first project of the list serves a path both hold.
  auto stream = Provider::OpenIn(environment_, "data/X.BIN", "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_STREQ(stream->GetContents(), "first x");
}

TEST_F(KupsFileProviderTest, DirectoriesMergeAcrossProjects) {
  BuildTwo();
  // Both projects hold x.bin, but the merged listing names it once. In the next listing Sub/ comes
  // from "second" and notes.txt from "first". A pattern that ends in a slash lists the folder
  // itself, not its contents.
  EXPECT_EQ(List("DATA/*.bin"), (std::vector<std::string>{"a.bin", "x.bin"}));
  EXPECT_EQ(List("DATA/*"), (std::vector<std::string>{"Sub/", "a.bin", "notes.txt", "x.bin"}));
  EXPECT_EQ(List("*"), (std::vector<std::string>{"DATA/", "big", "z.dat"}));
  EXPECT_EQ(List("DATA/"), (std::vector<std::string>{"DATA/"}));
  EXPECT_EQ(List("*", kListLegacyArchivesOff), (std::vector<std::string>{"<null>"}));
  EXPECT_EQ(List("nowhere/*"), (std::vector<std::string>{"<null>"}));
  EXPECT_EQ(List(("DATA/" + std::string(300, '*')).c_str()), (std::vector<std::string>{"<null>"}));
}

TEST_F(KupsFileProviderTest, StreamsSeekReadAndReadLines) {
  BuildTwo();
  auto big = Provider::OpenIn(environment_, "big", "rb");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->GetSize(), 100);
  // An origin of 2 counts from the end, so -10 in a file of 100 bytes lands on 90. The read then
  // asks for 32 bytes and gets the 10 that are left. The first of them is 90, equal to its offset
  // in the file.
  EXPECT_EQ(big->Seek(-10, 2), 0);
  EXPECT_EQ(big->Tell(), 90);
  char buffer[32];
  EXPECT_EQ(big->Read(buffer, 1, 32), 10u);
  EXPECT_EQ(static_cast<uint8_t>(buffer[0]), 90);
  // Seeking past the end stops at the size, 100, and Eof is true at once, without a read that
  // comes up short.
  big->Seek(200, 0);
  EXPECT_EQ(big->Tell(), 100);
  EXPECT_TRUE(big->Eof());
  EXPECT_EQ(big->Write("x", 1, 1), 0u);
  auto notes = Provider::OpenIn(environment_, "DATA/notes.txt", "rt");
  ASSERT_NE(notes, nullptr);
  ASSERT_NE(notes->ReadLine(buffer, sizeof buffer), nullptr);
  // In text mode \r\n is returned as \n. The last line has no line break and is still returned,
  // and only the call after it gives null.
  EXPECT_STREQ(buffer, "ab\n");
  ASSERT_NE(notes->ReadLine(buffer, sizeof buffer), nullptr);
  EXPECT_STREQ(buffer, "cd");
  EXPECT_EQ(notes->ReadLine(buffer, sizeof buffer), nullptr);
}

TEST_F(KupsFileProviderTest, WholeFileCheckAgainstTheManifest) {
  BuildTwo();
  for (const char* path : {"DATA/x.bin", "big", "z.dat", "DATA/Sub/y.bin"})
    EXPECT_TRUE(ReadFileThroughProviderIn(environment_, path)) << path;
  EXPECT_FALSE(ReadFileThroughProviderIn(environment_, "missing"));
  // One byte flipped, same size.
  const std::string deployed = root_ + "/projects/first/releases/0.0.0.1/deploy/DATA/a.bin";
  // This is the same file as deployed, since root_ is the KUPS folder inside dir_. The size stays
  // 1, so a check of the size alone would not notice the change. The failed check must leave the
  // file in place.
  dir_.Write("KUPS/projects/first/releases/0.0.0.1/deploy/DATA/a.bin", "b");
  EXPECT_FALSE(ReadFileThroughProviderIn(environment_, "DATA/a.bin"));
  EXPECT_TRUE(PathExists(deployed.c_str()));
}

// Fails every positional read.
class FailingReads : public Platform::FileSystem {
 public:
  // Installs itself on construction and puts the previous file system back on destruction, so the
  // failure lasts as long as the object's scope. Nested instances must end in reverse order.
  FailingReads() { previous_ = Platform::SetFileSystem(this); }
  ~FailingReads() override { Platform::SetFileSystem(previous_); }
  ssize_t ReadAt(int, void*, size_t, int64_t) override {
    // Callers find the cause of a failed read in the last error, so it is set along with the -1.
    Platform::SetLastErrorFromErrno(EIO);
    return -1;
  }

 private:
  Platform::FileSystem* previous_ = nullptr;
};

TEST_F(KupsFileProviderTest, FailedReadGivesNoContents) {
  BuildTwo();
  auto stream = Provider::OpenIn(environment_, "big", "rb");
  ASSERT_NE(stream, nullptr);
  {
    // The stream was opened while reads still worked, so the failure strikes in GetContents. That
    // call returns null and also closes the stream.
    FailingReads failing;
    EXPECT_EQ(stream->GetContents(), nullptr);
  }
  EXPECT_FALSE(stream->IsOpen());
  EXPECT_TRUE(Logged("Failed to read \"big\"."));
}

// The reader is started once per process: the cases below run the test
// again as a child, which sees the variable and starts it there.
constexpr const char* kStartChildVariable = "KEST_KUPS_START_CHILD";

// Runs the current test alone in a new process with kStartChildVariable set
// to `value`; its exit code, -1 when it did not end in time.
int RunThisTestAsChild(const std::string& value) {
  char self[4096];
  if (!GetCurrentProcessImagePath(sizeof self, self)) return -1;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The filter names exactly this test, so the child runs no other one. The variable is set just
  // before the spawn, so that the child inherits it, and is removed right after.
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  ::setenv(kStartChildVariable, value.c_str(), 1);
  ProcessHandle child;
  const bool started = processSpawnA(self, nullptr, {filter}, &child);
  ::unsetenv(kStartChildVariable);
  if (!started) return -1;
  if (WaitForProcessExit(child, 60000) != kProcessWaitExited) {
    TerminateProcessHandle(child);
    return -1;
  }
  // Starting from -1 makes an exit code that cannot be fetched count as a failure.
  int32_t code = -1;
  GetProcessExitCode(child, &code);
  return code;
}

TEST_F(KupsFileProviderTest, SecondInitializationIsRefusedAndMarked) {
  // The child has a fixture with a temporary folder of its own, so the variable carries the
  // parent's root. The child returns before BuildTwo and does not start another child.
  if (const char* root = std::getenv(kStartChildVariable)) {
    const std::string first = std::string(root) + "/projects/first/releases/0.0.0.1/deploy";
    const std::string second = std::string(root) + "/projects/second/releases/0.0.0.1/deploy/";
    SoftRepairCallback none = nullptr;
    ASSERT_TRUE(InitializeKupsLibrary("KestClient", 0, 0, &none, first.c_str()));
    RuntimeEnvironment* environment = GetRuntimeEnvironment();
    ASSERT_NE(environment, nullptr);
    EXPECT_FALSE(InitializeKupsLibrary("KestClient", 0, 0, &none, second.c_str()));
    EXPECT_TRUE(
        Logged("KUPS library initialization failed because it was already initialized "
               "and must only be initialized once."));
    EXPECT_TRUE(Logged("Failed to initialize Kups library."));
    // The refused call must leave the first environment in use, at the same address and still
    // serving "first".
    EXPECT_EQ(GetRuntimeEnvironment(), environment);
    EXPECT_EQ(environment->mName, "first");
    auto stream = GetKupsFileProvider().Open("DATA/x.bin", "rb");
    ASSERT_NE(stream, nullptr);
    EXPECT_STREQ(stream->GetContents(), "first x");
    return;
  }
  BuildTwo();
  // A failed expectation in the child makes its exit code nonzero, so this line also covers the
  // checks made there.
  EXPECT_EQ(RunThisTestAsChild(root_), 0);
  // The marker goes to the release of the refused call's directory.
  EXPECT_TRUE(PathExists((root_ + "/projects/second/releases/0.0.0.1/SOFT_REPAIR").c_str()));
  EXPECT_FALSE(PathExists((root_ + "/projects/first/releases/0.0.0.1/SOFT_REPAIR").c_str()));
}

TEST_F(KupsFileProviderTest, FailedInitializationIsLoggedUnderDbgOnly) {
  if (const char* release = std::getenv(kStartChildVariable)) {
    SoftRepairCallback none = nullptr;
    EXPECT_FALSE(InitializeKupsLibrary("KestClient", 0, 0, &none,
                                       (std::string(release) + "/deploy").c_str()));
    EXPECT_EQ(GetRuntimeEnvironment(), nullptr);
    CapturedLog::Line line;
    ASSERT_TRUE(log_.Find("Failed to initialize Kups library.", &line));
    EXPECT_EQ(line.message, "Failed to initialize Kups library.");
    EXPECT_EQ(line.level, kLogError);
    // The comparison is for equality, so the line must carry this category and no other.
    EXPECT_EQ(line.categories, kLogDbg);
    return;
  }
  // A release folder without a manifest.
  const std::string release = dir_.MakeDir("KUPS/projects/none/releases/0.0.0.1");
  // Starting on this release fails in the child, and the marker must still appear in the release
  // folder.
  EXPECT_EQ(RunThisTestAsChild(release), 0);
  EXPECT_TRUE(PathExists((release + "/SOFT_REPAIR").c_str()));
}

}  // namespace
}  // namespace Kest::KUPS::Reader
