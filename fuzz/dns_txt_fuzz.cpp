// Feeds DNS answers to the TXT answer parser.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> strings;
  Kest::Platform::ParseTxtAnswer(data, size, &strings);
  Kest::Platform::ParseTxtRecordData(data, size, &strings);
  return 0;
}
