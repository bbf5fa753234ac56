#include "kClient/settings/CookieJar.h"

#include <memory>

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
    if (source) out.value = *source;
  }
};

}  // namespace

void RegisterCookieType(BindingRegistry& registry) {
  using T = Api::Cookie;
  TypeBuilder b = registry.AddType(static_cast<int32_t>(sizeof(T)), "cookie",
                                   StaticType::Get<T>(), false);
  if (b.AlreadyRegistered()) return;
  b.AddMember("url", "", &T::url)
      .AddMember("name", "", &T::name)
      .AddMember("value", "", &T::value)
      .AddMember("domain", "", &T::domain)
      .AddMember("path", "", &T::path)
      .AddMember("secure", "", &T::secure)
      .AddMember("httponly", "", &T::httponly)
      .AddField("expires", "", MemberOffset(&T::expires), StaticType::Get<int64_t>(),
                TypeIdentifier{BindingTypeKind::Int64}, TypeIdentifier{}, kFieldOmitZero,
                std::make_unique<OptionalInt64Binder>(), true);
}

bool IsSameCookie(const Api::Cookie& a, const Api::Cookie& b) {
  return a.name == b.name && a.path == b.path && EqualsIgnoringCase(a.domain, b.domain);
}

CookieJar::CookieJar(RemotingServer& server) : server_(server) { RegisterCookieType(server); }

void CookieJar::StoreCookies(const std::vector<Api::Cookie>& cookies) {
  for (const Api::Cookie& cookie : cookies) {
    bool replaced = false;
    for (Api::Cookie& stored : cookies_) {
      if (!IsSameCookie(stored, cookie)) continue;
      stored = cookie;
      replaced = true;
      break;
    }
    if (!replaced) cookies_.push_back(cookie);
  }
  BindingResult list;
  Kest::NativeToValue(list, cookies_, nullptr, &server_);
  if (!list.Succeeded()) return;
  FireResourceEvent(server_, kCookiesResourcePath, PluginResourceEventType::Update, list.value,
                    false);
}

}  // namespace Kest::Client
