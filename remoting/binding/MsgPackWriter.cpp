#include "remoting/binding/MsgPackWriter.h"

#include "remoting/binding/BindingProperty.h"

namespace Kest {
namespace {

// Room reserved before the walk.
constexpr size_t kInitialCapacity = 4096;

}  // namespace

void MsgPackWriter::WriteEnum(const BindingEnumValue& value) {
  const char* name = enumsAsNames_ ? FindEnumName(registry_, value) : nullptr;
  if (name != nullptr) {
    encoder_.String(name);
  } else {
    encoder_.Signed(value.value);
  }
}

std::vector<uint8_t> WriteMessagePack(const BindingProperty& value,
                                      const BindingRegistry* registry, bool enumsAsNames) {
  std::vector<uint8_t> out;
  if (value.IsEmpty()) return out;
  out.reserve(kInitialCapacity);
  MsgPackWriter writer(out, registry, enumsAsNames);
  value.Write(writer);
  return out;
}

}  // namespace Kest
