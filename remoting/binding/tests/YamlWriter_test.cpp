/*
 * Checks the YAML text made from a BindingProperty in its plain, coloured and file forms. Most
 * tests fill a fresh value, write it and compare the whole text, so quoting, indentation, line
 * breaks and colour sequences are all fixed here byte for byte. Several inputs are sized to cross
 * the emitter's output pieces of about 16 KiB, where a partial result or a split colour mark could
 * slip through. Two tests read the text back with the YAML reader. Only the file tests share a
 * fixture, which gives each test its own temporary directory.
 */
#include "remoting/binding/YamlWriter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/YamlReader.h"

namespace Kest {
namespace {

// One row of a table: set fills an empty value in place, and yaml is the exact text expected from
// it. An empty yaml means that nothing may be written.
struct Case {
  const char* name;
  std::function<void(BindingProperty&)> set;
  std::string yaml;  // with "\n" line breaks
};

// The text without its colour sequences (ESC '[' ... 'm').
std::string WithoutColour(std::string_view text) {
  // Copies the text byte by byte and leaves out whole colour sequences, so that coloured output
  // can be compared with the plain form.
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    // substr shortens itself at the end of the text, so looking two bytes ahead is fine on the
    // last byte. A sequence without a closing 'm' gives npos and is kept as ordinary text.
    const size_t end = text.substr(i, 2) == "\033[" ? text.find('m', i) : std::string_view::npos;
    if (end != std::string_view::npos) {
      // Stops on the 'm' and lets the loop's own step move past it: for "\033[38;5;31mtrue" i goes
      // from 0 to 9, and copying resumes at the 't'.
      i = end;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

TEST(YamlWriter, WritesKeysPlainAndStringsQuoted) {
  // Text is always double-quoted and names are plain where possible, so the quotes tell a string
  // from a number or a bool. Nested mappings are indented by four, while a sequence under a name
  // starts at the name's own column. Empty containers take the flow forms {} and [].
  const Case cases[] = {
      {"empty value", [](auto&) {}, ""},
      {"members", [](auto& v) {
         v["count"] = uint64_t{2};
         v["name"] = "x";
       }, "count: 2\nname: \"x\"\n"},
      {"double with six decimals", [](auto& v) { v = 1.5; }, "1.500000\n"},
      {"scalars", [](auto& v) {
         // An element that is appended but not set is written as null, unlike an empty value at
         // the top, which gives no text at all.
         v.Append();
         v.Append() = true;
         v.Append() = int64_t{-7};
         v.Append().SetBlob(std::vector<uint8_t>{'a', 'b', 'c'});
       }, "- null\n- true\n- -7\n- \"YWJj\"\n"},
      {"nested", [](auto& v) {
         v["a"]["b"].Append() = uint64_t{1};
         v["a"]["c"].MakeStructure();
         v["d"].MakeCollection();
       }, "a:\n    b:\n    - 1\n    c: {}\nd: []\n"},
      {"key that needs quotes", [](auto& v) { v["a: b"] = false; }, "'a: b': false\n"},
      // Nothing at all for a value no reader would read back as it was.
      {"text that is not UTF-8", [](auto& v) { v = "abc\xdd"; }, ""},
      {"a lone surrogate", [](auto& v) { v["a"] = "\xed\xb0\x80"; }, ""},
      {"a code point past U+10FFFF", [](auto& v) { v.Append() = "\xf4\x90\x80\x80"; }, ""},
      {"a name that is not UTF-8", [](auto& v) { v["\xdd"] = true; }, ""},
      {"bad text after the emitter's first buffer", [](auto& v) {
         // 40,000 bytes fill more than two of the emitter's pieces, so output has already been
         // handed over when "b" turns out to be bad. That output must be dropped, not returned as
         // half a document.
         v["a"] = std::string(40000, 'a');
         v["b"] = "\xdd";
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingProperty value;
    c.set(value);
    EXPECT_EQ(WriteYaml(value, nullptr, "\n", false), c.yaml);
  }
}

// A value that cannot be written gives the reason, plain or coloured, and
// one that can gives WriteYaml's text.
TEST(YamlWriter, AValueThatCannotBeWrittenGivesItsReason) {
  constexpr const char* kText = "A text that is not UTF-8 cannot be written as YAML";
  constexpr const char* kName = "A member name that is not UTF-8 cannot be written as YAML";
  struct Row {
    const char* name;
    std::function<void(BindingProperty&)> set;
    const char* reason;  // null: written
  };
  // The bad bytes sit at the top, deep inside, in a name and late in the output, because the
  // reason must come through from each of these places. The last row matters since WriteYaml
  // returns "" both for an empty value and for a refused one; only WriteYamlText tells them apart.
  const Row rows[] = {
      {"text that is not UTF-8", [](auto& v) { v = "abc\xdd"; }, kText},
      {"a lone surrogate deep down", [](auto& v) { v["a"].Append()["b"] = "\xed\xb0\x80"; },
       kText},
      {"a name that is not UTF-8", [](auto& v) { v["ok"]["\xdd"] = true; }, kName},
      {"bad text after the emitter's first buffer", [](auto& v) {
         v["a"] = std::string(40000, 'a');
         v["b"] = "\xdd";
       }, kText},
      {"a value that can be written", [](auto& v) { v["a"] = "\xc3\xa9"; }, nullptr},
      {"the empty value", [](auto&) {}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BindingProperty value;
    row.set(value);
    const MaybeType<Failure, std::string> plain = WriteYamlText(value, nullptr, "\n", false);
    BindingResult failed;
    // Builds a failed result by hand, with the tested value under "error", so that the coloured
    // writer has to go through the same bad bytes.
    failed.value["error"] = value;
    failed.success = false;
    // The null entry stands for the plain text already written above; the other one is written in
    // colour.
    const BindingResult* const results[] = {nullptr, &failed};
    for (const BindingResult* result : results) {
      const MaybeType<Failure, std::string> written =
          result == nullptr ? plain : WriteColouredYamlResultText(*result, nullptr, "\n", false);
      // Ends the test on a mismatch, because the lines below read either the failure or the value
      // and only one of them is there.
      ASSERT_EQ(written.IsFailure(), row.reason != nullptr);
      if (row.reason != nullptr) {
        // Bad text and bad names share one code; only the message tells them apart.
        EXPECT_EQ(written.GetFailure().code, kYamlTextNotUtf8);
        EXPECT_STREQ(written.GetFailure().GetMessage(), row.reason);
      } else if (result == nullptr) {
        EXPECT_EQ(written.GetValue(), WriteYaml(value, nullptr, "\n", false));
      } else {
        EXPECT_EQ(written.GetValue(), WriteColouredYamlResult(*result, nullptr, "\n", false));
      }
    }
  }
}

TEST(YamlWriter, WritesEveryDigitOfLargeDoubles) {
  BindingProperty value;
  value = -1e300;
  std::string yaml = WriteYaml(value, nullptr, "\n", false);
  // One sign, 301 digits, ".000000" and a line break: 310 bytes. Doubles are written without an
  // exponent, so any buffer for them has to hold this many.
  EXPECT_EQ(yaml.size(), 1 + 301 + 7 + 1);
  BindingResult back = ParseYaml(yaml);
  ASSERT_TRUE(back.Succeeded());
  // Lost digits would change the magnitude, so an equal double after reading back shows that the
  // number was written whole.
  EXPECT_EQ(back.value.AsDouble(), -1e300);
}

TEST(YamlWriter, HonoursLineBreakAndExplicitDocument) {
  BindingProperty value;
  value["a"] = uint64_t{1};
  value["b"] = uint64_t{2};
  EXPECT_EQ(WriteYaml(value, nullptr, "\r\n", false), "a: 1\r\nb: 2\r\n");
  EXPECT_EQ(WriteYaml(value, nullptr, "\r", false), "a: 1\rb: 2\r");
  // An empty line break and a null one both fall back to "\n".
  EXPECT_EQ(WriteYaml(value, nullptr, "", false), "a: 1\nb: 2\n");
  EXPECT_EQ(WriteYaml(value, nullptr, nullptr, false), "a: 1\nb: 2\n");
  EXPECT_EQ(WriteYaml(value, nullptr, "\n", true), "---\na: 1\nb: 2\n");
}

// Names are plain unless a YAML 1.1 or 1.2 reader would read them as
// something other than their text; libyaml quotes what cannot be plain.
TEST(YamlWriter, QuotesNamesOtherReadersWouldMisread) {
  // Hides the Case above within this test: here a row is a member name and the form it must take
  // in the output.
  struct Case {
    const char* name;
    std::string key;
    std::string written;
  };
  // What counts is whether the whole name reads as another type: 12 and 1_000 are quoted, while
  // 12ab and 1.2.3 are not. "nan" stays plain because YAML spells that number with a leading
  // point. Quoted names use single quotes, and a single quote inside is doubled, so 'a becomes
  // '''a'.
  const Case cases[] = {
      {"plain word", "name", "name"},
      {"words and blanks", "two words", "two words"},
      {"version", "1.2.3", "1.2.3"},
      {"digits then letters", "12ab", "12ab"},
      {"inner colon", "a:b", "a:b"},
      {"not a bool word", "yess", "yess"},
      {"nan without a point", "nan", "nan"},
      {"empty", "", "''"},
      {"bool", "true", "'true'"},
      {"bool upper case", "FALSE", "'FALSE'"},
      {"YAML 1.1 bool", "no", "'no'"},
      {"YAML 1.1 bool letter", "y", "'y'"},
      {"YAML 1.1 on", "On", "'On'"},
      {"null", "null", "'null'"},
      {"tilde", "~", "'~'"},
      {"integer", "12", "'12'"},
      {"signed", "-7", "'-7'"},
      {"leading zero", "012", "'012'"},
      {"underscores", "1_000", "'1_000'"},
      {"binary", "0b101", "'0b101'"},
      {"octal", "0o17", "'0o17'"},
      {"hexadecimal", "0x1F", "'0x1F'"},
      {"fraction", "1.5", "'1.5'"},
      {"point first", ".5", "'.5'"},
      {"point last", "1.", "'1.'"},
      {"exponent", "1e5", "'1e5'"},
      {"signed exponent", "6.8523015e+5", "'6.8523015e+5'"},
      {"base 60", "1:30", "'1:30'"},
      {"infinity", "-.inf", "'-.inf'"},
      {"not a number", ".NaN", "'.NaN'"},
      {"date", "2001-01-01", "'2001-01-01'"},
      {"date and time", "2001-12-14t21:59:43.10-05:00", "'2001-12-14t21:59:43.10-05:00'"},
      {"merge key", "<<", "'<<'"},
      {"value key", "=", "'='"},
      {"colon and blank", "a: b", "'a: b'"},
      {"dash and blank first", "- a", "'- a'"},
      {"comment", "#a", "'#a'"},
      {"anchor", "&a", "'&a'"},
      {"alias", "*a", "'*a'"},
      {"tag", "!a", "'!a'"},
      {"literal", "|", "'|'"},
      {"folded", ">", "'>'"},
      {"single quote", "'a", "'''a'"},
      {"double quote", "\"a", "'\"a'"},
      {"directive", "%a", "'%a'"},
      {"reserved at", "@a", "'@a'"},
      {"reserved backquote", "`a", "'`a'"},
      {"flow sequence", "[a", "'[a'"},
      {"flow mapping end", "}", "'}'"},
      {"flow entry", ",a", "',a'"},
      {"question and blank", "? a", "'? a'"},
      {"question alone", "?", "'?'"},
      {"question then letter", "?a", "?a"},
      {"colon first and blank", ": a", "': a'"},
      {"dash alone", "-", "'-'"},
      {"dash then letter", "-a", "-a"},
      {"colon last", "a:", "'a:'"},
      {"blank first", " a", "' a'"},
      {"blank last", "a ", "'a '"},
      {"document start", "---a", "'---a'"},
      {"document end", "...", "'...'"},
      {"dollars first", "$$a", "$$a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingProperty value;
    // The value is the same in every row, so a difference in the output can only come from the
    // name.
    value[c.key] = "v";
    EXPECT_EQ(WriteYaml(value, nullptr, "\n", false), c.written + ": \"v\"\n");
    // The colour marks around the name hide its ends from libyaml: the
    // console form is quoted all the same.
    EXPECT_EQ(WithoutColour(WriteColouredYaml(value, nullptr, "\n", false)),
              c.written + ": \"v\"\n");
  }
}

TEST(YamlWriter, ColoursEveryScalar) {
  BindingProperty truth;
  truth = true;
  EXPECT_EQ(WriteColouredYaml(truth, nullptr, "\n", false),
            "\033[38;5;31mtrue\033[38;5;245m\n");

  BindingProperty value;
  // "n" is a YAML 1.1 bool word and gets quotes, while "s" does not. The quotes lie outside the
  // colour sequences, and the line break given is kept in the coloured form too.
  value["n"] = uint64_t{3};
  value["s"] = "x";
  EXPECT_EQ(WriteColouredYaml(value, nullptr, "\r\n", false),
            "'\033[38;5;245mn\033[38;5;245m': \033[38;5;158m3\033[38;5;245m\r\n"
            "\033[38;5;245ms\033[38;5;245m: \"\033[38;5;223mx\033[38;5;245m\"\r\n");
}

// The sequences that ColoursEveryScalar spells out in full, named for the tests below; those need
// no colour for bools.
constexpr const char* kGrey = "\033[38;5;245m";  // names and the end of a scalar
constexpr const char* kNumber = "\033[38;5;158m";
constexpr const char* kString = "\033[38;5;223m";

// "" when written is expected, else where they part and what each holds there.
std::string Mismatch(const std::string& written, const std::string& expected) {
  // Finds the first byte that differs. The texts compared run past 16 KiB, and printing both in
  // full would bury the difference.
  size_t at = 0;
  while (at < written.size() && at < expected.size() && written[at] == expected[at]) ++at;
  // Both ends must be reached. If one text is only the start of the other, at stops at the shorter
  // length and the difference is still reported.
  if (at == written.size() && at == expected.size()) return "";
  // Shows up to 12 bytes of context. The test keeps the unsigned subtraction from wrapping: at 5
  // gives 0, at 20 gives 8. Since from never passes at, it lies within both texts and substr
  // cannot throw.
  const size_t from = at < 12 ? 0 : at - 12;
  return "at byte " + std::to_string(at) + ": \"" + written.substr(from, 32) + "\" instead of \"" +
         expected.substr(from, 32) + "\"";
}

// The emitter hands its text over in pieces of about 16 KiB: a mark cut
// between two pieces is still a colour, and a "$" of a text still a "$".
TEST(YamlWriter, ColoursMarksAcrossTheEmittersPieces) {
  struct Row {
    const char* name;
    std::function<void(BindingProperty&)> set;
    std::string coloured;  // after the "- " of the second item of a list
  };
  // A mapping inside a list is indented by four, so two more blanks follow the "- " before the
  // name. The third row puts dollars of the text right beside those of the marks.
  const Row rows[] = {
      {"a number", [](auto& v) { v = uint64_t{7}; }, std::string(kNumber) + "7" + kGrey},
      {"a member name", [](auto& v) { v["id"] = uint64_t{1}; },
       std::string("  ") + kGrey + "id" + kGrey + ": " + kNumber + "1" + kGrey},
      {"a text holding marks", [](auto& v) { v = "$$3$$$"; },
       std::string("\"") + kString + "$$3$$$" + kGrey + "\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // "- \"" and the mark take 6 bytes before the padding: the padding's
    // closing mark starts at byte 6 + pad, the next item's first at 13 + pad,
    // so the pads below put both at each byte from 16,360 to 16,400.
    for (size_t pad = 16347; pad <= 16394; ++pad) {
      SCOPED_TRACE("padding of " + std::to_string(pad));
      BindingProperty value;
      value.Append() = std::string(pad, 'x');
      // The tested item must come second: the padding in front of it decides where its marks fall.
      row.set(value.Append());
      const std::string expected = std::string("- \"") + kString + std::string(pad, 'x') + kGrey +
                                   "\"\n- " + row.coloured + "\n";
      const std::string written = WriteColouredYaml(value, nullptr, "\n", false);
      const std::string mismatch = Mismatch(written, expected);
      EXPECT_EQ(mismatch, "");
      if (!mismatch.empty()) break;  // one failure a row
    }
  }
}

// A text or name holding "$$" and a digit is not taken for a colour mark.
TEST(YamlWriter, WritesDollarsOfATextAsTheyAre) {
  // Here yaml holds the coloured text. The rows ending in dollars are the hard ones, as the text's
  // own dollars meet those of the closing mark and must all be kept.
  const Case cases[] = {
      {"a mark in a text", [](auto& v) { v = "$$3"; },
       std::string("\"") + kString + "$$3" + kGrey + "\"\n"},
      {"a text ending in dollars", [](auto& v) { v = "a$$"; },
       std::string("\"") + kString + "a$$" + kGrey + "\"\n"},
      {"dollars alone", [](auto& v) { v = "$$$$"; },
       std::string("\"") + kString + "$$$$" + kGrey + "\"\n"},
      {"a digit no colour has", [](auto& v) { v = "$$9a$$"; },
       std::string("\"") + kString + "$$9a$$" + kGrey + "\"\n"},
      {"a mark in a name", [](auto& v) { v["$$8id$$0"] = uint64_t{1}; },
       std::string(kGrey) + "$$8id$$0" + kGrey + ": " + kNumber + "1" + kGrey + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingProperty value;
    c.set(value);
    EXPECT_EQ(WriteColouredYaml(value, nullptr, "\n", false), c.yaml);
  }
}

TEST(YamlWriter, FramesAFailedResultInTheFailureColour) {
  // A failed result gets one colour around the whole text, with none for its scalars, and the
  // reset comes after the final line break.
  BindingResult failed = MakeBindingError("boom");
  EXPECT_EQ(WriteColouredYamlResult(failed, nullptr, "\n", false),
            "\033[38;5;124merror: \"boom\"\n\033[0m");
  BindingResult ok;
  // A successful result whose value is false must be coloured like any other bool and not framed
  // as a failure.
  ok.value = false;
  EXPECT_EQ(WriteColouredYamlResult(ok, nullptr, "\n", false),
            "\033[38;5;31mfalse\033[38;5;245m\n");
}

// Gives each test an empty directory and removes it afterwards, even when an ASSERT ends the test
// early. The process id and test name in the path keep test processes that run at the same time
// apart.
class YamlFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("yaml-writer-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(YamlFileTest, WritesTheFileAndReadsItBack) {
  BindingProperty value;
  value["list"].Append() = "a";
  value["n"] = int64_t{-1};
  std::string path = (dir_ / "out.yaml").string();
  // Writes with "\r\n" and a "---" line on purpose: the reader has to accept both, and neither may
  // show in the value read back.
  Failure failure = WriteYamlFile(path, value, nullptr, "\r\n", true);
  EXPECT_FALSE(failure.HasMessage()) << failure.GetMessage();
  BindingResult back = ParseYamlFile(path);
  ASSERT_TRUE(back.Succeeded()) << back.GetErrorMessage();
  EXPECT_EQ(WriteYaml(back.value, nullptr, "\n", false), "list:\n- \"a\"\n'n': -1\n");
}

TEST_F(YamlFileTest, ReportsEachFailure) {
  BindingProperty value;
  value = "x";

  std::string emptyPath = (dir_ / "empty.yaml").string();
  // An empty value has no text, and for a file that counts as a failure, although WriteYamlText
  // accepts it. No file may be left behind, so a caller does not find an empty one.
  Failure empty = WriteYamlFile(emptyPath, BindingProperty(), nullptr, "\n", false);
  EXPECT_STREQ(empty.GetMessage(), "Failed to serialize BindingProperty.");
  EXPECT_FALSE(std::filesystem::exists(emptyPath));

  // A value YAML cannot hold: the same text, then why; no file either.
  BindingProperty unwritable;
  unwritable["v"] = "abc\xdd";
  // Uses the same path again, which the check above has just shown to be free, so a file found
  // afterwards could only come from this call.
  Failure refused = WriteYamlFile(emptyPath, unwritable, nullptr, "\n", false);
  EXPECT_STREQ(refused.GetMessage(),
               "Failed to serialize BindingProperty. A text that is not UTF-8 cannot be written "
               "as YAML");
  EXPECT_EQ(refused.code, kYamlTextNotUtf8);
  EXPECT_FALSE(std::filesystem::exists(emptyPath));

  // The directory "no" is not created, so opening the file fails even though the value itself can
  // be written.
  std::string missing = (dir_ / "no" / "such.yaml").string();
  EXPECT_EQ(std::string(WriteYamlFile(missing, value, nullptr, "\n", false).GetMessage()),
            "Couldn't open file: " + missing);

  // Writes to /dev/full fail when the buffer is flushed at close.
  Failure full = WriteYamlFile("/dev/full", value, nullptr, "\n", false);
  ASSERT_TRUE(full.HasMessage());
  EXPECT_STREQ(full.GetMessage(), "Couldn't write file: /dev/full");
}

}  // namespace
}  // namespace Kest
