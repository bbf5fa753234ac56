// Output of value trees for people: the text writer gives the bare content
// of a value, the console writer an indented JSON-like rendering with ANSI
// 256-colour sequences. Writers are used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "remoting/binding/BindingWriter.h"

namespace Kest {

class BindingResult;

// Concatenates the parts of a value without separators: numbers in decimal
// ("%lli", "%llu", "%g"), texts and blob bytes as they are, member names
// directly followed by their values, nothing for empty values.
class TextWriter final : public BindingWriter {
public:
  // Full once it holds more than limit bytes.
  explicit TextWriter(const BindingRegistry* registry, size_t limit = kNoWriteLimit)
      : registry_(registry), limit_(limit) {}

  // The bytes written so far; the caller may move them out.
  std::vector<uint8_t>& Bytes() { return output_; }

  void WriteEmpty() override {}
  void WriteBool(bool value) override;
  void WriteSigned(int64_t value) override;
  void WriteUnsigned(uint64_t value) override;
  void WriteDouble(double value) override;
  void WriteString(std::string_view text) override { Append(text); }
  void WriteBlob(const std::vector<uint8_t>& bytes) override;
  void WriteEnum(const BindingEnumValue& value) override;
  void BeginCollection(uint32_t) override {}
  void EndCollection() override {}
  void BeginStructure(uint32_t) override {}
  void BeginMember(std::string_view name) override { Append(name); }
  void EndStructure() override {}
  bool Full() const override { return output_.size() > limit_; }

private:
  void Append(std::string_view text) { output_.insert(output_.end(), text.begin(), text.end()); }

  std::vector<uint8_t> output_;
  const BindingRegistry* registry_;
  size_t limit_;
};

// The console rendering of a result: for a successful one its value's
// coloured, indented form followed by lineBreak (the empty text for an empty
// value); for a failed one its JSON (pretty when lineBreak is not empty) in
// the colour of failures.
std::string WriteConsoleValue(const BindingResult& result, const BindingRegistry* registry,
                              const char* lineBreak);
// The same of a result that failed (failed) or succeeded with what walk
// writes, made only until the text passes limit bytes: a text longer than
// limit was cut there.
std::string WriteConsoleWalk(const BindingWalk& walk, bool failed,
                             const BindingRegistry* registry, const char* lineBreak,
                             size_t limit);

}  // namespace Kest
