/*
 * Renders a walked value tree either as bare concatenated bytes or as indented, coloured JSON-like
 * text. The walk drives a writer through its Write, Begin and End calls. The console writer keeps
 * a stack of container counts, from which the closing calls decide whether a comma is due and
 * whether an opening bracket was ever written. Once the text passes the limit, closing calls add
 * nothing and the final line break is left out. Failed results do not use the console writer:
 * their value goes through the JSON writer.
 */
#include "remoting/binding/TextWriter.h"

#include <cstdio>

#include "foundation/Base64.h"
#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonWriter.h"

namespace Kest {
namespace {

// Longest number text of the text writer, with its NUL.
constexpr size_t kTextNumberBytes = 128;

constexpr const char* kColourLiteral = "\033[38;5;31m";  // null, true, false
constexpr const char* kColourNumber = "\033[38;5;158m";
constexpr const char* kColourString = "\033[38;5;223m";
constexpr const char* kColourBlob = "\033[38;5;183m";
constexpr const char* kColourPlain = "\033[38;5;245m";  // after scalars, around names
constexpr const char* kColourFailure = "\033[38;5;124m";
constexpr const char* kColourEnd = "\033[0m";

// Integers a double holds exactly: -2^53 to 2^53 - 1.
constexpr int64_t kExactMin = -(int64_t{1} << 53);
constexpr int64_t kExactMax = (int64_t{1} << 53) - 1;

class ConsoleWriter final : public BindingWriter {
public:
  ConsoleWriter(const BindingRegistry* registry, std::string_view lineBreak, size_t limit)
      : lineBreak_(lineBreak), registry_(registry), limit_(limit) {}

  std::string& Output() { return output_; }

  void WriteEmpty() override { Scalar(kColourLiteral, "null"); }
  void WriteBool(bool value) override { Scalar(kColourLiteral, value ? "true" : "false"); }
  void WriteSigned(int64_t value) override {
    std::string text = std::to_string(value);
    // 9007199254740991 is written bare but 9007199254740992 in quotes, so a reader that parses
    // numbers as doubles cannot round it; -9007199254740992 is still bare.
    if (value >= kExactMin && value <= kExactMax) {
      Scalar(kColourNumber, text);
    } else {
      Scalar(kColourString, '"' + text + '"');
    }
  }
  void WriteUnsigned(uint64_t value) override {
    std::string text = std::to_string(value);
    if (value <= static_cast<uint64_t>(kExactMax)) {
      Scalar(kColourNumber, text);
    } else {
      Scalar(kColourString, '"' + text + '"');
    }
  }
  // A stream with 20 significant digits in default notation prints as "%.20g".
  void WriteDouble(double value) override {
    // Twenty digits with sign, point and exponent stay well below 64 bytes. 0.1 shows its binary
    // value, 0.10000000000000000555.
    char text[64];
    std::snprintf(text, sizeof text, "%.20g", value);
    Scalar(kColourNumber, text);
  }
  void WriteString(std::string_view text) override;
  void WriteBlob(const std::vector<uint8_t>& bytes) override {
    Scalar(kColourBlob, '"' + Base64Encode(bytes.data(), bytes.size()) + '"');
  }
  void WriteEnum(const BindingEnumValue& value) override {
    WriteEnumByNameOrNumber(*this, registry_, value);
  }

  void BeginCollection(uint32_t count) override { counts_.push_back(count); }
  void BeginElement(uint32_t index) override {
    // The bracket waits for the first element, so an empty collection reaches Close with nothing
    // written and no deeper indent. With "\n" as line break and colours left out, 1 and 2 give
    // "[\n    1,\n    2\n]".
    if (index == 0) {
      output_ += '[';
      output_ += lineBreak_;
      ++indent_;
    }
    Indent();
  }
  // A full writer closes nothing: the walk may have stopped inside what it
  // closes.
  void EndElement(uint32_t index) override {
    if (Full()) return;
    if (index + 1 < counts_.back()) output_ += ',';
    output_ += lineBreak_;
  }
  void EndCollection() override { Close('[', ']'); }

  void BeginStructure(uint32_t count) override {
    counts_.push_back(count);
    // Members arrive without an index, unlike elements, so each open structure counts its own
    // here; a nested structure pushes a new counter and leaves the outer one alone.
    memberIndexes_.push_back(0);
  }
  void BeginMember(std::string_view name) override {
    if (memberIndexes_.back() == 0) {
      output_ += '{';
      output_ += lineBreak_;
      ++indent_;
    }
    Indent();
    output_ += kColourPlain;
    output_ += '"';
    output_ += name;
    output_ += '"';
    output_ += kColourPlain;
    output_ += " : ";
  }
  void EndMember(std::string_view) override {
    if (Full()) return;
    if (memberIndexes_.back() + 1 < counts_.back()) output_ += ',';
    output_ += lineBreak_;
    ++memberIndexes_.back();
  }
  void EndStructure() override {
    memberIndexes_.pop_back();
    Close('{', '}');
  }
  // Text of exactly limit_ bytes is not yet full. Colour sequences and indentation count too, and
  // as the text never shrinks, a full writer stays full.
  bool Full() const override { return output_.size() > limit_; }

private:
  void Scalar(const char* colour, std::string_view text) {
    output_ += colour;
    output_ += text;
    output_ += kColourPlain;
  }
  void Indent() { output_.append(4 * indent_, ' '); }
  void Close(char open, char close) {
    uint32_t count = counts_.back();
    // Popped before the check for fullness, so the stack stays balanced even when nothing is
    // closed.
    counts_.pop_back();
    if (Full()) return;
    // No element or member came, so neither the opening bracket nor the indent exists yet. This
    // relies on the announced count matching what the walk delivers; otherwise indent_ would be
    // lowered without having been raised.
    if (count == 0) {
      output_ += open;
      output_ += close;
      return;
    }
    --indent_;
    Indent();
    output_ += close;
  }

  // Only a view: the caller's text must outlive the writer.
  std::string_view lineBreak_;
  std::string output_;
  std::vector<uint32_t> counts_;         // elements or members of each open container
  std::vector<uint32_t> memberIndexes_;  // next member of each open structure
  size_t indent_ = 0;                    // open non-empty containers
  const BindingRegistry* registry_;
  size_t limit_;
};

void ConsoleWriter::WriteString(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  output_ += kColourString;
  output_ += '"';
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20;
    // unsigned, they are copied unchanged, which keeps UTF-8 sequences whole.
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': output_ += "\\\""; break;
      case '\\': output_ += "\\\\"; break;
      case '\b': output_ += "\\b"; break;
      case '\t': output_ += "\\t"; break;
      case '\n': output_ += "\\n"; break;
      case '\f': output_ += "\\f"; break;
      case '\r': output_ += "\\r"; break;
      default:
        if (b < 0x20) {
          output_ += "\\u00";
          output_ += kHex[b >> 4];
          output_ += kHex[b & 0xF];
        } else {
          output_ += c;
        }
    }
  }
  output_ += '"';
  output_ += kColourPlain;
}

}  // namespace

void TextWriter::WriteBool(bool value) { Append(value ? "true" : "false"); }

void TextWriter::WriteSigned(int64_t value) {
  char text[kTextNumberBytes];
  // A 64-bit number needs at most 20 characters, so n is the full length and never exceeds the
  // buffer.
  int n = std::snprintf(text, sizeof text, "%lli", static_cast<long long>(value));
  Append(std::string_view(text, static_cast<size_t>(n)));
}

void TextWriter::WriteUnsigned(uint64_t value) {
  char text[kTextNumberBytes];
  int n = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  Append(std::string_view(text, static_cast<size_t>(n)));
}

void TextWriter::WriteDouble(double value) {
  char text[kTextNumberBytes];
  // Six significant digits, far fewer than the console writer gives: 1234567.0 becomes
  // 1.23457e+06.
  std::snprintf(text, sizeof text, "%g", value);
  Append(text);
}

void TextWriter::WriteBlob(const std::vector<uint8_t>& bytes) {
  output_.insert(output_.end(), bytes.begin(), bytes.end());
}

void TextWriter::WriteEnum(const BindingEnumValue& value) {
  WriteEnumByNameOrNumber(*this, registry_, value);
}

std::string WriteConsoleValue(const BindingResult& result, const BindingRegistry* registry,
                              const char* lineBreak) {
  if (result.value.IsEmpty()) {
    // An empty value never reaches a writer: success gives no text, not even the line break, and
    // failure gives just the two colour sequences.
    return result.Succeeded() ? std::string() : std::string(kColourFailure) + kColourEnd;
  }
  return WriteConsoleWalk([&result](BindingWriter& writer) { result.value.Write(writer); },
                          !result.Succeeded(), registry, lineBreak, kNoWriteLimit);
}

std::string WriteConsoleWalk(const BindingWalk& walk, bool failed,
                             const BindingRegistry* registry, const char* lineBreak,
                             size_t limit) {
  if (failed) return kColourFailure + WriteJsonWalk(walk, registry, lineBreak, limit) + kColourEnd;
  // A string_view must not be built from a null pointer, so null counts as no line break.
  std::string_view brk = lineBreak != nullptr ? lineBreak : "";
  ConsoleWriter writer(registry, brk, limit);
  walk(writer);
  // A text cut at the limit ends where it was cut.
  if (!writer.Full()) writer.Output() += brk;
  // Output() returns a reference, so without the move the whole text would be copied.
  return std::move(writer.Output());
}

}  // namespace Kest
