// The test release builder's content-defined cuts (its "content_defined"
// files) are the cuts the chunker finds in the installed file.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <string>
#include <vector>

#include "patcher/rechunk/FileChunker.h"
#include "patcher/rechunk/tests/RechunkTesting.h"
#include "tests/PeerProcess.h"

namespace Kest {
namespace {

using namespace RechunkTesting;

TEST(ReleaseBuilderCuts, LayoutMatchesTheChunker) {
  TempDir dir;
  const std::vector<uint8_t> plain = MakeData(DataKind::Mixed, 1 << 20, 77);
  std::filesystem::create_directories(dir.File("tree"));
  WriteFile(dir.File("tree/plain.bin"), plain);
  const Fixture wad = MakeFixture(dir, "tree/archive.wad", {"wad", "--version", "3", "--entries", "6"});
  std::string cuts;
  for (const auto& region : wad.regions) cuts += (cuts.empty() ? "" : ",") + std::to_string(region.first);
  const std::string description =
      R"({"chunking_parameter_sets":[{"id":1,"version":0,"min":4096,"avg":16384,"max":65536},
          {"id":2,"version":2,"min":256,"avg":1024,"max":4096}],
          "files":[{"path":"plain.bin","chunking":1,"content_defined":true},
                   {"path":"archive.wad","type":2,"chunking":2,"content_defined":true,"cuts":[)" +
      cuts + "]}]}";
  WriteFile(dir.File("desc.json"), std::vector<uint8_t>(description.begin(), description.end()));
  RunScript("release_builder.py", {"build", "--tree", dir.File("tree"), "--description", dir.File("desc.json"),
                                   "--out", dir.File("out"), "--schema", KEST_MANIFEST_SCHEMA, "--layout",
                                   dir.File("layout.json")});
  rapidjson::Document layout;
  const std::string text = Testing::ReadWholeFile(dir.File("layout.json"));
  layout.Parse(text.c_str());
  ASSERT_FALSE(layout.HasParseError()) << text.substr(0, 300);

  struct Expected {
    const char* path;
    std::vector<uint8_t> bytes;
    uint32_t type;
    ChunkingParams params;
  } files[] = {
      {"plain.bin", plain, 0, {0, 4096, 16384, 65536}},
      {"archive.wad", ReadFile(wad.path), 2, {2, 256, 1024, 4096}},
  };
  for (const Expected& file : files) {
    SCOPED_TRACE(file.path);
    const SplitResult split = Split(file.bytes, file.type, file.params);
    ASSERT_FALSE(split.result.IsFailure()) << split.Message();
    std::vector<Chunk> built;
    for (const auto& entry : layout["files"].GetArray()) {
      if (std::string(entry["path"].GetString()) != file.path) continue;
      for (const auto& chunk : entry["chunks"].GetArray()) {
        built.push_back({chunk["offset"].GetUint64(), chunk["size"].GetUint(),
                         std::stoull(chunk["id"].GetString(), nullptr, 16)});
      }
    }
    EXPECT_GT(built.size(), 10u);
    EXPECT_EQ(split.chunks, built);
  }
}

}  // namespace
}  // namespace Kest
