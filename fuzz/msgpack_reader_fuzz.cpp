// Fuzzes the MessagePack reader with outside bodies. A tree that reads is
// written with every writer, and its MessagePack encoding must read back into
// the same encoding; it crosses to a plugin value and back
// (fuzz/PluginRoundTrip.h).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/PluginRoundTrip.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/TextWriter.h"
#include "remoting/binding/YamlWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kest;
  BindingResult result;
  uint32_t consumed = 0;
  ParseMessagePack(result, consumed, data, static_cast<uint32_t>(size));
  if (consumed > size) __builtin_trap();
  LooksLikeMessagePack(data, size);
  if (!result.Succeeded()) return 0;

  std::vector<uint8_t> bytes = WriteMessagePack(result.value, nullptr, true);
  BindingResult again;
  uint32_t used = 0;
  ParseMessagePack(again, used, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (!again.Succeeded() || used != bytes.size()) __builtin_trap();
  if (WriteMessagePack(again.value, nullptr, true) != bytes) __builtin_trap();

  Fuzz::CheckPluginRoundTrip(result.value);
  WriteJson(result.value, nullptr, "\r\n");
  WriteYaml(result.value, nullptr, "\n", false);
  WriteColouredYaml(result.value, nullptr, "\n", true);
  WriteConsoleValue(result, nullptr, "\n");
  TextWriter text(nullptr);
  result.value.Write(text);
  return 0;
}
