/*
 * Lays out the values a caller sent as one slot per declared argument, then has the function's
 * binding turn the slots into native arguments. One of the two binders, by name or by position,
 * runs first; an empty text from it means the slots are ready for conversion, while any other text
 * may leave them half filled. Slot i stands for argument i of the function in every step, and no
 * state is kept between calls.
 */
#include "remoting/server/ArgumentBinding.h"

#include "foundation/TextCodec.h"
#include "remoting/binding/FunctionBinding.h"
#include "remoting/binding/Registry.h"

namespace Kest {

BindingTypeKind ArgumentKind(const ArgumentDescription& argument) {
  return argument.declaredType.kind != BindingTypeKind::None ? argument.declaredType.kind
                                                            : argument.type.kind;
}

// Tests the same condition as ArgumentKind, so kind and description come from one source. A
// declared type without a description gives null here, not the native type's description.
const TypeDescription* ArgumentTypeDescription(const ArgumentDescription& argument) {
  return argument.declaredType.kind != BindingTypeKind::None ? argument.declaredType.type
                                                            : argument.type.type;
}

std::string UnknownArgumentText(std::string_view argument, std::string_view function) {
  return "Unknown argument '" + QuoteInputText(argument) + "' for '" + std::string(function) + "'.";
}

std::string RequiredArgumentText(std::string_view argument, std::string_view function) {
  return "Argument '" + std::string(argument) + "' for '" + std::string(function) +
         "' is required.";
}

std::string TooManyParametersText(std::string_view function) {
  return "Too many parameters specified for '" + std::string(function) + "'.";
}

std::string BindNamedValues(std::vector<BindingProperty>& values,
                            const FunctionDescription& function, const BindingProperty& params,
                            const PathValues& pathValues) {
  const std::vector<ArgumentDescription>& arguments = function.arguments;
  values.clear();
  values.resize(arguments.size());
  std::map<std::string, size_t, std::less<>> byName;
  // When two arguments share a name, emplace keeps the index of the first.
  for (size_t i = 0; i < arguments.size(); ++i) byName.emplace(arguments[i].name, i);
  // A path value whose name no argument has is ignored.
  for (const auto& [name, text] : pathValues) {
    auto found = byName.find(name);
    if (found != byName.end()) values[found->second] = text;
  }
  // Params without members bind the path values alone, and the check for required arguments still
  // runs.
  if (const BindingMembers* members = params.Members()) {
    for (const auto& [key, value] : *members) {
      // The name is looked up before the value is examined, so an unknown name is refused even
      // with an empty value. A known name with an empty value leaves the path text in place.
      auto found = byName.find(key->text);
      if (found == byName.end()) return UnknownArgumentText(key->text, function.name);
      if (!value.IsEmpty()) values[found->second].Assign(value);
    }
  }
  // The map is sorted, so with "b" and "a" both missing, "a" is reported even if it was declared
  // second.
  for (const auto& [name, index] : byName) {
    if (values[index].IsEmpty() && !arguments[index].optional) {
      return RequiredArgumentText(name, function.name);
    }
  }
  return {};
}

std::string BindPositionalValues(std::vector<BindingProperty>& values,
                                 const FunctionDescription& function, bool hasRoute,
                                 std::span<const uint8_t> locations,
                                 std::span<const BindingProperty> positional,
                                 const PathValues& pathValues) {
  const std::vector<ArgumentDescription>& arguments = function.arguments;
  values.clear();
  values.resize(arguments.size());
  size_t pathCount = 0;
  if (hasRoute) {
    for (size_t i = 0; i < arguments.size() && i < locations.size(); ++i) {
      if (locations[i] != kPathArgumentLocation) continue;
      ++pathCount;
      auto found = pathValues.find(arguments[i].name);
      if (found != pathValues.end()) values[i] = found->second;
    }
  }
  // With three arguments, one of them in the path, 3 - 1 = 2 positional values fit and a third is
  // refused. pathCount counts indexes below arguments.size(), so the subtraction cannot wrap.
  if (arguments.size() - pathCount < positional.size()) return TooManyParametersText(function.name);
  // Relies on the path arguments being declared first, as filling starts at index pathCount.
  for (size_t j = 0; j < positional.size(); ++j) values[pathCount + j].Assign(positional[j]);
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (values[i].IsEmpty() && !arguments[i].optional) {
      return RequiredArgumentText(arguments[i].name, function.name);
    }
  }
  return {};
}

void ConvertArgumentValues(BindingResult& status, void*& prepared,
                           const std::vector<BindingProperty>& values,
                           const FunctionDescription& function, uint32_t connectionId) {
  // Without a binding, status and prepared stay untouched.
  if (function.binding == nullptr) return;
  std::vector<const BindingProperty*> pointers;
  pointers.reserve(values.size());
  for (const BindingProperty& value : values) pointers.push_back(&value);
  BindingResult converted;
  // Arguments left from an earlier conversion are destroyed before their pointer is overwritten,
  // or they would leak.
  if (prepared != nullptr) function.binding->DestroyArguments(prepared);
  prepared = function.binding->ConvertArguments(converted, pointers,
                                                static_cast<int>(connectionId));
  if (!converted.Succeeded()) {
    const std::string& message = converted.GetErrorMessage();
    status.SetError(message.empty() ? std::string_view("Invalid argument value") : message);
  }
}

}  // namespace Kest
