/*
 * Builds error records and links them into cause chains, then checks how they are wrapped,
 * converted, cloned and printed, and how source paths are shortened on the way into a record or a
 * log line. Chains grow from the root failure outwards, because a wrapping call takes ownership of
 * the record below it. The last test goes through Raise, which logs a failure and then makes its
 * record, and compares the printed chain with the lines a CapturedLog received.
 */
#include "foundation/ErrorChain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"

namespace Kest {
namespace {

// What the raising code does for one failure.
std::unique_ptr<CodedError> Raise(const char* file, int line, const char* function,
                                  const std::string& text, int32_t code,
                                  std::unique_ptr<CodedError> cause = nullptr) {
  // The logged line, with function, path and line number already in it, becomes the record's
  // message, so a printed chain repeats the words of the log.
  std::string message = LogErrorWithLocation(file, line, function, text);
  std::string location = FormatSourceLocation(file, line);
  // Wrapping hands the whole chain below to the new record; a failure without a cause starts a
  // chain of its own.
  if (cause) return WrapErrorWithCode(location, message, std::move(cause), code);
  return MakeCodedError(location, message, code);
}

TEST(ErrorChain, OneRecordPrintsOneLine) {
  auto error = MakeErrorInfo("a.cpp|1", "it broke");
  // The location "a.cpp|1" stays out of the printed text, and even a single record ends in a
  // newline.
  EXPECT_EQ(ErrorChainText(*error), "it broke\n");
}

TEST(ErrorChain, ThreeRecordsPrintCausesIndented) {
  auto inner = MakeCodedError("disk.cpp|10", "disk full", 112);
  auto middle = WrapError("file.cpp|20", "cannot write file", std::move(inner));
  auto outer = WrapError("patch.cpp|30", "patch failed", std::move(middle));
  EXPECT_EQ(outer->code, 112) << "the code carries through WrapError";
  EXPECT_EQ(outer->Cause()->Cause()->Cause(), nullptr);
  // Each step down indents by two more spaces: the first cause by two, the root by four. A "Caused
  // by:" line has the indent of the record above it.
  EXPECT_EQ(ErrorChainText(*outer),
            "patch failed\n"
            "Caused by:\n"
            "  cannot write file\n"
            "  Caused by:\n"
            "    disk full\n");
}

TEST(ErrorChain, CodesAndLocations) {
  auto inner = MakeCodedError("a|1", "inner", 5);
  auto recoded = WrapErrorWithCode("b|2", "outer", std::move(inner), 87);
  EXPECT_EQ(recoded->code, 87);
  // The code belongs to CodedError, so the cause has to be cast; the unchecked cast holds because
  // MakeCodedError built that record. The wrapper's 87 leaves the inner 5 as it was.
  EXPECT_EQ(static_cast<const CodedError*>(recoded->Cause())->code, 5);
  EXPECT_EQ(recoded->Location(), "b|2");
  EXPECT_EQ(recoded->Cause()->Location(), "a|1");

  // Without a cause there is no code to inherit, so WrapError falls back to 0.
  auto orphan = WrapError("c|3", "no cause", nullptr);
  EXPECT_EQ(orphan->code, 0);
  EXPECT_EQ(orphan->Cause(), nullptr);
}

TEST(ErrorChain, FromInfoTakesOverTheCause) {
  // The info cannot be const here, since the conversion takes its cause away and leaves null
  // behind.
  ErrorInfo info("x|1", "with cause", MakeErrorInfo("y|2", "root"));
  auto coded = MakeCodedErrorFromInfo(info, -3);
  EXPECT_EQ(coded->code, -3);
  EXPECT_EQ(coded->Message(), "with cause");
  EXPECT_EQ(info.Message(), "with cause") << "texts are copied";
  EXPECT_EQ(info.cause, nullptr) << "the cause moved";
  ASSERT_NE(coded->Cause(), nullptr);
  EXPECT_EQ(coded->Cause()->Message(), "root");
}

TEST(ErrorChain, CloneIsDeepAndIndependent) {
  // The outer record gets no code of its own and inherits 7 from the middle one, so the codes from
  // top to root are 7, 7 and 2.
  auto source = WrapError("o|1", "outer",
                          WrapErrorWithCode("m|2", "middle", MakeCodedError("i|3", "inner", 2), 7));
  std::unique_ptr<IError> copy = source->Clone();
  const IError* s = source.get();
  const IError* c = copy.get();
  // Both chains advance together. The assertion on c stops the test if the copy is shorter, and
  // the check after the loop catches a copy that is longer.
  for (; s != nullptr; s = s->Cause(), c = c->Cause()) {
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, s);
    EXPECT_EQ(c->Location(), s->Location());
    EXPECT_EQ(c->Message(), s->Message());
    auto sc = dynamic_cast<const CodedError*>(s);
    auto cc = dynamic_cast<const CodedError*>(c);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->code, sc->code);
  }
  EXPECT_EQ(c, nullptr);
  // Destroying the copy before printing the source shows that no record is shared: a shared one
  // would be gone by now.
  copy.reset();
  EXPECT_EQ(ErrorChainText(*source), "outer\nCaused by:\n  middle\n  Caused by:\n    inner\n");

  // The temporary dies at the end of this statement, so the clone must own its texts and its
  // cause. It also has to stay a plain record, which the failed cast below confirms.
  auto plain = ErrorInfo("p|1", "plain", MakeErrorInfo("q|2", "cause")).Clone();
  EXPECT_EQ(dynamic_cast<CodedError*>(plain.get()), nullptr);
  EXPECT_EQ(ErrorChainText(*plain), "plain\nCaused by:\n  cause\n");
}

// Paths from the top of the tree: a build given absolute paths (no ccache
// rewriting them) must not print the build machine's folders.
TEST(ErrorChain, StripsSourcePaths) {
  // Normalizing works on the text alone, so the named file does not have to exist.
  const std::string sourceFile =
      (std::filesystem::path(KEST_SOURCE_DIR) / "KUPS/Common/Failure.cpp").lexically_normal();
  // Text up to the last dot-dot step is cut, so "../a/../b/Init.cpp" leaves "b/Init.cpp". An
  // absolute path inside the source tree becomes relative to it, and one elsewhere keeps only its
  // file name. One row borrows sourceFile's buffer, so that string must outlive the table.
  struct Case {
    const char* name;
    const char* path;
    const char* stripped;
  } cases[] = {
      {"backslashes", "src\\foundation\\Init.cpp", "src/foundation/Init.cpp"},
      {"dot-dot step", "C:\\build\\..\\src\\Init.cpp", "src/Init.cpp"},
      {"last dot-dot wins", "../a/../b/Init.cpp", "b/Init.cpp"},
      {"repeated separators", "a//b\\\\c.cpp", "a/b/c.cpp"},
      {"plain", "Init.cpp", "Init.cpp"},
      {"absolute in the source tree", sourceFile.c_str(), "KUPS/Common/Failure.cpp"},
      {"absolute elsewhere", "/home/builder/gen/Version.cpp", "Version.cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripSourcePath(c.path), c.stripped);
  }
  EXPECT_EQ(FormatSourceLocation("..\\src\\Init.cpp", 42), "src/Init.cpp|42");
  // What a failure raised in the tree prints, built with absolute paths.
  EXPECT_EQ(FormatSourceLocation(sourceFile.c_str(), 12), "KUPS/Common/Failure.cpp|12");
  // Log lines write the position as path(line), while a record's location uses path|line; both
  // shorten the path the same way.
  EXPECT_EQ(LogErrorWithLocation(sourceFile.c_str(), 12, "Patch", "disk full"),
            "Patch: KUPS/Common/Failure.cpp(12): disk full");
}

TEST(ErrorChain, RaisingLogsEachMessage) {
  // The capture has to exist before the first Raise, or the inner failure's line would be missed.
  CapturedLog capture;
  auto inner = Raise("..\\lib\\disk.cpp", 10, "WriteBlock", "disk full", 112);
  auto outer = Raise("/work/src/../app/main.cpp", 99, "Start",
                     Format("cannot start %1", "patcher"), 0, std::move(inner));
  EXPECT_EQ(outer->Location(), "app/main.cpp|99");
  EXPECT_EQ(outer->Cause()->Location(), "lib/disk.cpp|10");
  EXPECT_EQ(ErrorChainText(*outer),
            "Start: app/main.cpp(99): cannot start patcher\n"
            "Caused by:\n"
            "  WriteBlock: lib/disk.cpp(10): disk full\n");
  auto lines = capture.Lines();
  // Two failures give two lines: neither wrapping nor printing the chain logs anything more. The
  // log runs from the root outwards, the printed chain from the outermost record inwards.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "WriteBlock: lib/disk.cpp(10): disk full");
  EXPECT_EQ(lines[0].level, kLogError);
  EXPECT_EQ(lines[0].categories, kLogDbg);
  // The message is logged as data, never as a format.
  std::string text = LogErrorWithLocation("f.cpp", 1, "F", "100%s done");
  EXPECT_EQ(text, "F: f.cpp(1): 100%s done");
  EXPECT_EQ(capture.Lines().back().message, text);
  // The legacy patcher logs its failures in its own category too.
  LogErrorWithLocation("f.cpp", 2, "G", "x", kLogDbg | 0x100);
  EXPECT_EQ(capture.Lines().back().categories, kLogDbg | 0x100);
}

}  // namespace
}  // namespace Kest
