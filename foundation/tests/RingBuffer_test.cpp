/*
 * Replays scripted writes, reads, peeks and skips on a ring of eight bytes and compares the
 * reported count, both positions and the sizes with the expected row after each step. Each case
 * gets a fresh ring, while its steps build on one another. A separate test fills and drains a ring
 * constructed from a capacity alone.
 */
#include "foundation/RingBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Kest {
namespace {

// One step on a ring of capacity 8 and what it must show afterwards.
struct Step {
  char op;            // 'w' write, 'r' read, 'p' peek, 's' skip
  uint32_t n;         // bytes asked for
  uint32_t done;      // bytes the call reports
  const char* bytes;  // bytes read or peeked (for 'r' and 'p')
  uint32_t readable;
  uint32_t read;
  uint32_t write;
  // Equal positions occur both when the ring is full and when it is empty, so this flag and the
  // readable size are what tell the two states apart.
  bool empty;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(RingBuffer, FollowsItsPositions) {
  const Case cases[] = {
      {"wrap: 6 in, 4 out, 6 in (2 at the end, 4 at the start), 8 out",
       {{'w', 6, 6, "", 6, 0, 6, false},
        {'r', 4, 4, "ABCD", 2, 4, 6, false},
        {'w', 6, 6, "", 8, 4, 4, false},
        {'r', 8, 8, "EFABCDEF", 0, 0, 0, true}}},
      {"filling an empty ring leaves both positions at 0, full",
       {{'w', 8, 8, "", 8, 0, 0, false}, {'w', 1, 0, "", 8, 0, 0, false}}},
      {"write cut to the free space",
       {{'w', 5, 5, "", 5, 0, 5, false}, {'w', 9, 3, "", 8, 0, 0, false}}},
      {"peek of more than stored leaves the ring unchanged",
       {{'w', 3, 3, "", 3, 0, 3, false}, {'p', 8, 3, "ABC", 3, 0, 3, false}}},
      {"peek across the end",
       {{'w', 7, 7, "", 7, 0, 7, false},
        {'s', 6, 6, "", 1, 6, 7, false},
        {'w', 4, 4, "", 5, 6, 3, false},
        {'p', 5, 5, "GABCD", 5, 6, 3, false}}},
      {"skip to the write position empties the ring",
       {{'w', 4, 4, "", 4, 0, 4, false}, {'s', 9, 4, "", 0, 0, 0, true}}},
      {"reading nothing from a full ring keeps it full",
       {{'w', 8, 8, "", 8, 0, 0, false},
        {'r', 0, 0, "", 8, 0, 0, false},
        {'s', 0, 0, "", 8, 0, 0, false}}},
      {"read from an empty ring", {{'r', 4, 0, "", 0, 0, 0, true}}},
  };
  const std::string source = "ABCDEFGH";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t storage[8];
    RingBuffer ring(storage, sizeof storage);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      char out[16] = {};
      uint32_t done = 0;
      switch (s.op) {
        // Every write starts again at 'A', so after 6 in, 4 out and 6 in the ring holds EF
        // followed by ABCDEF. A request for 9 bytes is still within the source, which has eight
        // letters and a terminator; a larger one would not be.
        case 'w': done = ring.Write(source.data(), s.n); break;
        case 'r': done = ring.Read(out, s.n); break;
        case 'p': done = ring.Peek(out, s.n); break;
        case 's': done = ring.Skip(s.n); break;
      }
      EXPECT_EQ(done, s.done);
      // Writes and skips compare an empty string, because they put nothing into out.
      EXPECT_EQ(std::string(out, s.op == 'r' || s.op == 'p' ? done : 0), s.bytes);
      EXPECT_EQ(ring.GetReadableSize(), s.readable);
      EXPECT_EQ(ring.GetWritableSize(), 8 - s.readable);
      EXPECT_EQ(ring.ReadPosition(), s.read);
      EXPECT_EQ(ring.WritePosition(), s.write);
      EXPECT_EQ(ring.IsEmpty(), s.empty);
    }
  }
}

TEST(RingBuffer, OwnsAndFreesItsOwnBlock) {
  RingBuffer ring(64);
  ASSERT_EQ(ring.Capacity(), 64u);
  std::string text(64, 'q');
  // All 64 bytes must be usable, with none held back to tell full from empty.
  EXPECT_EQ(ring.Write(text.data(), 64), 64u);
  std::string out(64, '\0');
  EXPECT_EQ(ring.Read(out.data(), 64), 64u);
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace Kest
