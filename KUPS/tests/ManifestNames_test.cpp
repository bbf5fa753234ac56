/*
 * Runs tables of strings through the two predicates that decide which manifest paths and names are
 * accepted. Each row pairs an input with the verdict it must get, and a mismatch is reported with
 * that input as its trace. A path may have several components, split by either slash; a name must
 * be a single one.
 */
#include "KUPS/Common/ManifestNames.h"

#include <string>

#include <gtest/gtest.h>

namespace Kest::KUPS::Common {
namespace {

TEST(ManifestNamesTest, PathsInsideTheTree) {
  struct Case {
    std::string path;
    bool safe;
  };
  // Matching goes by whole component and ignores case: a\KuPs is refused, while KUPSX/b passes.
  // The NUL case gives its length, 3, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"data/a.txt", true},
      {"data//x", true},
      {"a\\b", true},
      {"", true},
      {"...", true},
      {"a..b/.c", true},
      {"data/", true},
      {"\xC3\xA9t\xC3\xA9/x", true},
      {"..", false},
      {".", false},
      {"a/../b", false},
      {"a\\..\\b", false},
      {"a/./b", false},
      {"a/..", false},
      {"/etc", false},
      {"\\etc", false},
      {"C:x", false},
      {"a/C:/x", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x1f", false},
      {"a\x7f", false},
      // The repository root's name would move the link confinement.
      {"KUPS", false},
      {"a/KUPS/b", false},
      {"a/kups/b", false},
      {"a\\KuPs", false},
      {"KUPSX/b", true},
      {"a/kup/b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsSafeManifestPath(c.path), c.safe);
  }
}

TEST(ManifestNamesTest, NamesAreOneComponent) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"app", true},       {"vantor_client_sln", true}, {"a.b", true}, {"", false},
      {"a/b", false},      {"a\\b", false},             {"..", false}, {".", false},
      {"C:", false},       {"/app", false},             {"app/", false},
      {"KUPS", false},     {"kups", false},             {"KUPS_app", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSafeManifestName(c.name), c.safe);
  }
}

}  // namespace
}  // namespace Kest::KUPS::Common
