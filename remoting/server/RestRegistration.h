// REST registration: RestFunctionBinding, the adapter through which the
// server calls a REST handler with the caller's request context, and
// RemotingServer::AddRestEndpoint, which registers a handler both as an
// ordinary function of the registry and with a route whose adapter calls it.
//
// A handler returns a RemotingResult and takes a pointer to its request
// context followed by its arguments: required ones by value or const
// reference, optional ones as a const pointer (null when absent).
//
// Adapters hold only their handler: Invoke may run on any job thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "remoting/binding/Registry.h"
#include "remoting/server/RemotingRequest.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RequestContext.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

class RestFunctionBinding {
 public:
  RestFunctionBinding(RestRoute* route, BindingRegistry* registry)
      : route_(route), registry_(registry) {}
  RestFunctionBinding(const RestFunctionBinding&) = delete;
  RestFunctionBinding& operator=(const RestFunctionBinding&) = delete;
  virtual ~RestFunctionBinding() = default;

  // A newly allocated pack of native arguments in the layout of the
  // function's registry binding; conversion failures are left in status.
  // The pack is always freed with FreeArguments.
  virtual void* PrepareArguments(BindingResult& status,
                                 std::span<const BindingProperty* const> values,
                                 int flags) const = 0;
  // Calls the handler with context (may be null) and the pack, and moves its
  // result into out.
  virtual void Invoke(RemotingResult& out, RemotingRequestContext* context, void* pack) const = 0;
  virtual void FreeArguments(void* pack) const = 0;
  // The stored handler.
  virtual const void* GetCallable() const = 0;
  // The context the handler accepts: the generic call context, a
  // transport's own context, or the void type (no context).
  virtual const StaticType& GetContextType() const = 0;

  // The StaticType of the function's declared return type, or null when it
  // names no registered type.
  const StaticType* GetReturnStaticType() const;

  RestRoute* Route() const { return route_; }
  BindingRegistry* Registry() const { return registry_; }

 protected:
  RestRoute* route_;
  BindingRegistry* registry_;
};

// The context a route's adapter receives: the request's own when the adapter
// accepts that type or the generic call context, otherwise null.
RemotingRequestContext* ContextForBinding(const RestFunctionBinding& binding,
                                          RemotingRequestContext* context,
                                          uint32_t contextTypeId);

namespace internal {

// How one handler parameter is stored in the argument pack and handed back.
template <typename P>
struct RestParameter {
  using Stored = std::remove_cvref_t<P>;
  static const Stored& Unwrap(Stored& value) { return value; }
};
template <typename T>
struct RestParameter<const T*> {
  using Stored = std::optional<T>;
  static const T* Unwrap(Stored& value) { return value ? &*value : nullptr; }
};

template <typename C>
const StaticType& RestContextType() {
  if constexpr (std::is_same_v<C, RemotingRequestContext>) {
    return CallContextStaticType();
  } else {
    return StaticType::Get<C>();
  }
}

template <typename R, typename... A>
struct RestHandlerShape;

template <typename C, typename... A>
struct RestHandlerShape<RemotingResult, C*, A...> {
  static_assert(std::is_base_of_v<RemotingRequestContext, C>,
                "a REST handler takes a request context pointer first");
  using Context = C;
  using Pack = std::tuple<typename RestParameter<A>::Stored...>;
  using Handler = std::function<RemotingResult(C*, A...)>;

  // The registry's callable: the handler with a null context.
  static auto Plain(Handler handler) {
    return [handler](typename RestParameter<A>::Stored... values) -> BindingResult {
      return std::move(handler(nullptr, RestParameter<A>::Unwrap(values)...).status);
    };
  }

  static RemotingResult Call(const Handler& handler, C* context, Pack& pack) {
    return std::apply(
        [&](typename RestParameter<A>::Stored&... values) {
          return handler(context, RestParameter<A>::Unwrap(values)...);
        },
        pack);
  }
};

}  // namespace internal

// The adapter of one handler signature; the pack is prepared and freed by
// the function's registry binding, whose layout is the same.
template <typename Shape>
class RestHandlerBinding final : public RestFunctionBinding {
 public:
  RestHandlerBinding(RestRoute* route, BindingRegistry* registry, typename Shape::Handler handler)
      : RestFunctionBinding(route, registry), handler_(std::move(handler)) {}

  void* PrepareArguments(BindingResult& status, std::span<const BindingProperty* const> values,
                         int flags) const override {
    const FunctionBinding* binding = RegistryBinding();
    return binding != nullptr ? binding->ConvertArguments(status, values, flags) : nullptr;
  }

  void Invoke(RemotingResult& out, RemotingRequestContext* context, void* pack) const override {
    if (pack == nullptr) {
      out.SetError("Missing arguments");
      return;
    }
    out = Shape::Call(handler_, static_cast<typename Shape::Context*>(context),
                      *static_cast<typename Shape::Pack*>(pack));
  }

  void FreeArguments(void* pack) const override {
    const FunctionBinding* binding = RegistryBinding();
    if (binding != nullptr && pack != nullptr) binding->DestroyArguments(pack);
  }

  const void* GetCallable() const override { return &handler_; }

  const StaticType& GetContextType() const override {
    return internal::RestContextType<typename Shape::Context>();
  }

 private:
  const FunctionBinding* RegistryBinding() const {
    return route_ != nullptr && route_->function != nullptr ? route_->function->binding.get()
                                                            : nullptr;
  }

  typename Shape::Handler handler_;
};

template <typename Handler>
FunctionDefinition RemotingServer::AddRestEndpoint(const std::string& name, Handler&& handler) {
  using Signature = internal::CallSignature<std::remove_cvref_t<Handler>>;
  using Shape = typename Signature::template BindingFor<internal::RestHandlerShape>;
  typename Shape::Handler stored(std::forward<Handler>(handler));

  FunctionBuilder builder = AddNativeFunction(name, Shape::Plain(stored));
  FunctionDescription* function = builder.Description();
  if (function == nullptr) return FunctionDefinition(builder, nullptr, true, this);
  bool routeExisted = FindRestRoute(function) != nullptr;
  RestRoute* route = GetOrAddRestRoute(function);
  {
    std::lock_guard lock(route->fieldsMutex);
    if (route->binding == nullptr) {
      route->binding = std::make_unique<RestHandlerBinding<Shape>>(route, this, std::move(stored));
    } else {
      routeExisted = true;
    }
  }
  return FunctionDefinition(builder, route, routeExisted, this);
}

}  // namespace Kest
