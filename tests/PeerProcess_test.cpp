// The runner of outside programs: output and status collected, and a peer
// that hangs ended at its limit, whether or not it keeps its output open.
#include "tests/PeerProcess.h"

#include <gtest/gtest.h>

#include <chrono>

namespace Kest::Testing {
namespace {

TEST(RunProcess, CollectsOutputAndStatus) {
  const ProcessRun run = RunProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 10000);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.output, "out\nerr\n");
}

TEST(RunProcess, HungPeerIsKilledAtItsLimit) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"silent", "echo started; exec sleep 30"},
      {"output closed", "echo started; exec >&- 2>&-; sleep 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const ProcessRun run = RunProcess({"/bin/sh", "-c", c.script}, 300);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.output, "started\n\n[killed after 300 ms]");
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace Kest::Testing
