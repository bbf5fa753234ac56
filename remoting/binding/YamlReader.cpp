/*
 * Builds one BindingProperty tree from libyaml's stream of parse events. Run pulls the events and
 * hands them to Handle, where Place finds or makes the node an event fills, and Scalar, Alias or
 * StartContainer then fills it. The stack of open nodes and the path of steps to them grow and
 * shrink together, so an anchor can be kept as a path and an alias can walk that path again from
 * the root. A failure is recorded in the result, which ends the loop, and the tree moves into the
 * result only when nothing has failed.
 */
#include "remoting/binding/YamlReader.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>
#include <yaml.h>

#include "foundation/TextCodec.h"
#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/BindingWriter.h"
#include "remoting/binding/ReaderLimits.h"
#include "remoting/binding/ValueConversion.h"

namespace Kest {
namespace {

// One step of the path from the root to a node.
struct PathStep {
  enum Kind : uint8_t { kRoot, kMember, kElement } kind;
  size_t index;      // of an element
  std::string name;  // of a member

  // Compares the fields a kind does not use as well, so these must hold fixed values: Place gives
  // members index 0 and elements an empty name.
  bool operator==(const PathStep& other) const {
    return kind == other.kind && index == other.index && name == other.name;
  }
};
using Path = std::vector<PathStep>;

// An anchor names either a node (by its path) or a mapping key (by its text).
struct Anchor {
  // Selects the field that counts: keyText when true, path when false.
  bool isKey = false;
  Path path;
  std::string keyText;
};

// The pointer stays good while the node is open: Place appends only to the innermost open
// container, whose own children are all closed by then.
struct OpenNode {
  BindingProperty* value;
  std::string anchor;  // the anchor that names this node, if any
};

// Counts the nodes, the bytes (texts, blobs, member names) and the depth of
// a tree, for the alias budget.
class TreeMeasure final : public BindingWriter {
public:
  uint64_t nodes = 0;
  uint64_t bytes = 0;
  // Only containers raise the depth: a lone scalar measures 0 and [[1]] measures 2.
  uint32_t depth = 0;

  void WriteEmpty() override { ++nodes; }
  void WriteBool(bool) override { ++nodes; }
  void WriteSigned(int64_t) override { ++nodes; }
  void WriteUnsigned(uint64_t) override { ++nodes; }
  void WriteDouble(double) override { ++nodes; }
  void WriteString(std::string_view text) override {
    ++nodes;
    bytes += text.size();
  }
  void WriteBlob(const std::vector<uint8_t>& blob) override {
    ++nodes;
    bytes += blob.size();
  }
  void WriteEnum(const BindingEnumValue&) override { ++nodes; }
  void BeginCollection(uint32_t) override { Open(); }
  void EndCollection() override { --level_; }
  void BeginStructure(uint32_t) override { Open(); }
  // A name adds bytes but no node; the member's value counts itself when it is written.
  void BeginMember(std::string_view name) override { bytes += name.size(); }
  void EndStructure() override { --level_; }

private:
  void Open() {
    ++nodes;
    if (++level_ > depth) depth = level_;
  }
  uint32_t level_ = 0;
};

// Equal paths count as a prefix too, so a caller that must tell a node from one of its ancestors
// also compares the sizes.
bool IsPrefix(const Path& prefix, const Path& path) {
  if (prefix.size() > path.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (!(prefix[i] == path[i])) return false;
  return true;
}

std::string Mark(const yaml_mark_t& mark) {
  return "At line: " + std::to_string(mark.line + 1) + " col: " + std::to_string(mark.column + 1);
}

bool IsTrueWord(std::string_view t) {
  return t == "true" || t == "True" || t == "TRUE" || t == "y" || t == "Y" || t == "yes" ||
         t == "Yes" || t == "YES" || t == "on" || t == "On" || t == "ON";
}

bool IsFalseWord(std::string_view t) {
  return t == "false" || t == "False" || t == "FALSE" || t == "n" || t == "N" || t == "no" ||
         t == "No" || t == "NO" || t == "off" || t == "Off" || t == "OFF";
}

// Empty text belongs here because "key:" with nothing after it arrives as an empty plain scalar.
bool IsNullWord(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// Decimal digits with an optional sign, read exactly: through a double,
// wholes past 2^53 would come back changed. False when the text has another
// form or the number does not fit 64 bits.
bool ReadDecimalWhole(std::string_view text, BindingProperty& out) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (negative || text[0] == '+')) text.remove_prefix(1);
  // Only digits may follow the one sign, so "+-5", "1.5" and "0x10" are left to the caller.
  // Leading zeros do not mean octal: "010" reads as 10.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  uint64_t magnitude = 0;
  const std::from_chars_result read =
      std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // A number past 64 bits ends here: 18446744073709551616 is out of range, and ReadPlainNumber
  // then keeps it as a double.
  if (read.ec != std::errc() || read.ptr != text.data() + text.size()) return false;
  if (!negative || magnitude == 0) {
    out = magnitude;  // "-0" is unsigned, as it was through the double
  } else if (magnitude <= uint64_t{1} << 63) {
    // Subtracting in unsigned arithmetic wraps instead of overflowing. For "-9223372036854775808"
    // the magnitude is 2^63, which a positive int64_t cannot hold, yet the wrapped value converts
    // to INT64_MIN.
    out = static_cast<int64_t>(0 - magnitude);
  } else {
    return false;
  }
  return true;
}

// A plain scalar that strtod reads whole (and is not plus infinity) as a
// number: whole values unsigned or signed, everything else a double.
bool ReadPlainNumber(const std::string& text, BindingProperty& out) {
  // Without this test empty text would pass as 0, since strtod stops at the start, which is also
  // the end.
  if (text.empty()) return false;
  if (ReadDecimalWhole(text, out)) return true;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "12abc" is no number, while "1e3" and
  // "0x1F" are read to their ends and become 1000 and 31.
  if (end != text.c_str() + text.size()) return false;
  // Text that reads as plus infinity, including an overflow such as "1e999", is refused here, and
  // Convert goes on to keep it as a string.
  if (std::isinf(d) && d > 0) return false;
  // Whole numbers beyond 64 bits, minus infinity and NaN stay doubles.
  constexpr double kTwo64 = 18446744073709551616.0;
  // Both limits are powers of two, which a double holds exactly. UINT64_MAX as a double would
  // round up to 2^64, so the upper test must be a strict "less than" for the cast to stay defined.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isfinite(d) && std::trunc(d) == d) {
    if (d >= 0 && d < kTwo64) {
      out = static_cast<uint64_t>(d);
      return true;
    }
    // The lower limit is included because -2^63 is exactly INT64_MIN.
    if (d < 0 && d >= -kTwo63) {
      out = static_cast<int64_t>(d);
      return true;
    }
  }
  out = d;
  return true;
}

// One reader serves one Run: the anchors and alias totals are not reset, and the tree is moved out
// at the end.
class YamlReader {
public:
  YamlReader(BindingResult& result, size_t maxTreeBytes)
      : result_(result), maxTreeBytes_(maxTreeBytes) {}

  void Run(std::string_view text);

private:
  // The result doubles as the error flag, so it must come in as succeeded or Run's loop would not
  // start.
  bool Failed() const { return !result_.Succeeded(); }
  void Fail(const std::string& message) { result_.SetError(message); }

  void Handle(const yaml_event_t& event);
  void StartDocument();
  // Finds or makes the node the event fills; false after a failure.
  bool Place(const yaml_event_t& event);
  // Called once a node is complete. Closing the root leaves both stacks empty, which is how Place
  // recognises content after the end.
  void Pop() {
    if (!open_.empty()) open_.pop_back();
    if (!path_.empty()) path_.pop_back();
  }
  void PushNode(BindingProperty* value, PathStep step);
  // False (failed) when adding a node to parent with a text of textBytes
  // would take the tree past its bound.
  bool Fits(const BindingProperty& parent, size_t textBytes, const yaml_event_t& event) {
    if (TreeFits(root_, parent, maxTreeBytes_, textBytes)) return true;
    Fail(TreeBoundText(maxTreeBytes_) + " " + Mark(event.start_mark));
    return false;
  }
  void FailDepth(const yaml_event_t& event) {
    Fail("Nesting is deeper than " + std::to_string(kMaxReaderDepth) + " levels. " +
         Mark(event.start_mark));
  }
  bool EnterAnchor(const yaml_char_t* name, const yaml_event_t& event, Anchor anchor);
  void Alias(const yaml_event_t& event);
  void Scalar(const yaml_event_t& event);
  void Convert(const yaml_event_t& event, const std::string& text);
  void StartContainer(const yaml_event_t& event, bool mapping);

  BindingResult& result_;
  const size_t maxTreeBytes_;
  BindingProperty root_;
  std::vector<OpenNode> open_;
  // Has one step for each entry of open_, the root included, so its size is the level of the
  // innermost open node.
  Path path_;
  // Holds paths instead of node pointers: a path stays right wherever the tree keeps its nodes,
  // and it can be compared with path_ to detect an alias inside its own source.
  std::unordered_map<std::string, Anchor> anchors_;
  // A key that has been read and waits for its value. Whether it is set decides if the next event
  // inside a mapping is a key or a value.
  std::optional<std::string> pendingKey_;
  // The node the present event works on, set by Place. While a mapping key is read, this is the
  // mapping itself.
  BindingProperty* current_ = nullptr;
  // Charges one alias's copy to the budget; false (failed) past it.
  bool ChargeAlias(const std::string& name, uint64_t nodes, uint64_t bytes,
                   const yaml_event_t& event);

  uint64_t aliasNodes_ = 0;  // nodes copied by aliases so far
  uint64_t aliasBytes_ = 0;  // bytes of texts, blobs and names copied by aliases so far
};

bool YamlReader::ChargeAlias(const std::string& name, uint64_t nodes, uint64_t bytes,
                             const yaml_event_t& event) {
  // The totals run over all aliases of the text. With a limit of 100,000 nodes, ten aliases of a
  // 10,000-node source just fit, and one more node fails.
  aliasNodes_ += nodes;
  aliasBytes_ += bytes;
  if (aliasNodes_ > kMaxYamlAliasNodes) {
    Fail("Alias \"" + QuoteInputText(name) + "\" expands beyond " +
         std::to_string(kMaxYamlAliasNodes) + " nodes. " + Mark(event.start_mark));
    return false;
  }
  if (aliasBytes_ > kMaxYamlAliasBytes) {
    Fail("Alias \"" + QuoteInputText(name) + "\" expands beyond " +
         std::to_string(kMaxYamlAliasBytes) + " bytes. " + Mark(event.start_mark));
    return false;
  }
  return true;
}

void YamlReader::StartDocument() {
  open_.assign(1, OpenNode{&root_, {}});
  // The root takes step 0, which is why Alias starts its walk at step 1.
  path_.assign(1, PathStep{PathStep::kRoot, 0, {}});
  pendingKey_.reset();
}

void YamlReader::PushNode(BindingProperty* value, PathStep step) {
  open_.push_back(OpenNode{value, {}});
  path_.push_back(std::move(step));
  current_ = value;
}

bool YamlReader::Place(const yaml_event_t& event) {
  if (open_.empty()) {
    Fail("Unexpected YAML content. " + Mark(event.start_mark));
    return false;
  }
  BindingProperty& top = *open_.back().value;
  // The end of a sequence must not append an element; it falls through to the last branch and
  // closes the sequence itself.
  if (top.IsCollection() && event.type != YAML_SEQUENCE_END_EVENT) {
    if (!Fits(top, 0, event)) return false;
    BindingProperty& element = top.Append();
    PushNode(&element, PathStep{PathStep::kElement, top.Size() - 1, {}});
  } else if (top.IsStructure() && pendingKey_) {
    if (!Fits(top, pendingKey_->size(), event)) return false;
    // The member has to be looked up before the next line moves the key text away.
    BindingProperty& member = top[*pendingKey_];
    PushNode(&member, PathStep{PathStep::kMember, 0, std::move(*pendingKey_)});
    // Moving the text out leaves the optional set, so without the reset the next key would be
    // taken for a value.
    pendingKey_.reset();
  } else {
    // Reached by the root's own content, by a mapping key and by the end of a container: none of
    // them needs a new node.
    current_ = &top;
  }
  return true;
}

bool YamlReader::EnterAnchor(const yaml_char_t* name, const yaml_event_t& event, Anchor anchor) {
  // A node without an anchor has nothing to register and counts as a success.
  if (name == nullptr) return true;
  std::string text(reinterpret_cast<const char*>(name));
  if (anchors_.count(text) != 0) {
    Fail("Duplicate occurrence of anchor \"" + QuoteInputText(text) + "\". " +
         Mark(event.start_mark));
    return false;
  }
  open_.back().anchor = text;
  anchors_.emplace(std::move(text), std::move(anchor));
  return true;
}

void YamlReader::Alias(const yaml_event_t& event) {
  std::string name(reinterpret_cast<const char*>(event.data.alias.anchor));
  for (const OpenNode& node : open_) {
    if (node.anchor == name) {
      Fail("Cannot deserialize cyclic aliases. Alias \"" + QuoteInputText(name) + "\". " +
           Mark(event.start_mark));
      return;
    }
  }
  auto found = anchors_.find(name);
  if (found == anchors_.end()) {
    Fail("Undefined alias encountered: \"" + QuoteInputText(name) + "\". " +
         Mark(event.start_mark));
    return;
  }
  const Anchor& anchor = found->second;

  const BindingProperty* source = nullptr;
  if (!anchor.isKey) {
    // The path is walked afresh for each alias, through the const accessors, so the lookup adds
    // nothing to the tree.
    source = &root_;
    for (size_t i = 1; i < anchor.path.size(); ++i) {
      const PathStep& step = anchor.path[i];
      source = step.kind == PathStep::kMember ? &source->GetMember(step.name)
                                              : &source->GetElement(step.index);
    }
  }

  // An alias in the place of a mapping key names the key.
  if (current_->IsStructure() && !pendingKey_) {
    if (anchor.isKey) {
      pendingKey_ = anchor.keyText;
    } else if (source->IsString()) {
      // Only a string node can serve as a key: an alias of the plain scalar 5, which was stored as
      // a number, is refused below.
      pendingKey_ = source->AsString();
    } else {
      Fail("Invalid mapping key. Only string scalar keys are allowed. " + Mark(event.start_mark));
      return;
    }
    // The outcome needs no test, since the method returns either way and Run sees the failure.
    // There is no Pop because Place pushed no node for a key.
    ChargeAlias(name, 1, pendingKey_->size(), event);
    return;
  }

  if (anchor.isKey) {
    // An aliased key arrives as a string even if it looks like a number: [{&a 5: x}, *a] ends with
    // the string "5".
    if (!ChargeAlias(name, 1, anchor.keyText.size(), event)) return;
    *current_ = anchor.keyText;
  } else if (IsPrefix(anchor.path, path_)) {
    // The anchored node is this node or one that holds it.
    if (anchor.path.size() != path_.size()) {
      Fail("Cannot deserialize cyclic aliases. Alias \"" + QuoteInputText(name) + "\". " +
           Mark(event.start_mark));
      return;
    }
  } else {
    // Measuring comes before copying, so an alias past the budget or the depth limit is refused
    // before its copy takes memory. A source two containers deep placed at level 3 fills levels 3
    // and 4, that is 3 - 1 + 2.
    TreeMeasure measure;
    source->Write(measure);
    if (!ChargeAlias(name, measure.nodes, measure.bytes, event)) return;
    // This node sits at level path_.size(), the root being level 1.
    if (path_.size() - 1 + measure.depth > kMaxReaderDepth) {
      FailDepth(event);
      return;
    }
    if (IsPrefix(path_, anchor.path)) {
      // A repeated key can lead here: in {k: [&a 1], k: *a} the second k has the same path as the
      // list that holds the source. Assigning straight from the source could destroy it while it
      // is being read.
      BindingProperty copy(*source);  // the source lies inside this node
      current_->Assign(copy);
    } else {
      current_->Assign(*source);
    }
  }
  Pop();
}

void YamlReader::Convert(const yaml_event_t& event, const std::string& text) {
  BindingProperty& node = *current_;
  const char* tag = reinterpret_cast<const char*>(event.data.scalar.tag);
  // A tag decides alone, whatever the quoting: !!int "5" is converted, and !!str null stays the
  // text "null".
  if (tag != nullptr) {
    std::string_view t(tag);
    BindingProperty textValue;
    if (t != YAML_STR_TAG) textValue = text;
    if (t == YAML_STR_TAG) {
      node = text;
    } else if (t == YAML_INT_TAG) {
      BindingResult status;
      // The sign picks the type, so that both ends of the range are reachable: negatives down to
      // INT64_MIN, the rest up to UINT64_MAX.
      if (!text.empty() && text[0] == '-') {
        int64_t value = 0;
        ValueToNativeSigned(status, value, textValue, "yaml", INT64_MIN, INT64_MAX, "int64_t");
        if (status.Succeeded()) node = value;
      } else {
        uint64_t value = 0;
        ValueToNativeUnsigned(status, value, textValue, "yaml", UINT64_MAX, "uint64_t");
        if (status.Succeeded()) node = value;
      }
      if (!status.Succeeded()) Fail(status.GetErrorMessage());
    } else if (t == YAML_FLOAT_TAG) {
      BindingResult status;
      double value = 0;
      ValueToNativeDouble(status, value, textValue, "yaml", -DBL_MAX, DBL_MAX, "double");
      if (status.Succeeded()) {
        node = value;
      } else {
        Fail(status.GetErrorMessage());
      }
    } else if (t == YAML_BOOL_TAG) {
      if (IsTrueWord(text)) {
        node = true;
      } else if (IsFalseWord(text)) {
        node = false;
      }
    } else {
      Fail("Unsupported YAML tag '" + QuoteInputText(t) + "'.");
    }
    return;
  }
  // Quoted and block scalars skip the guessing below, so "5" and "null" in quotes remain strings.
  if (event.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) {
    node = text;
  } else if (IsNullWord(text)) {
    node.Reset();
  } else if (ReadPlainNumber(text, node)) {
  } else if (IsTrueWord(text)) {
    node = true;
  } else if (IsFalseWord(text)) {
    node = false;
  } else {
    node = text;
  }
}

void YamlReader::Scalar(const yaml_event_t& event) {
  // Built with the length because an escape in a quoted scalar can put a zero byte inside the
  // text.
  std::string text(reinterpret_cast<const char*>(event.data.scalar.value),
                   event.data.scalar.length);
  const yaml_char_t* anchor = event.data.scalar.anchor;
  if (current_->IsStructure() && !pendingKey_) {
    const char* tag = reinterpret_cast<const char*>(event.data.scalar.tag);
    // An untagged key is taken as its text without conversion, so 5: x makes a member named "5"; a
    // tag other than str is refused.
    if (tag != nullptr && std::strcmp(tag, YAML_STR_TAG) != 0) {
      Fail("Invalid mapping key. Only string scalar keys are allowed. " + Mark(event.start_mark));
      return;
    }
    // The anchor copies the text, so this must come before the key takes it by move.
    if (!EnterAnchor(anchor, event, Anchor{true, {}, text})) return;
    pendingKey_ = std::move(text);
    return;
  }
  Convert(event, text);
  if (Failed()) return;
  // Must run before Pop, while path_ and open_ still end at this node.
  if (!EnterAnchor(anchor, event, Anchor{false, path_, {}})) return;
  Pop();
}

void YamlReader::StartContainer(const yaml_event_t& event, bool mapping) {
  // The root is level 1, so a container at level kMaxReaderDepth is the deepest allowed; scalars
  // inside it are not checked.
  if (path_.size() > kMaxReaderDepth) {
    FailDepth(event);
    return;
  }
  // A container used as a key, as in {[a]: 1}, shows up this way: no key is pending, so Place left
  // the enclosing mapping as the target.
  if (current_->IsStructure()) {
    Fail(std::string(mapping ? "Unexpected start of mapping. " : "Unexpected start of sequence. ") +
         Mark(event.start_mark));
    return;
  }
  if (mapping) {
    current_->MakeStructure();
  } else {
    current_->MakeCollection();
  }
  const yaml_char_t* anchor =
      mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
  // The node is not popped: it stays open until its end event, so in &a [*a] the alias finds its
  // own name among the open nodes and fails.
  EnterAnchor(anchor, event, Anchor{false, path_, {}});
}

void YamlReader::Handle(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_NO_EVENT:
    case YAML_STREAM_START_EVENT:
    case YAML_STREAM_END_EVENT:
    case YAML_DOCUMENT_END_EVENT:
      return;
    case YAML_DOCUMENT_START_EVENT:
      if (!root_.IsEmpty()) {
        Fail("Multi-document YAML is not supported.");
        return;
      }
      StartDocument();
      return;
    default:
      break;
  }
  if (!Place(event)) return;
  switch (event.type) {
    case YAML_ALIAS_EVENT:
      Alias(event);
      break;
    case YAML_SCALAR_EVENT:
      Scalar(event);
      break;
    case YAML_SEQUENCE_START_EVENT:
      StartContainer(event, false);
      break;
    case YAML_MAPPING_START_EVENT:
      StartContainer(event, true);
      break;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      Pop();
      break;
    default:
      break;
  }
}

void YamlReader::Run(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    Fail("YAML parser error: out of memory. At line: 0 col: 0");
    return;
  }
  // The parser reads straight from the caller's text, which must stay in place until the loop is
  // done.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  StartDocument();
  bool parserFailed = false;
  while (!Failed()) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      parserFailed = true;
      break;
    }
    // Noted now because yaml_event_delete clears the event, its type included.
    bool end = event.type == YAML_STREAM_END_EVENT;
    Handle(event);
    // A scalar's text and an alias's copy are measured once made.
    if (!Failed()) Fits(BindingProperty::EmptyValue(), 0, event);
    // Also runs when Handle failed, so each parsed event is released; the handlers have copied the
    // text they keep.
    yaml_event_delete(&event);
    if (end) break;
  }
  if (!Failed() && parserFailed) {
    Fail(std::string("YAML parser error: ") + (parser.problem ? parser.problem : "unknown") +
         ". At line: " + std::to_string(parser.problem_mark.line) +
         " col: " + std::to_string(parser.problem_mark.column));
  }
  // Comes after the message above, which still reads the parser's problem and position.
  yaml_parser_delete(&parser);
  if (!Failed()) result_.value = std::move(root_);
}

}  // namespace

BindingResult ParseYaml(std::string_view text, size_t maxTreeBytes) {
  BindingResult result;
  // The reader keeps a reference to result, so result is declared first and outlives it. Empty
  // text brings only stream events, and the untouched root becomes the value.
  YamlReader reader(result, maxTreeBytes);
  reader.Run(text);
  return result;
}

BindingResult ParseYamlFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return MakeBindingError("Couldn't open file: " + path);
  std::string text;
  struct stat info;
  // A folder may open for reading and a pipe has no size to seek to, so only regular files go on.
  bool read = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) &&
              std::fseek(file, 0, SEEK_END) == 0;
  // -1 stands for any failure so far, including one of ftell itself, and the test of size below
  // catches them together.
  long size = read ? std::ftell(file) : -1;
  read = size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
  // The size comes from the file and may be more than memory can hold; catching the exception here
  // lets the file still be closed.
  try {
    if (read) {
      text.resize(static_cast<size_t>(size));
      // A file that shrank since it was measured gives a short read and fails; an empty file reads
      // 0 of 0 bytes and passes.
      read = std::fread(text.data(), 1, text.size(), file) == text.size();
    }
  } catch (const std::bad_alloc&) {
    read = false;
  }
  std::fclose(file);
  // A file that cannot be read whole is not parsed in part.
  if (!read) return MakeBindingError("Couldn't read file: " + path);
  return ParseYaml(text);
}

}  // namespace Kest
