// A test environment that runs the process in a fresh folder under /tmp,
// which becomes the install base (and so holds log and trace files) the
// first time a path is asked for. Test files install it through
// InstallWorkingDirectory, which registers it once per program.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/InstallLayout.h"

namespace Kest::Testing {

class WorkingDirectory : public ::testing::Environment {
 public:
  explicit WorkingDirectory(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string pattern = "/tmp/" + prefix_ + "-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
    ASSERT_EQ(::chdir(path_.c_str()), 0);
    ASSERT_EQ(GetInstallBaseDirectory(), path_);
  }
  void TearDown() override {
    (void)::chdir("/");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  static const std::string& Path() { return path_; }

 private:
  std::string prefix_;
  static inline std::string path_;
};

// Registers the environment once per program (the install base is fixed on
// first use, so a second folder could never become it); later calls, from
// other test files of the same program, keep the first folder.
inline const ::testing::Environment* InstallWorkingDirectory(const std::string& prefix) {
  static const ::testing::Environment* const environment =
      ::testing::AddGlobalTestEnvironment(new WorkingDirectory(prefix));
  return environment;
}

}  // namespace Kest::Testing
