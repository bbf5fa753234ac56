#include "remoting/binding/JsonReader.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <locale.h>
#include <stdlib.h>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/ReaderLimits.h"

namespace Kest {
namespace {

// Numbers come as their validated text: RapidJSON 1.1.0's full-precision
// conversion misreads numbers that round to zero or to a subnormal ("1e-324"
// gives NaN through an undefined clz(0)), so doubles are converted by the C
// library's correctly rounding strtod instead. Numbers too large for a
// double are still RapidJSON's errors.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseFullPrecisionFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

// The correctly rounded double of a validated JSON number: from_chars
// (locale-free and fast) for the common case, strtod in the "C" locale for
// results out of range (zero or infinity after rounding), which from_chars
// reports without a value.
double TextToDouble(const char* text, size_t length) {
  double d = 0;
  const std::from_chars_result read = std::from_chars(text, text + length, d);
  if (read.ec == std::errc() && read.ptr == text + length) return d;
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text, nullptr, c);
}

// Builds the tree from RapidJSON's events. Texts and names are taken up to
// their first NUL (an escaped "\u0000"), as the value keeps its texts.
class JsonHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonHandler> {
public:
  JsonHandler(BindingProperty& root, size_t maxTreeBytes)
      : root_(root), maxTreeBytes_(maxTreeBytes) {
    stack_.reserve(16);
  }

  bool DepthExceeded() const { return depthExceeded_; }
  bool NumberTooBig() const { return numberTooBig_; }
  bool TreeTooLarge() const { return treeTooLarge_; }

  bool Null() { return Slot() != nullptr; }
  bool Bool(bool b) { return Put(b); }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    if (i >= 0) return Uint64(static_cast<uint64_t>(i));  // "-0"
    return Put(i);
  }
  bool Uint64(uint64_t u) { return Put(u); }
  bool Double(double d) { return Put(d); }
  // Integers without fraction or exponent that fit 64 bits stay integers;
  // every other number is a double.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    std::string_view t(text, length);
    if (t.find_first_of(".eE") == std::string_view::npos) {
      bool negative = t[0] == '-';
      uint64_t magnitude = 0;
      bool fits = true;
      for (char c : t.substr(negative ? 1 : 0)) {
        unsigned digit = static_cast<unsigned>(c - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      if (fits && !negative) return Uint64(magnitude);
      if (fits && magnitude <= uint64_t{1} << 63) return Int64(static_cast<int64_t>(0 - magnitude));
    }
    double d = TextToDouble(text, length);
    if (std::isinf(d)) {
      numberTooBig_ = true;  // RapidJSON lets some of these through
      return false;
    }
    return Double(d);
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    BindingProperty* slot = Slot(length);
    if (slot == nullptr) return false;
    *slot = std::string_view(str, length);
    return true;
  }
  bool StartObject() { return Open(true); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    Frame& top = stack_.back();
    if (!Fits(*top.node, length)) return false;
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

  // False (and the parse ends) when adding a node to parent with a text of
  // textBytes would take the tree past its bound.
  bool Fits(const BindingProperty& parent, size_t textBytes) {
    if (TreeFits(root_, parent, maxTreeBytes_, textBytes)) return true;
    treeTooLarge_ = true;
    return false;
  }

  // Where the next value goes: a new element of an open array, the member of
  // the last key, or the root; null past the tree's bound.
  BindingProperty* Slot(size_t textBytes = 0) {
    if (stack_.empty()) return &root_;
    Frame& top = stack_.back();
    if (!Fits(*top.node, textBytes)) return nullptr;
    return top.object ? top.member : &top.node->Append();
  }

  template <typename T>
  bool Put(T value) {
    BindingProperty* slot = Slot();
    if (slot == nullptr) return false;
    *slot = value;
    return true;
  }

  bool Open(bool object) {
    if (stack_.size() >= kMaxReaderDepth) {
      depthExceeded_ = true;
      return false;
    }
    BindingProperty* node = Slot();
    if (node == nullptr) return false;
    if (object) {
      node->MakeStructure();
    } else {
      node->MakeCollection();
    }
    stack_.push_back({node, object, nullptr});
    return true;
  }

  BindingProperty& root_;
  const size_t maxTreeBytes_;
  std::vector<Frame> stack_;
  bool depthExceeded_ = false;
  bool numberTooBig_ = false;
  bool treeTooLarge_ = false;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

BindingResult ParseJson(std::string_view text, size_t maxTreeBytes) {
  BindingResult result;
  const auto space = [&](size_t at) {
    while (at < text.size() && IsJsonSpace(text[at])) ++at;
    return at;
  };
  if (space(0) == text.size()) return result;

  // The text is read by its length: a NUL byte is not its end. RapidJSON's
  // memory stream shows a NUL as the end of input, so a NUL where the
  // document starts or after its root value is refused here.
  BindingProperty root;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  JsonHandler handler(root, maxTreeBytes);
  rapidjson::ParseResult parsed =
      reader.Parse<kParseFlags | rapidjson::kParseStopWhenDoneFlag>(stream, handler);
  std::string reason;
  size_t offset = parsed.Offset();
  if (parsed.IsError()) {
    rapidjson::ParseErrorCode code =
        handler.NumberTooBig() ? rapidjson::kParseErrorNumberTooBig : parsed.Code();
    if (code == rapidjson::kParseErrorDocumentEmpty) code = rapidjson::kParseErrorValueInvalid;
    if (handler.DepthExceeded()) {
      reason = "Nesting is deeper than " + std::to_string(kMaxReaderDepth) + " levels.";
    } else if (handler.TreeTooLarge()) {
      reason = TreeBoundText(maxTreeBytes);
      reason.pop_back();  // the message ends with its offset
    } else {
      reason = rapidjson::GetParseError_En(code);
    }
  } else if (offset = space(stream.Tell()); offset < text.size()) {
    reason = rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular);
  } else {
    result.value = std::move(root);
    return result;
  }
  result.SetError("Error: " + reason + " at offset " + std::to_string(offset) + ".");
  return result;
}

BindingResult ParseJson(const char* text) {
  if (text == nullptr) return BindingResult();
  return ParseJson(std::string_view(text));
}

BindingResult ParseJson(const std::string& text) { return ParseJson(std::string_view(text)); }

}  // namespace Kest
