/*
 * Checks that text files of different encodings load as the same UTF-8 text and lines, and that
 * lines can be appended, using real files in a temporary directory. LoadTextFile picks the
 * decoding from the byte order mark, drops the mark and ends the buffer with a NUL;
 * LoadTextFileLines gives the content split into lines. The helpers LinesOf and Loaded turn both
 * results into plain values that the tests compare.
 */
#include "foundation/TextFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "foundation/tests/FilesTestSupport.h"

namespace Kest {
namespace {

using TestSupport::TempDir;

std::vector<std::string> LinesOf(const std::string& path) {
  auto lines = LoadTextFileLines(path.c_str());
  EXPECT_NE(lines, nullptr);
  // A failed load is already recorded above; returning early avoids a null dereference and lets
  // the remaining checks run.
  if (!lines) return {};
  return std::vector<std::string>(lines->GetLines().begin(), lines->GetLines().end());
}

std::string Loaded(const std::string& path) {
  std::vector<char> text;
  EXPECT_TRUE(LoadTextFile(path.c_str(), text));
  EXPECT_FALSE(text.empty());
  // Calling back() on an empty vector is undefined, so an empty buffer is mapped to a value that
  // fails the comparison.
  EXPECT_EQ(text.empty() ? 'x' : text.back(), '\0');
  return text.empty() ? "" : std::string(text.data(), text.size() - 1);
}

TEST(TextFile, LoadsEveryEncodingAsTheSameLines) {
  TempDir dir;
  // Text with a mark, a two-byte, a three-byte and a four-byte character.
  const std::string utf8 = "\xEF\xBB\xBFline \xC3\xA9\r\nzwei \xE2\x82\xAC\n\xF0\x9F\x98\x80 end\n";
  std::string source = dir.Write("utf8.txt", utf8);
  // With an explicit byte order iconv adds no mark of its own. The mark at the front of the source
  // is converted with the text and becomes FF FE or FE FF, which the loader needs to recognise the
  // file.
  for (const char* encoding : {"UTF-16LE", "UTF-16BE"}) {
    SCOPED_TRACE(encoding);
    std::string converted = dir / encoding;
    std::string command = "iconv -f UTF-8 -t " + std::string(encoding) + " " + source + " > " +
                          converted;
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Only the three-byte mark is gone; the carriage return is still there, as line endings are
    // handled when lines are split.
    EXPECT_EQ(Loaded(converted), utf8.substr(3));
    EXPECT_EQ(LinesOf(converted), LinesOf(source));
  }
  EXPECT_EQ(LinesOf(source),
            (std::vector<std::string>{"line \xC3\xA9", "zwei \xE2\x82\xAC", "\xF0\x9F\x98\x80 end", ""}));
  std::string lf = dir.Write("lf.txt", "line \xC3\xA9\nzwei \xE2\x82\xAC\n\xF0\x9F\x98\x80 end\n");
  EXPECT_EQ(LinesOf(lf), LinesOf(source));
}

// After a UTF-16 mark the rest must be whole two-byte units, so three bytes fail. A lone surrogate
// is no failure: it is encoded loosely as ED A0 80. A partial UTF-8 mark is ordinary text.
TEST(TextFile, DecodesByTheByteOrderMark) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string text;
  } cases[] = {
      {"utf-16le", std::string("\xFF\xFE" "A\0B\0", 6), true, "AB"},
      {"utf-16be", std::string("\xFE\xFF\0A\0B", 6), true, "AB"},
      {"utf-16le mark only", "\xFF\xFE", true, ""},
      {"utf-16le odd length", std::string("\xFF\xFE" "A\0B", 5), false, ""},
      {"utf-16be odd length", std::string("\xFE\xFF\0", 3), false, ""},
      {"utf-16le lone high surrogate at the end", std::string("\xFF\xFE" "A\0\x00\xD8", 6), true,
       "A\xED\xA0\x80"},
      {"utf-8 mark", "\xEF\xBB\xBFxy", true, "xy"},
      {"utf-8 mark only", "\xEF\xBB\xBF", true, ""},
      {"partial utf-8 mark", "\xEF\xBB", true, "\xEF\xBB"},
      {"no mark", "plain\r\n", true, "plain\r\n"},
      {"empty", "", true, ""},
      {"embedded nul", std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("case", c.bytes);
    std::vector<char> text;
    ASSERT_EQ(LoadTextFile(path.c_str(), text), c.ok);
    if (c.ok) {
      // Comparing the full buffer proves that exactly one NUL is appended, even when the content
      // is empty or holds a NUL itself.
      EXPECT_EQ(std::string(text.data(), text.size()), c.text + '\0');
    }
  }
}

// There is one more line than there are newlines, so an empty file has one empty line and "a\n"
// has two lines. Carriage returns are dropped wherever they stand, not just before a newline.
TEST(TextFile, SplitsLines) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty file", "", {""}},
      {"no final newline", "a\nb", {"a", "b"}},
      {"final newline", "a\n", {"a", ""}},
      {"blank lines", "\n\r\n", {"", "", ""}},
      {"lone carriage returns vanish", "a\rb\n", {"ab", ""}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinesOf(dir.Write("case", c.content)), c.lines);
  }
}

TEST(TextFile, FailsOnMissingFilesAndDirectories) {
  TempDir dir;
  std::vector<char> text;
  EXPECT_FALSE(LoadTextFile((dir / "missing").c_str(), text));
  EXPECT_FALSE(LoadTextFile(dir.path().c_str(), text));
  EXPECT_FALSE(LoadTextFile(nullptr, text));
  EXPECT_EQ(LoadTextFileLines((dir / "missing").c_str()), nullptr);
}

TEST(TextFile, AppendsLines) {
  TempDir dir;
  std::string path = dir / "log.txt";
  EXPECT_TRUE(AppendLineToFile(path.c_str(), "one"));
  EXPECT_TRUE(AppendLineToFile(path.c_str(), ""));
  EXPECT_TRUE(AppendLineToFile(path.c_str(), "two"));
  EXPECT_EQ(Loaded(path), "one\n\ntwo\n");
  EXPECT_FALSE(AppendLineToFile((dir / "no/such/file").c_str(), "x"));
  // On Linux this device can be opened, but writing to it reports a full disk, so the call must
  // also check that its data got out.
  EXPECT_FALSE(AppendLineToFile("/dev/full", "x"));
}

}  // namespace
}  // namespace Kest
