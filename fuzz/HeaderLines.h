// The lines of a fuzz input as libcurl hands response header lines to a
// header callback: each up to and with its "\n" (the last may lack one),
// one call each, in a buffer of exactly the line's size so that a read past
// the line is a read past the heap block.
#pragma once

#include <string_view>
#include <vector>

namespace Kest::Fuzz {

// Calls take(bytes, length) for each line until it returns false.
template <typename Take>
void ForEachHeaderLine(std::string_view input, Take take) {
  std::vector<char> line;
  while (!input.empty()) {
    const size_t end = input.find('\n');
    const size_t length = end == std::string_view::npos ? input.size() : end + 1;
    line.assign(input.begin(), input.begin() + length);
    input.remove_prefix(length);
    if (!take(line.data(), length)) return;
  }
}

}  // namespace Kest::Fuzz
