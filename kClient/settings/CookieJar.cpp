/*
 * Keeps a list of cookies in memory, refuses lists that would pass its bounds, and announces each
 * accepted store to the remoting server. A store first runs every check against the unchanged jar,
 * then writes the cookies one by one, then converts the whole jar for the event. The vector holds
 * the cookies in order, a hash index holds their places in it, and a running byte total spares a
 * recount; the three must change together. The type registration describes the same bounds to API
 * clients.
 */
#include "kClient/settings/CookieJar.h"

#include <functional>
#include <memory>

#include "foundation/Format.h"
#include "kClient/core/ResourceEvents.h"
#include "net/HttpFields.h"
#include "remoting/binding/Registry.h"
#include "remoting/binding/ValueConversion.h"
#include "remoting/server/RemotingServer.h"

namespace Kest::Client {
namespace {

// expires: an empty value leaves it absent; anything else must read as a
// signed 64-bit number. An absent one gives the empty value, which the
// field's omit-zero flag leaves out.
class OptionalInt64Binder final : public FieldBinder {
 public:
  void ValueToNative(BindingResult& status, void* native, const BindingProperty& value,
                     const char* name, const TypeDescription*, const BindingRegistry* registry,
                     int passThrough) const override {
    auto& target = *static_cast<std::optional<int64_t>*>(native);
    // Cleared before anything is read, so an empty value or a failed conversion leaves the field
    // absent, not holding an older number.
    target.reset();
    if (value.IsEmpty()) return;
    int64_t number = 0;
    Kest::ValueToNative(status, number, value, name, nullptr, registry, passThrough);
    if (status.Succeeded()) target = number;
  }
  void NativeToValue(BindingResult& out, const void* native, const TypeDescription*,
                     const BindingRegistry*, int, int) const override {
    const auto& source = *static_cast<const std::optional<int64_t>*>(native);
    out.Reset();
    // An absent source leaves the value just reset; testing the optional, not the number, keeps
    // absent distinct from 0 here.
    if (source) out.value = *source;
  }
};

}  // namespace

void RegisterCookieType(BindingRegistry& registry) {
  using T = Api::Cookie;
  TypeBuilder b = registry.AddType(static_cast<int32_t>(sizeof(T)), "cookie",
                                   StaticType::Get<T>(), false);
  // A type registered earlier keeps the members and description it has; nothing below is applied
  // twice.
  if (b.AlreadyRegistered()) return;
  // The plain members are bound by pointer. expires is declared as an Int64 while its storage is
  // an optional, so it needs an explicit offset and its own binder to bridge the two.
  b.AddMember("url", "", &T::url)
      .AddMember("name", "", &T::name)
      .AddMember("value", "", &T::value)
      .AddMember("domain", "", &T::domain)
      .AddMember("path", "", &T::path)
      .AddMember("secure", "", &T::secure)
      .AddMember("httponly", "", &T::httponly)
      .AddField("expires", "", MemberOffset(&T::expires), StaticType::Get<int64_t>(),
                TypeIdentifier{BindingTypeKind::Int64}, TypeIdentifier{}, kFieldOmitEmpty,
                std::make_unique<OptionalInt64Binder>(), true);
  // The field bounds, for the API documents' schema of the type. maxLength
  // counts characters; the jar counts bytes, and name and value together.
  std::string& text = b.Description()->description;
  text = "Every bound is counted in bytes of UTF-8, not in characters as maxLength counts: name "
         "and value together take at most ";
  text.append(std::to_string(kMaxCookieNameValueBytes))
      .append(" bytes (the maxLength of each is that one shared bound), domain and path at most ")
      .append(std::to_string(kMaxCookieAttributeBytes))
      .append(" bytes each, url at most ")
      .append(std::to_string(kMaxCookieUrlBytes))
      .append(" bytes.");
  BindingProperty& properties = b.Description()->annotations["properties"];
  properties.MakeStructure();
  properties["url"]["maxLength"] = static_cast<int64_t>(kMaxCookieUrlBytes);
  // Both fields carry the shared bound, so a name of 4096 characters with a value of one fits this
  // schema and is still refused by the jar.
  properties["name"]["maxLength"] = static_cast<int64_t>(kMaxCookieNameValueBytes);
  properties["value"]["maxLength"] = static_cast<int64_t>(kMaxCookieNameValueBytes);
  properties["domain"]["maxLength"] = static_cast<int64_t>(kMaxCookieAttributeBytes);
  properties["path"]["maxLength"] = static_cast<int64_t>(kMaxCookieAttributeBytes);
}

bool IsSameCookie(const Api::Cookie& a, const Api::Cookie& b) {
  // Domains are compared as text: "Example.com" equals "example.com", but ".example.com" is
  // another identity.
  return a.name == b.name && a.path == b.path && EqualsIgnoringCase(a.domain, b.domain);
}

size_t CookieBytes(const Api::Cookie& cookie) {
  return cookie.url.size() + cookie.name.size() + cookie.value.size() + cookie.domain.size() +
         cookie.path.size();
}

size_t CookieJar::IdentityHash::operator()(const Api::Cookie& cookie) const {
  // FNV-1a of the domain folded to ASCII lower case, mixed with the name's
  // and the path's own hashes.
  uint64_t domain = 14695981039346656037ull;
  // The folding must match the comparison in IsSameCookie: two domains that differ only in ASCII
  // case have to hash alike, or the index would miss a stored cookie.
  for (const char c : cookie.domain) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    domain = (domain ^ static_cast<unsigned char>(lower)) * 1099511628211ull;
  }
  const std::hash<std::string_view> text;
  size_t hash = text(cookie.name);
  hash = hash * 31 + text(cookie.path);
  return hash * 31 + static_cast<size_t>(domain);
}

// The index's functors hold the address of the vector itself, not of its elements, so they stay
// valid when it reallocates. A copied jar would have them reading the old jar's cookies.
CookieJar::CookieJar(RemotingServer& server)
    : server_(server), index_(0, IdentityHash{&cookies_}, IdentityEqual{&cookies_}) {
  RegisterCookieType(server);
}

Failure CookieJar::CheckBounds(const std::vector<Api::Cookie>& cookies) const {
  auto tooLarge = [](size_t place, const char* what, size_t size, size_t bound) {
    return Failure(400, "{reason}",
                   Format("Cookie %1 of the list has %2 of %3 bytes; the bound is %4 bytes",
                          place + 1, what, size, bound));
  };
  for (size_t i = 0; i < cookies.size(); ++i) {
    const Api::Cookie& cookie = cookies[i];
    // The sum counts, not each part: 4000 and 96 bytes pass at exactly 4096, 4000 and 97 do not.
    const size_t nameValue = cookie.name.size() + cookie.value.size();
    if (nameValue > kMaxCookieNameValueBytes) {
      return tooLarge(i, "a name and value", nameValue, kMaxCookieNameValueBytes);
    }
    if (cookie.domain.size() > kMaxCookieAttributeBytes) {
      return tooLarge(i, "a domain", cookie.domain.size(), kMaxCookieAttributeBytes);
    }
    if (cookie.path.size() > kMaxCookieAttributeBytes) {
      return tooLarge(i, "a path", cookie.path.size(), kMaxCookieAttributeBytes);
    }
    if (cookie.url.size() > kMaxCookieUrlBytes) {
      return tooLarge(i, "a url", cookie.url.size(), kMaxCookieUrlBytes);
    }
  }
  // New identities, each counted once however often the list repeats it;
  // the count stops one past the room left.
  const size_t room = kMaxCookies - cookies_.size();
  // Places in this set refer to the list given, not to the jar, hence functors of its own. With
  // 2999 cookies stored, the room is 1: a list X, X, Y counts X once, then Y makes 2 and the list
  // is refused.
  std::unordered_set<size_t, IdentityHash, IdentityEqual> added(
      0, IdentityHash{&cookies}, IdentityEqual{&cookies});
  for (size_t i = 0; i < cookies.size(); ++i) {
    if (index_.find(cookies[i]) != index_.end()) continue;
    if (!added.insert(i).second) continue;
    if (added.size() > room) {
      return Failure(400, "{reason}",
                     Format("The cookie jar holds at most %1 cookies, and the list would pass "
                            "that with its new cookies (the jar holds %2 now)",
                            kMaxCookies, cookies_.size()));
    }
  }
  const size_t bytes = BytesAfter(cookies);
  if (bytes > kMaxCookieJarBytes) {
    return Failure(400, "{reason}",
                   Format("The cookie jar holds at most %1 bytes of cookie fields, and the list "
                          "would take it to %2 bytes (the jar holds %3 now)",
                          kMaxCookieJarBytes, bytes, bytes_));
  }
  return Failure();
}

size_t CookieJar::BytesAfter(const std::vector<Api::Cookie>& cookies) const {
  // The last cookie of each identity in the list is the one stored: it
  // replaces a stored one's bytes or adds its own.
  size_t bytes = bytes_;
  std::unordered_set<size_t, IdentityHash, IdentityEqual> seen(
      0, IdentityHash{&cookies}, IdentityEqual{&cookies});
  // Walking backwards meets the last duplicate first, and the set skips the earlier ones. With a
  // jar of 100 bytes holding only A, a list of A at 50 and then A at 70 gives 100 - 100 + 70 = 70.
  for (size_t i = cookies.size(); i-- > 0;) {
    if (!seen.insert(i).second) continue;
    if (const auto stored = index_.find(cookies[i]); stored != index_.end()) {
      bytes -= CookieBytes(cookies_[*stored]);
    }
    bytes += CookieBytes(cookies[i]);
  }
  return bytes;
}

Failure CookieJar::StoreCookies(const std::vector<Api::Cookie>& cookies) {
  Failure refused = CheckBounds(cookies);
  // Nothing has been changed up to here, which is what makes a refusal apply to the whole list.
  if (refused.HasMessage()) return refused;
  for (const Api::Cookie& cookie : cookies) {
    const auto stored = index_.find(cookie);
    bytes_ += CookieBytes(cookie);
    if (stored != index_.end()) {
      // The old size must be taken off before the slot is overwritten. The index entry stays
      // right, since the new cookie has the same identity and so the same hash.
      bytes_ -= CookieBytes(cookies_[*stored]);
      cookies_[*stored] = cookie;
    } else {
      // The cookie goes into the vector first, because inserting its place makes the index hash
      // the cookie found there.
      cookies_.push_back(cookie);
      index_.insert(cookies_.size() - 1);
    }
  }
  BindingResult list;
  Kest::NativeToValue(list, cookies_, nullptr, &server_);
  // The cookies are already stored, so a failed conversion costs only the event and the caller
  // still gets success.
  if (!list.Succeeded()) return Failure();
  FireResourceEvent(server_, kCookiesResourcePath, PluginResourceEventType::Update, list.value,
                    false);
  return Failure();
}

}  // namespace Kest::Client
