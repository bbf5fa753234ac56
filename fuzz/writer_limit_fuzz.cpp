// Fuzzes the writers' limit: the first two bytes give a limit (up to 4095),
// the rest a MessagePack value. Every writer makes the whole text when it
// fits, and otherwise a text longer than the limit that starts like the
// whole; MeasureAnswer counts the same in every answer format.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/TextWriter.h"
#include "remoting/binding/YamlWriter.h"
#include "remoting/server/RemotingTransport.h"

namespace {

using namespace Kest;
// A writer's text; none when the value cannot be written in its format.
using Made = std::optional<std::string>;

Made Bytes(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

Made Yaml(MaybeType<Failure, std::string> text) {
  if (text.IsFailure()) return std::nullopt;
  return std::move(text.GetValue());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = data[0] | size_t{data[1] & 0x0Fu} << 8;
  BindingResult read;
  ParseWholeMessagePack(read, data + 2, size - 2);
  if (!read.Succeeded()) return 0;
  const BindingWalk walk = [&read](BindingWriter& writer) { read.value.Write(writer); };
  const std::function<Made(size_t)> writers[] = {
      [&](size_t n) { return Made(WriteJsonWalk(walk, nullptr, nullptr, n)); },
      [&](size_t n) { return Made(WriteJsonWalk(walk, nullptr, "\r\n", n)); },
      [&](size_t n) { return Yaml(WriteYamlWalk(walk, nullptr, "\n", false, false, n)); },
      [&](size_t n) { return Yaml(WriteYamlWalk(walk, nullptr, "\r\n", true, true, n)); },
      [&](size_t n) { return Bytes(WriteMessagePackWalk(walk, nullptr, true, n)); },
      [&](size_t n) { return Made(WriteConsoleWalk(walk, false, nullptr, "\n", n)); },
      [&](size_t n) {
        TextWriter writer(nullptr, n);
        walk(writer);
        return Bytes(writer.Bytes());
      },
  };
  for (const auto& write : writers) {
    const Made whole = write(kNoWriteLimit);
    const Made cut = write(limit);
    if (!whole) {
      // The walk may stop past the limit before what cannot be written.
      if (cut && cut->size() <= limit) __builtin_trap();
    } else if (whole->size() <= limit ? cut != whole
                                      : !cut || cut->size() <= limit || !whole->starts_with(*cut)) {
      __builtin_trap();
    }
  }
  for (int32_t format = 0; format < 4; ++format) {
    for (const bool console : {false, true}) {
      const size_t whole = MeasureAnswer(walk, format, console, nullptr, kNoWriteLimit);
      const size_t counted = MeasureAnswer(walk, format, console, nullptr, limit);
      // 0 for what the format cannot write, unless the walk stopped before it.
      if (counted != std::min(whole, limit + 1) && !(whole == 0 && counted == limit + 1)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
