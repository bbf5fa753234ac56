// Header field syntax and URL decoding: the input is decoded as URI text, and
// read as a header block and as field values and quality lists.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/HttpFields.h"
#include "remoting/server/ContentNegotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Kest::UrlDecode(text).size() > size) std::abort();

  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t at = text.find("\r\n", start);
    lines.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  Kest::HttpFieldMap fields;
  Kest::ParseHeaderLines(fields, lines, 0);

  std::vector<Kest::HeaderValueItem> items;
  Kest::ParseHeaderValueList(items, text);
  std::vector<Kest::QualityItem> qualities;
  Kest::ParseQualityList(qualities, text);
  for (size_t i = 1; i < qualities.size(); ++i) {
    if (Kest::CompareQualityItems(qualities[i], qualities[i - 1])) std::abort();
  }
  int32_t format = Kest::ResponseFormatForAccept(text);
  if (format < 0 || format > 3) std::abort();
  return 0;
}
