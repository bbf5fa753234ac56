// Fuzzes the YAML reader with outside texts. A tree that reads is written
// with every writer, its YAML must read again, and it crosses to a plugin
// value and back (fuzz/PluginRoundTrip.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/PluginRoundTrip.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/TextWriter.h"
#include "remoting/binding/YamlReader.h"
#include "remoting/binding/YamlWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kest;
  BindingResult result = ParseYaml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!result.Succeeded()) return 0;

  Fuzz::CheckPluginRoundTrip(result.value);
  std::string yaml = WriteYaml(result.value, nullptr, "\n", false);
  ParseYaml(yaml);
  WriteColouredYaml(result.value, nullptr, "\r\n", true);
  WriteJson(result.value, nullptr, nullptr);
  WriteJson(result.value, nullptr, "\n");
  WriteMessagePack(result.value, nullptr, true);
  WriteConsoleValue(result, nullptr, "");
  TextWriter writer(nullptr);
  result.value.Write(writer);
  return 0;
}
