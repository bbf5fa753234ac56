/*
 * Builds inputs for the chunker tests and collects results in one comparable form. Split() runs a
 * byte vector through a FileChunker with MemoryReader() standing in for the file, while
 * PythonChunks() passes jobs to a script and parses its reply, so both end in Chunk lists. When a
 * script fails, RunScript() records it and returns an empty string, which the callers that parse
 * JSON then report as bad output. Files for the scripts live in a TempDir that must outlast the
 * run.
 */
#include "patcher/rechunk/tests/RechunkTesting.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/PeerProcess.h"

namespace Kest::RechunkTesting {

namespace fs = std::filesystem;

// `bytes` must outlive the returned function. Testing the offset first keeps the subtraction from
// wrapping: in 100 bytes, a read of 20 at offset 90 fails because 20 > 10.
FileChunker::ReadFunction MemoryReader(const std::vector<uint8_t>& bytes) {
  return [&bytes](void* buffer, uint64_t offset, uint32_t size) -> MaybeType<Failure, void> {
    if (offset > bytes.size() || size > bytes.size() - offset) {
      return Failure(38, "Reached the end of the file");
    }
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (size != 0) std::memcpy(buffer, bytes.data() + offset, size);
    return kSuccess;
  };
}

std::string SplitResult::Message() const {
  return result.IsFailure() ? std::string(result.GetFailure().GetMessage()) : std::string();
}

SplitResult Split(const std::vector<uint8_t>& bytes, uint32_t type, const ChunkingParams& params,
                  std::vector<uint8_t> key) {
  SplitResult out;
  FileChunker chunker(PatchLogger{}, std::move(key), params);
  out.result = chunker.SplitFile(bytes.size(), type, MemoryReader(bytes),
                                 [&out](uint64_t id, uint64_t offset, uint32_t size) -> MaybeType<Failure, void> {
                                   out.chunks.push_back({offset, size, id});
                                   return kSuccess;
                                 });
  return out;
}

std::vector<uint8_t> MakeData(DataKind kind, size_t size, uint32_t seed) {
  // The standard fixes the sequence of std::mt19937, and the code reduces it with % because
  // distributions may give different results between libraries.
  std::mt19937 random(seed);
  std::vector<uint8_t> out;
  out.reserve(size + 4096);
  static const char* const kWords[] = {"chunk ", "patch ", "release ", "install ", "the ", "of ", "a\n",
                                        "bundle ", "manifest ", "file "};
  auto append = [&](DataKind part, size_t count) {
    for (size_t i = 0; i < count;) {
      if (part == DataKind::Random) {
        out.push_back(static_cast<uint8_t>(random()));
        ++i;
      } else if (part == DataKind::Text) {
        const char* word = kWords[random() % 10];
        const size_t length = std::strlen(word);
        out.insert(out.end(), word, word + length);
        i += length;
      } else {
        out.push_back(0);
        ++i;
      }
    }
  };
  if (kind != DataKind::Mixed) {
    append(kind, size);
  } else {
    while (out.size() < size) {
      // The values 0 to 2 leave out Mixed, which append() would fill with zeros.
      const auto part = static_cast<DataKind>(random() % 3);
      append(part, 500 + random() % 40000);
    }
  }
  // Cuts off the overshoot: text grows by whole words, and a mixed part of up to 40,499 bytes may
  // run past `size`.
  out.resize(size);
  return out;
}

TempDir::TempDir() {
  // The process id separates test processes running at once, and the counter separates directories
  // within one. Leftovers under a reused name are removed below.
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  path_ = (fs::temp_directory_path() / ("rechunk_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(counter++) + "_" + (info ? info->name() : "x")))
              .string();
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error_code, a filesystem error does not throw; an exception leaving this destructor
  // would end the test process.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are flushed before a
  // script opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  const std::string text = Testing::ReadWholeFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string RunScript(const std::string& script, const std::vector<std::string>& args) {
  constexpr int kScriptTimeoutMs = 120000;
  std::vector<std::string> command = {"/usr/bin/python3", KEST_SOURCE_DIR "/tests/scripts/" + script};
  command.insert(command.end(), args.begin(), args.end());
  const Testing::ProcessRun run = Testing::RunProcess(command, kScriptTimeoutMs);
  EXPECT_EQ(run.status, 0) << script << ": " << run.output;
  return run.status == 0 ? run.output : std::string();
}

std::vector<std::vector<Chunk>> PythonChunks(const TempDir& dir, const std::vector<PythonJob>& jobs) {
  std::string text = "[";
  // Paths go in unescaped, so a file name must hold no quote or backslash.
  for (const PythonJob& job : jobs) {
    if (text.size() > 1) text += ",";
    text += "{\"file\":\"" + job.file + "\",\"start\":" + std::to_string(job.start) +
            ",\"end\":" + std::to_string(job.end) + ",\"hash\":" + std::to_string(job.params.hashType) +
            ",\"min\":" + std::to_string(job.params.minimumSize) +
            ",\"avg\":" + std::to_string(job.params.averageSize) +
            ",\"max\":" + std::to_string(job.params.maximumSize) +
            ",\"fixed\":" + (job.fixed ? "true" : "false") +
            ",\"slow\":" + (job.slow ? "true" : "false") + "}";
  }
  text += "]";
  const std::string jobsPath = dir.File("jobs.json");
  WriteFile(jobsPath, std::vector<uint8_t>(text.begin(), text.end()));
  const std::string output = RunScript("content_chunker.py", {"cut", jobsPath});
  std::vector<std::vector<Chunk>> out;
  rapidjson::Document document;
  document.Parse(output.c_str());
  if (document.HasParseError() || !document.IsArray()) {
    ADD_FAILURE() << "chunker output: " << output.substr(0, 500);
    return out;
  }
  for (const auto& job : document.GetArray()) {
    std::vector<Chunk>& chunks = out.emplace_back();
    for (const auto& chunk : job.GetArray()) {
      // A chunk arrives as [offset, size, id], with the id as hexadecimal text.
      chunks.push_back({chunk[0].GetUint64(), chunk[1].GetUint(), std::stoull(chunk[2].GetString(), nullptr, 16)});
    }
  }
  return out;
}

Fixture MakeFixture(const TempDir& dir, const std::string& name, const std::vector<std::string>& makerArgs) {
  Fixture fixture;
  fixture.path = dir.File(name);
  std::vector<std::string> args = makerArgs;
  // The option goes after the maker's first argument, so `makerArgs` must not be empty: {a, b}
  // becomes {a, --out, path, b}.
  args.insert(args.begin() + 1, {"--out", fixture.path});
  fixture.json = RunScript("rechunk_fixtures.py", args);
  rapidjson::Document document;
  document.Parse(fixture.json.c_str());
  if (document.HasParseError() || !document.IsObject()) {
    ADD_FAILURE() << "maker output: " << fixture.json;
    return fixture;
  }
  fixture.size = document["size"].GetUint64();
  for (const auto& region : document["regions"].GetArray()) {
    fixture.regions.emplace_back(region[0].GetUint64(), region[1].GetUint64());
  }
  return fixture;
}

}  // namespace Kest::RechunkTesting
