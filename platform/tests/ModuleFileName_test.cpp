/*
 * Compares the path reported in a large buffer with the cut one from a small buffer, so the full
 * path has to be read first.
 */
#include "platform/ModuleFileName.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Win32Error.h"

namespace Kest::Platform {
namespace {

TEST(ModuleFileName, IsTheRunningExecutableAndCutsToTheBuffer) {
  char path[4096];
  uint32_t length = GetModuleFileName(path, sizeof path);
  ASSERT_GT(length, 0u);
  std::string full(path, length);
  EXPECT_EQ(full.front(), '/');
  EXPECT_NE(full.find("platform_tests"), std::string::npos) << full;

  char small[8];
  SetLastError(0);
  // Eight bytes hold seven characters and the terminator, yet the return value is 8, the buffer
  // size, which marks a cut path.
  EXPECT_EQ(GetModuleFileName(small, sizeof small), sizeof small);
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  EXPECT_EQ(std::string(small), full.substr(0, 7));
  EXPECT_EQ(GetModuleFileName(small, 0), 0u);
}

}  // namespace
}  // namespace Kest::Platform
