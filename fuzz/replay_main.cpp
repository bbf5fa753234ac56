// Replays fuzz inputs without libFuzzer: "fuzz_replay NAME PATH...", where
// NAME is a fuzz target and each PATH a file or a folder of files; every file
// is passed once to the target's entry point.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "FuzzTargets.h"

namespace {

using Entry = int (*)(const uint8_t* data, size_t size);

int RunFile(Entry run, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A heap copy of the exact size, so reads past the end are seen by ASan.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  run(copy.empty() ? nullptr : copy.data(), copy.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Entry run = nullptr;
  if (argc > 1)
    for (const FuzzTarget& target : kFuzzTargets)
      if (std::strcmp(target.name, argv[1]) == 0) run = target.run;
  if (run == nullptr) {
    std::fprintf(stderr, "usage: fuzz_replay TARGET PATH...; targets:");
    for (const FuzzTarget& target : kFuzzTargets) std::fprintf(stderr, " %s", target.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  int failures = 0;
  size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) { failures += RunFile(run, f); ++count; }
    } else {
      failures += RunFile(run, arg);
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return failures == 0 && count > 0 ? 0 : 1;
}
