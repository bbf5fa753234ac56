// Fuzzes the JSON reader with outside texts. A tree that reads is written
// with every writer, its compact JSON must read back into the same tree, and
// it crosses to a plugin value and back (fuzz/PluginRoundTrip.h).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/PluginRoundTrip.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/TextWriter.h"
#include "remoting/binding/YamlWriter.h"
#include "remoting/binding/tests/ValueCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kest;
  std::string text(reinterpret_cast<const char*>(data), size);
  BindingResult result = ParseJson(text);
  if (!result.Succeeded()) return 0;

  std::string compact = WriteJson(result.value, nullptr, nullptr);
  BindingResult again = ParseJson(compact);
  if (!again.Succeeded()) __builtin_trap();
  if (!test::DeepEqual(again.value, result.value)) __builtin_trap();
  if (WriteJson(again.value, nullptr, nullptr) != compact) __builtin_trap();

  Fuzz::CheckPluginRoundTrip(result.value);
  WriteJson(result.value, nullptr, "\r\n");
  WriteYaml(result.value, nullptr, "\r\n", true);
  WriteColouredYaml(result.value, nullptr, "\n", false);
  WriteMessagePack(result.value, nullptr, false);
  WriteConsoleValue(result, nullptr, "\n");
  TextWriter writer(nullptr);
  result.value.Write(writer);
  return 0;
}
