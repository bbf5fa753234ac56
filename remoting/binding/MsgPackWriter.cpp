/*
 * Turns a value tree, or whatever a walk callback writes, into MessagePack bytes. The value
 * version wraps its value in a walk without a limit, and the walk version runs that against a
 * writer that appends to a local vector.
 */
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
  if (value.IsEmpty()) return {};
  return WriteMessagePackWalk([&value](BindingWriter& writer) { value.Write(writer); }, registry,
                              enumsAsNames, kNoWriteLimit);
}

std::vector<uint8_t> WriteMessagePackWalk(const BindingWalk& walk,
                                          const BindingRegistry* registry, bool enumsAsNames,
                                          size_t limit) {
  std::vector<uint8_t> out;
  out.reserve(kInitialCapacity);
  MsgPackWriter writer(out, registry, enumsAsNames, limit);
  // The limit acts only through Full(), which the walk has to ask; the writer's own methods append
  // regardless.
  walk(writer);
  return out;
}

}  // namespace Kest
