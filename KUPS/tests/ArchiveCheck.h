// Reads back archive pairs the C++ writer made, through the python reader
// (kupsbuild.py kafcheck), which checks every layout rule of the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kest::KUPS::TestSupport {

struct CheckedEntry {
  std::string name;
  uint32_t offset = 0;
  uint32_t size = 0;
  std::string md5;  // of the entry's bytes, lower-case hex
};

// The entries of the pair `index` and `index`.dat in data order; false (with
// the broken rule in `problem`) when the pair breaks a rule of the format.
bool CheckKaf(const std::string& index, std::vector<CheckedEntry>* entries,
              std::string* problem = nullptr);

// The names of CheckKaf's entries, in data order; {"broken"} when it fails.
std::vector<std::string> KafNames(const std::string& index);

// `size` bytes at `offset` of a file ("" when it cannot be read).
std::string ReadSlice(const std::string& path, uint64_t offset, uint64_t size);

}  // namespace Kest::KUPS::TestSupport
