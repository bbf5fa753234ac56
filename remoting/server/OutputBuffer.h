// Output byte buffers of connections and transports: emptied once their bytes
// are handed on or sent, keeping a small allocation for the next answer.
// Plain functions over the caller's buffer; the server thread uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kest {

// Largest buffer capacity kept between answers; a larger one is released.
inline constexpr size_t kKeptOutputCapacity = 16384;

// Empties buffer, releasing its memory when it grew past kKeptOutputCapacity.
inline void ResetOutputBuffer(std::vector<uint8_t>& buffer) {
  buffer.clear();
  if (buffer.capacity() > kKeptOutputCapacity) std::vector<uint8_t>().swap(buffer);
}

// Moves the bytes of from to the end of to (by a swap when to is empty), then
// resets from.
inline void HandOverOutput(std::vector<uint8_t>& from, std::vector<uint8_t>& to) {
  if (from.empty()) return;
  if (to.empty()) {
    to.swap(from);
  } else {
    to.insert(to.end(), from.begin(), from.end());
  }
  ResetOutputBuffer(from);
}

}  // namespace Kest
