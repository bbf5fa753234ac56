/*
 * Checks a streaming patch decoder with hand-assembled byte strings and with patches made by a
 * Python encoder, then checks a command-line patch tool by its exit codes. In the decoder tests
 * the patch goes through Apply, which feeds it in pieces to a fresh decoder and returns the final
 * code with the output. A patch may be cut at any byte, so the valid hand-made patches run whole,
 * byte by byte and at each split point, and must give the same result each time.
 */
#include "KUPS/Common/JojoPatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KUPS/tests/DeltaPatch.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Common {
namespace {

using TestSupport::ReadBytes;
using TestSupport::RunTool;
using TestSupport::WriteBytes;

using JojoStringSource = TestSupport::StringPatchSource;
using JojoStringSink = TestSupport::StringPatchSink;

struct Applied {
  int exit = 0;
  std::string output;
};

// Applies `patch` fed in two pieces split at `split` (npos: whole), or one
// byte at a time when `bytewise`.
Applied Apply(const std::string& source, const std::string& patch, size_t split = std::string::npos,
              bool bytewise = false) {
  JojoStringSource reader(source);
  JojoStringSink sink;
  JojoPatchDecoder decoder(reader, sink);
  const auto* bytes = reinterpret_cast<const uint8_t*>(patch.data());
  Applied applied;
  if (bytewise) {
    for (size_t i = 0; i < patch.size() && applied.exit == 0; ++i)
      applied.exit = decoder.Feed({bytes + i, 1});
  } else {
    // Clamping turns npos into the whole patch followed by an empty piece. A split of 0 or of the
    // full size also gives an empty piece, which the decoder has to accept.
    const size_t first = std::min(split, patch.size());
    applied.exit = decoder.Feed({bytes, first});
    if (applied.exit == 0) applied.exit = decoder.Feed({bytes + first, patch.size() - first});
  }
  // Finish replaces the code that Feed returned, so a failure met in Feed must be reported again
  // here. Finish is also where a patch that stops after ESC or inside a length shows up, since
  // Feed cannot know that no more bytes will come.
  applied.exit = decoder.Finish();
  applied.output = sink.out;
  return applied;
}

std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// ESC introduces an operation, and the other five count as opcodes only right after it. Elsewhere
// they are plain data: after INS, the bytes ESC ESC MOD write A7 A6.
constexpr int ESC = 0xA7, MOD = 0xA6, INS = 0xA5, DEL = 0xA4, EQL = 0xA3, BKT = 0xA2;

// Decoding starts at source position 0. MOD writes and advances, INS writes and stays, DEL
// advances without writing, EQL copies and BKT steps back. In the BKT row, EQL 4 copies 01234, BKT
// 2 steps back 3 from position 5 to 2, and EQL 1 copies 23.
TEST(JojoPatchTest, HandAssembledPatches) {
  const std::string digits = "0123456789";
  std::string long600;
  for (int i = 0; i < 600; ++i) long600 += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string source;
    std::string patch;
    std::string expected;
  };
  // A length byte from 0 to 251 means one more than its value, so EQL 9 copies 10 bytes. After 252
  // comes one byte that is added to 253, so 252, 3 is 256. After 253, 254 or 255 come 2, 4 or 8
  // bytes, high byte first, taken as they are: 0x01, 0x02 is 258. The literal "\xA7" "b" is in two
  // parts because the hex escape would otherwise take in the b.
  const Case cases[] = {
      {"empty patch", digits, "", ""},
      {"MOD writes and moves on", digits, B({ESC, MOD, 'a', 'b', ESC, EQL, 1}), "ab23"},
      {"INS writes and stays", digits, B({ESC, INS, 'a', 'b', ESC, EQL, 1}), "ab01"},
      {"DEL skips", digits, B({ESC, DEL, 2, ESC, EQL, 1}), "34"},
      {"EQL copies", digits, B({ESC, EQL, 9}), digits},
      {"BKT moves back", digits, B({ESC, EQL, 4, ESC, BKT, 2, ESC, EQL, 1}), "0123423"},
      {"MOD past the source's end", "", B({ESC, MOD, 'x', 'y'}), "xy"},
      {"ESC ESC is one escape", digits, B({ESC, INS, 'a', ESC, ESC, 'b'}), "a\xA7" "b"},
      {"ESC and a plain byte are both data", digits, B({ESC, INS, ESC, 'c'}), "\xA7" "c"},
      {"ESC ESC then an opcode byte as data", digits, B({ESC, INS, ESC, ESC, MOD}), "\xA7\xA6"},
      {"ESC and the running opcode restart it", digits, B({ESC, MOD, 'a', ESC, MOD, 'b', ESC, EQL, 0}),
       "ab2"},
      {"MOD then INS", digits, B({ESC, MOD, 'a', ESC, INS, 'b', ESC, EQL, 0}), "ab1"},
      {"length 253 + byte", long600, B({ESC, EQL, 252, 3}), long600.substr(0, 256)},
      {"length in 2 bytes", long600, B({ESC, EQL, 253, 0x01, 0x02}), long600.substr(0, 258)},
      {"length in 4 bytes", long600, B({ESC, EQL, 254, 0, 0, 0x02, 0x01}), long600.substr(0, 513)},
      {"length in 8 bytes", long600, B({ESC, EQL, 255, 0, 0, 0, 0, 0, 0, 0x02, 0x58}), long600},
      {"length 0", digits, B({ESC, EQL, 253, 0, 0, ESC, EQL, 0}), "0"},
      {"largest one-byte length", long600, B({ESC, DEL, 251, ESC, EQL, 0}),
       long600.substr(252, 1)},
      {"BKT in 8 bytes", digits, B({ESC, EQL, 9, ESC, BKT, 255, 0, 0, 0, 0, 0, 0, 0, 10, ESC, EQL, 0}),
       digits + "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Applied whole = Apply(c.source, c.patch);
    EXPECT_EQ(whole.exit, kJPatchSuccess);
    EXPECT_EQ(whole.output, c.expected);
    const Applied bytewise = Apply(c.source, c.patch, 0, true);
    EXPECT_EQ(bytewise.exit, kJPatchSuccess);
    EXPECT_EQ(bytewise.output, c.expected);
    for (size_t split = 0; split <= c.patch.size(); ++split) {
      const Applied parts = Apply(c.source, c.patch, split);
      EXPECT_EQ(parts.exit, kJPatchSuccess) << split;
      EXPECT_EQ(parts.output, c.expected) << split;
    }
  }
}

TEST(JojoPatchTest, MalformedAndOutOfRangePatchesExit) {
  const std::string digits = "0123456789";
  struct Case {
    const char* name;
    std::string patch;
    int exit;
  };
  // The source has ten bytes, so EQL 10 asks for 11 and fails as a read. DEL 9 may move to
  // position 10, the end, but the EQL after it fails. EQL 1 then BKT 2 would go from 2 to -1, a
  // seek failure. A skip of 2^63 - 1 is still a valid length, and one more step overflows the
  // position. In the last row a well-formed INS must not clear the earlier failure.
  const Case cases[] = {
      {"data before the first operation", "a", kJPatchRead},
      {"ESC and a plain byte first", B({ESC, 'a'}), kJPatchRead},
      {"ESC ESC first", B({ESC, ESC}), kJPatchRead},
      {"data after EQL", B({ESC, EQL, 0, 'x'}), kJPatchRead},
      {"ends after ESC", B({ESC}), kJPatchRead},
      {"ends after ESC in data", B({ESC, INS, 'a', ESC}), kJPatchRead},
      {"ends after a counted opcode", B({ESC, EQL}), kJPatchRead},
      {"ends inside a length", B({ESC, EQL, 253, 0}), kJPatchRead},
      {"ends inside an 8-byte length", B({ESC, DEL, 255, 0, 0, 0}), kJPatchRead},
      {"EQL past the end", B({ESC, EQL, 10}), kJPatchRead},
      {"EQL after DEL past the end", B({ESC, DEL, 9, ESC, EQL, 0}), kJPatchRead},
      {"EQL after MOD past the end", B({ESC, MOD, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ESC, EQL, 0}),
       kJPatchRead},
      {"BKT before the start", B({ESC, BKT, 0}), kJPatchSeek},
      {"BKT past the start", B({ESC, EQL, 1, ESC, BKT, 2}), kJPatchSeek},
      {"8-byte length over 2^63 - 1", B({ESC, EQL, 255, 0x80, 0, 0, 0, 0, 0, 0, 0}), kJPatchLength64},
      {"DEL past 2^63 - 1",
       B({ESC, DEL, 255, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, ESC, DEL, 0}), kJPatchSeek},
      {"failure is final", B({ESC, BKT, 0, ESC, INS, 'a'}), kJPatchSeek},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Apply(digits, c.patch).exit, c.exit);
    EXPECT_EQ(Apply(digits, c.patch, 0, true).exit, c.exit);
  }
}

TEST(JojoPatchTest, RoundTripsRandomPairsOfThePythonEncoder) {
  Kest::TestSupport::TempDir dir;
  // The script leaves numbered .src, .patch and .dst files in the folder. The 200 passed to it
  // must match the loop bound below.
  ASSERT_EQ(RunTool({"/usr/bin/python3", KEST_SOURCE_DIR "/KUPS/tests/jojodiff.py", "pairs",
                     dir.path(), "200", "11"}),
            0);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const std::string base = dir / std::to_string(i);
    const Applied applied = Apply(ReadBytes(base + ".src"), ReadBytes(base + ".patch"));
    EXPECT_EQ(applied.exit, kJPatchSuccess);
    EXPECT_TRUE(applied.output == ReadBytes(base + ".dst"));
  }
}

TEST(JojoPatchToolTest, ExitCodes) {
  Kest::TestSupport::TempDir dir;
  const std::string source = dir.Write("source", "0123456789");
  auto patch = [&](const char* name, const std::string& bytes) { return dir.Write(name, bytes); };
  const std::string good = patch("good", B({ESC, INS, 'x', ESC, EQL, 2}));
  const std::string out = dir / "out";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
  };
  // No row creates dir / "none", so it serves as a missing file and as a missing parent folder.
  // Writes to /dev/full fail for lack of space, and the tool must report that although the patch
  // is valid.
  const Case cases[] = {
      {"success", {source, good, dir / "ok"}, 0},
      {"wrong argument count", {source, good}, 1},
      {"too many arguments", {source, good, out, out}, 1},
      {"missing source", {dir / "none", good, out}, 2},
      {"missing patch", {source, dir / "none", out}, 3},
      {"output in a missing folder", {source, good, dir / "none/out"}, 4},
      {"move before the start", {source, patch("bkt", B({ESC, BKT, 0})), out}, 5},
      {"8-byte length over 2^63 - 1",
       {source, patch("big", B({ESC, EQL, 255, 0xFF, 0, 0, 0, 0, 0, 0, 0})), out}, 6},
      {"EQL past the end", {source, patch("eql", B({ESC, EQL, 10})), out}, 7},
      {"full disk", {source, good, "/dev/full"}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {KEST_JPATCH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunTool(args, 30000), c.exit);
  }
  // INS leaves the source position at 0, so EQL 2 then copies the three bytes 012.
  EXPECT_EQ(ReadBytes(dir / "ok"), "x012");
}

}  // namespace
}  // namespace Kest::KUPS::Common
