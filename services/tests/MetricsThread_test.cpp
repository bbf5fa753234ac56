// In a process of its own: the registry's thread exists only once the
// registry has been asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/tests/ChildCase.h"
#include "services/MetricsSystem.h"

namespace Kest {
namespace {

int ThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

// The registry is the process's: the case runs as a child process, where no
// other case has asked for it.
TEST(MetricsThread, StartsWithTheFirstInstanceCall) {
  if (!TestSupport::InChildCase("KEST_METRICS_THREAD_CHILD")) {
    TestSupport::ExpectChildCasePasses("KEST_METRICS_THREAD_CHILD");
    return;
  }
  EXPECT_EQ(ThreadsNamed("MetricsSystem"), 0);
  MetricsSystem& registry = MetricsSystem::Instance();
  EXPECT_EQ(&MetricsSystem::Instance(), &registry);
  // The thread names itself once running.
  for (int i = 0; i < 5000 && ThreadsNamed("MetricsSystem") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(ThreadsNamed("MetricsSystem"), 1);
  EXPECT_TRUE(registry.Register("x.y.z", MakeValueMetric("x.y.z")));
}

}  // namespace
}  // namespace Kest
