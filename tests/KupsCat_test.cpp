// kups-cat over trees written by kupsbuild.py: the runtime reader started
// in a process of its own serves loose, managed, stored and zlib archived
// files byte for byte, checks them against the manifest's MD5, orders a
// solution's projects by priority, and marks a release it cannot serve.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/tests/FilesTestSupport.h"

namespace Kest {
namespace {

// A status of -1 means the shell did not start or did not exit normally. No test expects that
// value, so such a run fails even where an error status is wanted.
struct KupsCatRun {
  int status = -1;
  std::string out;
};

// Runs "cd <directory> && kups-cat <arguments>" with its log on stderr
// sent to <log>.
KupsCatRun KupsCat(const std::string& directory, const std::string& arguments,
            const std::string& log = "/dev/null") {
  const std::string command = "cd '" + directory + "' && '" KEST_KUPSCAT "' " + arguments +
                              " 2>'" + log + "'";
  KupsCatRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[65536];
  // Reads to the end of the output before pclose waits for the process. Appending by count keeps
  // zero bytes, which z.bin contains.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The call returns once the script has ended, so its files are complete and its input may be
// overwritten. Paths inside the arguments need their own quotes.
bool Build(const std::string& arguments) {
  return std::system(("/usr/bin/python3 -B '" KEST_SOURCE_DIR "/KUPS/tests/kupsbuild.py' " +
                      arguments).c_str()) == 0;
}

class KupsCatTest : public ::testing::Test {
 protected:
  // dir_ is declared before root_ and so already exists when MakeDir runs; the order of the two
  // members matters.
  KupsCatTest() : root_(dir_.MakeDir("KUPS")) {}

  bool Tree(const std::string& json) {
    const std::string spec = dir_.Write("tree.json", json);
    return Build("tree '" + root_ + "' '" + spec + "'");
  }
  // A solution "sol" 1.0.0.0 of three projects; "one" has the highest
  // priority and shares DATA/x.bin with "two".
  void Solution() {
    // A failed ASSERT leaves only this helper, not the test that called it, whose later checks
    // then run on a half-built tree.
    ASSERT_TRUE(Tree(R"({"project":"one","version":"0.0.0.1","files":[)"
                     R"({"path":"DATA/x.bin","data":"one x"},{"path":"loose.txt","data":"loose"},)"
                     R"({"path":"z.bin","kind":"zlib","size":700000}]})"));
    ASSERT_TRUE(Tree(R"({"project":"two","version":"0.0.0.2","files":[)"
                     R"({"path":"DATA/x.bin","data":"two x"},)"
                     R"({"path":"m.dat","kind":"managed","data":"managed bytes"}]})"));
    ASSERT_TRUE(Tree(R"({"project":"three","version":"0.0.0.3","files":[)"
                     R"({"path":"s.bin","kind":"none","data":"stored bytes"}]})"));
    release_ = dir_.MakeDir("KUPS/solutions/sol/releases/1.0.0.0");
    const std::string solution = dir_.Write(
        "solution.json",
        R"({"name":"sol","version":"1.0.0.0","projects":[)"
        R"({"name":"one","version":"0.0.0.1","priority":5},)"
        R"({"name":"two","version":"0.0.0.2","priority":1},)"
        R"({"name":"three","version":"0.0.0.3","priority":3}],)"
        R"("configurations":[{"name":"all","projects":["one","two","three"]}]})");
    ASSERT_TRUE(Build("text solution '" + release_ + "/solutionmanifest' '" + solution + "'"));
    // Lists the projects in another order than the solution manifest. Taking the first listed
    // project that has DATA/x.bin would give "two x"; the priorities 5, 1 and 3 must give "one x".
    const std::string configuration =
        dir_.Write("configuration.json", R"({"name":"all","projects":["three","two","one"]})");
    ASSERT_TRUE(Build("text configuration '" + release_ + "/configurationmanifest' '" +
                      configuration + "'"));
    deploy_ = dir_.MakeDir("KUPS/solutions/sol/releases/1.0.0.0/deploy");
  }

  Kest::TestSupport::TempDir dir_;
  std::string root_;
  std::string release_;
  std::string deploy_;
};

TEST_F(KupsCatTest, ServesEveryKindOfFileByteForByte) {
  Solution();
  // The tree names only a size for z.bin, so this must match the bytes the build script makes.
  // With a period of 251, a block put at the wrong power of two shows: byte 65,536 is 25, not 0.
  const std::string pattern = [] {
    std::string bytes(700000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
  }();
  struct Case {
    const char* path;
    std::string bytes;
  } const cases[] = {
      {"DATA/x.bin", "one x"},      {"loose.txt", "loose"},           {"z.bin", pattern},
      {"m.dat", "managed bytes"},   {"s.bin", "stored bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const KupsCatRun run =
        KupsCat(dir_.path(), "--wd '" + deploy_ + "' --check " + c.path + " " + c.path);
    EXPECT_EQ(run.status, 0);
    // A plain comparison keeps a failure from printing the 700,000 bytes of z.bin.
    EXPECT_TRUE(run.out == c.bytes);
  }
  // From an empty folder, so that the disk provider adds nothing.
  const KupsCatRun env =
      KupsCat(dir_.MakeDir("empty"), "--wd '" + deploy_ + "' --env --ls 'DATA/*' --ls '*'");
  EXPECT_EQ(env.status, 0);
  // Names come without their folder, a folder ends in a slash, and x.bin appears once although two
  // projects hold it.
  EXPECT_EQ(env.out, "root=" + root_ + "\nkind=solution\nname=sol\nversion=1.0.0.0\ndeploy=" +
                         deploy_ + "\nx.bin\nDATA/\nloose.txt\nm.dat\ns.bin\nz.bin\n");
}

TEST_F(KupsCatTest, ChangedBytesFailTheCheck) {
  Solution();
  // "LOOSE" is as long as "loose", so a comparison of sizes would not notice the change; only the
  // content differs.
  dir_.Write("KUPS/projects/one/releases/0.0.0.1/deploy/loose.txt", "LOOSE");
  EXPECT_EQ(KupsCat(dir_.path(), "--wd '" + deploy_ + "' --check loose.txt").status, 1);
  EXPECT_EQ(KupsCat(dir_.path(), "--wd '" + deploy_ + "' --check DATA/x.bin").status, 0);
}

TEST_F(KupsCatTest, UnservableReleaseIsMarkedForRepair) {
  Solution();
  // Only the archive of "three" goes. DATA/x.bin comes from "one" and is still intact, yet the run
  // must fail as a whole and serve nothing.
  std::filesystem::remove(root_ + "/projects/three/filearchives/0.0.0.3/Archive_1.kaf.dat");
  std::filesystem::remove(root_ + "/projects/three/filearchives/0.0.0.3/Archive_1.kaf");
  const std::string log = dir_ / "log.txt";
  const KupsCatRun run = KupsCat(dir_.path(), "--wd '" + deploy_ + "' DATA/x.bin", log);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.empty());
  EXPECT_TRUE(std::filesystem::exists(release_ + "/SOFT_REPAIR"));
  EXPECT_NE(Slurp(log).find("Failed to initialize Kups library."), std::string::npos);
}

TEST_F(KupsCatTest, FailedOpenFallsThroughToTheDisk) {
  // "stored" has 6 bytes but is listed with 5, and this mismatch is what makes the open fail.
  ASSERT_TRUE(Tree(R"({"project":"game","version":"0.0.0.1","files":[)"
                   R"({"path":"n.bin","kind":"none","data":"stored","listed_size":5}]})"));
  const std::string release = root_ + "/projects/game/releases/0.0.0.1";
  const std::string work = dir_.MakeDir("work");
  dir_.Write("work/n.bin", "loose copy");
  // Run from the folder that holds the loose n.bin, so the relative name finds it on disk once the
  // archived one has failed.
  const KupsCatRun run = KupsCat(work, "--wd '" + release + "/deploy' n.bin");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "loose copy");
  EXPECT_TRUE(std::filesystem::exists(release + "/SOFT_REPAIR"));
}

TEST_F(KupsCatTest, HostileArgumentsAreRefused) {
  Solution();
  // None of these folders is created; they reach the program only as text.
  const std::string directories[] = {
      "/x/KUPS/projects/p/releases/", std::string(300, 'd') + "/KUPS/projects/p/releases/0.0.0.1",
      "/KUPS/x/KUPS/projects/none/releases/0.0.0.1"};
  for (const std::string& wd : directories) {
    EXPECT_EQ(KupsCat(dir_.path(), "--wd '" + wd + "' --env").status, 1) << wd;
  }
  // DATA/../loose.txt would lead to an existing file if it were resolved, so the empty output
  // shows that the path is refused as written.
  const KupsCatRun run =
      KupsCat(dir_.path(), "--wd '" + deploy_ + "' ../one/x DATA/../loose.txt");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.empty());
}

}  // namespace
}  // namespace Kest
