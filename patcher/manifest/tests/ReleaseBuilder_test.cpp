// The test release builder (tests/scripts/release_builder.py, written from
// the formats alone) against the patcher's readers, and both against the
// outside tools: openssl, zstd, xxhsum, flatc and dd.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/Crypto.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/manifest/Manifest.h"
#include "patcher/pipeline/ChunkId.h"
#include "patcher/seed/Bundle.h"
#include "tests/PeerProcess.h"

namespace Kest {
namespace {

namespace fs = std::filesystem;
using Testing::ProcessRun;
using Testing::ReadWholeFile;
using Testing::RunProcess;

// Applies to each process separately, key generation and builder runs included.
constexpr int kToolTimeoutMs = 60000;

// Gives each test its own directory with a small source tree and a description, and runs the
// builder on them. Build replaces the output directory, releaseId_, manifestPath_ and layout_, so
// these describe the latest build; a test that needs an earlier value copies it first.
class ReleaseBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("release_builder_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a directory with the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tree" / "a" / "b");
    std::string random(200000, '\0');
    // Fixed but irregular bytes, so each run cuts and hashes the same content. At 200000 bytes and
    // at most 65536 to a chunk, this file has at least four chunks, and the tests below count on
    // several.
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
    Write("tree/a/b/c", random);
    Write("tree/d", "hello, release\n");
    // The three sets have versions 2, 3 and 1, so chunk ids of three hash types are compared. Set
    // 0 is the default that a manifest must have, and a/b/c names no set. The link's target is
    // relative to its own directory, a.
    Write("desc.json", R"({"chunking_parameter_sets":[{"id":0,"version":2,"min":1024,"avg":4096,"max":65536},
      {"id":3,"version":3,"min":1,"avg":2,"max":4},{"id":4,"version":1,"min":1,"avg":2,"max":4}],
      "tags":[{"id":1,"name":"en"}],"keys":[{"id":5,"key":"0102"}],
      "files":[{"path":"a/b/c","type":4,"tags":1,"key":5,"executable":true},
               {"path":"d","chunking":3,"cuts":[2,9]},{"path":"a/e","chunking":4,"cuts":[1]},
               {"path":"a/link","symlink":"b/c"}]})");
    Write("tree/a/e", "xyz");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // tool is started. The parent directory must already exist.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  ProcessRun Tool(std::vector<std::string> args) {
    ProcessRun run = RunProcess(args, kToolTimeoutMs);
    // Non-fatal, because gtest's fatal checks cannot be used in a function that returns a value.
    // The tool's output is printed to explain the failure.
    EXPECT_EQ(run.status, 0) << run.output;
    return run;
  }
  // Writes a private key to algorithm.pem and its public half to algorithm.pub; tests build both
  // names again from the algorithm. Returns the private key's path.
  std::string Key(const std::string& algorithm) {
    const std::string key = Path(algorithm + ".pem");
    std::vector<std::string> args = {"/usr/bin/openssl", "genpkey", "-algorithm", algorithm, "-out", key};
    if (algorithm == "EC") args.insert(args.end(), {"-pkeyopt", "ec_paramgen_curve:P-256"});
    // 2048 bits give the 256-byte signature that the expected messages mention.
    if (algorithm == "RSA") args.insert(args.end(), {"-pkeyopt", "rsa_keygen_bits:2048"});
    Tool(args);
    Tool({"/usr/bin/openssl", "pkey", "-in", key, "-pubout", "-out", Path(algorithm + ".pub")});
    return key;
  }
  // Runs the builder; returns the manifest file's bytes.
  std::vector<uint8_t> Build(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", KEST_SOURCE_DIR "/tests/scripts/release_builder.py",
                                     "build", "--tree", Path("tree"), "--description", Path("desc.json"),
                                     "--out", Path("out"), "--schema", KEST_MANIFEST_SCHEMA,
                                     "--layout", Path("layout.json")};
    // Appended after the fixed arguments, so a test can add any knob without repeating the paths.
    args.insert(args.end(), extra.begin(), extra.end());
    // Removed first, so that a release from an earlier build cannot be read by mistake.
    fs::remove_all(dir_ / "out");
    const ProcessRun run = Tool(args);
    // The builder prints the release id first, as 16 hex digits, and names the manifest file after
    // it.
    releaseId_ = run.output.substr(0, 16);
    manifestPath_ = Path("out/releases/" + releaseId_ + ".manifest");
    const std::string bytes = ReadWholeFile(manifestPath_);
    // Parsing replaces the whole document, so references into layout_ do not outlive the next
    // Build.
    layout_.Parse(ReadWholeFile(Path("layout.json")).c_str());
    return {bytes.begin(), bytes.end()};
  }
  // An empty path means no key, and the signature is then not checked. The key is freed right
  // after the read, before the result is used.
  std::string Read(const std::vector<uint8_t>& file, const std::string& publicKey = "") {
    EVP_PKEY* key = publicKey.empty() ? nullptr : ReadPemPublicKey(publicKey);
    auto result = ReadManifest(file.data(), file.size(), key);
    FreeEvpPkey(key);
    return result.IsFailure() ? result.GetFailure().GetMessage() : "ok";
  }

  fs::path dir_;
  std::string releaseId_;
  std::string manifestPath_;
  // The builder's own record of the files, chunks and bundles it wrote, used as the expected
  // values for what the patcher's readers return.
  rapidjson::Document layout_;
};

TEST_F(ReleaseBuilderTest, SignedReleasesLoadAndMatchTheTree) {
  for (const char* algorithm : {"RSA", "EC"}) {
    SCOPED_TRACE(algorithm);
    Key(algorithm);
    const auto file = Build({"--key", Path(std::string(algorithm) + ".pem")});
    EXPECT_EQ(Read(file, Path(std::string(algorithm) + ".pub")), "ok");
    // Read again without a key to keep the result; the signature was checked in the line above.
    auto result = ReadManifest(file.data(), file.size(), nullptr);
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    const Manifest& manifest = *result.GetValue();
    // 16 digits and the terminating zero.
    char id[17];
    std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(manifest.ManifestId()));
    EXPECT_EQ(releaseId_, id);
    // Every file's chunks are its slices, with ids by its set's hash type.
    for (const auto& entry : layout_["files"].GetArray()) {
      const std::string path = entry["path"].GetString();
      const uint64_t fileId = std::stoull(entry["id"].GetString(), nullptr, 16);
      EXPECT_EQ(manifest.GetFilePath(fileId), path);
      const ManifestFile* file = manifest.FindFile(fileId)->file;
      const uint8_t hashType = manifest.FindChunkingParams(file->chunking_parameter_set_id())->version();
      // A link has no content of its own and the tree holds no file at its path, so there is
      // nothing to read; its chunk list is expected to be empty.
      const std::string content = file->symlink() ? "" : ReadWholeFile(Path("tree/" + path));
      const auto ids = manifest.GetFileChunkIds(fileId);
      // Fatal, because the loop indexes both lists with the same i.
      ASSERT_EQ(ids.size(), entry["chunks"].Size()) << path;
      for (size_t i = 0; i < ids.size(); ++i) {
        // The cast selects the array index overload of operator[].
        const auto& chunk = entry["chunks"][static_cast<rapidjson::SizeType>(i)];
        const std::string slice = content.substr(chunk["offset"].GetUint(), chunk["size"].GetUint());
        // The id is computed from the bytes in the tree, so a builder and a manifest that agreed
        // on a wrong slice would still fail.
        EXPECT_EQ(ids[i], ComputeChunkId(slice.data(), static_cast<uint32_t>(slice.size()), hashType)) << path;
        EXPECT_NE(manifest.FindChunkBundle(ids[i]), nullptr);
      }
    }
  }
}

// The chunk downloader serves bundles in the order their tables lie in the
// body: the builder lays them out in bundle order, as releases do.
TEST_F(ReleaseBuilderTest, BundleTablesLieInBundleOrder) {
  // Small bundles, so that the tree's chunks fill at least three of them and there is an order to
  // check.
  const auto file = Build({"--chunks-per-bundle", "3"});
  auto result = ReadManifest(file.data(), file.size(), nullptr);
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  const auto bundles = result.GetValue()->Bundles();
  ASSERT_GE(bundles.size(), 3u);
  // Null compares below every table address, so the first bundle passes.
  const void* last = nullptr;
  for (const ManifestBundle* bundle : bundles) {
    // All tables lie in one body buffer, so their addresses give their order: a bundle, its chunks
    // in turn, then the next bundle.
    EXPECT_LT(last, static_cast<const void*>(bundle));
    const auto& chunks = *bundle->chunks();
    for (flatbuffers::uoffset_t j = 1; j < chunks.size(); ++j) EXPECT_LT(chunks[j - 1], chunks[j]);
    // Needs at least one chunk, which holds here because the reader refuses a bundle without any.
    last = chunks[chunks.size() - 1];
  }
}

TEST_F(ReleaseBuilderTest, ChangedBytesFailTheSignature) {
  Key("RSA");
  // With a gap of 4 the gap is bytes 28 to 31 and the body starts at 32, which decides the part
  // that each position below falls in.
  const auto good = Build({"--key", Path("RSA.pem"), "--gap", "4"});
  const std::string invalid = "The manifest is not signed by the key given, or was changed after signing: its 256-byte "
                              "digital signature does not verify: EVP_DigestVerifyFinal returned ";
  // Header, gap, body and signature.
  for (size_t at : {size_t{17}, size_t{29}, size_t{40}, good.size() - 1}) {
    SCOPED_TRACE(at);
    // Each position gets a new build, with the byte flipped after signing; flipped before, the
    // signature would match the changed file.
    const auto file = Build({"--key", Path("RSA.pem"), "--gap", "4", "--flip", std::to_string(at)});
    EXPECT_EQ(Read(file, Path("RSA.pub")).substr(0, invalid.size()), invalid);
  }
  // Ed25519 keys cannot verify with a SHA-256 digest.
  Key("ED25519");
  const std::string refused = "Error initializing signature verification: EVP_DigestVerifyInit returned ";
  // The file is the intact RSA-signed one. The key is refused while verification is set up, so it
  // does not matter that the signature belongs to another key.
  EXPECT_EQ(Read(good, Path("ED25519.pub")).substr(0, refused.size()), refused);
}

TEST_F(ReleaseBuilderTest, BrokenFieldsAreRejected) {
  struct Case {
    // Extra builder arguments. The row that claims 0x80000000 files gives a vector longer than the
    // body, which the FlatBuffer check stops; a claim of 0 directories passes that check and fails
    // at the directory count.
    std::vector<std::string> knobs;
    std::string message;
  } cases[] = {
      {{"--header", "magic=KMAX"}, "Invalid manifest header signature"},
      {{"--header", "major=3", "--header", "minor=4"}, "Unsupported manifest version 3.4"},
      {{"--header", "body_offset=27"}, "Invalid manifest body offset"},
      {{"--header", "compressed_size=999999"}, "Truncated manifest body"},
      {{"--header", "flag=1"}, "No signature data after manifest body"},
      {{"--header", "manifest_id=5"}, "Invalid manifest ID 0000000000000005: Expected "},
      {{"--lie-file-size", "7"}, "Inconsistent file chunk header sizes for file "},
      {{"--claim-count", "files=0x80000000"}, "Error verifying manifest body"},
      {{"--claim-count", "directories=0"}, "Invalid directory count: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Read(Build(c.knobs)).substr(0, c.message.size()), c.message);
  }
  // A chunk in two bundles is indexed at its first.
  const auto file = Build({"--duplicate-chunks", "--chunks-per-bundle", "3"});
  // Read from the latest build, the same one that layout_ now describes, so the ids on both sides
  // belong together.
  auto result = ReadManifest(file.data(), file.size(), nullptr);
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  const auto& first = layout_["bundles"][0];
  const uint64_t chunk = std::stoull(first["chunks"][0]["id"].GetString(), nullptr, 16);
  char id[17];
  std::snprintf(id, sizeof id, "%016llX",
                static_cast<unsigned long long>(result.GetValue()->FindChunkBundle(chunk)->id()));
  EXPECT_STREQ(id, first["id"].GetString());
}

// One field of one table entry changed with --set. Entries in stored order:
// files a/b/c, d, a/e, a/link; directories the root, a, a/b; sets 0, 3, 4.
TEST_F(ReleaseBuilderTest, BrokenTableEntriesAreRejected) {
  const std::string id7 = "0000000000000007";
  struct Case {
    // Several changes where one is not enough. The builder works out the ids itself, so a
    // duplicate is made by giving two entries the id 7. A value of @absent leaves the field out:
    // numbers then read as 0, and a missing vector is refused just like an empty one. In the cycle
    // row directories 7 and 8 are each other's parent, and 7 is named because it is stored first.
    std::vector<std::string> sets;
    std::string message;  // its start
  } cases[] = {
      {{"bundle.0.id=0"}, "Invalid bundle header ID 0000000000000000"},
      {{"bundle.0.chunks="}, "Invalid number of chunks for bundle "},
      {{"bundle.0.chunks=@absent"}, "Invalid number of chunks for bundle "},
      {{"chunk.0.1.id=0"}, "Invalid chunk header ID 0000000000000000"},
      {{"chunk.0.0.compressed_size=0"}, "Invalid compressed size 0 for chunk "},
      {{"chunk.0.2.uncompressed_size=@absent"}, "Invalid uncompressed size 0 for chunk "},
      {{"bundle.0.id=7", "bundle.1.id=7"}, "Duplicate bundle header " + id7},
      {{"tag.0.id=65"}, "Invalid tag header ID 65"},
      {{"tag.0.name=@absent"}, "Invalid tag name"},
      {{"key.0.id=0"}, "Invalid key header ID 0"},
      {{"key.0.key="}, "Empty key 5"},
      {{"set.1.version=0"}, "Invalid chunking parameter set 3 version 0"},
      {{"set.2.max_chunk_size=@absent"}, "Invalid chunking parameter set 4"},
      {{"set.0.id=9"}, "Missing default chunking parameter set"},
      {{"set.1.id=4"}, "Duplicate chunking parameter set header 4"},
      {{"file.0.id=0"}, "Invalid file header ID 0000000000000000"},
      {{"file.0.key_id=6"}, "Invalid key ID 6 referenced by file "},
      {{"file.1.chunking_parameter_set_id=7"}, "Invalid chunking parameter set ID 7 referenced by file "},
      {{"file.1.chunk_ids=0x77"}, "Invalid chunk 0000000000000077 referenced by file "},
      {{"file.2.size=4"}, "Inconsistent file chunk header sizes for file "},
      {{"file.0.tags=2"}, "Invalid tag 2 referenced by file "},
      {{"file.0.id=7", "file.1.id=7"}, "Duplicate file header " + id7},
      {{"directory.1.id=7", "directory.2.id=7"}, "Duplicate directory header " + id7},
      {{"directory.2.parent_id=0x77"}, "Invalid parent directory for directory "},
      {{"directory.1.id=7", "directory.1.parent_id=8", "directory.2.id=8", "directory.2.parent_id=7"},
       "Invalid parent directory for directory " + id7},
      {{"directory.2.name=.."}, "Invalid directory name for directory "},
      {{"directory.1.name=a/b"}, "Invalid directory name for directory "},
      {{"file.1.name=@absent"}, "Invalid file name for file "},
      {{"file.0.directory_id=0x77"}, "Invalid directory for file "},
      {{"file.3.symlink=../../x"}, "Invalid symlink target for file "},
      {{"file.3.symlink=/etc/passwd"}, "Invalid symlink target for file "},
      // The root entry's fields are not checked.
      {{"directory.0.parent_id=0x55", "directory.0.name=.."}, "ok"},
      {{"file.3.symlink=../d"}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sets[0]);
    // Three chunks to a bundle give the tree at least two bundles, as the rows for bundle 1 need,
    // and a third chunk in the first.
    std::vector<std::string> knobs = {"--chunks-per-bundle", "3"};
    for (const std::string& set : c.sets) knobs.insert(knobs.end(), {"--set", set});
    EXPECT_EQ(Read(Build(knobs)).substr(0, c.message.size()), c.message);
  }
  // A --set that names no entry is refused.
  const ProcessRun run = RunProcess({"/usr/bin/python3", KEST_SOURCE_DIR "/tests/scripts/release_builder.py",
                                     "build", "--tree", Path("tree"), "--description", Path("desc.json"),
                                     "--out", Path("out"), "--schema", KEST_MANIFEST_SCHEMA, "--set", "tag.5.id=1"},
                                    kToolTimeoutMs);
  // Started through RunProcess directly, since Tool would report the expected non-zero status as a
  // failure.
  EXPECT_NE(run.status, 0);
}

TEST_F(ReleaseBuilderTest, OutsideToolsAgree) {
  // Built without a key or a gap, so everything after the 28-byte header is the compressed body.
  Build();
  const std::string id = releaseId_;
  const auto bytes = ReadWholeFile(manifestPath_);
  const uint32_t offset = 28;
  // The body as zstd -d yields it hashes to the header id.
  Write("frame.zst", bytes.substr(offset));
  Tool({"/usr/bin/zstd", "-q", "-d", "-f", Path("frame.zst"), "-o", Path("body.bin")});
  const ProcessRun hash = Tool({"/usr/bin/xxhsum", "-H64", Path("body.bin")});
  std::string lower = id;
  // The release id is in upper case, while xxhsum prints lower-case digits.
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_NE(hash.output.find(lower), std::string::npos) << hash.output;
  // The raw flag lets flatc read a body without a file identifier. The output path ends in a
  // slash, so the result is written to body.json in the test's directory.
  const ProcessRun json = Tool({"/usr/bin/flatc", "-o", Path(""), "--json", "--raw-binary", "--strict-json",
                                KEST_MANIFEST_SCHEMA, "--", Path("body.bin")});
  EXPECT_NE(ReadWholeFile(Path("body.json")).find("\"chunking_parameter_sets\""), std::string::npos);

  // Each bundle reads back entry for entry; a chunk cut out with dd
  // decompresses to its slice of the file.
  PosixFileSystem posix;
  for (const auto& bundle : layout_["bundles"].GetArray()) {
    const std::string path = Path(std::string("out/bundles/") + bundle["id"].GetString() + ".bundle");
    auto handle = posix.OpenForRead(path);
    ASSERT_FALSE(handle.IsFailure());
    // The file size is passed in because the footer is found from the end of the file.
    auto entries = ReadBundleFooter(posix, handle.GetValue(), fs::file_size(path));
    // Closed before the checks, so that a failed assertion cannot leave the handle open.
    posix.CloseFile(handle.GetValue());
    ASSERT_FALSE(entries.IsFailure()) << entries.GetFailure().GetMessage();
    ASSERT_EQ(entries.GetValue().size(), bundle["chunks"].Size());
    for (size_t i = 0; i < entries.GetValue().size(); ++i) {
      const auto& expected = bundle["chunks"][static_cast<rapidjson::SizeType>(i)];
      EXPECT_EQ(entries.GetValue()[i].chunkId, std::stoull(expected["id"].GetString(), nullptr, 16));
      EXPECT_EQ(entries.GetValue()[i].compressedSize, expected["compressed_size"].GetUint());
    }
  }
  // The second chunk, because its offset is not 0 and a wrong offset would show. It is also the
  // second chunk of a/b/c, the first file stored, whose chunks open the first bundle.
  const auto& chunk = layout_["bundles"][0]["chunks"][1];
  const std::string bundlePath =
      Path(std::string("out/bundles/") + layout_["bundles"][0]["id"].GetString() + ".bundle");
  // With a block size of 1, skip and count are in bytes.
  Tool({"/usr/bin/dd", "if=" + bundlePath, "of=" + Path("chunk.zst"), "bs=1", "status=none",
        "skip=" + std::to_string(chunk["offset"].GetUint()), "count=" + std::to_string(chunk["compressed_size"].GetUint())});
  Tool({"/usr/bin/zstd", "-q", "-d", "-f", Path("chunk.zst"), "-o", Path("chunk.bin")});
  const auto& slice = layout_["files"][0]["chunks"][1];
  EXPECT_EQ(ReadWholeFile(Path("chunk.bin")),
            ReadWholeFile(Path("tree/a/b/c")).substr(slice["offset"].GetUint(), slice["size"].GetUint()));
}

TEST_F(ReleaseBuilderTest, PatcherBundlesParseInTheBuilder) {
  // These need not be zstd frames: the builder's read-bundle command is asked for the table, not
  // for the content.
  const std::vector<uint8_t> a = {1, 2, 3}, b = {4};
  // Each entry gives the id, the uncompressed size and the compressed size. The compressed sizes 3
  // and 1 match the lengths of a and b.
  const std::vector<BundleEntry> entries = {{0xAB, 30, 3}, {0xCD, 1, 1}};
  // The spans point into a and b, which must live until the bundle is built.
  const std::vector<std::span<const uint8_t>> data = {a, b};
  const auto bytes = BuildBundle(0x42, entries, data);
  Write("patcher.bundle", std::string(bytes.begin(), bytes.end()));
  const ProcessRun run = Tool({"/usr/bin/python3", KEST_SOURCE_DIR "/tests/scripts/release_builder.py",
                               "read-bundle", Path("patcher.bundle")});
  EXPECT_NE(run.output.find(R"("id": "0000000000000042", "version": "1.0")"), std::string::npos) << run.output;
  // The offset is not part of the entries passed in: 3 is the size of the first chunk, so this
  // shows that the data lies back to back in entry order.
  EXPECT_NE(run.output.find(R"({"id": "00000000000000CD", "offset": 3, "compressed_size": 1, "uncompressed_size": 1})"),
            std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace Kest
