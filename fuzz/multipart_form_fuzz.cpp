// Multipart form bodies of REST calls: the input is "<boundary>\n<body>".
// A parsed form's parts each have a name and a value taken from the body,
// and no two parts end at the same delimiter.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/server/RestArgumentBinding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string delimiter = "--" + std::string(input.substr(0, newline));
  const std::string_view body = input.substr(newline + 1);
  Kest::BindingResult status;
  std::vector<Kest::MultipartPart> parts;
  Kest::ParseMultipartForm(status, parts, delimiter, body);
  if (!status.Succeeded()) return 0;
  size_t delimiters = 0;
  for (size_t at = body.find(delimiter); at != std::string_view::npos;
       at = body.find(delimiter, at + 1)) {
    ++delimiters;
  }
  // Each part ends at a delimiter of its own.
  if (parts.size() > delimiters) std::abort();
  for (const Kest::MultipartPart& part : parts) {
    if (part.name.empty() || body.find(part.value) == std::string_view::npos) std::abort();
  }
  return 0;
}
