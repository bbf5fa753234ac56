#include "KUPS/Common/RepositoryPaths.h"

#include <string>

#include <gtest/gtest.h>

namespace Kest::KUPS::Common {
namespace {

TEST(GetRootPathTest, CutsAtTheLastRepositoryFolder) {
  struct Case {
    const char* name;
    std::string path;
    std::string root;
  };
  const Case cases[] = {
      {"backslashes", "D:\\Games\\KUPS\\projects\\app\\releases\\0.0.0.1\\deploy", "D:/Games/KUPS"},
      {"last of two", "D:/KUPS/a/KUPS/b", "D:/KUPS/a/KUPS"},
      {"no slash after the root", "D:/Games/KUPS", "D:/Games/KUPS"},
      {"lower case is no root", "D:/Games/kups/x", "D:/Games/kups/x"},
      {"linux release folder",
       "/opt/vc/KUPS/solutions/vantor_client_sln/releases/0.0.1.5/deploy", "/opt/vc/KUPS"},
      {"suffix of a longer name counts", "/a/XKUPS/b", "/a/XKUPS"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetRootPath(c.path.c_str()), c.root);
  }
  EXPECT_EQ(GetRootPath(nullptr), "");
}

TEST(GetRootPathTest, ReadsOnlyTheFirst259Characters) {
  // A "KUPS/" that begins in the cut-off part is not seen.
  const std::string path = std::string(255, 'a') + "/KUPS/x";
  EXPECT_EQ(GetRootPath(path.c_str()), path.substr(0, 259));
  const std::string early = "/r/KUPS/" + std::string(300, 'b');
  EXPECT_EQ(GetRootPath(early.c_str()), "/r/KUPS");
}

}  // namespace
}  // namespace Kest::KUPS::Common
