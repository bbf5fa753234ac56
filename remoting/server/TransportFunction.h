// TransportFunctionAdapter: the binding of a registered function whose first
// parameter is the transport that carries the call. The callable takes the
// transport, the RemotingResult to fill and zero, one or two further
// arguments; it receives the request context of the call (the call context
// that RemotingServer::ExecuteCall passes) and takes the transport from it.
// A call without a transport fails with "This function in unavailable from
// this transport".
//
// Like every binding, it holds only its callable; any thread.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "remoting/binding/Registry.h"
#include "remoting/server/RemotingRequest.h"
#include "remoting/server/RequestContext.h"

namespace Kest {

class RemotingTransport;

inline constexpr const char* kNoTransportMessage =
    "This function in unavailable from this transport";
inline constexpr int32_t kNoTransportStatus = 404;

// A binding that answers with a whole RemotingResult (HTTP status, headers,
// body stream), which the server asks for instead of Invoke.
class TransportCallBinding : public FunctionBinding {
 public:
  using FunctionBinding::FunctionBinding;
  virtual void InvokeForResult(RemotingResult& result, void* tuple,
                               RemotingRequestContext* context) const = 0;
};

template <typename... Args>
class TransportFunctionAdapter final : public TransportCallBinding {
  static_assert(sizeof...(Args) <= 2, "a transport function takes at most two arguments");

 public:
  using Function = std::function<void(RemotingTransport&, RemotingResult&, Args...)>;
  // Converts and frees the arguments exactly as a native function would.
  using Converter = NativeFunctionBinding<void, Args...>;

  TransportFunctionAdapter(FunctionDescription* description, BindingRegistry* registry,
                           Function callable)
      : TransportCallBinding(description, registry),
        converter_(description, registry, nullptr),
        callable_(std::move(callable)) {}

  void* ConvertArguments(BindingResult& status, std::span<const BindingProperty* const> values,
                         int flags) const override {
    return converter_.ConvertArguments(status, values, flags);
  }

  void Invoke(BindingResult& result, void* tuple, void* callContext) const override {
    RemotingResult outcome;
    InvokeForResult(outcome, tuple, static_cast<RemotingRequestContext*>(callContext));
    result = std::move(outcome.status);
  }

  void InvokeForResult(RemotingResult& result, void* tuple,
                       RemotingRequestContext* context) const override {
    if (context == nullptr || context->transport == nullptr) {
      result.SetError(kNoTransportMessage);
      result.http.status = kNoTransportStatus;
      return;
    }
    std::apply([&](auto&... values) { callable_(*context->transport, result, values...); },
               *static_cast<typename Converter::Tuple*>(tuple));
  }

  void DestroyArguments(void* tuple) const override { converter_.DestroyArguments(tuple); }
  const void* Callable() const override { return &callable_; }

 private:
  Converter converter_;
  Function callable_;
};

// Registers callable under name; first registration wins, like every
// function of the registry. Args are the callable's arguments after the
// transport and the result.
template <typename... Args>
FunctionBuilder AddTransportFunction(
    BindingRegistry& registry, const std::string& name,
    std::function<void(RemotingTransport&, RemotingResult&, Args...)> callable) {
  using Adapter = TransportFunctionAdapter<Args...>;
  FunctionDescription* description = registry.FindFunction(name);
  if (description != nullptr) return FunctionBuilder(description, true);
  description = registry.AddFunction(name, sizeof...(Args));
  if (description == nullptr) return FunctionBuilder(registry.FindFunction(name), true);
  Adapter::Converter::DescribeArguments(*description, &registry);
  description->binding = std::make_unique<Adapter>(description, &registry, std::move(callable));
  return FunctionBuilder(description, false);
}

}  // namespace Kest
