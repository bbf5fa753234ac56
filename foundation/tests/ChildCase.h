// For a case that needs a process of its own (it checks a process-wide
// object made or filled on first use): the case runs itself again as a child
// of the test program, with a variable set that tells the child it is the
// one. In the parent:
//   if (!TestSupport::InChildCase("KEST_X_CHILD")) {
//     TestSupport::ExpectChildCasePasses("KEST_X_CHILD");
//     return;
//   }
// The child's output goes to the parent's.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace Kest::TestSupport {

inline bool InChildCase(const char* variable) { return std::getenv(variable) != nullptr; }

// Waits for the child pid at most a minute (then kills it and fails the
// case, naming what); its wait status.
inline int WaitForChild(pid_t pid, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << what << " did not end in time";
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

// Runs the current case as a child with `variable`=1 and waits for it as
// WaitForChild does; its wait status, -1 when it could not start.
inline int RunCaseInChild(const char* variable) {
  char self[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char* argv[] = {self, filter.data(), nullptr};
  std::string setting = std::string(variable) + "=1";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(setting.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()) != 0) return -1;
  return WaitForChild(pid, "the child case");
}

inline void ExpectChildCasePasses(const char* variable) {
  const int status = RunCaseInChild(variable);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child case wait status " << status;
}

}  // namespace Kest::TestSupport
