// Fuzzes message dispatch with JSON-RPC bodies (and whatever else arrives as
// a message): every message gets exactly one answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/DispatchFuzzHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Kest::Testing::DispatchFuzzOne(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
