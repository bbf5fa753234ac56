// Splits arbitrary bytes at NUL into the texts of trace records, forms their
// trace-file lines and checks that each parses as one JSON object whose
// texts read back as given (for valid UTF-8 input).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "foundation/TextCodec.h"
#include "services/CompactJsonFormat.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Parses one formed line (without its ",\n") and returns the document.
rapidjson::Document ParseLine(const std::string& out) {
  Check(out.size() >= 2 && out.compare(out.size() - 2, 2, ",\n") == 0);
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag>(out.data(), out.size() - 2);
  Check(!document.HasParseError() && document.IsObject());
  return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  for (size_t begin = 0; texts.size() < 5;) {
    const size_t end = input.find('\0', begin);
    texts.emplace_back(input.substr(begin, end == std::string_view::npos ? end : end - begin));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  texts.resize(5);

  Kest::TraceModuleMap modules;
  modules[texts[1]] = 7;
  const Kest::TraceLineContext context{0, &modules};
  std::string out;
  Kest::AppendTraceLine(out, Kest::TraceEventRecord{1, texts[0], texts[1], texts[2], texts[3], texts[4]}, context);
  const rapidjson::Document event = ParseLine(out);
  out.clear();
  Kest::AppendTraceLine(out, Kest::JobRecord{1, 2, texts[0], 3, 4, texts[4]}, context);
  const rapidjson::Document job = ParseLine(out);

  if (Kest::IsValidUtf8(texts[0].data(), texts[0].size())) {
    Check(std::string_view(event["na"].GetString(), event["na"].GetStringLength()) == texts[0]);
    Check(std::string_view(job["na"].GetString(), job["na"].GetStringLength()) == texts[0]);
  }
  if (!texts[1].empty()) Check(event["sm"].GetUint() == 7);
  return 0;
}
