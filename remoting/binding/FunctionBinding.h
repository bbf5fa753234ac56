// Registered functions: the description of a callable function and its
// arguments, the adapter (FunctionBinding) that converts argument values into
// a native argument tuple and calls the native callable, and the builder
// through which registrations describe a function further.
//
// Descriptions are written by the registering thread before the function is
// called; bindings hold no state besides their callable, so ConvertArguments,
// Invoke and DestroyArguments may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/DescribedBuilder.h"
#include "remoting/binding/StaticType.h"

namespace Kest {

class BindingRegistry;
class FunctionBinding;
struct FunctionDescription;

using BindingAnnotations = std::unordered_map<std::string, BindingProperty>;

// One parameter of a registered function.
struct ArgumentDescription {
  std::string name;
  // FNV-1a of name.
  uint32_t nameHash = 0;
  std::string description;
  bool optional = false;
  // Type of the native parameter, set from the signature.
  TypeIdentifier type;
  // Type given by the registration; all zero when none was given.
  TypeIdentifier declaredType;
  FunctionDescription* owner = nullptr;
  BindingAnnotations annotations;
};

// A remotely callable function; owned by the registry's function table.
struct FunctionDescription {
  FunctionDescription();
  ~FunctionDescription();
  FunctionDescription(const FunctionDescription&) = delete;
  FunctionDescription& operator=(const FunctionDescription&) = delete;

  // Sets type, optional flag and owner of argument index (which must exist).
  void SetArgumentType(size_t index, const TypeIdentifier& argumentType, bool isOptional);

  std::string name;
  std::vector<ArgumentDescription> arguments;
  TypeIdentifier returnType;
  std::vector<std::string> tags;
  BindingAnnotations annotations;
  std::string nameSpace;
  // Short description and long help text.
  std::string description;
  std::string usage;
  bool threadSafe = false;
  bool async = false;
  std::unique_ptr<FunctionBinding> binding;
  std::unordered_map<std::string, int32_t> markers;
  BindingRegistry* registry = nullptr;
};

// Adapter between argument values and a native callable.
class FunctionBinding {
 public:
  FunctionBinding(FunctionDescription* description, BindingRegistry* registry)
      : description_(description), registry_(registry) {}
  FunctionBinding(const FunctionBinding&) = delete;
  FunctionBinding& operator=(const FunctionBinding&) = delete;

  // Converts values (in parameter order; a missing or null entry counts as
  // empty) into a newly allocated native tuple. Conversion stops at the first
  // failure, which is left in status. The caller always frees the tuple with
  // DestroyArguments, and invokes only when status succeeded.
  virtual void* ConvertArguments(BindingResult& status,
                                 std::span<const BindingProperty* const> values,
                                 int flags) const = 0;
  // Calls the callable with tuple and converts its native result into result.
  virtual void Invoke(BindingResult& result, void* tuple, void* callContext) const = 0;
  virtual void DestroyArguments(void* tuple) const = 0;
  // Address of the wrapped callable.
  virtual const void* Callable() const = 0;
  virtual ~FunctionBinding() = default;

  // Name of argument index; "" without a description or beyond the list.
  const char* GetArgumentName(size_t index) const;
  // Registered description of argument index's type, or null.
  const TypeDescription* GetArgumentType(size_t index) const;
  const TypeDescription* GetReturnType() const;

  const FunctionDescription* Description() const { return description_; }
  BindingRegistry* Registry() const { return registry_; }

 protected:
  FunctionDescription* description_;
  BindingRegistry* registry_;
};

// Describes a function after registration. Inert (changes nothing) when the
// name was registered before; AddArgument still advances nextArgument.
class FunctionBuilder : public DescribedBuilder<FunctionBuilder, FunctionDescription> {
 public:
  FunctionBuilder(FunctionDescription* description, bool alreadyRegistered)
      : DescribedBuilder(description, alreadyRegistered) {}

  FunctionBuilder& SetUsage(const std::string& text);
  FunctionBuilder& SetThreadSafe(bool threadSafe = true);
  // Names (and describes) the next argument; the list grows when needed.
  FunctionBuilder& AddArgument(const std::string& name, const std::string& description = {},
                               const TypeIdentifier* declaredType = nullptr,
                               const BindingAnnotations* annotations = nullptr);

  size_t NextArgument() const { return nextArgument_; }

 private:
  size_t nextArgument_ = 0;
};

// Completion events of an asynchronous function.
struct AsyncEventNames {
  std::string success;
  std::string failure;
  std::string cancel;
};

// "On<base>Success", "On<base>Failure", "On<base>Cancel", where base is the
// name without a final "Async" (any case; names under five characters stay
// whole) and without any ".".
AsyncEventNames DescribeAsyncEvents(const std::string& functionName);

}  // namespace Kest
