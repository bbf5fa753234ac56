/*
 * Checks a growable text buffer that can sit on a shared empty literal, on borrowed inline storage
 * or on a heap block of its own. Comparing data pointers and capacities shows when text stays in
 * place, moves to a new block or changes owner. Other tests cover arguments that point into the
 * buffer itself, failed allocation, formatting, replacing and comparing.
 */
#include "foundation/TextBuffer.h"

#include "foundation/Memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Kest {
namespace {

TEST(TextBuffer, AppendingOneCharacterAtATimeGrowsGeometrically) {
  TextBuffer text;
  std::vector<uint32_t> sizes;
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(text.AppendChar(char('a' + i)));
    // Records a capacity only when it changes, so the list has one entry for each reallocation.
    if (sizes.empty() || sizes.back() != text.Capacity()) sizes.push_back(text.Capacity());
  }
  // The sizes follow from taking the larger of the new length and capacity / 2 * 3 in integer
  // arithmetic, adding one for the terminator and rounding up to odd. From 5 that is 6 + 1 = 7;
  // from 7 it is 9 + 1 = 10, rounded to 11.
  EXPECT_EQ(sizes, (std::vector<uint32_t>{3, 5, 7, 11, 17, 25, 37}));
  EXPECT_TRUE(text.IsOwned());
  EXPECT_EQ(std::string(text.Data()), "abcdefghijklmnopqrstuvwxy");
  EXPECT_EQ(text.Length(), 25u);
}

TEST(TextBuffer, AssignSizesTheBlockToTheText) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    // Counts bytes including the terminator and is always odd for an owned block: "abc" needs 4
    // and gets 5, "abcdef" needs 7 and gets 7. Shorter or empty text does not shrink the block.
    uint32_t capacity;
  } cases[] = {
      {"two characters", "ab", nullptr, 3},
      {"three characters round up to odd", "abc", nullptr, 5},
      {"shorter text is copied in place", "abcdef", "xy", 7},
      {"longer text gets a new block", "ab", "abcdef", 7},
      {"empty text keeps the block", "abc", "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextBuffer text(c.first);
    if (c.second) {
      EXPECT_TRUE(text.Assign(c.second));
    }
    const char* expected = c.second ? c.second : c.first;
    EXPECT_STREQ(text.Data(), expected);
    EXPECT_EQ(text.Length(), strlen(expected));
    EXPECT_EQ(text.Capacity(), c.capacity);
    EXPECT_TRUE(text.IsOwned());
  }
}

TEST(TextBuffer, EmptyAssignmentStaysOnTheSharedLiteral) {
  TextBuffer a, b;
  // Buffers that never held text all point to one literal with capacity 0. It belongs to no
  // buffer, so it must be neither written nor freed, and assigning empty text must not allocate a
  // block.
  const char* literal = a.Data();
  EXPECT_TRUE(a.Assign(""));
  EXPECT_TRUE(a.Assign(b));
  EXPECT_EQ(a.Data(), literal);
  EXPECT_EQ(a.Capacity(), 0u);
  TextBuffer copy(a);
  EXPECT_EQ(copy.Data(), literal);
  a.Clear();
  EXPECT_EQ(a.Data(), literal);
  EXPECT_EQ(a.ReplaceChar('a', 'b'), 0u);
}

TEST(TextBuffer, BorrowedStorageIsUsedUntilItIsOutgrown) {
  // Eight bytes hold seven characters and the terminator, so the eighth character is the one that
  // forces a move to the heap.
  InlineTextBuffer<8> text("abc");
  const char* inlineData = text.Data();
  EXPECT_FALSE(text.IsOwned());
  EXPECT_EQ(text.Capacity(), 8u);
  EXPECT_TRUE(text.Append("defg"));
  EXPECT_EQ(text.Data(), inlineData) << "seven characters fit in eight bytes";
  EXPECT_TRUE(text.AppendChar('h'));
  EXPECT_NE(text.Data(), inlineData);
  EXPECT_TRUE(text.IsOwned());
  EXPECT_EQ(text.Capacity(), 13u) << "max(8, 8 / 2 * 3) + 1, odd";
  EXPECT_STREQ(text.Data(), "abcdefgh");

  InlineTextBuffer<8> other("xy");
  other.Clear();
  EXPECT_EQ(other.Length(), 0u);
  EXPECT_FALSE(other.IsOwned()) << "a borrowed buffer keeps its storage";
  EXPECT_STREQ(other.Data(), "");
}

TEST(TextBuffer, MovingStealsOwnedBlocksAndCopiesBorrowedOnes) {
  TextBuffer owned("owned text");
  const char* block = owned.Data();
  TextBuffer stolen(std::move(owned));
  // The same address shows that the block changed hands without a copy.
  EXPECT_EQ(stolen.Data(), block);
  EXPECT_TRUE(owned.IsEmpty());

  InlineTextBuffer<16> borrowed("borrowed");
  // Borrowed storage lies inside the source object and ends with it, so a move has to copy the
  // text into a block of its own. The source is emptied all the same.
  TextBuffer copy(std::move(static_cast<TextBuffer&>(borrowed)));
  EXPECT_TRUE(copy.IsOwned());
  EXPECT_STREQ(copy.Data(), "borrowed");
  EXPECT_TRUE(borrowed.IsEmpty());

  TextBuffer target("old");
  target = std::move(stolen);
  EXPECT_EQ(target.Data(), block);
  // The temporary is destroyed at the end of this statement, so the target must hold the text
  // independently by then.
  target = TextBuffer("new");
  EXPECT_STREQ(target.Data(), "new");
}

TEST(TextBuffer, SelfReferencesSurviveGrowth) {
  TextBuffer text("ab");
  // The argument is the buffer itself, so the old block must stay readable until its text has been
  // copied. The two appends turn "ab" into "abab" and then "abababab".
  EXPECT_TRUE(text.Append(text));
  EXPECT_TRUE(text.Append(text.Data(), text.Length()));
  EXPECT_STREQ(text.Data(), "abababab");
  // Offsets 2 to 5 of "abababab" are "aba". Source and destination share one block, so the copy
  // has to cope with overlap.
  EXPECT_TRUE(text.Assign(text.Data() + 2, text.Data() + 5));
  EXPECT_STREQ(text.Data(), "aba");
  // The arguments point at the current text, so the output must not overwrite it while it is still
  // being read.
  EXPECT_TRUE(text.Format("%s/%s/%s", text.Data(), text.Data(), text.Data()));
  EXPECT_STREQ(text.Data(), "aba/aba/aba");
}

void* FailingAllocate(size_t, void*) { return nullptr; }

TEST(TextBuffer, FailedGrowthLeavesTheTextAsItWas) {
  TextBuffer text("abc");
  AllocatorHooks saved = GetAllocatorHooks();
  // Only the allocate hook is replaced, so blocks that already exist can still be freed. The
  // outcomes are stored and checked after the hooks are restored, which limits the failure to the
  // three calls.
  SetAllocatorHooks(FailingAllocate, saved.free, saved.reallocate, saved.duplicate, saved.size,
                    saved.context);
  bool appended = text.Append("defgh");
  bool assigned = text.Assign("a longer text");
  // "abc" has a block of 5 bytes, so one more character and the terminator fit without allocation.
  // The append of five characters would need 9 bytes and fails.
  bool charAppended = text.AppendChar('d');  // fits in the block
  SetAllocatorHooks(saved.allocate, saved.free, saved.reallocate, saved.duplicate, saved.size,
                    saved.context);
  EXPECT_FALSE(appended);
  EXPECT_FALSE(assigned);
  EXPECT_TRUE(charAppended);
  EXPECT_STREQ(text.Data(), "abcd");
  EXPECT_EQ(text.Length(), 4u);
}

TEST(TextBuffer, Format) {
  TextBuffer text("previous");
  EXPECT_TRUE(text.Format("%s-%04d", "id", 7));
  EXPECT_STREQ(text.Data(), "id-0007");
  EXPECT_TRUE(text.Format("%s", ""));
  EXPECT_TRUE(text.IsEmpty()) << "a format that produces nothing empties the buffer";
  std::string big(2000, 'z');
  // The result has 2000 + 2 characters, far more than the block held before, so the output must be
  // neither cut nor limited by the old capacity.
  EXPECT_TRUE(text.Format("<%s>", big.c_str()));
  EXPECT_EQ(text.Length(), 2002u);
}

TEST(TextBuffer, LowerCaseAndReplace) {
  const char* mixed = "Path\\To\\FILE.Txt";
  TextBuffer text;
  EXPECT_TRUE(text.AssignLower(mixed, mixed + strlen(mixed)));
  EXPECT_STREQ(text.Data(), "path\\to\\file.txt");
  struct Case {
    const char* name;
    // Zero means no limit.
    uint32_t maxCount;
    // Without a value the search starts at the beginning. The backslashes are at 4 and 7, so a
    // start of 5 changes just the second, and a start of 99 lies past the end and changes none.
    std::optional<uint32_t> start;
    uint32_t made;
    const char* result;
  } cases[] = {
      {"all", 0, std::nullopt, 2, "path/to/file.txt"},
      {"at most one", 1, std::nullopt, 1, "path/to\\file.txt"},
      {"from a position", 0, 5, 1, "path\\to/file.txt"},
      {"start past the end", 0, 99, 0, "path\\to\\file.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextBuffer copy(text);
    EXPECT_EQ(copy.ReplaceChar('\\', '/', c.maxCount, c.start), c.made);
    EXPECT_STREQ(copy.Data(), c.result);
  }
}

TEST(TextBuffer, Comparisons) {
  TextBuffer name("Readme.TXT");
  struct Case {
    const char* name;
    const char* other;
    // The buffer is the longer side in the prefix and suffix rows. A longer argument can match
    // neither end, and an empty one matches both without being equal.
    bool equal, equalNoCase, starts, startsNoCase, ends, endsNoCase;
  } cases[] = {
      {"same", "Readme.TXT", true, true, true, true, true, true},
      {"other case", "readme.txt", false, true, false, true, false, true},
      {"prefix", "Read", false, false, true, true, false, false},
      {"suffix", ".txt", false, false, false, false, false, true},
      {"longer", "Readme.TXT.bak", false, false, false, false, false, false},
      {"empty", "", false, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextBuffer other(c.other);
    EXPECT_EQ(name.Equals(other), c.equal);
    EXPECT_EQ(name == c.other, c.equal);
    EXPECT_EQ(name.Equals(other, true), c.equalNoCase);
    EXPECT_EQ(name.StartsWith(other), c.starts);
    EXPECT_EQ(name.StartsWith(other, true), c.startsNoCase);
    EXPECT_EQ(name.EndsWith(other), c.ends);
    EXPECT_EQ(name.EndsWith(other, true), c.endsNoCase);
  }
  // The cast selects the overload for C strings; a null pointer equals no text.
  EXPECT_FALSE(name.Equals(static_cast<const char*>(nullptr)));
}

}  // namespace
}  // namespace Kest
