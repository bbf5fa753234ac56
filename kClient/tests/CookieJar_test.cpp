/*
 * Checks what a cookie jar stores, what it refuses and what it announces. Most tests post JSON to
 * the jar's endpoints on an in-process server and read the jar back, either as JSON or through
 * GetCookies. The table of bounds calls StoreCookies directly on a new jar for each row, with
 * lists built by the helpers in the middle. Events gather in the server's watch until TakeFired
 * empties it, so a test drains them before the step whose events it counts. The last tests compare
 * the generated API documents with the same bounds and check cookie identity without a server.
 */
#include "kClient/settings/CookieJar.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kClient/core/HostApiTypes.h"
#include "kClient/api/HostEndpoints.h"
#include "kClient/tests/InProcessEndpoints.h"
#include "remoting/server/OpenApi.h"
#include "remoting/server/Swagger.h"

namespace Kest::Client {
namespace {

constexpr int32_t kGet = 2;
constexpr int32_t kPost = 6;

// Fixture with one jar behind the REST endpoints. The jar is a member of this class while server_
// is inherited, so the jar is destroyed before the server it was built on.
class CookieJarTest : public InProcessEndpoints {
 protected:
  void SetUp() override {
    // The base goes first, because the jar and the endpoints below are both handed server_.
    InProcessEndpoints::SetUp();
    jar_ = std::make_unique<CookieJar>(server_);
    RegisterCookieJarEndpoints(server_, jar_.get());
    Watch("OnJsonApiEvent");
    // Watched although no test expects it to fire: an event on the topic of this one path would
    // show up in TakeFired and break the counts there.
    Watch("OnJsonApiEvent_cookie-jar_v1_cookies");
  }
  Answer Post(const char* body) { return Call(kPost, "/cookie-jar/v1/cookies", body); }
  // Reads the jar through the GET endpoint, so a comparison with this text covers the order of the
  // cookies and the way they are written as well as their values.
  std::string Jar() { return Json(Call(kGet, "/cookie-jar/v1/cookies").body); }

  std::unique_ptr<CookieJar> jar_;
};

TEST_F(CookieJarTest, StoresAndReturnsCookiesWithTheirKeys) {
  EXPECT_EQ(Jar(), "[]");
  // The three cookies differ in their expiry: one is set, one is missing and one is 0. The third
  // also shows that empty strings are accepted in the text fields.
  const Answer posted = Post(
      R"([{"url":"https://a.test/","name":"n","value":"v","domain":"a.test","path":"/",)"
      R"("secure":true,"httponly":false,"expires":1700000000123},)"
      R"({"url":"u","name":"m","value":"w","domain":"d","path":"/p","secure":false,"httponly":true},)"
      R"({"url":"","name":"z","value":"","domain":"","path":"","secure":false,"httponly":false,"expires":0}])");
  ASSERT_EQ(posted.error, "");
  // (In-process answers list members by name.) An expiry of 0 is one.
  EXPECT_EQ(Jar(),
            R"([{"domain":"a.test","expires":1700000000123,"httponly":false,"name":"n","path":"/",)"
            R"("secure":true,"url":"https://a.test/","value":"v"},)"
            R"({"domain":"d","httponly":true,"name":"m","path":"/p","secure":false,"url":"u","value":"w"},)"
            R"({"domain":"","expires":0,"httponly":false,"name":"z","path":"","secure":false,"url":"","value":""}])");
  ASSERT_EQ(jar_->GetCookies().size(), 3u);
  // A missing expiry stays missing and does not turn into 0, which the next line shows to be a
  // value of its own.
  EXPECT_FALSE(jar_->GetCookies()[1].expires.has_value());
  EXPECT_EQ(jar_->GetCookies()[2].expires, 0);
}

TEST_F(CookieJarTest, IdentityIsNameDomainIgnoringCaseAndPath) {
  // Stored with an expiry of 5 so that the next post, which has none, can show that a replacement
  // takes over the whole cookie. If fields were merged, the 5 would still be there.
  Post(R"([{"url":"u1","name":"n","value":"1","domain":"A.Test","path":"/p","secure":false,"httponly":false,"expires":5}])");
  // Same name and path, domain differs in case: replaced in place, domain
  // text, url and expires too.
  Post(R"([{"url":"u2","name":"n","value":"2","domain":"a.TEST","path":"/p","secure":true,"httponly":true}])");
  // Path differing in case and name differing in case are other cookies.
  Post(R"([{"url":"u3","name":"n","value":"3","domain":"a.test","path":"/P","secure":false,"httponly":false},)"
       R"({"url":"u4","name":"N","value":"4","domain":"a.test","path":"/p","secure":false,"httponly":false}])");
  // Four cookies were posted and three remain: u2 took the place of u1 at index 0, while u3 and u4
  // were appended in the order posted.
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
  // The three cookies from before plus one for the pair: "d" and "D" are the same domain, so the
  // second entry replaces the first within the same body. Its expiry of -1 is kept as given.
  ASSERT_EQ(jar_->GetCookies().size(), 4u);
  EXPECT_EQ(jar_->GetCookies()[3].value, "second");
  EXPECT_EQ(jar_->GetCookies()[3].domain, "D");
  EXPECT_EQ(jar_->GetCookies()[3].expires, -1);
}

TEST_F(CookieJarTest, EveryPostAnnouncesTheWholeJarOnTheGeneralTopicOnly) {
  Post(R"([{"url":"u","name":"n","value":"v","domain":"d","path":"/","secure":false,"httponly":false}])");
  // Drops the event of the first post, so that what is counted below comes from the empty list
  // alone.
  TakeFired();
  // An empty list changes no cookie, yet it is accepted and still fires one event.
  ASSERT_EQ(Post("[]").error, "");
  const auto fired = TakeFired();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].topic, "OnJsonApiEvent");
  // The payload holds the cookie stored earlier, not the empty list just posted. It has no expires
  // member, because that cookie has no expiry.
  EXPECT_EQ(Json(fired[0].payload),
            R"({"data":[{"domain":"d","httponly":false,"name":"n","path":"/","secure":false,)"
            R"("url":"u","value":"v"}],"eventType":"Update","uri":"/cookie-jar/v1/cookies"})");
}

TEST_F(CookieJarTest, BodiesThatAreNotListsOfCookiesAreRefused) {
  // Covers a single cookie without its list, plain values, a list of numbers, fields of the wrong
  // type, nested lists and JSON that is cut off.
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
  // Checked once after the loop: no body left a cookie behind or fired an event, not even those
  // that were well-formed up to one bad field.
  EXPECT_TRUE(jar_->GetCookies().empty());
  EXPECT_TRUE(TakeFired().empty());
}

// A cookie with the given name and a value of valueBytes characters. The domain and path are
// fixed, so two of these are the same cookie exactly when their names are equal. The empty braces
// at the end leave the expiry unset.
Api::Cookie Sized(const std::string& name, size_t valueBytes) {
  return {"https://a.test/", name, std::string(valueBytes, 'v'), "a.test", "/", false, false, {}};
}

// n cookies named prefix0, prefix1, ...
std::vector<Api::Cookie> Numbered(const std::string& prefix, size_t n) {
  std::vector<Api::Cookie> cookies;
  cookies.reserve(n);
  for (size_t i = 0; i < n; ++i) cookies.push_back(Sized(prefix + std::to_string(i), 1));
  return cookies;
}

// A cookie of exactly 4096 bytes of fields (CookieBytes), plus extra.
Api::Cookie Heavy(const std::string& name, size_t extra = 0) {
  Api::Cookie cookie = Sized(name, 0);
  // The value is still empty when CookieBytes is taken, so the difference is just what is missing
  // to reach 4096 + extra. The name has to be short enough for that: the subtraction is unsigned
  // and would wrap if the other fields already took more.
  cookie.value.assign(4096 + extra - CookieBytes(cookie), 'h');
  return cookie;
}

// n heavy cookies named prefix0, prefix1, ...
std::vector<Api::Cookie> HeavyNumbered(const std::string& prefix, size_t n) {
  std::vector<Api::Cookie> cookies;
  for (size_t i = 0; i < n; ++i) cookies.push_back(Heavy(prefix + std::to_string(i)));
  return cookies;
}

// Compares two jars position by position, so a changed order counts as a difference too. An unset
// expiry equals only another unset one.
bool SameFields(const std::vector<Api::Cookie>& a, const std::vector<Api::Cookie>& b) {
  // Has to come first, since the loop indexes b with the positions of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].url != b[i].url || a[i].name != b[i].name || a[i].value != b[i].value ||
        a[i].domain != b[i].domain || a[i].path != b[i].path || a[i].secure != b[i].secure ||
        a[i].httponly != b[i].httponly || a[i].expires != b[i].expires) {
      return false;
    }
  }
  return true;
}

TEST_F(CookieJarTest, BoundsRefuseTheWholeListAndLeaveTheJarAndItsEventAlone) {
  // Takes a pointer to member, so one helper can stretch the domain, the path or the url. The
  // value stays at one byte, which keeps the name and value bound out of these rows.
  auto withField = [](std::string Api::Cookie::*field, size_t bytes) {
    Api::Cookie cookie = Sized("f", 1);
    cookie.*field = std::string(bytes, 'x');
    return cookie;
  };
  // Its value has 3 bytes where the stored cookies of Numbered have 1, so the read-back below can
  // tell an overwrite from a cookie left as it was.
  auto overwrite = [](const char* name) {
    Api::Cookie cookie = Sized(name, 3);
    cookie.domain = "A.TEST";  // the same identity, its domain in other case
    return cookie;
  };
  // One row for each bound, mostly in pairs just at it and just past it. The name and value count
  // together: "n" with 4095 bytes makes 4096 and passes, "nn" with 4095 makes 4097 and is refused.
  // That refusal names cookie 2, as positions count from one, and the valid cookie before it must
  // not be stored either. For the jar's bytes, 1023 heavy cookies hold 4190208, and one of 4097
  // more gives 4194305, one past the bound. The field after is not read for refused rows.
  const struct {
    const char* name;
    size_t stored;  // cookies in the jar before: s0, s1, ...
    std::vector<Api::Cookie> list;
    const char* refusal;  // part of the message, or null when accepted
    size_t after;         // cookies in the jar after an accepted list
    size_t heavy = 0;     // then heavy cookies h0, h1, ... (4096 bytes each)
    size_t stores = 1;    // the list is stored this many times
  } cases[] = {
      {"name and value at the bound", 1, {Sized("n", kMaxCookieNameValueBytes - 1)}, nullptr, 2},
      {"name and value one byte past", 1,
       {Sized("n", 7), Sized("nn", kMaxCookieNameValueBytes - 1)},
       "Cookie 2 of the list has a name and value of 4097 bytes; the bound is 4096 bytes", 0},
      {"a name alone past", 0, {Sized(std::string(kMaxCookieNameValueBytes + 1, 'n'), 0)},
       "the bound is 4096 bytes", 0},
      {"domain at the bound", 0, {withField(&Api::Cookie::domain, kMaxCookieAttributeBytes)},
       nullptr, 1},
      {"domain past", 0, {withField(&Api::Cookie::domain, kMaxCookieAttributeBytes + 1)},
       "has a domain of 1025 bytes; the bound is 1024 bytes", 0},
      {"path at the bound", 0, {withField(&Api::Cookie::path, kMaxCookieAttributeBytes)}, nullptr,
       1},
      {"path past", 0, {withField(&Api::Cookie::path, kMaxCookieAttributeBytes + 1)},
       "has a path of 1025 bytes; the bound is 1024 bytes", 0},
      {"url at the bound", 0, {withField(&Api::Cookie::url, kMaxCookieUrlBytes)}, nullptr, 1},
      {"url past", 0, {withField(&Api::Cookie::url, kMaxCookieUrlBytes + 1)},
       "has a url of 8193 bytes; the bound is 8192 bytes", 0},
      {"the last new cookie the jar takes", kMaxCookies - 1, {Sized("new", 1)}, nullptr,
       kMaxCookies},
      {"the 3001st new cookie", kMaxCookies, {Sized("new", 1)},
       "The cookie jar holds at most 3000 cookies, and the list would pass that with its new "
       "cookies (the jar holds 3000 now)",
       0},
      {"an overwrite at the bound", kMaxCookies, {overwrite("s0"), overwrite("s2999")}, nullptr,
       kMaxCookies},
      {"one new identity posted twice", kMaxCookies - 1, {Sized("new", 1), Sized("new", 2)},
       nullptr, kMaxCookies},
      {"overwrites before the cookie past the bound", kMaxCookies - 1,
       {overwrite("s0"), Sized("new", 1), Sized("other", 1)},
       "The cookie jar holds at most 3000 cookies", 0},
      {"a whole list past the bound at once", 0, Numbered("n", kMaxCookies + 1),
       "(the jar holds 0 now)", 0},
      // The jar's bytes: 1024 heavy cookies fill it exactly.
      {"a list that fills the jar's bytes", 0, HeavyNumbered("n", 1024), nullptr, 1024},
      {"one byte past the jar's bytes", 0, {Heavy("new", 1)},
       "The cookie jar holds at most 4194304 bytes of cookie fields, and the list would take it "
       "to 4194305 bytes (the jar holds 4190208 now)",
       0, 1023},
      // What an overwritten cookie held leaves the jar's count each time.
      {"a full jar's cookie overwritten by one of its size, again and again", 0, {Heavy("h7")},
       nullptr, 1024, 1024, 3},
      {"only the last of one identity in the list counts", 0,
       [] {
         // The first "new" has 4105 bytes and would bring the total to 4194313, 9 past the bound.
         // The second replaces it with 4096 bytes and the total is exactly 4194304. The list is
         // accepted, so the bound has to be held against the final result, not against each step
         // on the way.
         std::vector<Api::Cookie> list = HeavyNumbered("n", 1023);
         list.push_back(Heavy("new", 9));
         list.push_back(Heavy("new"));
         return list;
       }(),
       nullptr, 1024},
      {"a list that alone passes the jar's bytes", 0, HeavyNumbered("n", 1025),
       "would take it to 4198400 bytes (the jar holds 0 now)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new jar for each row, so nothing carries over from the row before. It shares server_ with
    // the fixture's jar, which is why its events reach the same watch.
    CookieJar jar(server_);
    if (c.stored > 0) {
      // The cookies stored beforehand have to fit the bounds themselves. If they do not, the
      // assertion ends the whole test, not just this row.
      ASSERT_FALSE(jar.StoreCookies(Numbered("s", c.stored)).HasMessage());
    }
    if (c.heavy > 0) {
      ASSERT_FALSE(jar.StoreCookies(HeavyNumbered("h", c.heavy)).HasMessage());
    }
    // Taken after the preparation, as the state a refused list must leave untouched. The events of
    // the preparation are dropped right after it.
    const std::vector<Api::Cookie> before = jar.GetCookies();
    TakeFired();
    Failure refused = jar.StoreCookies(c.list);
    // Stores the list again until the row's count is reached or a store is refused. In the row
    // with a full jar, each round must give back the 4096 bytes of the cookie it replaces;
    // otherwise the total would be 4198400 and the store refused.
    for (size_t i = 1; i < c.stores && !refused.HasMessage(); ++i) {
      refused = jar.StoreCookies(c.list);
    }
    const auto fired = TakeFired();
    if (c.refusal != nullptr) {
      ASSERT_TRUE(refused.HasMessage());
      EXPECT_EQ(refused.code, 400);
      EXPECT_NE(std::string(refused.GetMessage()).find(c.refusal), std::string::npos)
          << refused.GetMessage();
      // Compares all fields and the order, so a list that was applied in part before the refusal
      // would be noticed.
      EXPECT_TRUE(SameFields(jar.GetCookies(), before));
      EXPECT_TRUE(fired.empty());
      continue;
    }
    ASSERT_FALSE(refused.HasMessage()) << refused.GetMessage();
    EXPECT_EQ(jar.Size(), c.after);
    // One event for each accepted store, however many cookies its list had.
    EXPECT_EQ(fired.size(), c.stores);
    // Every cookie of the list reads back by identity, with its values.
    const std::vector<Api::Cookie> after = jar.GetCookies();
    for (const Api::Cookie& posted : c.list) {
      const auto found = std::find_if(after.rbegin(), after.rend(), [&](const Api::Cookie& s) {
        return IsSameCookie(s, posted);
      });
      ASSERT_NE(found, after.rend());
      EXPECT_EQ(found->domain, posted.domain);
      // When a list names the same cookie twice, the last value wins: "new" posted with 1 and then
      // 2 bytes must read back with 2. Comparing with the last entry of the list is enough only
      // because the rows that repeat a cookie put the repeat at the end. A new row has to keep to
      // that.
      EXPECT_EQ(found->value, c.list.back().name == posted.name ? c.list.back().value
                                                                 : posted.value);
    }
    // Overwrites keep their place.
    for (size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
      // New cookies go to the end, so the names known before must still form the start of the jar
      // in the same order.
      EXPECT_EQ(after[i].name, before[i].name);
    }
  }
}

TEST_F(CookieJarTest, APostPastABoundIsAnsweredWith400AndItsReason) {
  // The value alone is at the bound of 4096 bytes; the one-byte name "n" takes the pair to 4097.
  const std::string big(kMaxCookieNameValueBytes, 'v');
  const std::string body = R"([{"url":"u","name":"n","value":")" + big +
                           R"(","domain":"d","path":"/","secure":false,"httponly":false}])";
  const Answer refused = Post(body.c_str());
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.error.find("has a name and value of 4097 bytes; the bound is 4096 bytes"),
            std::string::npos)
      << refused.error;
  EXPECT_EQ(Jar(), "[]");
  EXPECT_TRUE(TakeFired().empty());

  // The same body with one byte less in the value: 4095 and 1 make 4096, which is accepted.
  const std::string fits = R"([{"url":"u","name":"n","value":")" + big.substr(1) +
                           R"(","domain":"d","path":"/","secure":false,"httponly":false}])";
  const Answer stored = Post(fits.c_str());
  EXPECT_EQ(stored.error, "");
  EXPECT_EQ(jar_->Size(), 1u);
}

// The bounds as the API documents give them: the posted list's count and
// each field's length.
TEST_F(CookieJarTest, ApiDocumentsGiveTheBounds) {
  std::vector<FunctionDescription*> functions;
  for (const auto& [name, function] : server_.GetFunctions()) functions.push_back(function);
  BindingProperty v2;
  // Both documents are built from the same functions, routes and types, so the comparisons below
  // also show that the two formats agree.
  BuildSwagger2Document(v2, functions, server_.GetRestRoutes(), server_.GetTypes(), {});
  BindingProperty v3;
  BuildOpenApiDocument(v3, functions, server_.GetRestRoutes(), server_.GetTypes(), {});
  // Refers into v2, and the loop at the end of the test still reads it, so v2 has to stay
  // unchanged until then. The same goes for post3 and v3.
  const BindingProperty& post2 =
      v2.GetMember("paths").GetMember("/cookie-jar/v1/cookies").GetMember("post");
  // In this format the list is a parameter placed in the body, while the newer one below has a
  // requestBody instead. Both must give maxItems as 3000. The number is written out here, so
  // changing the bound means changing these texts too.
  EXPECT_EQ(Json(post2.GetMember("parameters")),
            R"([{"description":"Cookie to set","in":"body","name":"cookie","required":true,)"
            R"("schema":{"items":{"$ref":"#/definitions/cookie"},"maxItems":3000,"type":"array"}}])");
  const BindingProperty& post3 =
      v3.GetMember("paths").GetMember("/cookie-jar/v1/cookies").GetMember("post");
  EXPECT_EQ(Json(post3.GetMember("requestBody")),
            R"({"content":{"application/json":{"schema":{"items":{"$ref":)"
            R"("#/components/schemas/cookie"},"maxItems":3000,"type":"array"}}}})");
  // One text serves both documents, as the properties do not differ between them. The name and the
  // value each show 4096 although that bound applies to their sum, which a length per field cannot
  // express; the description checked below states it.
  const std::string lengths =
      R"({"domain":{"maxLength":1024,"type":"string"},"expires":{"format":"int64",)"
      R"("type":"integer"},"httponly":{"type":"boolean"},"name":{"maxLength":4096,)"
      R"("type":"string"},"path":{"maxLength":1024,"type":"string"},"secure":{"type":)"
      R"("boolean"},"url":{"maxLength":8192,"type":"string"},"value":{"maxLength":4096,)"
      R"("type":"string"}})";
  EXPECT_EQ(Json(v2.GetMember("definitions").GetMember("cookie").GetMember("properties")),
            lengths);
  EXPECT_EQ(Json(v3.GetMember("components").GetMember("schemas").GetMember("cookie").GetMember(
                "properties")),
            lengths);
  // maxLength counts characters: the type says the bounds are bytes.
  for (const BindingProperty* cookie :
       {&v2.GetMember("definitions").GetMember("cookie"),
        &v3.GetMember("components").GetMember("schemas").GetMember("cookie")}) {
    for (const char* bound : {"name and value together take at most 4096 bytes",
                              "domain and path at most 1024 bytes each", "url at most 8192 bytes"}) {
      EXPECT_NE(cookie->GetMember("description").AsString().find(bound), std::string::npos)
          << bound << " in " << Json(*cookie);
    }
  }
  // A stored list is answered with 204 and no body; a refused one with 400
  // or 413.
  for (const BindingProperty* post : {&post2, &post3}) {
    const BindingProperty& responses = post->GetMember("responses");
    EXPECT_FALSE(responses.HasMember("200")) << Json(responses);
    EXPECT_EQ(Json(responses.GetMember("204")), R"({"description":"No content"})");
    EXPECT_TRUE(responses.HasMember("400")) << Json(responses);
    EXPECT_TRUE(responses.HasMember("413")) << Json(responses);
  }
}

// In the first row the url, value, flags and expiry all differ from the stored cookie and it is
// still the same one: only name, domain and path decide.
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
  // Serves the last row only. Its domain ends in the bytes C3 A4 and the row's in C3 84, the small
  // and the capital form of one letter. Case is ignored for ASCII letters alone, so the two
  // differ.
  const Api::Cookie folded{"", "n", "", "d.test\xc3\xa4", "/a", false, false, {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is held against both cookies. The extra bytes in the domain of folded keep it from
    // matching any of the other rows, so their result rests on stored.
    EXPECT_EQ(IsSameCookie(stored, c.other) || IsSameCookie(folded, c.other), c.same);
  }
}

}  // namespace
}  // namespace Kest::Client
