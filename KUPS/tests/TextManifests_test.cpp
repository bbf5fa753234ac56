/*
 * Checks the text manifests by writing small files and loading them: the line and number readers
 * first, then the solution, configuration, package and patch manifests built of such lines. The
 * fixture gives a test its own temporary folder and log capture; tables of cases pair a text with
 * the expected result and a piece of the expected log or error message. Failing loads are checked
 * for what they keep as well as for their result, since rows read before the bad line stay. The
 * later tests load the same rows in several orders and compare the results, then compare the CPU
 * time of ascending and descending input.
 */
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/PackageManifest.h"
#include "KUPS/Common/SolutionManifest.h"
#include "KUPS/Common/TextFileHelper.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Common {
namespace {

// The members are built anew for each test, so files and captured lines of one test are not seen
// by another. Tests that loop over cases add a local capture, because log_ would still hold the
// lines of earlier cases.
class TextManifestsTest : public ::testing::Test {
 protected:
  // With the default name a second call in the same test goes to the same path, so a loop has to
  // load one text before it writes the next. The returned path is what the loaders take.
  std::string Write(const std::string& text, const char* name = "manifest") {
    return dir_.Write(name, text);
  }
  bool Logged(const std::string& text) const {
    CapturedLog::Line line;
    return log_.Find(text, &line);
  }
  // Joins the header, the solution's name and version, and the two lists. Both lists bring their
  // own count line, so a case can give a wrong count or leave a list out; replacing head changes
  // the magic line or the file version alone.
  static std::string Solution(const std::string& projects, const std::string& configurations,
                              const std::string& head = "KUPS Solution Manifest\n1.0.0.0\n") {
    return head + "sln\n1.2.3.4\n" + projects + configurations;
  }

  Kest::TestSupport::TempDir dir_;
  LogEverything levels_;
  CapturedLog log_;
};

TEST_F(TextManifestsTest, LinesSplitAtTheirRoom) {
  // The room of 1024 counts the terminating zero, so one read gives at most 1023 characters. 1500
  // therefore comes back as 1023 and then 477, the rest of the line being handed out as if it were
  // a line of its own.
  const std::string long1500(1500, 'x');
  // This line fills the room exactly. If its CR LF were left for the next read, that read would
  // give an empty line and every later expectation would be off by one.
  const std::string exact(1023, 'y');
  FILE* file = std::fopen(Write(long1500 + "\r\n" + exact + "\r\n" + "a\rb\r\nlast").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::string text;
  ASSERT_EQ(TextFileHelper::ReadString(file, &text, 1024), kSOk);
  EXPECT_EQ(text, std::string(1023, 'x'));
  ASSERT_EQ(TextFileHelper::ReadString(file, &text, 1024), kSOk);
  EXPECT_EQ(text, std::string(477, 'x'));
  ASSERT_EQ(TextFileHelper::ReadString(file, &text, 1024), kSOk);
  EXPECT_EQ(text, exact);  // 1023 characters and CR LF are one line
  ASSERT_EQ(TextFileHelper::ReadString(file, &text, 1024), kSOk);
  // A CR in the middle is data; it is dropped only as part of the line's end.
  EXPECT_EQ(text, "a\rb");
  ASSERT_EQ(TextFileHelper::ReadString(file, &text, 1024), kSOk);
  // The last line has no line end and still counts as a line.
  EXPECT_EQ(text, "last");
  // At the end the text keeps what it held.
  ASSERT_EQ(TextFileHelper::ReadString(file, &text, 1024), kSOk);
  EXPECT_EQ(text, "last");
  // ReadString gives the same result at the end of the file as for a line, and the old text stays.
  // A caller that must tell the two apart needs ReadLine, which reports the end through atEnd.
  bool atEnd = false;
  EXPECT_EQ(TextFileHelper::ReadLine(file, &text, 1024, &atEnd), kSOk);
  EXPECT_TRUE(atEnd);
  std::fclose(file);
}

TEST_F(TextManifestsTest, NumbersConvertAsStrtoul) {
  struct Case {
    const char* line;
    HRESULT result;
    uint32_t value;
  };
  // The prefix selects the base: 0x10 is 16 and 010 is octal 8. A minus sign wraps in 32 bits, so
  // -3 is 0xFFFFFFFD, while a positive number too large stops at the maximum: 99999999999 gives
  // 0xFFFFFFFF, where cutting it to 32 bits would give 1215752191. A line without digits is a
  // failure, not a zero.
  const Case cases[] = {
      {"0x10", kSOk, 16},         {"010", kSOk, 8},         {"  42abc", kSOk, 42},
      {"-1", kSOk, 0xFFFFFFFFu},  {"-3", kSOk, 0xFFFFFFFDu}, {"4294967295", kSOk, 0xFFFFFFFFu},
      {"99999999999", kSOk, 0xFFFFFFFFu}, {"text", kEFail, 0}, {"", kEFail, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FILE* file = std::fopen(Write(std::string(c.line) + "\n").c_str(), "rb");
    // Starts at zero, which is also the value expected of the failing lines, so those cases hold
    // whether the reader leaves the value alone or clears it.
    uint32_t value = 0;
    EXPECT_EQ(TextFileHelper::ReadUint32(file, &value), c.result);
    EXPECT_EQ(value, c.value);
    std::fclose(file);
  }
}

TEST_F(TextManifestsTest, SolutionManifestCases) {
  // After the count of 2, a project takes four lines: name, version, priority and one more number.
  // The names are out of order and the priorities are written in hex and octal, so the checks at
  // the end can see both the sorting and the conversion.
  const std::string projects = "2\nb\n0.0.0.2\n0x10\n1\nA\n0.0.0.1\n010\n0\n";
  // One configuration named full, a number, then a count of 2 with its projects. It lists a while
  // the project is spelled A, so a sound load also needs references to be matched without regard
  // to case.
  const std::string configurations = "1\nfull\n3\n2\nb\na\n";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* logged;
  };
  // The cases differ from a sound text in one place where they can. Project counts of -3 and abc
  // still load here, whereas a priority without digits fails. Names that match apart from case are
  // duplicates, both among the projects and inside a configuration. Names such as "..", "/etc" and
  // "C:x" are refused wherever a name is read: project, configuration or listed project.
  const Case cases[] = {
      {"sound", Solution(projects, configurations), true, "Succeeded"},
      {"lower-case magic", Solution(projects, configurations, "kups solution manifest\n1.0.0.0\n"),
       true, "Succeeded"},
      {"crlf", "KUPS Solution Manifest\r\n1.0.0.0\r\nsln\r\n1.2.3.4\r\n0\r\n0\r\n", true,
       "Succeeded"},
      {"file version", Solution(projects, configurations, "KUPS Solution Manifest\n1.0.0.1\n"),
       false, "File version mismatch"},
      {"bad magic", Solution(projects, configurations, "KUPS Solution\n1.0.0.0\n"), false,
       "does not match expected"},
      {"no projects", Solution("0\n", "0\n"), true, "Succeeded"},
      {"negative count", Solution("-3\n", "0\n"), true, "Succeeded"},
      {"text count", Solution("abc\n", "0\n"), true, "Succeeded"},
      {"priority without digits", Solution("1\na\n0.0.0.1\nhigh\n0\n", "0\n"), false,
       "Failed to read priority"},
      {"projects differing in case", Solution("2\na\n0.0.0.1\n0\n0\nA\n0.0.0.1\n0\n0\n", "0\n"),
       false, "Failed to add project"},
      {"unknown project", Solution(projects, "1\nfull\n0\n1\nc\n"), false,
       "Configuration references unknown project.  Add projects before configurations."},
      {"duplicate in configuration", Solution(projects, "1\nfull\n0\n2\na\nA\n"), false,
       "Duplicate project in configuration"},
      {"ends after the projects", Solution(projects, ""), false,
       "fgets failed while reading project count"},
      {"unsafe project", Solution("1\n..\n0.0.0.1\n0\n0\n", "0\n"), false, "Unsafe name \"..\""},
      {"unsafe configuration", Solution(projects, "1\n/etc\n0\n0\n"), false,
       "Unsafe name \"/etc\""},
      {"unsafe listed project", Solution(projects, "1\nfull\n0\n1\nC:x\n"), false,
       "Unsafe name \"C:x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for this case alone, so that a message logged by an earlier case cannot satisfy
    // the search below.
    CapturedLog log;
    SolutionManifest manifest;
    EXPECT_EQ(manifest.Load(Write(c.text)) == kSOk, c.ok);
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find(c.logged, &line));
  }
  SolutionManifest manifest;
  ASSERT_EQ(manifest.Load(Write(Solution(projects, configurations))), kSOk);
  EXPECT_EQ(manifest.mName, "sln");
  EXPECT_EQ(manifest.mVersion, 0x01020304u);
  ASSERT_EQ(manifest.mProjects.size(), 2u);
  // A comes before b although the file lists b first, so the priorities below are 010 (8) and then
  // 0x10 (16).
  EXPECT_EQ(manifest.mProjects[0].name, "A");
  EXPECT_EQ(manifest.mProjects[0].priority, 8u);
  EXPECT_EQ(manifest.mProjects[1].priority, 16u);
  ASSERT_EQ(manifest.mConfigurations.size(), 1u);
  // The list is sorted as well, and keeps the configuration's own spelling a rather than the
  // project's A.
  EXPECT_EQ(manifest.mConfigurations[0].projects, (std::vector<std::string>{"a", "b"}));
  std::vector<SolutionProject> gathered;
  // This overload takes a configuration's name, matched without regard to case, and collects the
  // records of the projects it lists. The overload used further down takes project names directly.
  EXPECT_EQ(SolutionManifestHelper::GatherProjects("FULL", manifest, gathered), kSOk);
  EXPECT_EQ(gathered.size(), 2u);
  EXPECT_EQ(SolutionManifestHelper::GatherProjects("none", manifest, gathered), kEFail);
  // Emptied so that the size checked next counts the records of that call alone.
  gathered.clear();
  EXPECT_EQ(SolutionManifestHelper::GatherProjects(std::vector<std::string>{"b", "B"}, manifest,
                                                   gathered),
            kSOk);
  EXPECT_EQ(gathered.size(), 2u);  // a name given twice gives its record twice
  EXPECT_EQ(SolutionManifestHelper::GatherProjects(std::vector<std::string>{"z"}, manifest,
                                                   gathered),
            kEFail);
}

TEST_F(TextManifestsTest, ConfigurationManifestCases) {
  const std::string head = "KUPS Configuration Manifest\r\n1.0.0.0\r\nbase\r\n";
  struct Case {
    const char* name;
    std::string text;
    const char* failure;  // null: loads
  };
  // Load returns null for success and otherwise an error whose message is searched for the given
  // piece. Names are numbered from 0: with a count of 3 and only a in the file, the first one
  // missing is name 1 of 3. Unlike the solution's project count, a count without digits is a
  // failure here.
  const Case cases[] = {
      {"sound", head + "2\r\na\r\nb\r\n", nullptr},
      {"lower-case magic", "kups configuration manifest\n1.0.0.0\nbase\n0\n", nullptr},
      {"magic", "KUPS Config\n1.0.0.0\nbase\n0\n", "Magic string does not match"},
      {"version", "KUPS Configuration Manifest\n1.0.0.1\nbase\n0\n", "File version mismatch"},
      {"count without digits", head + "many\r\n", "Failed to read project count"},
      {"truncated", head + "3\r\na\r\n", "Failed to read project name 1 of 3"},
      {"largest count, one name", head + "4294967295\r\na\r\n",
       "Failed to read project name 1 of 4294967295"},
      {"unsafe project", head + "1\r\n..\r\n", "Failed to read project name 0 of 1"},
      {"unsafe name", "KUPS Configuration Manifest\n1.0.0.0\na/b\n0\n",
       "Failed to read configuration name"},
      {"missing file", "", "Failed to open configuration file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text stands for a file that does not exist: nothing is written and the path leads
    // nowhere.
    const std::string path = c.text.empty() ? dir_ / "absent" : Write(c.text);
    ConfigurationManifest manifest;
    ErrorPtr failure = manifest.Load(path);
    if (c.failure == nullptr) {
      EXPECT_EQ(failure, nullptr);
      continue;
    }
    ASSERT_NE(failure, nullptr);
    // The code is 4 for each failure in the table, so only the message tells the causes apart.
    EXPECT_EQ(failure->code, 4);
    EXPECT_NE(failure->Message().find(c.failure), std::string::npos) << failure->Message();
  }
}

TEST_F(TextManifestsTest, ConfigurationManifestSavesCrLf) {
  ConfigurationManifest manifest;
  manifest.mName = "base";
  // Added out of order on purpose; the saved file must list a before b.
  EXPECT_EQ(manifest.AddProject("b"), kSOk);
  EXPECT_EQ(manifest.AddProject("a"), kSOk);
  const std::string path = dir_ / "configurationmanifest";
  ASSERT_EQ(manifest.Save(path), kSOk);
  const std::string expected = dir_.Write("expected",
                                          "KUPS Configuration Manifest\r\n1.0.0.0\r\nbase\r\n2\r\na\r\nb\r\n");
  // Compares the bytes. Loading the file again could not show that CR LF was written, because the
  // loader accepts a bare LF too.
  EXPECT_EQ(std::system(("cmp -s '" + path + "' '" + expected + "'").c_str()), 0);
  ConfigurationManifest loaded;
  ASSERT_EQ(loaded.Load(path), nullptr);
  EXPECT_EQ(loaded.mProjects, (std::vector<std::string>{"a", "b"}));

  ConfigurationManifest names;
  EXPECT_EQ(names.AddProject("app"), kSOk);
  // Here case does matter: App and app are two entries, and App sorts first because capitals
  // precede small letters in ASCII. Only the exact repeat is refused, and the list stays as it
  // was.
  EXPECT_EQ(names.AddProject("App"), kSOk);
  EXPECT_EQ(names.AddProject("app"), kEFail);
  EXPECT_TRUE(Logged("Kest::KUPS::Common::ConfigurationManifest::AddProject: Duplicate entry"));
  EXPECT_EQ(names.mProjects, (std::vector<std::string>{"App", "app"}));
  // An HRESULT that reports a failure is negative. The parent folder does not exist, and Save does
  // not create it.
  EXPECT_LT(manifest.Save((dir_ / "no/such/folder/x")), 0);
}

TEST_F(TextManifestsTest, PackageManifestCases) {
  PackageManifest manifest;
  ASSERT_EQ(manifest.Load(Write("a,b,1,2,3\r\n\r\n/x/a.dll,bin1,0,10,7,extra\r\n"
                                "/x/b.dll,BIN1,10,20,0\r\n/x/c.dll,bin2,0,5,0\r\n")),
            kSOk);
  ASSERT_EQ(manifest.mRows.size(), 3u);  // line 1 is never parsed
  PackageManifest::Entry entry;
  ASSERT_EQ(manifest.Find("/X/A.DLL", &entry), kSOk);
  EXPECT_EQ(entry.package, "bin1");
  EXPECT_EQ(entry.size, 10u);
  EXPECT_EQ(entry.fifth, 7u);  // "7,extra" converts as atoi
  PackageManifest::Package package;
  ASSERT_EQ(manifest.FindPackage("bin1", &package), kSOk);
  // bin1 and BIN1 are one package, so the total is 10 + 20.
  EXPECT_EQ(package.totalSize, 30u);
  EXPECT_EQ(manifest.Find("/x/none", &entry), kEFail);
  EXPECT_EQ(manifest.FindPackage("none", &package), kEFail);

  // Each row has size 1: the package's total counts the rows kept.
  struct Case {
    const char* name;
    const char* rows;  // after "/x/a.dll,bin,0,1,0"
    const char* logged;
    size_t kept;
    size_t maxRows = PackageManifest::kAnyRows;
  };
  // A row needs four commas. The first line that fails ends the load, so kept counts the good rows
  // before it, including /x/a.dll from the common start. In "bad line after good ones" these are
  // a.dll, c and b; the sound row e after the bad one is not taken.
  const Case cases[] = {
      {"three commas", "/x/a,bin,0,1", "Failure while parsing", 1},
      {"duplicate file", "/X/A.dll,bin,0,1,0", "Failed to add a file.", 1},
      {"unsafe package", "/x/z,../bin,0,1,0", "Failure while parsing", 1},
      {"package with a folder", "/x/z,a/bin,0,1,0", "Failure while parsing", 1},
      {"bad line after good ones", "/x/c,bin,0,1,0\n/x/b,bin,0,1,0\n/x/d,bin\n/x/e,bin,0,1,0",
       "Failure while parsing", 3},
      // The first repeated line ends the rows, before a later bad line.
      {"duplicate before a bad line", "/x/m,bin,0,1,0\n/X/M,bin,0,1,0\n/x/b,bin,0,1,0\nbad",
       "Failed to add a file.", 2},
      {"duplicate sorting after later rows", "/x/z,bin,0,1,0\n/x/b,bin,0,1,0\n/X/Z,bin,0,1,0\n"
       "/x/c,bin,0,1,0\n/x/b,bin,0,1,0",
       "Failed to add a file.", 3},
      // A row past the bound is a bad line; the header and blank lines are
      // not rows.
      {"one row past the bound", "\n/x/b,bin,0,1,0\n\n/x/c,bin,0,1,0\n/x/d,bin,0,1,0",
       "more rows than allowed in \"", 3, 3},
      {"bound of no row", "", "more rows than allowed in \"", 0, 0},
      {"duplicate before the bound's line", "/X/A.DLL,bin,0,1,0\n/x/c,bin,0,1,0",
       "Failed to add a file.", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    PackageManifest failing;
    // The trailing newline turns empty rows into a blank line, so the case with a bound of 0 fails
    // on /x/a.dll itself.
    EXPECT_EQ(failing.Load(Write(std::string("header\n/x/a.dll,bin,0,1,0\n") + c.rows + "\n"),
                           c.maxRows),
              kEFail);
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find(c.logged, &line));
    const auto lines = log.Lines();
    // The number of lines containing "Fail" must be exactly one, which also means that the message
    // about too many rows has to contain that word.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const CapturedLog::Line& l) {
                              return l.message.find("Fail") != std::string::npos;
                            }),
              1);  // the first failure only
    EXPECT_EQ(failing.mRows.size(), c.kept);  // what came before stays
    // A package exists only through its rows: when no row was kept, there must be no package left
    // behind either.
    ASSERT_EQ(failing.mPackages.size(), c.kept > 0 ? 1u : 0u);
    if (c.kept > 0) { EXPECT_EQ(failing.mPackages[0].totalSize, c.kept); }
  }
  {
    PackageManifest bounded;
    // Two rows with a bound of two: the bound is the number allowed, not the first number refused.
    EXPECT_EQ(bounded.Load(Write("header\n/x/a,bin,0,1,0\n/x/b,bin,0,1,0\n"), 2), kSOk);
    EXPECT_EQ(bounded.mRows.size(), 2u);
  }
  // A second load adds to the rows; a file they hold is a duplicate.
  EXPECT_EQ(manifest.Load(Write("h\r\n/x/new,bin3,0,4,0\r\n/X/B.DLL,bin1,0,1,0\r\n/x/z,bin3,0,1,0\r\n")),
            kEFail);
  EXPECT_EQ(manifest.mRows.size(), 4u);
  // /x/new was added before the duplicate stopped the load, and /x/z after it was not, so the
  // total is 4 and not 5.
  ASSERT_EQ(manifest.FindPackage("BIN3", &package), kSOk);
  EXPECT_EQ(package.totalSize, 4u);
  EXPECT_EQ(manifest.Load(dir_ / "absent"), static_cast<HRESULT>(0x80070002u));  // file not found
  // Packages new to a later load sort among the earlier ones; every row,
  // earlier or new, still names its own, as the row spells it.
  ASSERT_EQ(manifest.Load(Write("h\n/x/0,aaa,0,2,0\n/x/1,Bin2,0,3,0\n/x/2,bin15,0,4,0\n")), kSOk);
  ASSERT_EQ(manifest.Add("/x/3", "AA", 0, 5, 0), kSOk);
  const std::pair<const char*, const char*> owners[] = {
      {"/x/a.dll", "bin1"}, {"/x/b.dll", "BIN1"}, {"/x/c.dll", "bin2"}, {"/x/new", "bin3"},
      {"/x/0", "aaa"},      {"/x/1", "Bin2"},     {"/x/2", "bin15"},    {"/x/3", "AA"}};
  for (const auto& [file, owner] : owners) {
    SCOPED_TRACE(file);
    ASSERT_EQ(manifest.Find(file, &entry), kSOk);
    EXPECT_EQ(entry.package, owner);
  }
  std::vector<std::string> totals;
  for (const PackageManifest::Package& p : manifest.mPackages)
    totals.push_back(p.name + "=" + std::to_string(p.totalSize));
  // Packages sort without regard to case and character by character, so bin15 comes before bin2.
  // bin2 holds 5 from /x/c.dll and 3 from the row that spells it Bin2; the package keeps the first
  // spelling while the row keeps its own.
  EXPECT_EQ(totals, (std::vector<std::string>{"AA=5", "aaa=2", "bin1=30", "bin15=4", "bin2=8",
                                              "bin3=4"}));
}

// Rows in any order load as adding them one by one in line order would:
// the same rows, and each package spelled as its first line spells it. A
// patch manifest's rows load the same in any order too, and the first
// repeated line fails it, wherever its first spelling lies.
TEST_F(TextManifestsTest, PackageManifestRowsLoadTheSameInAnyOrder) {
  std::vector<std::string> rows;
  for (int i = 0; i < 500; ++i) {
    // The capital F alternates by i % 2 and the package's spelling changes by i % 3, so a sort
    // that minds case would give another order. As 3 and 7 have no common factor, each of the
    // seven packages occurs in both spellings.
    char row[80];
    std::snprintf(row, sizeof row, "/Data/%s%04d.dat,%s%d,%d,%d,%d", i % 2 ? "F" : "f", i,
                  i % 3 ? "bin" : "BIN", i % 7, i * 10, i + 1, i % 5);
    rows.push_back(row);
  }
  // Flattens the rows to text, with the package as the row spells it, so that whole manifests can
  // be compared at once.
  const auto entries = [](const PackageManifest& manifest) {
    std::vector<std::string> text;
    for (const PackageManifest::Row& e : manifest.mRows) {
      text.push_back(e.file + "," + manifest.PackageOf(e) + "," + std::to_string(e.offset) + "," +
                     std::to_string(e.size) + "," + std::to_string(e.fifth));
    }
    return text;
  };
  const auto packages = [](const PackageManifest& manifest) {
    std::vector<std::string> text;
    for (const PackageManifest::Package& p : manifest.mPackages)
      text.push_back(p.name + "=" + std::to_string(p.totalSize));
    return text;
  };
  std::vector<std::string> ascending;
  std::vector<std::string> patchAscending;
  // Ascending has to come first, because its results are what the other two orders are compared
  // with.
  for (const char* order : {"ascending", "descending", "shuffled"}) {
    SCOPED_TRACE(order);
    std::vector<std::string> ordered = rows;
    if (order[0] == 'd') std::reverse(ordered.begin(), ordered.end());
    if (order[0] == 's') {
      // A fixed sequence of swaps: the result is a permutation of the rows whatever the
      // multiplier, and the same in every run, so a failure can be repeated.
      for (size_t i = 0; i < ordered.size(); ++i)
        std::swap(ordered[i], ordered[(i * 7919) % ordered.size()]);
    }
    std::string text = "packagemanifest\r\n";
    PackageManifest added;
    for (const std::string& row : ordered) {
      text += row + "\r\n";
      size_t c[4];
      // Finds the four commas, each search starting one past the comma before. In
      // "/Data/f0000.dat,BIN0,0,1,0" they lie at 15, 20, 22 and 24. The numbers need no end
      // position, since stoul stops at the next comma.
      for (size_t i = 0, from = 0; i < 4; from = c[i++] + 1) c[i] = row.find(',', from);
      ASSERT_EQ(added.Add(row.substr(0, c[0]), row.substr(c[0] + 1, c[1] - c[0] - 1),
                          std::stoul(row.substr(c[1] + 1)), std::stoul(row.substr(c[2] + 1)),
                          std::stoul(row.substr(c[3] + 1))),
                kSOk);
    }
    PackageManifest loaded;
    ASSERT_EQ(loaded.Load(Write(text)), kSOk);
    EXPECT_EQ(entries(loaded), entries(added));
    // Compared with the one-by-one manifest of the same order, not across orders, because the
    // first line decides the spelling: package 0 is BIN0 when row 0 comes first, but bin0 in
    // descending order, where row 497 comes first.
    EXPECT_EQ(packages(loaded), packages(added));
    if (order[0] == 'a') ascending = entries(loaded);
    EXPECT_EQ(entries(loaded), ascending);

    // The same files as patch rows: "name,source,destination,size,flags".
    std::string patchText = "app\r\n0.0.0.1,0.0.0.3\r\n";
    for (const std::string& row : ordered) {
      // The name without its slash, a source by the number's last digit,
      // the size as the package row's.
      size_t c[4];
      for (size_t i = 0, from = 0; i < 4; from = c[i++] + 1) c[i] = row.find(',', from);
      patchText += row.substr(1, c[0] - 1) + ",0.0.0." + row.substr(c[0] - 5, 1) + ",0.0.0.3," +
                   row.substr(c[2] + 1, c[3] - c[2] - 1) + ",16\r\n";
    }
    PatchManifest patch;
    ASSERT_EQ(patch.Load(Write(patchText)), kSOk);
    std::vector<std::string> patchRows;
    for (const PatchManifest::Entry& e : patch.mRows) {
      patchRows.push_back(e.name + "," + std::to_string(e.sourceVersion) + "," +
                          std::to_string(e.destinationVersion) + "," + std::to_string(e.size) +
                          "," + std::to_string(e.flags));
    }
    if (order[0] == 'a') patchAscending = patchRows;
    EXPECT_EQ(patchRows, patchAscending);
    ASSERT_EQ(patchRows.size(), rows.size());
    EXPECT_TRUE(std::is_sorted(patch.mRows.begin(), patch.mRows.end(),
                               [](const PatchManifest::Entry& a, const PatchManifest::Entry& b) {
                                 return LessNoCase{}(a.name, b.name);
                               }));
    EXPECT_EQ(patchRows.front(), "Data/f0000.dat,0,3,1,16");

    // Two repeats, in other letter cases, after the rows: the first fails.
    CapturedLog log;
    PatchManifest repeated;
    EXPECT_EQ(repeated.Load(Write(patchText + "DATA/F0250.DAT,0.0.0.1,0.0.0.3\r\n"
                                              "data/f0001.dat,0.0.0.1,0.0.0.3\r\n")),
              kEFail);
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find("Duplicate entry for \"DATA/F0250.DAT\" while parsing \"", &line));
    EXPECT_NE(line.message.find("line 503."), std::string::npos) << line.message;
    EXPECT_EQ(repeated.mRows.size(), rows.size());
  }
}

// Rows in descending order cost about what ascending ones do: inserting
// each row at its place would move every row read before it (CPU time of
// this thread, so that a busy machine does not count).
TEST_F(TextManifestsTest, DescendingRowsLoadAboutAsFastAsAscendingOnes) {
  // With an insertion at the front for each row, descending input would take 50000 * 49999 / 2,
  // about 1.25 billion moves, which stands out clearly against the time of a sorted load.
  constexpr int kRows = 50000;
  // Pads to seven digits so that the order of the text is the order of the numbers; unpadded, 10
  // would sort before 9. A number of more than seven digits would make the length wrap around.
  const auto number = [](int n) {
    std::string digits = std::to_string(n);
    return std::string(7 - digits.size(), '0') + digits;
  };
  struct Case {
    const char* name;
    std::string head;
    std::function<std::string(int n)> row;
    std::function<bool(const std::string& path)> load;
  };
  const Case cases[] = {
      {"package manifest", "packagemanifest\r\n",
       [&](int n) {
         return "/Data/Folder/File" + number(n) + ".dat,BIN" + std::to_string(n % 7) + ",0," +
                std::to_string(n % 5) + ",0\r\n";
       },
       [](const std::string& path) { return PackageManifest().Load(path) == kSOk; }},
      {"patch manifest", "app\r\n0.0.0.1,0.0.0.3\r\n",
       [&](int n) {
         return "Data/Folder/File" + number(n) + ".dat,0.0.0.1,0.0.0.3," + std::to_string(n % 7) +
                "," + std::to_string(n % 5) + "\r\n";
       },
       [](const std::string& path) { return PatchManifest().Load(path) == kSOk; }},
  };
  const auto cpuSeconds = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexed by the bool of the loop below: 0 is ascending, 1 is descending.
    double seconds[2] = {};
    for (const bool descending : {false, true}) {
      std::string text = c.head;
      for (int i = 0; i < kRows; ++i) text += c.row(descending ? kRows - 1 - i : i);
      const std::string path = Write(text, descending ? "descending" : "ascending");
      // The clock starts after the text is built and written, so only the load is measured.
      const double start = cpuSeconds();
      ASSERT_TRUE(c.load(path));
      seconds[descending] = cpuSeconds() - start;
    }
    // The factor leaves room for ordinary differences between runs, and the constant keeps a very
    // short ascending time from making the limit too tight.
    EXPECT_LT(seconds[1], 3 * seconds[0] + 0.05)
        << "ascending " << seconds[0] << " s, descending " << seconds[1] << " s";
  }
}

TEST_F(TextManifestsTest, PatchManifestCases) {
  PatchManifest manifest;
  ASSERT_EQ(manifest.Load(Write("name\r\n0.0.0.1,0.0.0.3\r\nb/x,0.0.0.1,0.0.0.3\r\n"
                                "a/y,0.0.0.2,0.0.0.3,44\r\nc/z,0.0.0.1,0.0.0.3,9,24\r\n")),
            kSOk);
  EXPECT_EQ(manifest.mName, "name");
  EXPECT_EQ(manifest.mSourceVersion, 1u);
  EXPECT_EQ(manifest.mDestinationVersion, 3u);
  ASSERT_EQ(manifest.mRows.size(), 3u);
  // Rows are sorted by name, so a/y, second in the file, is row 0, and b/x with its three fields
  // is row 1.
  EXPECT_EQ(manifest.mRows[0].name, "a/y");
  EXPECT_EQ(manifest.mRows[0].size, 44u);
  EXPECT_EQ(manifest.mRows[0].flags, 0u);
  EXPECT_EQ(manifest.mRows[1].size, 1u);  // three fields: size 1, flags 0
  EXPECT_EQ(manifest.mRows[1].flags, 0u);
  EXPECT_EQ(manifest.mRows[2].flags, 24u);

  struct Case {
    const char* name;
    std::string text;
    const char* logged;
  };
  const std::string head = "n\n0.0.0.1,0.0.0.3\n";
  const Case cases[] = {
      {"two fields", head + "a,0.0.0.1\n", "Failure while parsing"},
      {"bad src", head + "a,1.2.3,0.0.0.3\n", "Invalid src version \"1.2.3\""},
      {"bad dest", head + "a,0.0.0.1,x\n", "Invalid dest version \"x\""},
      {"empty name", head + ",0.0.0.1,0.0.0.3\n", "Invalid name \"\""},
      {"repeated name", head + "a,0.0.0.1,0.0.0.3\nA,0.0.0.1,0.0.0.3\n", "Duplicate entry for \"A\""},
      {"line 2 without comma", "n\n0.0.0.1\n", "Failure while parsing"},
      {"bad src release", "n\nx,0.0.0.1\n", "Invalid src release version \"x\""},
      {"bad dest release", "n\n0.0.0.1,y\n", "Invalid dest release version \"y\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    PatchManifest failing;
    EXPECT_EQ(failing.Load(Write(c.text)), kEFail);
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find(c.logged, &line));
  }
  // The last name shows that a backslash separates folders as a slash does, so ".." is found
  // between backslashes too. The message quotes the name as it was written.
  for (const char* name : {"..", "/etc", "C:x", "a\\..\\b"}) {
    SCOPED_TRACE(name);
    CapturedLog log;
    PatchManifest failing;
    EXPECT_EQ(failing.Load(Write(head + name + ",0.0.0.1,0.0.0.3\n")), kEFail);
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find(std::string("Invalid name \"") + name + "\"", &line));
  }
}

}  // namespace
}  // namespace Kest::KUPS::Common
