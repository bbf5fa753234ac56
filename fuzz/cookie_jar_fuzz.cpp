// The cookie jar against a model: a list of stores and reads decoded from
// the input, on a fresh jar and server per input. Lists are stored directly
// or posted as JSON through the jar's route; "fill" stores many numbered
// cookies at once so the count bound is in reach; reads go through the GET
// route. Cookies are built from small tables so identities collide, with
// fields padded to a bound, one byte below or above it.
//
// After every step the jar equals the model field by field: a list is
// refused whole (400, naming the first cookie past a field bound, or the
// count) exactly when the model refuses it, leaving the jar as it was and
// firing nothing; an accepted list overwrites same identities in place,
// appends the rest and fires the whole jar once.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kClient/api/HostEndpoints.h"
#include "kClient/settings/CookieJar.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/PluginValues.h"
#include "remoting/binding/ValueConversion.h"
#include "remoting/server/InProcessCall.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRoutes.h"

namespace {

using namespace Kest;
using Client::Api::Cookie;

[[noreturn]] void Fail() { __builtin_trap(); }
void Check(bool holds) {
  if (!holds) Fail();
}

// The input's bytes in order; zeros once it is used up.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return next_ >= size_; }
  uint8_t Next() { return next_ < size_ ? data_[next_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t next_ = 0;
};

// Small tables, so that identities meet: names differ in case, domains in
// ASCII and non-ASCII case, paths in case.
constexpr const char* kNames[] = {"", "n", "N", "m", "sid", "a b", "\xc3\xa4", "n="};
constexpr const char* kDomains[] = {"",       "a.test",           "A.TEST",          "a.Test",
                                    "b.test", "\xc3\x84.test",    "\xc3\xa4.test",   ".a.test"};
constexpr const char* kPaths[] = {"", "/", "/p", "/P"};
const std::optional<int64_t> kExpires[] = {std::nullopt,
                                           0,
                                           -1,
                                           1700000000123,
                                           std::numeric_limits<int64_t>::min(),
                                           std::numeric_limits<int64_t>::max(),
                                           1,
                                           std::nullopt};

// text grown with 'x' to bound - 1, bound or bound + 1 bytes for class 1, 2
// or 3 of a two-bit class; class 0 leaves it.
void Pad(std::string& text, unsigned padClass, size_t bound, size_t others = 0) {
  if (padClass == 0) return;
  const size_t size = bound + padClass - 2;
  if (size > text.size() + others) text.append(size - text.size() - others, 'x');
}

// Four bytes: name, domain, secure, httponly; path, url, expires; pads of
// name and value, domain, path and url; the value's character.
Cookie ReadCookie(Bytes& in) {
  const uint8_t shape = in.Next();
  const uint8_t more = in.Next();
  const uint8_t pads = in.Next();
  const uint8_t value = in.Next();
  Cookie cookie;
  cookie.name = kNames[shape & 7];
  cookie.domain = kDomains[(shape >> 3) & 7];
  cookie.secure = (shape & 0x40) != 0;
  cookie.httponly = (shape & 0x80) != 0;
  cookie.path = kPaths[more & 3];
  cookie.url = (more & 4) != 0 ? "https://a.test/p" : "";
  cookie.expires = kExpires[(more >> 3) & 7];
  cookie.value = std::string(1, static_cast<char>(' ' + value % 95));
  Pad(cookie.value, pads & 3, Client::kMaxCookieNameValueBytes, cookie.name.size());
  Pad(cookie.domain, (pads >> 2) & 3, Client::kMaxCookieAttributeBytes);
  Pad(cookie.path, (pads >> 4) & 3, Client::kMaxCookieAttributeBytes);
  Pad(cookie.url, (pads >> 6) & 3, Client::kMaxCookieUrlBytes);
  return cookie;
}

bool SameFields(const Cookie& a, const Cookie& b) {
  return a.url == b.url && a.name == b.name && a.value == b.value && a.domain == b.domain &&
         a.path == b.path && a.secure == b.secure && a.httponly == b.httponly &&
         a.expires == b.expires;
}

// The jar as it should be: cookies in jar order and their places by
// identity (name, domain in ASCII lower case, path).
class Model {
 public:
  using Identity = std::tuple<std::string, std::string, std::string>;

  // What storing list should give: empty when it is accepted, else a part
  // of the refusal's message.
  std::string Refusal(const std::vector<Cookie>& list) const {
    for (size_t i = 0; i < list.size(); ++i) {
      const Cookie& c = list[i];
      if (c.name.size() + c.value.size() > Client::kMaxCookieNameValueBytes ||
          c.domain.size() > Client::kMaxCookieAttributeBytes ||
          c.path.size() > Client::kMaxCookieAttributeBytes ||
          c.url.size() > Client::kMaxCookieUrlBytes) {
        return "Cookie " + std::to_string(i + 1) + " of the list has ";
      }
    }
    std::map<Identity, size_t> added;
    for (const Cookie& c : list) {
      if (places_.count(Key(c)) == 0) added.emplace(Key(c), 0);
    }
    if (cookies_.size() + added.size() > Client::kMaxCookies) {
      return "holds at most " + std::to_string(Client::kMaxCookies) + " cookies";
    }
    Model after = *this;
    after.Store(list);
    size_t bytes = 0;
    for (const Cookie& c : after.cookies_) {
      bytes += c.url.size() + c.name.size() + c.value.size() + c.domain.size() + c.path.size();
    }
    if (bytes > Client::kMaxCookieJarBytes) {
      return "holds at most " + std::to_string(Client::kMaxCookieJarBytes) + " bytes";
    }
    return "";
  }

  void Store(const std::vector<Cookie>& list) {
    for (const Cookie& c : list) {
      const auto [place, added] = places_.emplace(Key(c), cookies_.size());
      if (added) {
        cookies_.push_back(c);
      } else {
        cookies_[place->second] = c;
      }
    }
  }

  const std::vector<Cookie>& Cookies() const { return cookies_; }
  size_t Size() const { return cookies_.size(); }

 private:
  static Identity Key(const Cookie& c) {
    std::string domain = c.domain;
    for (char& ch : domain) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return {c.name, domain, c.path};
  }

  std::vector<Cookie> cookies_;
  std::map<Identity, size_t> places_;
};

// An answer of a route, freed with it.
struct Answer {
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() { FreePluginResponse(&response); }
  std::string_view Error() const {
    return response.errorText != nullptr ? response.errorText : "";
  }
  PluginResponse response{};
};

// A jar with its routes on a server of its own, and the events it fired.
struct Ground {
  Ground() {
    server.RegisterBuiltins();
    jar = std::make_unique<Client::CookieJar>(server);
    Client::RegisterCookieJarEndpoints(server, jar.get());
    server.SetEventHandler("OnJsonApiEvent", 0, [this](const BindingProperty& payload) {
      ++fired;
      firedSize = payload.GetMember("data").Size();
    });
    routes.Refresh(server, "/", {});
  }

  // Calls the jar's route with method and a JSON body (none when empty);
  // out holds the answer.
  void Call(int32_t method, const std::string& body, PluginResponse& out) {
    PluginCall call{};
    call.method = method;
    call.path = Client::kCookiesResourcePath;
    call.contentType = body.empty() ? nullptr : "application/json";
    call.body = body.empty() ? nullptr : reinterpret_cast<const uint8_t*>(body.data());
    call.bodyLength = static_cast<uint32_t>(body.size());
    CallRemotingFunction(&server, &out, &call, routes);
  }

  RemotingServer server;
  std::unique_ptr<Client::CookieJar> jar;
  RestRouteTable routes;
  size_t fired = 0;
  size_t firedSize = 0;
};

constexpr int32_t kGet = 2;
constexpr int32_t kPost = 6;

void CheckJar(const Ground& ground, const Model& model) {
  const std::vector<Cookie> stored = ground.jar->GetCookies();
  Check(stored.size() == model.Size() && ground.jar->Size() == model.Size());
  for (size_t i = 0; i < stored.size(); ++i) Check(SameFields(stored[i], model.Cookies()[i]));
}

// The GET route's answer holds the model's cookies, "expires" only where
// one was stored.
void CheckRead(Ground& ground, const Model& model) {
  Answer answer;
  ground.Call(kGet, "", answer.response);
  Check(answer.Error().empty());
  PluginValueResultOwner error;
  BindingProperty read;
  Check(PluginVariantToValue(error.Get(), read, answer.response.body, "<result>"));
  Check(read.IsCollection() && read.Size() == model.Size());
  for (size_t i = 0; i < model.Size(); ++i) {
    const Cookie& c = model.Cookies()[i];
    const BindingProperty& e = read.GetElement(i);
    Check(e.GetMember("url").AsString() == c.url && e.GetMember("name").AsString() == c.name &&
          e.GetMember("value").AsString() == c.value &&
          e.GetMember("domain").AsString() == c.domain &&
          e.GetMember("path").AsString() == c.path &&
          e.GetMember("secure").AsBool() == c.secure &&
          e.GetMember("httponly").AsBool() == c.httponly);
    Check(e.HasMember("expires") == c.expires.has_value());
    if (c.expires) Check(e.GetMember("expires").AsInt64() == *c.expires);
  }
}

// Stores list directly or through the POST route and checks the outcome
// against the model's; whether it was taken.
bool StoreAndCheck(Ground& ground, Model& model, const std::vector<Cookie>& list, bool posted) {
  const std::string refusal = model.Refusal(list);
  const size_t firedBefore = ground.fired;
  std::string error;
  if (posted) {
    BindingResult value;
    NativeToValue(value, list, nullptr, &ground.server);
    Check(value.Succeeded());
    Answer answer;
    ground.Call(kPost, WriteJson(value.value, &ground.server, ""), answer.response);
    error = std::string(answer.Error());
    Check(refusal.empty() || answer.response.httpStatus == 400);
  } else {
    const Failure refused = ground.jar->StoreCookies(list);
    if (refused.HasMessage()) {
      Check(refused.code == 400);
      error = refused.GetMessage();
    }
  }
  if (refusal.empty()) {
    Check(error.empty());
    model.Store(list);
    Check(ground.fired == firedBefore + 1 && ground.firedSize == model.Size());
  } else {
    Check(error.find(refusal) != std::string::npos);
    Check(ground.fired == firedBefore);
  }
  CheckJar(ground, model);
  return refusal.empty();
}

// count cookies "f<prefix>-<i>" of one domain and path.
std::vector<Cookie> Numbered(uint8_t prefix, size_t count) {
  std::vector<Cookie> list(count);
  for (size_t i = 0; i < count; ++i) {
    list[i].name = "f" + std::to_string(prefix) + "-" + std::to_string(i);
    list[i].value = "v";
    list[i].domain = "f.test";
    list[i].path = "/";
  }
  return list;
}

}  // namespace

// Up to 16 steps, each an octet and its operands: 0 a list of up to 8
// cookies stored directly; 1 the same posted; 2 a fill (a prefix octet, then
// the room left, one more or one less, or up to 255 cookies), until one is
// taken; 3 a read. Every store and read converts the whole jar, so once it
// holds more than 255 cookies four more steps end the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  Ground ground;
  Model model;
  bool filled = false;
  int largeSteps = 0;
  for (int steps = 0; steps < 16 && !in.Done(); ++steps) {
    if (model.Size() > 255 && ++largeSteps > 4) break;
    const uint8_t step = in.Next();
    switch (step % 4) {
      case 0:
      case 1: {
        std::vector<Cookie> list(in.Next() % 9);
        for (Cookie& cookie : list) cookie = ReadCookie(in);
        StoreAndCheck(ground, model, list, step % 4 == 1);
        break;
      }
      case 2: {
        const uint8_t prefix = in.Next();
        const uint8_t amount = in.Next();
        if (filled) break;
        const size_t room = Client::kMaxCookies - model.Size();
        const size_t count = amount == 0   ? room
                             : amount == 1 ? room + 1
                             : amount == 2 ? (room > 0 ? room - 1 : 0)
                                           : amount;
        filled = StoreAndCheck(ground, model, Numbered(prefix, count), false);
        break;
      }
      default:
        CheckRead(ground, model);
        break;
    }
  }
  return 0;
}
