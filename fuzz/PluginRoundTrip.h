// A value tree read from outside crosses to a plugin and back: converted to a
// PluginVariant (as a plugin host's answer is for native plugin code) and
// back to a value. What must survive does: every kind, number, blob, element
// and member order; texts and member names end at their first NUL (the C
// side reads them to it), so names that then meet are one member, the last
// one's value. Shared by the value reader targets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/PluginValues.h"
#include "remoting/binding/tests/ValueCheck.h"

namespace Kest::Fuzz {

inline std::string_view ToFirstNul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

// What `value` becomes across the C interface without a registry.
inline void SurvivingValue(BindingProperty& out, const BindingProperty& value) {
  switch (value.GetKind()) {
    case BindingPropertyKind::String:
      out = ToFirstNul(value.AsString());
      break;
    case BindingPropertyKind::Enum: {
      const BindingEnumValue* enumValue = value.AsEnum();
      out = static_cast<int64_t>(enumValue != nullptr ? enumValue->value : 0);
      break;
    }
    case BindingPropertyKind::Collection: {
      out.MakeCollection();
      for (const BindingProperty& element : value.Elements()) SurvivingValue(out.Append(), element);
      break;
    }
    case BindingPropertyKind::Structure: {
      out.MakeStructure();
      if (const BindingMembers* members = value.Members()) {
        for (const auto& [name, member] : *members) {
          BindingProperty& slot = out[std::string(ToFirstNul(name->text))];
          slot.Reset();
          SurvivingValue(slot, member);
        }
      }
      break;
    }
    default:
      out = value;
      break;
  }
}

inline void CheckPluginRoundTrip(const BindingProperty& value) {
  PluginVariantOwner variant;
  // Converted twice into one variant: the second frees what the first made.
  if (!ValueToPluginVariant(variant.Get(), value, nullptr) ||
      !ValueToPluginVariant(variant.Get(), value, nullptr)) {
    __builtin_trap();  // fails only when memory runs out
  }
  PluginValueResultOwner error;
  BindingProperty back;
  if (!PluginVariantToValue(error.Get(), back, variant.Get(), "<result>")) __builtin_trap();
  if (!error.ErrorText().empty()) __builtin_trap();
  BindingProperty expected;
  SurvivingValue(expected, value);
  if (!test::DeepEqual(back, expected)) __builtin_trap();
}

}  // namespace Kest::Fuzz
