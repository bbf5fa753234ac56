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

// Builds dir/tree with the description and reads the builder's layout.
void BuildLayout(TempDir& dir, const std::string& description, rapidjson::Document& layout) {
  WriteFile(dir.File("desc.json"), std::vector<uint8_t>(description.begin(), description.end()));
  RunScript("release_builder.py", {"build", "--tree", dir.File("tree"), "--description", dir.File("desc.json"),
                                   "--out", dir.File("out"), "--schema", KEST_MANIFEST_SCHEMA, "--layout",
                                   dir.File("layout.json")});
  const std::string text = Testing::ReadWholeFile(dir.File("layout.json"));
  // Parse copies the strings into the document, so the layout stays valid after the local text is
  // gone.
  layout.Parse(text.c_str());
  // A failed ASSERT returns from this helper only, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. The first 300 characters of the output show what came instead of
  // JSON.
  ASSERT_FALSE(layout.HasParseError()) << text.substr(0, 300);
}

TEST(ReleaseBuilderCuts, LayoutMatchesTheChunker) {
  TempDir dir;
  // 1 MiB at a maximum chunk size of 65536 gives at least 16 chunks, enough for the count check at
  // the end.
  const std::vector<uint8_t> plain = MakeData(DataKind::Mixed, 1 << 20, 77);
  std::filesystem::create_directories(dir.File("tree"));
  WriteFile(dir.File("tree/plain.bin"), plain);
  const Fixture wad = MakeFixture(dir, "tree/archive.wad", {"wad", "--version", "3", "--entries", "6"});
  std::string cuts;
  // Joins the region starts into the items of a JSON array: regions starting at 272 and 900 give
  // "272,900". The builder is told these cuts, while Split has to find them by reading the WAD
  // format, so the comparison covers the parsing too.
  for (const auto& region : wad.regions) {
    if (!cuts.empty()) cuts += ",";
    cuts += std::to_string(region.first);
  }
  // Each file names its parameter set by id. The same numbers are repeated by hand in the table
  // below, and both places must change together.
  const std::string description =
      R"({"chunking_parameter_sets":[{"id":1,"version":0,"min":4096,"avg":16384,"max":65536},
          {"id":2,"version":2,"min":256,"avg":1024,"max":4096}],
          "files":[{"path":"plain.bin","chunking":1,"content_defined":true},
                   {"path":"archive.wad","type":2,"chunking":2,"content_defined":true,"cuts":[)" +
      cuts + "]}]}";
  rapidjson::Document layout;
  ASSERT_NO_FATAL_FAILURE(BuildLayout(dir, description, layout));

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
      // Compared as std::string because two C strings would be compared by address.
      if (std::string(entry["path"].GetString()) != file.path) continue;
      for (const auto& chunk : entry["chunks"].GetArray()) {
        // The layout stores chunk ids as hex text, hence base 16. stoull holds the full 64 bits.
        built.push_back({chunk["offset"].GetUint64(), chunk["size"].GetUint(),
                         std::stoull(chunk["id"].GetString(), nullptr, 16)});
      }
    }
    // Without this, a file missing from the layout and a split without chunks would compare as
    // equal empty lists.
    EXPECT_GT(built.size(), 10u);
    EXPECT_EQ(split.chunks, built);
  }
}

// Files shorter than the hash window: the builder cuts them as the chunker
// does, whatever their size class.
TEST(ReleaseBuilderCuts, SmallContentDefinedFiles) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"0 to 2 bytes", {0, 1, 2}},
      {"3 to 30 bytes", {3, 17, 30}},
      {"31 bytes and more", {31, 100}},
  };
  // These must equal the parameter set in the description below. Of the sizes above, only 100
  // exceeds the minimum of 32.
  const ChunkingParams params{2, 32, 64, 256};
  TempDir dir;
  std::filesystem::create_directories(dir.File("tree"));
  std::string files;
  // Keeps names and contents in the order of the cases, so the checking loop can walk them with
  // one running index.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> written;
  uint32_t seed = 5;
  for (const Case& c : cases) {
    for (const size_t size : c.sizes) {
      // The name comes from the size alone, so a size may appear once in the whole table. A
      // repeated one would overwrite the earlier file and list its path twice.
      const std::string name = std::string("f").append(std::to_string(size));
      written.emplace_back(name, MakeData(DataKind::Random, size, seed++));
      WriteFile(dir.File("tree/" + name), written.back().second);
      // Puts a comma before each entry but the first. The entries name no parameter set; the
      // description holds a single one, with id 0.
      files += std::string(files.empty() ? "" : ",") + R"({"path":")" + name + R"(","content_defined":true})";
    }
  }
  const std::string description =
      R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":32,"avg":64,"max":256}],"files":[)" + files + "]}";
  rapidjson::Document layout;
  ASSERT_NO_FATAL_FAILURE(BuildLayout(dir, description, layout));
  size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index next runs on from case to case and is not reset: the second case starts at 3,
    // after the three files of the first.
    for (size_t k = 0; k < c.sizes.size(); ++k, ++next) {
      const auto& [name, bytes] = written[next];
      SCOPED_TRACE(name);
      const SplitResult split = Split(bytes, 0, params);
      ASSERT_FALSE(split.result.IsFailure()) << split.Message();
      std::vector<Chunk> built;
      for (const auto& entry : layout["files"].GetArray()) {
        if (std::string(entry["path"].GetString()) != name) continue;
        for (const auto& chunk : entry["chunks"].GetArray()) {
          built.push_back({chunk["offset"].GetUint64(), chunk["size"].GetUint(),
                           std::stoull(chunk["id"].GetString(), nullptr, 16)});
        }
      }
      // For the file of 0 bytes both lists are expected to be empty, as Split gives no chunks for
      // empty input.
      EXPECT_EQ(split.chunks, built);
    }
  }
}

}  // namespace
}  // namespace Kest
