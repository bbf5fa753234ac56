// Lines of a legacy ".cfg" settings file: any bytes parse into trimmed keys
// and values, each found again in any letter case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KUPS/Common/SettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Kest::KUPS::Common::SettingsFile file("", "fuzz.cfg");
  file.Parse(std::string_view(reinterpret_cast<const char*>(data), data != nullptr ? size : 0));
  for (const auto& [key, value] : file.Entries()) {
    for (std::string_view text : {std::string_view(key), std::string_view(value)}) {
      if (!text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) ||
                            std::isspace(static_cast<unsigned char>(text.back())))) {
        std::abort();
      }
    }
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (file.Get(upper) != value) std::abort();
  }
  return 0;
}
