// Helpers shared by the plugin host's tests: the plugin log lines a
// CapturedLog saw, as "LEVEL text" with the plugin prefix checked and cut,
// and a fixture reading files through the default provider.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/FileProvider.h"
#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"

namespace Kest::Client::TestSupport {

inline constexpr char kPluginLogPrefix[] = "            Plugin Manager| ";

inline const char* PluginLogLevelName(int32_t level) {
  switch (level) {
    case kLogWarn:
      return "WARN";
    case kLogError:
      return "ERROR";
    case kLogAlways:
      return "ALWAYS";
    default:
      return "OKAY";
  }
}

// Every line of the log as "WARN text", "ERROR text" or "ALWAYS text"; a
// line without the plugin prefix or not in category DBG fails the test.
inline std::vector<std::string> PluginLines(const CapturedLog& log) {
  std::vector<std::string> lines;
  const std::string prefix = kPluginLogPrefix;
  for (const CapturedLog::Line& line : log.Lines()) {
    EXPECT_EQ(line.categories, kLogDbg) << line.message;
    if (line.message.compare(0, prefix.size(), prefix) != 0) {
      ADD_FAILURE() << "not a plugin log line: " << line.message;
      continue;
    }
    lines.push_back(std::string(PluginLogLevelName(line.level)) + " " +
                    line.message.substr(prefix.size()));
  }
  return lines;
}

// A test that reads files from disk through the default provider alone.
class DefaultProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearFileProviders();
    RegisterFileProvider(&GetDefaultFileProvider());
    SetFileSystemReady(true);
  }
  void TearDown() override { ClearFileProviders(); }
};

}  // namespace Kest::Client::TestSupport
