/*
 * Checks the readers of the solution and configuration manifests, which are plain text with one
 * value per line. Load reads a magic line, a file version and a name, then lists that each start
 * with a count. The tests write small manifests to a temporary folder, load them and compare the
 * fields or the logged lines.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/reader/RuntimeManifests.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Reader {
namespace {

class RuntimeManifestsTest : public ::testing::Test {
 protected:
  bool Logged(const std::string& text) const {
    CapturedLog::Line line;
    return log_.Find(text, &line);
  }
  static std::string Solution(const std::string& projects,
                              const std::string& configurations = "0\n",
                              const std::string& version = "1.0.0.0") {
    return "KUPS Solution Manifest\n" + version + "\nsln\n1.2.3.4\n" + projects + configurations;
  }

  Kest::TestSupport::TempDir dir_;
  LogEverything levels_;
  CapturedLog log_;
};

TEST_F(RuntimeManifestsTest, SolutionLoadsSortedProjectsAndConfigurations) {
  SolutionManifest manifest;
  // The header lines end in "\n" and the lists in "\r\n", so both endings are read within one
  // file. The flags value 0x10 is hexadecimal and loads as 16.
  const std::string path = dir_.Write(
      "sm", Solution("2\r\nb\r\n0.0.0.2\r\n5\r\n0x10\r\nA\r\n1.0.0.0\r\n1\r\n0\r\n",
                     "1\r\ncfg\r\n3\r\n2\r\nB\r\na\r\n"));
  ASSERT_EQ(manifest.Load(path.c_str()), kSOk);
  EXPECT_EQ(manifest.mName, "sln");
  EXPECT_EQ(manifest.mVersion, 0x01020304u);
  ASSERT_EQ(manifest.mProjects.size(), 2u);
  EXPECT_EQ(manifest.mProjects[0].name, "A");
  EXPECT_EQ(manifest.mProjects[1].priority, 5u);
  EXPECT_EQ(manifest.mProjects[1].flags, 16u);
  ASSERT_EQ(manifest.mConfigurations.size(), 1u);
  // The file lists B before a. Sorting without regard to case gives a, B, whereas plain byte order
  // would keep B first.
  EXPECT_EQ(manifest.mConfigurations[0].projects, (std::vector<std::string>{"a", "B"}));
}

TEST_F(RuntimeManifestsTest, FailuresLogTheirLines) {
  // The lines run from the innermost failure outwards. In the first case the count promises two
  // projects, so the "0" meant as the configuration count is taken as the second name, and the
  // version after it is read as an empty string. In "project twice", A and a count as the same
  // name.
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> lines;
  } const cases[] = {
      {"count 2, one project", Solution("2\nA\n1.0.0.0\n1\n0\n"),
       {"Kest::KUPS::Reader::ReadKupsVersion: Failed to convert version string \"\".",
        "Failed to read project version", "Failed to load projects"}},
      {"file version 1.0.0.1", Solution("0\n", "0\n", "1.0.0.1"),
       {"File version mismatch", "Failed to load header"}},
      {"unknown project", Solution("1\nA\n1.0.0.0\n1\n0\n", "1\ncfg\n0\n1\nB\n"),
       {"Configuration references unknown project.  Add projects before configurations.",
        "Failed to add configuration", "Failed to load configurations"}},
      {"priority a word", Solution("1\nA\n1.0.0.0\nhigh\n0\n"),
       {"Could not convert string to number", "Failed to read priority"}},
      {"project ..", Solution("1\n..\n1.0.0.0\n1\n0\n"), {"Failed to read project name"}},
      {"project a/b", Solution("1\na/b\n1.0.0.0\n1\n0\n"), {"Failed to read project name"}},
      {"project twice", Solution("2\nA\n1.0.0.0\n1\n0\na\n1.0.0.0\n1\n0\n"),
       {"Failed to add project"}},
      {"bad magic", "KUPS Solution Manifesto\n", {"Magic string does not match"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new log for each case ensures that a line left by an earlier case cannot satisfy this one.
    CapturedLog caseLog;
    SolutionManifest manifest;
    EXPECT_EQ(manifest.Load(dir_.Write("sm", c.text).c_str()), kEFail);
    CapturedLog::Line found;
    for (const std::string& line : c.lines) EXPECT_TRUE(caseLog.Find(line, &found)) << line;
  }
  SolutionManifest manifest;
  EXPECT_EQ(manifest.Load((dir_ / "missing").c_str()), kEFail);
  EXPECT_TRUE(Logged("Failed to open \"" + (dir_ / "missing") + "\"."));
}

TEST_F(RuntimeManifestsTest, ConfigurationCounts) {
  // Counts may be decimal or hexadecimal, and text after the number is ignored. Names are numbered
  // from 0, so a count of 3 with two names fails at name 2. The count 4294967295 appears as -1 in
  // its message.
  struct Case {
    const char* label;
    std::string text;
    bool loads;
    std::vector<std::string> projects;
    const char* message;
  } const cases[] = {
      {"lower-case magic, 0x2", "kups configuration manifest\n1.0.0.0\nc\n0x2\nA\nb\n", true,
       {"A", "b"}, nullptr},
      {"2 and text", "KUPS Configuration Manifest\n1.0.0.0\nc\n2 xyz\nA\nA\n", true, {"A", "A"},
       nullptr},
      {"a word", "KUPS Configuration Manifest\n1.0.0.0\nc\ntwo\nA\n", false, {},
       "Could not convert string to number"},
      {"end before name 2", "KUPS Configuration Manifest\n1.0.0.0\nc\n3\nA\nB\n", false,
       {"A", "B"}, "Failed to read project name 2 of 3"},
      {"count 4294967295", "KUPS Configuration Manifest\n1.0.0.0\nc\n4294967295\nA\n", false,
       {"A"}, "Failed to read project name 1 of -1"},
      {"version 1.0.0.1", "KUPS Configuration Manifest\n1.0.0.1\nc\n0\n", false, {},
       "File version mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConfigurationManifest manifest;
    EXPECT_EQ(manifest.Load(dir_.Write("cm", c.text).c_str()) == kSOk, c.loads);
    // The names are compared after a failed load too: those read before the error stay in
    // mProjects. Duplicates are kept, unlike projects in a solution.
    EXPECT_EQ(manifest.mProjects, c.projects);
    if (c.message != nullptr) {
      EXPECT_TRUE(Logged(c.message));
    }
  }
}

}  // namespace
}  // namespace Kest::KUPS::Reader
