/*
 * Runs the python checker on an archive pair and turns its printed lines into entries, and reads
 * files whole or in part for the tests' comparisons.
 */
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "KUPS/tests/ArchiveCheck.h"
#include "KUPS/tests/KupsBuild.h"

namespace Kest::KUPS::TestSupport {

bool CheckKaf(const std::string& index, std::vector<CheckedEntry>* entries, std::string* problem) {
  const std::string out = index + ".check";
  const bool ok = RunKupsBuild("kafcheck '" + index + "' > '" + out + "'");
  std::ifstream in(out);
  entries->clear();
  for (std::string line; std::getline(in, line);) {
    // On failure the output holds the problem instead of entries; each line replaces the one
    // before, so the last one is reported.
    if (!ok) {
      if (problem != nullptr) *problem = line;
      continue;
    }
    std::istringstream fields(line);
    CheckedEntry entry;
    // The name ends at a tab, so it may hold spaces; the three fields after it may not.
    std::getline(fields, entry.name, '\t');
    fields >> entry.offset >> entry.size >> entry.md5;
    entries->push_back(entry);
  }
  in.close();
  std::remove(out.c_str());
  return ok;
}

std::vector<std::string> KafNames(const std::string& index) {
  std::vector<CheckedEntry> entries;
  if (!CheckKaf(index, &entries)) return {"broken"};
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ReadSlice(const std::string& path, uint64_t offset, uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(size, '\0');
  // A range that runs past the end of the file gives an empty string, not the part that was there.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return "";
  return bytes;
}

}  // namespace Kest::KUPS::TestSupport
