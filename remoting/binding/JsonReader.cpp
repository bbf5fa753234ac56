#include "remoting/binding/JsonReader.h"

#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/ReaderLimits.h"

namespace Kest {
namespace {

constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;

// Builds the tree from RapidJSON's events. The texts RapidJSON hands over
// are NUL-terminated, so they are taken up to their first NUL.
class JsonHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonHandler> {
public:
  explicit JsonHandler(BindingProperty& root) : root_(root) { stack_.reserve(16); }

  bool DepthExceeded() const { return depthExceeded_; }

  bool Null() {
    Slot();
    return true;
  }
  bool Bool(bool b) {
    Slot() = b;
    return true;
  }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    if (i >= 0) return Uint64(static_cast<uint64_t>(i));  // "-0"
    Slot() = i;
    return true;
  }
  bool Uint64(uint64_t u) {
    Slot() = u;
    return true;
  }
  bool Double(double d) {
    Slot() = d;
    return true;
  }
  bool String(const char* str, rapidjson::SizeType, bool) {
    Slot() = str;
    return true;
  }
  bool StartObject() { return Open(true); }
  bool Key(const char* str, rapidjson::SizeType, bool) {
    Frame& top = stack_.back();
    top.member = &(*top.node)[str];
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }
  bool StartArray() { return Open(false); }
  bool EndArray(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }

private:
  struct Frame {
    BindingProperty* node;
    bool object;
    BindingProperty* member;  // of an object: the member the last key selected
  };

  // Where the next value goes: a new element of an open array, the member of
  // the last key, or the root.
  BindingProperty& Slot() {
    if (stack_.empty()) return root_;
    Frame& top = stack_.back();
    return top.object ? *top.member : top.node->Append();
  }

  bool Open(bool object) {
    if (stack_.size() >= kMaxReaderDepth) {
      depthExceeded_ = true;
      return false;
    }
    BindingProperty& node = Slot();
    if (object) {
      node.MakeStructure();
    } else {
      node.MakeCollection();
    }
    stack_.push_back({&node, object, nullptr});
    return true;
  }

  BindingProperty& root_;
  std::vector<Frame> stack_;
  bool depthExceeded_ = false;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

BindingResult ParseJson(const char* text) {
  BindingResult result;
  if (text == nullptr) return result;
  const char* p = text;
  while (IsJsonSpace(*p)) ++p;
  if (*p == '\0') return result;

  BindingProperty root;
  JsonHandler handler(root);
  rapidjson::Reader reader;
  rapidjson::StringStream stream(text);
  rapidjson::ParseResult parsed = reader.Parse<kParseFlags>(stream, handler);
  if (parsed.IsError()) {
    std::string reason = handler.DepthExceeded()
                             ? "Nesting is deeper than " + std::to_string(kMaxReaderDepth) + " levels."
                             : rapidjson::GetParseError_En(parsed.Code());
    result.SetError("Error: " + reason + " at offset " + std::to_string(parsed.Offset()) + ".");
    return result;
  }
  result.value = std::move(root);
  return result;
}

BindingResult ParseJson(const std::string& text) { return ParseJson(text.c_str()); }

}  // namespace Kest
