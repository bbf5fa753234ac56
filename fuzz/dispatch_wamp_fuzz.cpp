// Fuzzes WAMP v1 messages: the input is the inside of a JSON array, so most
// messages reach the WAMP handling with elements of any kind and count.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/DispatchFuzzHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Kest::Testing::DispatchFuzzOne(
      std::string("[").append(reinterpret_cast<const char*>(data), size).append("]"));
  return 0;
}
