#include "remoting/binding/YamlWriter.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <yaml.h>

#include "foundation/Base64.h"
#include "foundation/TextCodec.h"
#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/BindingWriter.h"

namespace Kest {
namespace {

// Room reserved for the output text.
constexpr size_t kInitialOutputBytes = 4096;
// Room for one number: "%f" of the largest double has 309 integer digits,
// a sign, a point and six decimals.
constexpr size_t kNumberBufferBytes = 352;

// Colour marks: "$$", a digit, the scalar text, "$$0". A "$" of the text
// goes in as "$$$", so each "$" in the emitter's output starts three bytes
// that stand for a colour or for one "$".
enum ColourMark : char {
  kMarkReset = '0',
  kMarkNull = '1',
  kMarkBool = '2',
  kMarkSigned = '3',
  kMarkUnsigned = '4',
  kMarkFloat = '5',
  kMarkString = '6',
  kMarkBlob = '7',
  kMarkName = '8',
};

const char* ColourSequence(char digit) {
  switch (digit) {
    case '0': return "\033[38;5;245m";
    case '1':
    case '2': return "\033[38;5;31m";
    case '3':
    case '4':
    case '5': return "\033[38;5;158m";
    case '6': return "\033[38;5;223m";
    case '7': return "\033[38;5;183m";
    case '8': return "\033[38;5;245m";
    default: return "";
  }
}

yaml_char_t* Chars(const char* text) {
  return reinterpret_cast<yaml_char_t*>(const_cast<char*>(text));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when text is not empty and each of its characters is in allowed.
bool AllOf(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// Digits and underscores from at, at least one character; the end.
size_t SkipDigits(std::string_view text, size_t at) {
  while (at < text.size() && (IsDigit(text[at]) || text[at] == '_')) ++at;
  return at;
}

// Integers and floats of the YAML 1.1 and 1.2 resolvers: binary, octal and
// hexadecimal forms, base 60 ("1:30"), decimals with underscores, fractions
// and exponents, and the infinity and not-a-number words. A few texts that
// only look like numbers (such as "0:30") are included: quoting them costs
// nothing.
bool ReadsAsNumber(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (std::string_view word : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    if (text == word) return true;
  }
  if (text.size() > 2 && text[0] == '0') {
    const std::string_view rest = text.substr(2);
    if (text[1] == 'b') return AllOf(rest, "01_");
    if (text[1] == 'o') return AllOf(rest, "01234567");
    if (text[1] == 'x') return AllOf(rest, "0123456789abcdefABCDEF_");
  }
  // [digits] [":" 0-59]... ["." [digits]] [exponent], with a digit first or
  // right after the point.
  size_t at = SkipDigits(text, 0);
  const bool whole = at > 0 && IsDigit(text[0]);
  if (at > 0 && !whole) return false;
  bool base60 = false;
  while (whole && at < text.size() && text[at] == ':') {
    size_t end = at + 1;
    while (end < text.size() && IsDigit(text[end])) ++end;
    if (end - at < 2 || end - at > 3 || (end - at == 3 && text[at + 1] > '5')) return false;
    at = end;
    base60 = true;
  }
  bool fraction = false;
  if (at < text.size() && text[at] == '.') {
    const size_t end = SkipDigits(text, at + 1);
    fraction = end > at + 1 && IsDigit(text[at + 1]);
    if (!whole && !fraction) return false;
    at = end;
  } else if (!whole) {
    return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E') && !base60) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    const size_t end = at;
    while (at < text.size() && IsDigit(text[at])) ++at;
    if (at == end) return false;
  }
  return at == text.size();
}

// Dates and times of the YAML 1.1 timestamp type: "2001-12-14", or a date
// of one- or two-digit month and day followed by "T", "t" or blanks and a
// time (its exact form is not checked).
bool ReadsAsTimestamp(std::string_view text) {
  size_t at = 0;
  auto digits = [&](size_t least, size_t most) {
    size_t count = 0;
    while (at < text.size() && count < most && IsDigit(text[at])) ++at, ++count;
    return count >= least;
  };
  auto dash = [&] { return at < text.size() && text[at] == '-' && ++at; };
  if (!digits(4, 4) || !dash() || !digits(1, 2) || !dash() || !digits(1, 2)) return false;
  if (at == text.size()) return true;
  const char next = text[at];
  if (next != 'T' && next != 't' && next != ' ' && next != '\t') return false;
  return AllOf(text.substr(at), "0123456789 \tTt:.Z+-");
}

// True when a YAML 1.1 or 1.2 reader would take the text, written as a plain
// scalar, for something other than that text: a bool, null, number or
// timestamp word, or the merge ("<<") and value ("=") keys. What libyaml
// itself cannot write plain (indicators, ": ", " #", blanks at the ends) it
// quotes on its own.
bool PlainReadsAsOtherThanText(std::string_view text) {
  if (text.empty()) return true;
  static constexpr std::string_view kWords[] = {
      "y",    "Y",    "yes",  "Yes",   "YES",   "n",     "N",     "no",   "No",
      "NO",   "true", "True", "TRUE",  "false", "False", "FALSE", "on",   "On",
      "ON",   "off",  "Off",  "OFF",   "null",  "Null",  "NULL",  "~",    "<<",
      "="};
  const char first = text[0];
  if (!IsDigit(first) && first != '-' && first != '+' && first != '.') {
    for (std::string_view word : kWords) {
      if (text == word) return true;
    }
    return false;
  }
  return ReadsAsNumber(text) || ReadsAsTimestamp(text);
}

// True when libyaml, seeing the text as it is, would not write it plain for
// what its ends hold: an indicator first, a blank at either end, a ':'
// last, a document marker. The colour marks around a scalar hide its ends
// from libyaml; what lies inside it still sees.
bool EndsKeepFromPlain(std::string_view text) {
  if (text.empty()) return false;
  const char first = text[0];
  const bool blankAfterFirst = text.size() == 1 || text[1] == ' ' || text[1] == '\t';
  return std::string_view("#,[]{}&*!|>'\"%@`").find(first) != std::string_view::npos ||
         ((first == '-' || first == '?' || first == ':') && blankAfterFirst) ||
         text.starts_with("---") || text.starts_with("...") || first == ' ' ||
         text.back() == ' ' || text.back() == ':';
}

// Drives the libyaml emitter with one event per writer operation.
class YamlBindingWriter final : public BindingWriter {
public:
  YamlBindingWriter(const BindingRegistry* registry, bool coloured, size_t limit)
      : registry_(registry), coloured_(coloured), limit_(limit) {
    output_.reserve(kInitialOutputBytes);
    ok_ = yaml_emitter_initialize(&emitter_) != 0;
    if (!ok_) failure_ = EmitterFailure();
  }
  ~YamlBindingWriter() override { yaml_emitter_delete(&emitter_); }
  YamlBindingWriter(const YamlBindingWriter&) = delete;
  YamlBindingWriter& operator=(const YamlBindingWriter&) = delete;

  void Start(yaml_break_t lineBreak, bool setBreak, bool explicitDocument) {
    if (!ok_) return;
    yaml_emitter_set_output(&emitter_, &YamlBindingWriter::Sink, this);
    yaml_emitter_set_encoding(&emitter_, YAML_UTF8_ENCODING);
    yaml_emitter_set_indent(&emitter_, 4);
    yaml_emitter_set_width(&emitter_, -1);
    if (setBreak) yaml_emitter_set_break(&emitter_, lineBreak);
    yaml_event_t event;
    Emit(yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING), event);
    Emit(yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr,
                                              explicitDocument ? 0 : 1),
         event);
  }

  // The whole text, or the first error: the emitter hands out full buffers
  // as it goes, so what it gave before the error is dropped here.
  // A writer that passed its limit gives what it made (longer than the
  // limit): the walk stopped inside what it had opened.
  MaybeType<Failure, std::string> Finish() {
    if (ok_ && Full()) return std::move(output_);
    yaml_event_t event;
    Emit(yaml_document_end_event_initialize(&event, 1), event);
    if (ok_ && !yaml_emitter_flush(&emitter_)) {
      ok_ = false;
      failure_ = EmitterFailure();
    }
    if (!ok_) return std::move(failure_);
    output_.append(dollars_, '$');  // a mark the text left unfinished, as it came
    return std::move(output_);
  }

  void WriteEmpty() override { Scalar(YAML_NULL_TAG, kMarkNull, "null", YAML_ANY_SCALAR_STYLE); }
  void WriteBool(bool value) override {
    Scalar(YAML_BOOL_TAG, kMarkBool, value ? "true" : "false", YAML_ANY_SCALAR_STYLE);
  }
  void WriteSigned(int64_t value) override {
    char text[kNumberBufferBytes];
    std::snprintf(text, sizeof text, "%lli", static_cast<long long>(value));
    Scalar(YAML_INT_TAG, kMarkSigned, text, YAML_ANY_SCALAR_STYLE);
  }
  void WriteUnsigned(uint64_t value) override {
    char text[kNumberBufferBytes];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    Scalar(YAML_INT_TAG, kMarkUnsigned, text, YAML_ANY_SCALAR_STYLE);
  }
  void WriteDouble(double value) override {
    char text[kNumberBufferBytes];
    std::snprintf(text, sizeof text, "%f", value);
    Scalar(YAML_FLOAT_TAG, kMarkFloat, text, YAML_ANY_SCALAR_STYLE);
  }
  void WriteString(std::string_view text) override {
    Scalar(YAML_STR_TAG, kMarkString, text, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
  }
  void WriteBlob(const std::vector<uint8_t>& bytes) override {
    Scalar(YAML_STR_TAG, kMarkBlob, Base64Encode(bytes.data(), bytes.size()),
           YAML_DOUBLE_QUOTED_SCALAR_STYLE);
  }
  void WriteEnum(const BindingEnumValue& value) override {
    WriteEnumByNameOrNumber(*this, registry_, value);
  }
  void BeginCollection(uint32_t) override {
    if (!ok_) return;
    yaml_event_t event;
    Emit(yaml_sequence_start_event_initialize(&event, nullptr, Chars(YAML_SEQ_TAG), 1,
                                              YAML_ANY_SEQUENCE_STYLE),
         event);
  }
  void EndCollection() override {
    if (!ok_) return;
    yaml_event_t event;
    Emit(yaml_sequence_end_event_initialize(&event), event);
  }
  void BeginStructure(uint32_t) override {
    if (!ok_) return;
    yaml_event_t event;
    Emit(yaml_mapping_start_event_initialize(&event, nullptr, Chars(YAML_MAP_TAG), 1,
                                             YAML_ANY_MAPPING_STYLE),
         event);
  }
  // Names are plain unless another reader would not read them back as the
  // same text; coloured, also where libyaml would quote them plain.
  void BeginMember(std::string_view name) override {
    const bool quoted = PlainReadsAsOtherThanText(name) || (coloured_ && EndsKeepFromPlain(name));
    Scalar(YAML_STR_TAG, kMarkName, name,
           quoted ? YAML_SINGLE_QUOTED_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE);
  }
  void EndStructure() override {
    if (!ok_) return;
    yaml_event_t event;
    Emit(yaml_mapping_end_event_initialize(&event), event);
  }

private:
  // Emits an initialized event; the first failure stops all later output.
  void Emit(int initialized, yaml_event_t& event) {
    if (!ok_) {
      if (initialized) yaml_event_delete(&event);
      return;
    }
    if (!initialized || !yaml_emitter_emit(&emitter_, &event)) {
      ok_ = false;
      failure_ = EmitterFailure();
    }
  }

  // The emitter's problem text, or a stand-in when it gave none (an event
  // that could not be made).
  Failure EmitterFailure() const {
    return Failure(kYamlEmitterFailed, "The YAML emitter failed: {problem}",
                   emitter_.problem != nullptr ? emitter_.problem : "no memory for an event");
  }

  // libyaml checks only the form of UTF-8 sequences and then writes a lone
  // surrogate or a code point past U+10FFFF as an escape no reader takes, so
  // texts are checked in full here.
  void Scalar(const char* tag, char mark, std::string_view text, yaml_scalar_style_t style) {
    if (!ok_) return;
    if (!IsValidUtf8(text.data(), text.size())) {
      ok_ = false;
      failure_ = Failure(kYamlTextNotUtf8,
                         mark == kMarkName
                             ? "A member name that is not UTF-8 cannot be written as YAML"
                             : "A text that is not UTF-8 cannot be written as YAML");
      return;
    }
    const char* data = text.data();
    size_t size = text.size();
    if (coloured_) {
      marked_.assign("$$");
      marked_.push_back(mark);
      for (char c : text) {
        if (c == '$') {
          marked_.append("$$$");
        } else {
          marked_.push_back(c);
        }
      }
      marked_.append("$$0");
      data = marked_.data();
      size = marked_.size();
    }
    yaml_event_t event;
    Emit(yaml_scalar_event_initialize(&event, nullptr, Chars(tag),
                                      reinterpret_cast<yaml_char_t*>(const_cast<char*>(data)),
                                      static_cast<int>(size), 1, 1, style),
         event);
  }

  bool Full() const override { return output_.size() > limit_; }

  static int Sink(void* self, unsigned char* buffer, size_t size) {
    auto* writer = static_cast<YamlBindingWriter*>(self);
    if (writer->Full()) return 1;
    const char* p = reinterpret_cast<const char*>(buffer);
    if (!writer->coloured_) {
      writer->output_.append(p, size);
      return 1;
    }
    writer->Unmark(std::string_view(p, size));
    return 1;
  }

  // Turns the marks of one piece of the emitter's output into colour
  // sequences: "$$" and a digit into its colour, "$$$" into "$". The pieces
  // are cut anywhere, so the "$" bytes that end one wait in dollars_ for the
  // rest of their mark. A "$$" followed by anything else stays as it is.
  void Unmark(std::string_view piece) {
    size_t i = 0;
    while (i < piece.size()) {
      if (dollars_ == 0) {
        const size_t dollar = piece.find('$', i);
        if (dollar == std::string_view::npos) {
          output_.append(piece.substr(i));
          return;
        }
        output_.append(piece.substr(i, dollar - i));
        dollars_ = 1;
        i = dollar + 1;
      } else if (piece[i] == '$' && dollars_ == 1) {
        dollars_ = 2;
        ++i;
      } else if (dollars_ == 1) {
        output_.push_back('$');
        dollars_ = 0;
      } else {
        if (IsDigit(piece[i])) {
          output_.append(ColourSequence(piece[i++]));
        } else if (piece[i] == '$') {
          output_.push_back('$');
          ++i;
        } else {
          output_.append("$$");
        }
        dollars_ = 0;
      }
    }
  }

  yaml_emitter_t emitter_;
  std::string output_;
  std::string marked_;  // scratch for a marked scalar text
  size_t dollars_ = 0;  // "$" bytes (0 to 2) ending the last piece, the start of a mark
  const BindingRegistry* registry_;
  bool coloured_;
  size_t limit_;
  bool ok_;  // false after the first error
  Failure failure_;  // the first error, set when ok_ turns false
};

MaybeType<Failure, std::string> Write(const BindingWalk& walk, const BindingRegistry* registry,
                                      const char* lineBreak, bool explicitDocument, bool coloured,
                                      size_t limit) {
  std::string_view brk = lineBreak != nullptr ? lineBreak : "";
  yaml_break_t kind = YAML_LN_BREAK;
  if (brk == "\r\n") {
    kind = YAML_CRLN_BREAK;
  } else if (!brk.empty() && brk[0] == '\r') {
    kind = YAML_CR_BREAK;
  }
  bool setBreak = !coloured || (!brk.empty() && (brk[0] == '\r' || brk[0] == '\n'));
  YamlBindingWriter writer(registry, coloured, limit);
  writer.Start(kind, setBreak, explicitDocument);
  walk(writer);
  return writer.Finish();
}

MaybeType<Failure, std::string> Write(const BindingProperty& value,
                                      const BindingRegistry* registry, const char* lineBreak,
                                      bool explicitDocument, bool coloured) {
  if (value.IsEmpty()) return std::string();
  return Write([&value](BindingWriter& writer) { value.Write(writer); }, registry, lineBreak,
               explicitDocument, coloured, kNoWriteLimit);
}

// The text, or "" for a value that cannot be written.
std::string TextOrEmpty(MaybeType<Failure, std::string>&& written) {
  return written.IsFailure() ? std::string() : std::move(written.GetValue());
}

}  // namespace

std::string WriteYaml(const BindingProperty& value, const BindingRegistry* registry,
                      const char* lineBreak, bool explicitDocument) {
  return TextOrEmpty(Write(value, registry, lineBreak, explicitDocument, false));
}

MaybeType<Failure, std::string> WriteYamlText(const BindingProperty& value,
                                              const BindingRegistry* registry,
                                              const char* lineBreak, bool explicitDocument) {
  return Write(value, registry, lineBreak, explicitDocument, false);
}

MaybeType<Failure, std::string> WriteYamlWalk(const BindingWalk& walk,
                                              const BindingRegistry* registry,
                                              const char* lineBreak, bool explicitDocument,
                                              bool coloured, size_t limit) {
  return Write(walk, registry, lineBreak, explicitDocument, coloured, limit);
}

std::string WriteColouredYaml(const BindingProperty& value, const BindingRegistry* registry,
                              const char* lineBreak, bool explicitDocument) {
  return TextOrEmpty(Write(value, registry, lineBreak, explicitDocument, true));
}

MaybeType<Failure, std::string> WriteColouredYamlResultText(const BindingResult& result,
                                                            const BindingRegistry* registry,
                                                            const char* lineBreak,
                                                            bool explicitDocument) {
  if (result.Succeeded()) return Write(result.value, registry, lineBreak, explicitDocument, true);
  MaybeType<Failure, std::string> plain =
      Write(result.value, registry, lineBreak, explicitDocument, false);
  if (plain.IsFailure()) return plain;
  return "\033[38;5;124m" + plain.GetValue() + "\033[0m";
}

std::string WriteColouredYamlResult(const BindingResult& result, const BindingRegistry* registry,
                                    const char* lineBreak, bool explicitDocument) {
  if (result.Succeeded())
    return WriteColouredYaml(result.value, registry, lineBreak, explicitDocument);
  return "\033[38;5;124m" + WriteYaml(result.value, registry, lineBreak, explicitDocument) +
         "\033[0m";
}

Failure WriteYamlFile(const std::string& path, const BindingProperty& value,
                      const BindingRegistry* registry, const char* lineBreak,
                      bool explicitDocument) {
  MaybeType<Failure, std::string> yaml =
      WriteYamlText(value, registry, lineBreak, explicitDocument);
  if (yaml.IsFailure()) {
    // The fixed text, then why (a text that is not UTF-8, the emitter).
    const Failure& why = yaml.GetFailure();
    return Failure(why.code, "Failed to serialize BindingProperty. {reason}",
                   std::string(why.GetMessage()));
  }
  const std::string& text = yaml.GetValue();
  if (text.empty()) return Failure("Failed to serialize BindingProperty.");
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return Failure("Couldn't open file: {filename}", path);
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  bool closed = std::fclose(file) == 0;
  if (!written || !closed) return Failure("Couldn't write file: {filename}", path);
  return Failure();
}

}  // namespace Kest
