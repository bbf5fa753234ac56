/*
 * Checks how a manifest URL is split into a base, a relative path and a release id, and which URLs
 * are refused.
 */
#include <gtest/gtest.h>

#include "patcher/ReleaseLocations.h"

namespace Kest {
namespace {

TEST(ReleaseLocations, DerivedFromTheManifestUrl) {
  struct Case {
    const char* url;
    const char* bundleBase;
    uint64_t id;
    const char* manifestBase;
    const char* bundles;
    const char* relative;
  };
  // The last two path segments form the relative path and the rest is the base:
  // /a/b/c/xyz.manifest leaves /a/b and c/xyz.manifest. A name that isn't hexadecimal gives id 0
  // without failing.
  for (const Case& c : {
           Case{"https://cdn.example/prod/releases/00000000DEADBEEF.manifest", "", 0xDEADBEEF,
                "https://cdn.example/prod", "https://cdn.example/prod", "releases/00000000DEADBEEF.manifest"},
           Case{"http://127.0.0.1:8080/r/1f", "http://other/b", 0x1F, "http://127.0.0.1:8080", "http://other/b",
                "r/1f"},
           Case{"http://h/a/b/c/xyz.manifest", "", 0, "http://h/a/b", "http://h/a/b", "c/xyz.manifest"},
       }) {
    auto derived = DeriveReleaseLocations(c.url, c.bundleBase);
    ASSERT_FALSE(derived.IsFailure()) << c.url;
    EXPECT_EQ(derived.GetValue().releaseId, c.id) << c.url;
    EXPECT_EQ(derived.GetValue().manifestBase, c.manifestBase);
    EXPECT_EQ(derived.GetValue().bundleBase, c.bundles);
    EXPECT_EQ(derived.GetValue().relativeManifestPath, c.relative);
  }
  // Each of these lacks the scheme and host or has fewer than two path segments.
  for (const char* bad : {"", "x.manifest", "https://host/x.manifest", "https://host/", "/r/x", "r/x"}) {
    auto derived = DeriveReleaseLocations(bad, "");
    ASSERT_TRUE(derived.IsFailure()) << bad;
    EXPECT_EQ(std::string(derived.GetFailure().GetMessage()), std::string("Invalid manifest URL ") + bad);
  }
}

}  // namespace
}  // namespace Kest
