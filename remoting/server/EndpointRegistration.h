// Endpoint registration: RemotingServer::AddEndpoint, which turns a native
// handler into a registered function named after its verb and path
// (MakeRestFunctionName) with a REST route, and RemotingTypedResult, a
// RemotingResult that may carry a native value.
//
// Handlers without a request context take their arguments as they are
// declared (std::optional<T> for an optional one) and return nothing, a
// value of a registered kind (text, number, BindingProperty, structure,
// vector), a RemotingResult or a RemotingTypedResult<T>; the function
// declares that kind (T for a typed result). A handler whose first parameter
// is a request context pointer takes the AddRestEndpoint shape.
//
// Adapters hold only their handler: they may run on any job thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "remoting/server/RestRegistration.h"

namespace Kest {

// A handler's outcome that may hold a native value of T. Without a value the
// result's own status (usually a failure) is answered; with one, the value
// is converted as T's kind says. The HTTP part and body stream go along.
template <typename T>
class RemotingTypedResult : public RemotingResult {
 public:
  RemotingTypedResult() = default;
  RemotingTypedResult(T value) : native_(std::move(value)) {}  // NOLINT: implicit by design
  RemotingTypedResult(RemotingResult result)                 // NOLINT: implicit by design
      : RemotingResult(std::move(result)) {}

  bool HasValue() const { return native_.has_value(); }
  const std::optional<T>& Value() const { return native_; }
  void SetValue(T value) { native_ = std::move(value); }

  // The answer: the value converted when there is one (a conversion failure
  // becomes the answer's error), else the result as it is.
  RemotingResult Take(const BindingRegistry* registry) && {
    RemotingResult out(static_cast<RemotingResult&&>(*this));
    if (native_.has_value()) NativeToValue(out.status, *native_, nullptr, registry);
    return out;
  }

 private:
  std::optional<T> native_;
};

namespace internal {

template <typename T>
struct TypedResultOf : std::false_type {};
template <typename T>
struct TypedResultOf<RemotingTypedResult<T>> : std::true_type {
  using Value = T;
};

// Whether a handler's first parameter is a request context pointer.
template <typename... A>
struct TakesContext : std::false_type {};
template <typename C, typename... A>
struct TakesContext<C*, A...> : std::is_base_of<RemotingRequestContext, C> {};

// The result a handler of kind R gives the registry's own call path.
template <typename R>
using PlainResultOf =
    std::conditional_t<std::is_same_v<R, RemotingResult> || TypedResultOf<R>::value,
                       BindingResult, R>;

// A handler's outcome as a REST answer.
template <typename R, typename Call>
RemotingResult ToRemotingResult(Call&& call, const BindingRegistry* registry) {
  if constexpr (std::is_void_v<R>) {
    call();
    return RemotingResult();
  } else if constexpr (std::is_same_v<R, RemotingResult>) {
    return call();
  } else if constexpr (TypedResultOf<R>::value) {
    return call().Take(registry);
  } else {
    RemotingResult out;
    NativeToValue(out.status, call(), nullptr, registry);
    return out;
  }
}

// The endpoint shape of a handler without context: R(A...).
template <typename R, typename... A>
struct EndpointShape {
  using Result = std::remove_cvref_t<R>;
  using Context = RemotingRequestContext;
  using Pack = std::tuple<std::remove_cvref_t<A>...>;
  using Native = std::function<R(A...)>;
  using Handler = std::function<RemotingResult(Pack&)>;

  // The registry's callable, over the same argument layout as the route's.
  static auto Plain(Native native, const BindingRegistry* registry) {
    return [native = std::move(native),
            registry](std::remove_cvref_t<A>... values) -> PlainResultOf<Result> {
      (void)registry;  // only typed results read it
      if constexpr (std::is_same_v<Result, RemotingResult>) {
        return std::move(native(std::move(values)...).status);
      } else if constexpr (TypedResultOf<Result>::value) {
        return std::move(native(std::move(values)...).Take(registry).status);
      } else {
        return native(std::move(values)...);
      }
    };
  }

  // The route's callable: the handler applied to the pack (which it may
  // empty), its outcome converted.
  static Handler Routed(Native native, const BindingRegistry* registry) {
    return [native = std::move(native), registry](Pack& pack) {
      return ToRemotingResult<Result>(
          [&] {
            return std::apply(
                [&](std::remove_cvref_t<A>&... values) { return native(std::move(values)...); },
                pack);
          },
          registry);
    };
  }

  static RemotingResult Call(const Handler& handler, Context*, Pack& pack) {
    return handler(pack);
  }
};

// Binds object and member into a callable of the member's signature.
template <typename Object, typename R, typename... A>
auto BindMember(Object* object, R (Object::*member)(A...)) {
  return [object, member](A... values) -> R { return (object->*member)(std::forward<A>(values)...); };
}
template <typename Object, typename R, typename... A>
auto BindMember(Object* object, R (Object::*member)(A...) const) {
  return [object, member](A... values) -> R { return (object->*member)(std::forward<A>(values)...); };
}

template <typename R, typename... A>
struct TakesContextSignature : TakesContext<A...> {};

}  // namespace internal

template <typename Handler>
FunctionDefinition RemotingServer::AddEndpoint(HttpMethod method, std::string_view path,
                                               Handler&& handler) {
  using Signature = internal::CallSignature<std::remove_cvref_t<Handler>>;
  const std::string name = MakeRestFunctionName(method, path);
  if constexpr (Signature::template BindingFor<internal::TakesContextSignature>::value) {
    FunctionDefinition definition = AddRestEndpoint(name, std::forward<Handler>(handler));
    definition.Path(path).Method(method);
    return definition;
  } else {
    using Shape = typename Signature::template BindingFor<internal::EndpointShape>;
    typename Shape::Native native(std::forward<Handler>(handler));

    FunctionBuilder builder = AddNativeFunction(name, Shape::Plain(native, this));
    FunctionDescription* function = builder.Description();
    if (function == nullptr) return FunctionDefinition(builder, nullptr, true, this);
    if constexpr (internal::TypedResultOf<typename Shape::Result>::value) {
      if (!builder.AlreadyRegistered()) {
        function->returnType =
            TypeIdentifierOf<typename internal::TypedResultOf<typename Shape::Result>::Value>(this);
      }
    }
    bool routeExisted = FindRestRoute(function) != nullptr;
    RestRoute* route = GetOrAddRestRoute(function);
    {
      std::lock_guard lock(route->fieldsMutex);
      if (route->binding == nullptr) {
        route->binding = std::make_unique<RestHandlerBinding<Shape>>(
            route, this, Shape::Routed(std::move(native), this));
      } else {
        routeExisted = true;
      }
    }
    FunctionDefinition definition(builder, route, routeExisted, this);
    definition.Path(path).Method(method);
    return definition;
  }
}

template <typename Object, typename Member>
FunctionDefinition RemotingServer::AddEndpoint(HttpMethod method, std::string_view path,
                                               Object* object, Member member) {
  return AddEndpoint(method, path, internal::BindMember(object, member));
}

}  // namespace Kest
