/*
 * Pins down the exact text rules of the path functions, most of them through one table of inputs
 * and outputs that Apply runs. The functions in the table work on the text alone, and the absolute
 * inputs there need nothing on disk. A second test ties relative paths to the process's current
 * directory. The last one feeds very long inputs to check that the same rules hold at any length.
 */
#include "patcher/base/Path.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace Kest {
namespace {

struct PathCase {
  const char* function;
  std::string first;
  std::string second;  // Join only
  std::string expected;
};

// The function is chosen by name, and a name that matches none of the tests falls through to
// MakeAbsolute. A misspelt row would therefore test the wrong function.
std::string Apply(const PathCase& row) {
  const std::string function = row.function;
  if (function == "Normalise") return Path::Normalise(row.first);
  if (function == "IsRoot") return Path::IsRoot(row.first) ? "true" : "false";
  if (function == "Join") return Path::Join(row.first, row.second);
  if (function == "GetParent") return Path::GetParent(row.first);
  if (function == "GetFileName") return Path::GetFileName(row.first);
  return Path::MakeAbsolute(row.first);
}

TEST(PatchPath, TextFunctions) {
  // The length is given because construction from a plain literal would stop at the zero byte and
  // leave just "a".
  const std::string nul("a\0b/", 4);
  // Normalise turns backslashes into slashes and drops one trailing slash, not all of them:
  // "a/b//" becomes "a/b/". A root keeps its slash, and any character before a colon counts as a
  // drive. MakeAbsolute never climbs above the root, so "C:/a/../../b" gives "C:/b", and it keeps
  // empty components, as in "/a//b".
  const std::vector<PathCase> table = {
      {"Normalise", "C:\\", "", "C:/"},
      {"Normalise", "C:", "", "C:/"},
      {"Normalise", "/", "", "/"},
      {"Normalise", "a/b/", "", "a/b"},
      {"Normalise", "a/b//", "", "a/b/"},
      {"Normalise", "a\\b\\c", "", "a/b/c"},
      {"Normalise", "", "", ""},
      {"Normalise", "//", "", "/"},
      {"Normalise", "\\\\", "", "/"},
      {"Normalise", "?:", "", "?:/"},
      {"Normalise", nul, "", std::string("a\0b", 3)},
      {"IsRoot", "C:", "", "true"},
      {"IsRoot", "C:/", "", "true"},
      {"IsRoot", "C:\\", "", "true"},
      {"IsRoot", "/", "", "true"},
      {"IsRoot", "1:", "", "true"},
      {"IsRoot", "C:/x", "", "false"},
      {"IsRoot", "//", "", "false"},
      {"IsRoot", "", "", "false"},
      {"IsRoot", "C:x", "", "false"},
      {"Join", "", "a/b", "a/b"},
      {"Join", "a", "", "a"},
      {"Join", "C:/", "x", "C:/x"},
      {"Join", "C:", "x", "C:/x"},
      {"Join", "a", "/b", "a//b"},
      {"Join", "a\\", "b\\", "a/b"},
      {"Join", "/", "/", "//"},
      {"GetParent", "C:/x", "", "C:/"},
      {"GetParent", "C:/", "", "C:/"},
      {"GetParent", "x", "", ""},
      {"GetParent", "/x", "", "/"},
      {"GetParent", "/", "", "/"},
      {"GetParent", "a/b/c/", "", "a/b"},
      {"GetParent", "a\\b", "", "a"},
      {"GetFileName", "C:/dir/file.txt", "", "file.txt"},
      {"GetFileName", "C:/", "", ""},
      {"GetFileName", "name", "", "name"},
      {"GetFileName", "a/b/", "", "b"},
      {"MakeAbsolute", "C:/a/../../b", "", "C:/b"},
      {"MakeAbsolute", "/..", "", "/"},
      {"MakeAbsolute", "C:/a/./b/", "", "C:/a/b"},
      {"MakeAbsolute", "", "", ""},
      {"MakeAbsolute", "C:", "", "C:/"},
      {"MakeAbsolute", "/a/b/..", "", "/a"},
      {"MakeAbsolute", "/a//b", "", "/a//b"},
      {"MakeAbsolute", "C:\\x\\..\\y", "", "C:/y"},
      {"MakeAbsolute", "/../../a/./..", "", "/"},
  };
  for (const PathCase& row : table) {
    SCOPED_TRACE(std::string(row.function) + "(" + row.first + ", " + row.second + ")");
    EXPECT_EQ(Apply(row), row.expected);
  }
}

TEST(PatchPath, RelativePathsUseTheCurrentDirectory) {
  std::string current;
  ASSERT_TRUE(Platform::GetFileSystem().GetCurrentDirectory(&current));
  EXPECT_EQ(Path::GetCurrentDirectory(), current);
  // "." is dropped and ".." removes the "y" before it, which leaves "x/z" below the current
  // directory.
  EXPECT_EQ(Path::MakeAbsolute("x/./y/../z"), Path::Join(current, "x/z"));
  EXPECT_EQ(Path::MakeAbsolute(".."), Path::GetParent(current));
  const std::string absolute = Path::MakeAbsolute("a\\b");
  EXPECT_EQ(absolute.find('\\'), std::string::npos);
  EXPECT_EQ(absolute.front(), '/');
}

TEST(PatchPath, LongAndOddTextNeverFails) {
  const std::string slashes(65536, '/');
  const std::string backslashes(65536, '\\');
  std::string components;
  // Each round adds five characters with both kinds of separator, 40960 in all.
  for (int i = 0; i < 8192; ++i) components += "..\\x/";
  for (const std::string& text : {slashes, backslashes, components}) {
    // Each input ends in a separator, and exactly one is removed whatever the length.
    EXPECT_EQ(Path::Normalise(text).size(), text.size() - 1);
    EXPECT_LE(Path::GetParent(text).size(), text.size());
    const std::string normal = Path::Normalise(text);
    // Join normalises both parts first. The text made of slashes still ends in one afterwards, so
    // no separator is added for it.
    EXPECT_EQ(Path::Join(text, text), normal + (normal.back() == '/' ? "" : "/") + normal);
    const std::string absolute = Path::MakeAbsolute(text);
    EXPECT_EQ(absolute.find(".."), std::string::npos);
  }
  EXPECT_EQ(Path::MakeAbsolute(slashes), std::string(65535, '/'));
  // The first ".." stays at the root, and each later one removes the "x" before it. Only the last
  // "x" is left.
  EXPECT_EQ(Path::MakeAbsolute("/" + components), "/x");
}

}  // namespace
}  // namespace Kest
