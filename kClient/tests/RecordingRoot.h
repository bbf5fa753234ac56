// A test fixture: an install root whose VantorClient.exe is a script that
// writes its arguments, one a line, to "started.txt" beside it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/tests/FilesTestSupport.h"
#include "kClient/settings/ProductIdentity.h"

namespace Kest::Client::Testing {

class RecordingRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.executableName = "VantorClient.exe";
    identity_.installRoot = dir_.path();
    const std::string exe =
        dir_.Write("VantorClient.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" > started.tmp\n"
                                       "mv started.tmp started.txt\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  }

  // The started copy's arguments; empty when nothing started within 10 s.
  std::vector<std::string> StartedArguments() const {
    const std::string file = dir_ / "started.txt";
    for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Started() const { return std::filesystem::exists(dir_ / "started.txt"); }

  TestSupport::TempDir dir_;
  ProductIdentity identity_;
};

}  // namespace Kest::Client::Testing
