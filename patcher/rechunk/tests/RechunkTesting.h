// Helpers of the chunker's tests: a file in memory read through the
// splitters' read function, the chunks a split reports, test data, and the
// Python chunker and fixture makers run as processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Failure.h"
#include "patcher/rechunk/FileChunker.h"

namespace Kest::RechunkTesting {

struct Chunk {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint64_t id = 0;
  bool operator==(const Chunk&) const = default;
};

// A read function over `bytes` (kept by reference): reads past the end fail
// with code 38 "Reached the end of the file".
FileChunker::ReadFunction MemoryReader(const std::vector<uint8_t>& bytes);

struct SplitResult {
  MaybeType<Failure, void> result;
  std::vector<Chunk> chunks;
  // The failure's message; empty on success.
  std::string Message() const;
};

// SplitFile of `bytes` as `type` with `params` and `key`.
SplitResult Split(const std::vector<uint8_t>& bytes, uint32_t type, const ChunkingParams& params,
                  std::vector<uint8_t> key = {});

// Test data, the same for the same seed.
enum class DataKind { Random, Text, Zeros, Mixed };
std::vector<uint8_t> MakeData(DataKind kind, size_t size, uint32_t seed);

// A fresh temporary directory for one test, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);

// Runs tests/scripts/<script> with Debian's python3; returns its standard
// output, or fails the test (and returns "") when it exits non-zero.
std::string RunScript(const std::string& script, const std::vector<std::string>& args);

// One job of the Python chunker.
struct PythonJob {
  std::string file;
  uint64_t start = 0;
  uint64_t end = 0;
  ChunkingParams params;
  bool fixed = false;
  bool slow = false;  // the byte-by-byte search instead of numpy's candidates
};

// The Python chunker's chunks, one list per job, in one run.
std::vector<std::vector<Chunk>> PythonChunks(const TempDir& dir, const std::vector<PythonJob>& jobs);

// A fixture maker's output: the file's size and the regions it wrote.
struct Fixture {
  std::string path;
  uint64_t size = 0;
  std::vector<std::pair<uint64_t, uint64_t>> regions;
  std::string json;  // the maker's whole output
};
Fixture MakeFixture(const TempDir& dir, const std::string& name, const std::vector<std::string>& makerArgs);

}  // namespace Kest::RechunkTesting
