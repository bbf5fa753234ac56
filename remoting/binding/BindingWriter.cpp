/*
 * Turns a value tree into a sequence of writer calls, depth first. The tree decides only which
 * call comes next, and the writer it is given decides the output. Enumerators go through
 * WriteEnum, and a writer can answer that call with the helpers below, which ask the registry for
 * a name and fall back to the number.
 */
#include "remoting/binding/BindingWriter.h"

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/Registry.h"

namespace Kest {

// Recursive: the readers bound the nesting of every tree they build. A full
// writer ends the walk without closing what is open.
void BindingProperty::Write(BindingWriter& writer) const {
  switch (GetKind()) {
    case BindingPropertyKind::Empty:
      writer.WriteEmpty();
      break;
    case BindingPropertyKind::Bool:
      writer.WriteBool(AsBool());
      break;
    case BindingPropertyKind::Signed:
      writer.WriteSigned(AsInt64());
      break;
    case BindingPropertyKind::Unsigned:
      writer.WriteUnsigned(AsUInt64());
      break;
    case BindingPropertyKind::Float:
      writer.WriteDouble(AsDouble());
      break;
    case BindingPropertyKind::String:
      writer.WriteString(AsString());
      break;
    case BindingPropertyKind::Blob:
      writer.WriteBlob(*AsBlob());
      break;
    case BindingPropertyKind::Enum:
      writer.WriteEnum(*AsEnum());
      break;
    case BindingPropertyKind::Collection: {
      std::span<const BindingProperty> elements = Elements();
      writer.BeginCollection(static_cast<uint32_t>(elements.size()));
      uint32_t index = 0;
      for (const BindingProperty& element : elements) {
        // Tested before each element, so none is begun once the writer is full. After this return
        // the enclosing call still issues its own EndElement or EndMember, so a writer has to
        // accept such calls while full.
        if (writer.Full()) return;
        writer.BeginElement(index);
        element.Write(writer);
        writer.EndElement(index);
        ++index;
      }
      writer.EndCollection();
      break;
    }
    case BindingPropertyKind::Structure: {
      const BindingMembers& members = *Members();
      writer.BeginStructure(static_cast<uint32_t>(members.size()));
      for (const auto& [name, value] : members) {
        if (writer.Full()) return;
        writer.BeginMember(name->text);
        value.Write(writer);
        writer.EndMember(name->text);
      }
      writer.EndStructure();
      break;
    }
  }
}

const char* FindEnumName(const BindingRegistry* registry, const BindingEnumValue& value) {
  if (registry == nullptr || value.type == nullptr) return nullptr;
  return registry->EnumValueName(*value.type, value.value);
}

void WriteEnumByNameOrNumber(BindingWriter& writer, const BindingRegistry* registry,
                             const BindingEnumValue& value) {
  // Null covers a missing registry, a missing type and an unnamed value alike. An enumerator value
  // 7 without a name is written as the number 7, so the value is not lost.
  if (const char* name = FindEnumName(registry, value)) {
    writer.WriteString(name);
  } else {
    writer.WriteSigned(value.value);
  }
}

}  // namespace Kest
