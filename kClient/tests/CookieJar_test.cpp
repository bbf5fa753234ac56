#include "kClient/settings/CookieJar.h"

#include <gtest/gtest.h>

#include "kClient/core/HostApiTypes.h"
#include "kClient/api/HostEndpoints.h"
#include "kClient/tests/InProcessEndpoints.h"

namespace Kest::Client {
namespace {

constexpr int32_t kGet = 2;
constexpr int32_t kPost = 6;

class CookieJarTest : public InProcessEndpoints {
 protected:
  void SetUp() override {
    InProcessEndpoints::SetUp();
    jar_ = std::make_unique<CookieJar>(server_);
    RegisterCookieJarEndpoints(server_, jar_.get());
    Watch("OnJsonApiEvent");
    Watch("OnJsonApiEvent_cookie-jar_v1_cookies");
  }
  Answer Post(const char* body) { return Call(kPost, "/cookie-jar/v1/cookies", body); }
  std::string Jar() { return Json(Call(kGet, "/cookie-jar/v1/cookies").body); }

  std::unique_ptr<CookieJar> jar_;
};

TEST_F(CookieJarTest, StoresAndReturnsCookiesWithTheirKeys) {
  EXPECT_EQ(Jar(), "[]");
  const Answer posted = Post(
      R"([{"url":"https://a.test/","name":"n","value":"v","domain":"a.test","path":"/",)"
      R"("secure":true,"httponly":false,"expires":1700000000123},)"
      R"({"url":"u","name":"m","value":"w","domain":"d","path":"/p","secure":false,"httponly":true}])");
  ASSERT_EQ(posted.error, "");
  // (In-process answers list members by name.)
  EXPECT_EQ(Jar(),
            R"([{"domain":"a.test","expires":1700000000123,"httponly":false,"name":"n","path":"/",)"
            R"("secure":true,"url":"https://a.test/","value":"v"},)"
            R"({"domain":"d","httponly":true,"name":"m","path":"/p","secure":false,"url":"u","value":"w"}])");
  ASSERT_EQ(jar_->GetCookies().size(), 2u);
  EXPECT_FALSE(jar_->GetCookies()[1].expires.has_value());
}

TEST_F(CookieJarTest, IdentityIsNameDomainIgnoringCaseAndPath) {
  Post(R"([{"url":"u1","name":"n","value":"1","domain":"A.Test","path":"/p","secure":false,"httponly":false,"expires":5}])");
  // Same name and path, domain differs in case: replaced in place, domain
  // text, url and expires too.
  Post(R"([{"url":"u2","name":"n","value":"2","domain":"a.TEST","path":"/p","secure":true,"httponly":true}])");
  // Path differing in case and name differing in case are other cookies.
  Post(R"([{"url":"u3","name":"n","value":"3","domain":"a.test","path":"/P","secure":false,"httponly":false},)"
       R"({"url":"u4","name":"N","value":"4","domain":"a.test","path":"/p","secure":false,"httponly":false}])");
  const std::vector<Api::Cookie> cookies = jar_->GetCookies();
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].url, "u2");
  EXPECT_EQ(cookies[0].value, "2");
  EXPECT_EQ(cookies[0].domain, "a.TEST");
  EXPECT_TRUE(cookies[0].secure);
  EXPECT_FALSE(cookies[0].expires.has_value());
  EXPECT_EQ(cookies[1].path, "/P");
  EXPECT_EQ(cookies[2].name, "N");

  // The same identity twice in one body: one cookie with the second's values.
  Post(R"([{"url":"a","name":"x","value":"first","domain":"d","path":"/","secure":false,"httponly":false},)"
       R"({"url":"b","name":"x","value":"second","domain":"D","path":"/","secure":false,"httponly":false,"expires":-1}])");
  ASSERT_EQ(jar_->GetCookies().size(), 4u);
  EXPECT_EQ(jar_->GetCookies()[3].value, "second");
  EXPECT_EQ(jar_->GetCookies()[3].domain, "D");
  EXPECT_EQ(jar_->GetCookies()[3].expires, -1);
}

TEST_F(CookieJarTest, EveryPostAnnouncesTheWholeJarOnTheGeneralTopicOnly) {
  Post(R"([{"url":"u","name":"n","value":"v","domain":"d","path":"/","secure":false,"httponly":false}])");
  TakeFired();
  ASSERT_EQ(Post("[]").error, "");
  const auto fired = TakeFired();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].topic, "OnJsonApiEvent");
  EXPECT_EQ(Json(fired[0].payload),
            R"({"data":[{"domain":"d","httponly":false,"name":"n","path":"/","secure":false,)"
            R"("url":"u","value":"v"}],"eventType":"Update","uri":"/cookie-jar/v1/cookies"})");
}

TEST_F(CookieJarTest, BodiesThatAreNotListsOfCookiesAreRefused) {
  const char* bodies[] = {
      R"({"url":"u","name":"n"})",
      R"("text")",
      "42",
      R"([1, 2])",
      R"([{"name":"n","expires":"soon"}])",
      R"([{"name":"n","secure":"maybe"}])",
      "[[[]]]",
      "[",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_NE(Post(body).error, "");
  }
  EXPECT_TRUE(jar_->GetCookies().empty());
  EXPECT_TRUE(TakeFired().empty());
}

TEST(CookieIdentity, Table) {
  const struct {
    const char* name;
    Api::Cookie other;
    bool same;
  } cases[] = {
      {"equal", {"x", "n", "y", "d.test", "/a", true, true, 1}, true},
      {"domain case", {"", "n", "", "D.TEST", "/a", false, false, {}}, true},
      {"name case", {"", "N", "", "d.test", "/a", false, false, {}}, false},
      {"path case", {"", "n", "", "d.test", "/A", false, false, {}}, false},
      {"other domain", {"", "n", "", "e.test", "/a", false, false, {}}, false},
      {"non-ASCII not folded", {"", "n", "", "D.TEST\xc3\x84", "/a", false, false, {}}, false},
  };
  const Api::Cookie stored{"", "n", "", "d.test", "/a", false, false, {}};
  const Api::Cookie folded{"", "n", "", "d.test\xc3\xa4", "/a", false, false, {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSameCookie(stored, c.other) || IsSameCookie(folded, c.other), c.same);
  }
}

}  // namespace
}  // namespace Kest::Client
