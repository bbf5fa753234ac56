// MessagePack output of value trees, every number, text, blob, array and map
// in its shortest form. Safe on any thread for trees that thread owns.
#pragma once

#include <cstdint>
#include <vector>

#include "remoting/binding/BindingWriter.h"
#include "remoting/binding/MsgPackFormat.h"

namespace Kest {

class BindingProperty;

// Appends the MessagePack encoding of what it is given to a byte vector.
// Enumerations are written as their names when enumsAsNames is set and the
// registry (may be null) knows the value, otherwise as signed integers.
class MsgPackWriter final : public BindingWriter {
public:
  // Full once out holds more than limit bytes.
  MsgPackWriter(std::vector<uint8_t>& out, const BindingRegistry* registry, bool enumsAsNames,
                size_t limit = kNoWriteLimit)
      : encoder_(out), out_(out), registry_(registry), enumsAsNames_(enumsAsNames),
        limit_(limit) {}

  void WriteEmpty() override { encoder_.Nil(); }
  void WriteBool(bool value) override { encoder_.Bool(value); }
  void WriteSigned(int64_t value) override { encoder_.Signed(value); }
  void WriteUnsigned(uint64_t value) override { encoder_.Unsigned(value); }
  void WriteDouble(double value) override { encoder_.Double(value); }
  void WriteString(std::string_view text) override { encoder_.String(text); }
  void WriteBlob(const std::vector<uint8_t>& bytes) override {
    encoder_.Blob(bytes.data(), bytes.size());
  }
  void WriteEnum(const BindingEnumValue& value) override;
  void BeginCollection(uint32_t count) override { encoder_.ArrayHeader(count); }
  void EndCollection() override {}
  void BeginStructure(uint32_t count) override { encoder_.MapHeader(count); }
  void BeginMember(std::string_view name) override { encoder_.String(name); }
  void EndStructure() override {}
  bool Full() const override { return out_.size() > limit_; }

private:
  MsgPack::Encoder encoder_;
  const std::vector<uint8_t>& out_;
  const BindingRegistry* registry_;
  bool enumsAsNames_;
  size_t limit_;
};

// The MessagePack bytes of value; an empty value gives no bytes at all.
std::vector<uint8_t> WriteMessagePack(const BindingProperty& value,
                                      const BindingRegistry* registry, bool enumsAsNames);
// The bytes of what walk writes, made only until they pass limit: more than
// limit bytes were cut there.
std::vector<uint8_t> WriteMessagePackWalk(const BindingWalk& walk,
                                          const BindingRegistry* registry, bool enumsAsNames,
                                          size_t limit);

}  // namespace Kest
