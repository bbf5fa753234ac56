// Binding of native callables of any signature: NativeFunctionBinding keeps a
// copy of the callable as a std::function and converts argument values into a
// tuple with one member per parameter. A std::optional<T> parameter is
// optional: it stays unset when its value is absent or empty. The result is
// converted back with the converter of the return type; a BindingResult or
// BindingProperty result is handed over as it is.
//
// Included at the end of Registry.h; include Registry.h rather than this.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "remoting/binding/Registry.h"

namespace Kest {

namespace internal {

// Value is the type that gets described and converted, so a plain parameter and an optional one
// can be handled through the same name.
template <typename T>
struct OptionalParameter : std::false_type {
  using Value = T;
};
// Matches only a bare std::optional, so const and reference must be stripped first: const
// std::optional<int>& has to arrive as std::optional<int>, which then gives Value = int.
template <typename T>
struct OptionalParameter<std::optional<T>> : std::true_type {
  using Value = T;
};

// The call signature R(Args...) of a function, function pointer or function
// object (a lambda, std::function, ...).
template <typename F>
struct CallSignature : CallSignature<decltype(&F::operator())> {};
// The form that all the others end in. A lambda [](int, bool) { return 1.5; } goes through its
// const operator() to double(int, bool), so Result is double and A is int, bool.
template <typename R, typename... A>
struct CallSignature<R(A...)> {
  using Result = R;
  // Hands R and the parameters on as separate template arguments, which is the shape
  // NativeFunctionBinding takes: double(int, bool) becomes Binding<double, int, bool>.
  template <template <typename, typename...> class Binding>
  using BindingFor = Binding<R, A...>;
};
template <typename R, typename... A>
struct CallSignature<R (*)(A...)> : CallSignature<R(A...)> {};
// Call operators that are not const, such as that of a mutable lambda. The operator's address must
// name one function, so overloaded or templated call operators do not resolve here.
template <typename C, typename R, typename... A>
struct CallSignature<R (C::*)(A...)> : CallSignature<R(A...)> {};
template <typename C, typename R, typename... A>
struct CallSignature<R (C::*)(A...) const> : CallSignature<R(A...)> {};
// noexcept is part of the function type since C++17, so these operators match neither of the two
// forms above and need their own.
template <typename C, typename R, typename... A>
struct CallSignature<R (C::*)(A...) noexcept> : CallSignature<R(A...)> {};
template <typename C, typename R, typename... A>
struct CallSignature<R (C::*)(A...) const noexcept> : CallSignature<R(A...)> {};

// The one tuple handed out for functions without parameters.
std::tuple<>* SharedEmptyArguments();

}  // namespace internal

// A call takes three steps in order: ConvertArguments makes the tuple, Invoke uses it,
// DestroyArguments releases it. The tuple travels between them as void*, so it must go back to the
// same binding type that made it.
template <typename R, typename... Args>
class NativeFunctionBinding final : public FunctionBinding {
 public:
  using Tuple = std::tuple<std::remove_cvref_t<Args>...>;

  NativeFunctionBinding(FunctionDescription* description, BindingRegistry* registry,
                        std::function<R(Args...)> callable)
      : FunctionBinding(description, registry), callable_(std::move(callable)) {}

  // Declared types of the parameters, in order, with their optional flags.
  static void DescribeArguments(FunctionDescription& description,
                                const BindingRegistry* registry) {
    DescribeEach(description, registry, std::index_sequence_for<Args...>{});
    description.returnType = TypeIdentifierOf<R>(registry);
  }

  // The tuple is returned even when status failed, so DestroyArguments is due on that path too.
  // Values beyond the last parameter are not read.
  void* ConvertArguments(BindingResult& status, std::span<const BindingProperty* const> values,
                         int flags) const override {
    if constexpr (sizeof...(Args) == 0) {
      return internal::SharedEmptyArguments();
    } else {
      auto* tuple = new Tuple();
      ConvertEach(status, *tuple, values, flags, std::index_sequence_for<Args...>{});
      return tuple;
    }
  }

  // Moves the arguments out of the tuple, so one tuple serves one call; afterwards it is only fit
  // for DestroyArguments.
  void Invoke(BindingResult& result, void* tuple, void* callContext) const override {
    Tuple& arguments = *static_cast<Tuple*>(tuple);
    if constexpr (std::is_void_v<R>) {
      // A void callable leaves result as the caller passed it in.
      std::apply(callable_, std::move(arguments));
    } else if constexpr (std::is_same_v<std::remove_cvref_t<R>, BindingResult>) {
      result = std::apply(callable_, std::move(arguments));
    } else if constexpr (std::is_same_v<std::remove_cvref_t<R>, BindingProperty>) {
      // Clears what an earlier step left in result, since only its value is assigned next.
      result.Reset();
      result.value = std::apply(callable_, std::move(arguments));
    } else {
      // Held by value, so a callable that returns a reference has its object copied before the
      // conversion reads it.
      const std::remove_cvref_t<R> native = std::apply(callable_, std::move(arguments));
      NativeToValue(result, native, nullptr, registry_);
    }
  }

  // Mirrors the test in ConvertArguments: without parameters the tuple is the shared one, which
  // must not be deleted.
  void DestroyArguments(void* tuple) const override {
    if constexpr (sizeof...(Args) != 0) delete static_cast<Tuple*>(tuple);
  }

  // Points to the std::function<R(Args...)> member, not to the callable wrapped in it, and is
  // valid as long as this binding lives.
  const void* Callable() const override { return &callable_; }

 private:
  template <size_t... I>
  static void DescribeEach([[maybe_unused]] FunctionDescription& description,
                           [[maybe_unused]] const BindingRegistry* registry,
                           std::index_sequence<I...>) {
    (DescribeOne<I, std::remove_cvref_t<Args>>(description, registry), ...);
  }

  template <size_t I, typename P>
  static void DescribeOne(FunctionDescription& description, const BindingRegistry* registry) {
    using Value = typename internal::OptionalParameter<P>::Value;
    description.SetArgumentType(I, TypeIdentifierOf<Value>(registry),
                                internal::OptionalParameter<P>::value);
  }

  // The comma fold runs left to right, so parameters are converted in order and the first one that
  // fails decides the error.
  template <size_t... I>
  void ConvertEach([[maybe_unused]] BindingResult& status, [[maybe_unused]] Tuple& tuple,
                   [[maybe_unused]] std::span<const BindingProperty* const> values,
                   [[maybe_unused]] int flags,
                   std::index_sequence<I...>) const {
    (ConvertOne<I>(status, std::get<I>(tuple), values, flags), ...);
  }

  template <size_t I, typename P>
  void ConvertOne(BindingResult& status, P& native, std::span<const BindingProperty* const> values,
                  int flags) const {
    // After a failure the remaining tuple members keep their default values and the first error is
    // not overwritten.
    if (!status.Succeeded()) return;
    // Missing and null entries both read as the empty value. With three parameters and one value
    // given, I = 1 and I = 2 take this path; a required parameter then leaves the verdict to
    // ValueToNative.
    const BindingProperty& value =
        I < values.size() && values[I] != nullptr ? *values[I] : BindingProperty::EmptyValue();
    const char* name = GetArgumentName(I);
    const TypeDescription* type = GetArgumentType(I);
    if constexpr (internal::OptionalParameter<P>::value) {
      if (value.IsEmpty()) return;
      // Converts into a temporary, so a failed conversion leaves the optional unset rather than
      // holding a half-converted value.
      typename P::value_type converted{};
      ValueToNative(status, converted, value, name, type, registry_, flags);
      if (status.Succeeded()) native = std::move(converted);
    } else {
      ValueToNative(status, native, value, name, type, registry_, flags);
    }
  }

  std::function<R(Args...)> callable_;
};

// Registers callable under name unless the name is taken; then the existing function stays and
// callable is dropped. The returned builder carries alreadyRegistered so the caller can tell the
// two cases apart.
template <typename F>
FunctionBuilder BindingRegistry::AddNativeFunction(const std::string& name, F&& callable,
                                                   const char* markerKey, int32_t markerValue,
                                                   bool detached) {
  using Signature = internal::CallSignature<std::remove_cvref_t<F>>;
  using Binding = typename Signature::template BindingFor<NativeFunctionBinding>;
  bool alreadyRegistered = true;
  FunctionDescription* description = FindFunction(name);
  if (description == nullptr) {
    // Optional parameters count too: (int, std::optional<int>) gives 2.
    constexpr size_t kCount = std::tuple_size_v<typename Binding::Tuple>;
    description = AddFunction(name, kCount, detached);
    if (description == nullptr) {
      // Registered meanwhile by another thread: the first one wins.
      description = FindFunction(name);
    } else {
      alreadyRegistered = false;
      Binding::DescribeArguments(*description, this);
      description->binding =
          std::make_unique<Binding>(description, this, std::forward<F>(callable));
    }
  }
  // Applies to a function found already registered as well, not just to a new one. A markerValue
  // of 0 means no marker.
  if (markerValue != 0 && markerKey != nullptr && description != nullptr) {
    description->markers[markerKey] = markerValue;
  }
  return FunctionBuilder(description, alreadyRegistered);
}

}  // namespace Kest
