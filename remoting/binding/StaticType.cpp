/*
 * Gives a type identity its name, either the caller's fixed text or one rendered from the id, and
 * turns kind numbers into names by table lookup.
 */
#include "remoting/binding/StaticType.h"

#include <cstdio>
#include <cstring>

namespace Kest {

StaticType::StaticType(uint32_t typeId, const char* fixedName) : id(typeId), name(nullptr) {
  std::memset(idText, 0, sizeof(idText));
  if (fixedName != nullptr) {
    name = fixedName;
    return;
  }
  // The '#', eight digits and the NUL exactly fill idText: id 0x2A gives "#0000002A".
  std::snprintf(idText, sizeof(idText), "#%08X", static_cast<unsigned>(typeId));
  name = idText;
}

const char* BindingTypeKindName(BindingTypeKind kind) {
  static constexpr const char* kNames[] = {
      "",       "bool",   "int8",   "uint8", "int16",  "uint16", "int32",
      "uint32", "int64",  "uint64", "float", "double", "string", "object",
      "blob",   "vector", "enum",   "struct", "callback", "map",
  };
  const auto index = static_cast<uint32_t>(kind);
  return index < std::size(kNames) ? kNames[index] : "";
}

}  // namespace Kest
