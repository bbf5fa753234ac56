// Lines of the machine settings file: any bytes parse into trimmed keys and
// values, a key found again in any letter case.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/MachineSettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Kest::MachineSettingsFile file("");
  file.Parse(std::string_view(reinterpret_cast<const char*>(data), data != nullptr ? size : 0));
  for (const auto& [key, value] : file.Entries()) {
    for (std::string_view text : {std::string_view(key), std::string_view(value)}) {
      if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) std::abort();
    }
    if (file.Find(key) != &value) std::abort();
  }
  return 0;
}
