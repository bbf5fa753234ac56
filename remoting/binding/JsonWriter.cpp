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
  void EndCollection() override {
    if (!Full()) json_.EndArray();
  }
  void BeginStructure(uint32_t) override { json_.StartObject(); }
  void BeginMember(std::string_view name) override {
    json_.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
  }
  // A full writer closes nothing: the walk may have stopped inside a value
  // that RapidJSON still holds open.
  void EndStructure() override {
    if (!Full()) json_.EndObject();
  }
  bool Full() const override { return buffer_ != nullptr && buffer_->GetSize() > limit_; }
  // The walk stops once buffer holds more than limit bytes.
  void StopAt(const rapidjson::StringBuffer& buffer, size_t limit) {
    buffer_ = &buffer;
    limit_ = limit;
  }

private:
  Json& json_;
  const rapidjson::StringBuffer* buffer_ = nullptr;
  size_t limit_ = kNoWriteLimit;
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
  rapidjson::StringBuffer buffer(nullptr, kInitialBufferBytes);
  const bool pretty = lineBreak != nullptr && lineBreak[0] != '\0';
  if (pretty) {
    rapidjson::PrettyWriter<rapidjson::StringBuffer> json(buffer);
    json.SetIndent(' ', 4);
    JsonBindingWriter writer(json, registry);
    writer.StopAt(buffer, limit);
    walk(writer);
  } else {
    rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
    JsonBindingWriter writer(json, registry);
    writer.StopAt(buffer, limit);
    walk(writer);
  }
  // The walk stops between values: a text past the limit is cut there.
  const size_t most = limit == kNoWriteLimit ? limit : limit + 1;
  const std::string_view made(buffer.GetString(), std::min(buffer.GetSize(), most));
  // RapidJSON breaks pretty lines with "\n" only (texts escape theirs): the
  // text is copied once, with its line breaks.
  const std::string_view lineEnd = pretty ? lineBreak : "\n";
  if (lineEnd == "\n") return std::string(made);
  const size_t breaks = static_cast<size_t>(std::count(made.begin(), made.end(), '\n'));
  std::string text;
  text.reserve(made.size() + breaks * (lineEnd.size() - 1));
  size_t start = 0;
  for (size_t at = made.find('\n'); at != std::string_view::npos; at = made.find('\n', start)) {
    text.append(made.substr(start, at - start));
    text.append(lineEnd);
    start = at + 1;
  }
  text.append(made.substr(start));
  return text;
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
