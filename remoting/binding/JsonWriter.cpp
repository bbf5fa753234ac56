#include "remoting/binding/JsonWriter.h"

#include <algorithm>
#include <cmath>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/Base64.h"
#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingWriter.h"

namespace Kest {
namespace {

// Initial capacity of the text buffer; it grows as RapidJSON grows it.
constexpr size_t kInitialBufferBytes = 256;

// RapidJSON's output stream: the text up to a limit, with each line feed
// (RapidJSON writes one only between pretty lines; texts escape theirs)
// written as the line break asked for. Bytes go through a raw cursor: one
// call per byte, so the text's own growth checks would cost more.
class BoundedText {
public:
  using Ch = char;
  BoundedText(std::string_view lineBreak, size_t limit) : lineBreak_(lineBreak), limit_(limit) {}
  void Put(char c) {
    if (c == '\n' && !lineBreak_.empty()) {
      for (char b : lineBreak_) Store(b);
    } else {
      Store(c);
    }
  }
  void Flush() {}
  bool Full() const { return Size() > limit_; }
  std::string& Text() {
    text_.resize(Size());
    next_ = end_ = text_.data() + text_.size();
    return text_;
  }

private:
  size_t Size() const { return static_cast<size_t>(next_ - text_.data()); }
  void Store(char c) {
    if (next_ == end_ && !Grow()) return;
    *next_++ = c;
  }
  // Room for more, up to one byte past the limit.
  bool Grow() {
    const size_t used = Size();
    if (used > limit_) return false;
    const size_t most = limit_ == kNoWriteLimit ? limit_ : limit_ + 1;
    text_.resize(std::min(most, std::max(used * 2, kInitialBufferBytes)));
    next_ = text_.data() + used;
    end_ = text_.data() + text_.size();
    return true;
  }

  std::string text_;
  char* next_ = text_.data();
  char* end_ = text_.data();
  std::string_view lineBreak_;
  size_t limit_;
};

// A BindingWriter over a RapidJSON writer (Writer or PrettyWriter).
template <typename Json>
class JsonBindingWriter final : public BindingWriter {
public:
  JsonBindingWriter(Json& json, const BindingRegistry* registry)
      : json_(json), registry_(registry) {}

  void WriteEmpty() override { json_.Null(); }
  void WriteBool(bool value) override { json_.Bool(value); }
  void WriteSigned(int64_t value) override { json_.Int64(value); }
  void WriteUnsigned(uint64_t value) override { json_.Uint64(value); }
  // RapidJSON writes nothing for NaN and infinities but still writes the
  // separator, which leaves invalid JSON; null keeps the text valid.
  void WriteDouble(double value) override {
    if (std::isfinite(value)) {
      json_.Double(value);
    } else {
      json_.Null();
    }
  }
  void WriteString(std::string_view text) override {
    json_.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  }
  void WriteBlob(const std::vector<uint8_t>& bytes) override {
    std::string text = Base64Encode(bytes.data(), bytes.size());
    json_.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  }
  void WriteEnum(const BindingEnumValue& value) override {
    WriteEnumByNameOrNumber(*this, registry_, value);
  }
  void BeginCollection(uint32_t) override { json_.StartArray(); }
  void EndCollection() override { json_.EndArray(); }
  void BeginStructure(uint32_t) override { json_.StartObject(); }
  void BeginMember(std::string_view name) override {
    json_.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
  }
  void EndStructure() override { json_.EndObject(); }
  bool Full() const override { return full_ != nullptr && full_->Full(); }
  void StopAt(const BoundedText& text) { full_ = &text; }

private:
  Json& json_;
  const BoundedText* full_ = nullptr;
  const BindingRegistry* registry_;
};

}  // namespace

std::string WriteJson(const BindingProperty& value, const BindingRegistry* registry,
                      const char* lineBreak) {
  if (value.IsEmpty()) return std::string();
  return WriteJsonWalk([&value](BindingWriter& writer) { value.Write(writer); }, registry,
                       lineBreak, kNoWriteLimit);
}

std::string WriteJsonWalk(const BindingWalk& walk, const BindingRegistry* registry,
                          const char* lineBreak, size_t limit) {
  const bool pretty = lineBreak != nullptr && lineBreak[0] != '\0';
  BoundedText text(pretty ? lineBreak : "", limit);
  if (pretty) {
    rapidjson::PrettyWriter<BoundedText> json(text);
    json.SetIndent(' ', 4);
    JsonBindingWriter writer(json, registry);
    writer.StopAt(text);
    walk(writer);
  } else {
    rapidjson::Writer<BoundedText> json(text);
    JsonBindingWriter writer(json, registry);
    writer.StopAt(text);
    walk(writer);
  }
  return std::move(text.Text());
}

struct JsonObjectBuilder::State {
  rapidjson::StringBuffer buffer{nullptr, kInitialBufferBytes};
  rapidjson::Writer<rapidjson::StringBuffer> json{buffer};
};

JsonObjectBuilder::JsonObjectBuilder(const BindingRegistry*) : state_(std::make_unique<State>()) {}
JsonObjectBuilder::~JsonObjectBuilder() = default;

void JsonObjectBuilder::StartObject() { state_->json.StartObject(); }

void JsonObjectBuilder::AddString(const char* key, const std::string& text) {
  state_->json.Key(key);
  state_->json.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void JsonObjectBuilder::AddUnsigned(const char* key, uint32_t value) {
  state_->json.Key(key);
  state_->json.Uint(value);
}

void JsonObjectBuilder::AddUnsigned64(const char* key, uint64_t value) {
  state_->json.Key(key);
  state_->json.Uint64(value);
}

void JsonObjectBuilder::AddBool(const char* key, bool value) {
  state_->json.Key(key);
  state_->json.Bool(value);
}

void JsonObjectBuilder::EndObject() { state_->json.EndObject(); }

std::string JsonObjectBuilder::GetText() const {
  return std::string(state_->buffer.GetString(), state_->buffer.GetSize());
}

}  // namespace Kest
