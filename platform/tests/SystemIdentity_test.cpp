/*
 * Checks where the special folders resolve to and that the computer name is the host name. The
 * folder test changes environment variables and the machine-wide folder setting, which belong to
 * the whole process, so the fixture saves the variables before each of its tests and puts them
 * back afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/ComputerName.h"
#include "platform/SpecialFolder.h"

namespace Kest::Platform {
namespace {

class SystemIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kest-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      // An optional keeps a variable that was unset apart from one that was set but empty, so that
      // TearDown can restore either state.
      saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    SetCommonAppDataFolder("");
    std::filesystem::remove_all(folder);
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::string folder;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(SystemIdentity, SpecialFoldersAndTheirCreation) {
  std::string path;
  // The trailing slash is dropped from the result. Neither `machine` nor `wide` exists yet, so
  // creating the folder has to make the parents too, and a query without the flag makes nothing.
  SetCommonAppDataFolder(folder + "/machine/wide/");
  ASSERT_TRUE(GetSpecialFolderPath(kFolderCommonAppData, &path));
  EXPECT_EQ(path, folder + "/machine/wide");
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(GetSpecialFolderPath(kFolderCommonAppData | kFolderFlagCreate, &path));
  EXPECT_TRUE(std::filesystem::is_directory(path));

  ::setenv("XDG_CONFIG_HOME", (folder + "/xdg").c_str(), 1);
  // XDG_CONFIG_HOME is used as it stands, HOME gets /.config added, and with neither set the
  // lookup fails.
  ASSERT_TRUE(GetSpecialFolderPath(kFolderAppData | kFolderFlagCreate, &path));
  EXPECT_EQ(path, folder + "/xdg");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", folder.c_str(), 1);
  ASSERT_TRUE(GetSpecialFolderPath(kFolderAppData, &path));
  EXPECT_EQ(path, folder + "/.config");
  ::unsetenv("HOME");
  EXPECT_FALSE(GetSpecialFolderPath(kFolderAppData, &path));

  EXPECT_FALSE(GetSpecialFolderPath(5, &path));
  // A plain file stands where a parent folder is needed, which makes creation fail even for root.
  Write("file", "x");
  SetCommonAppDataFolder(folder + "/file/below");
  EXPECT_FALSE(GetSpecialFolderPath(kFolderCommonAppData | kFolderFlagCreate, &path));
}

TEST(ComputerName, IsTheHostName) {
  char expected[256] = {};
  // One byte is held back so that the zeroed array always ends the string, even if the name is
  // cut.
  ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
  std::string name;
  ASSERT_TRUE(GetComputerName(&name));
  EXPECT_EQ(name, expected);
}

}  // namespace
}  // namespace Kest::Platform
