// A test environment that runs the process in a fresh folder under /tmp,
// which becomes the install base (and so holds log and trace files) the
// first time a path is asked for. Test files linked into one program may each
// register one: the first to set up makes the folder, the others share it,
// and the last to tear down removes it.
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
    if (users_++ > 0) return;
    std::string pattern = "/tmp/" + prefix_ + "-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
    ASSERT_EQ(::chdir(path_.c_str()), 0);
    ASSERT_EQ(GetInstallBaseDirectory(), path_);
  }
  void TearDown() override {
    if (--users_ > 0) return;
    (void)::chdir("/");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  static const std::string& Path() { return path_; }

 private:
  std::string prefix_;
  static inline std::string path_;
  static inline int users_ = 0;
};

}  // namespace Kest::Testing
