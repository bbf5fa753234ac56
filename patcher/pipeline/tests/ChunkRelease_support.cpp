/*
 * Builds test releases in memory, from chunk specs to bundle files and a parsed manifest.
 * BuildRelease turns each ChunkSpec into a TestChunk, holding either a zstd frame from
 * CompressFrame or filler from RandomBytes, and records it twice: as an entry for its bundle file
 * and as a chunk of the manifest body. After the last bundle the body is serialised and parsed, so
 * tests work with what ReadManifest makes of it. The filler is seeded, so the same specs give the
 * same filler.
 */
#include "patcher/pipeline/tests/ChunkRelease.h"

#include <zstd.h>

#include <random>
#include <span>
#include <stdexcept>

#include "foundation/Format.h"
#include "patcher/manifest/tests/ManifestFixture.h"
#include "patcher/pipeline/ChunkId.h"
#include "patcher/seed/Bundle.h"

namespace Kest::PipelineTesting {

std::string TestBundle::Path() const { return Format("bundles/%1$016llX.bundle", id); }

std::vector<const TestChunk*> TestRelease::Chunks() const {
  // The pointers lead into this release's own vectors, so they hold only while it lives and those
  // vectors stay unchanged.
  std::vector<const TestChunk*> all;
  for (const TestBundle& bundle : bundles) {
    for (const TestChunk& chunk : bundle.chunks) all.push_back(&chunk);
  }
  return all;
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

std::vector<uint8_t> TextLikeBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size;) {
    const uint8_t value = static_cast<uint8_t>('a' + random() % 26);
    // Runs are 1 to 32 bytes long; the check on `i` cuts the last one so that exactly `size` bytes
    // are written.
    for (size_t run = 1 + random() % 32; run > 0 && i < size; --run) bytes[i++] = value;
  }
  return bytes;
}

std::vector<uint8_t> CompressFrame(const std::vector<uint8_t>& data) {
  // The bound covers the worst case, so incompressible data fits too; the buffer is trimmed to the
  // real frame size below.
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  const size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

TestRelease BuildRelease(const std::vector<std::vector<ChunkSpec>>& bundles, uint8_t hashType,
                         uint64_t firstBundleId) {
  using namespace ManifestTesting;
  TestRelease release;
  BodySpec body;
  body.bundles.emplace();
  body.tags.emplace();
  body.files.emplace();
  body.directories = std::vector<DirectorySpec>{{0, 0, ""}};
  body.keys.emplace();
  body.chunkingParameterSets = std::vector<ParamsSpec>{{0, hashType, 1024, 65536, 1 << 24}};
  // Counts on across bundles, so no two raw chunks of a release share an id.
  uint64_t rawId = 0xA000000000000001;
  for (size_t b = 0; b < bundles.size(); ++b) {
    TestBundle bundle;
    bundle.id = firstBundleId + b;
    BundleSpec bundleSpec{bundle.id, {}};
    std::vector<BundleEntry> entries;
    std::vector<std::span<const uint8_t>> stored;
    uint32_t offset = 0;
    for (const ChunkSpec& spec : bundles[b]) {
      TestChunk chunk;
      uint32_t uncompressedSize = 0;
      if (spec.rawSize != 0) {
        chunk.id = rawId++;
        chunk.stored = RandomBytes(spec.rawSize, static_cast<uint32_t>(chunk.id));
        // A made-up size: 100 stored bytes are declared as 200 uncompressed.
        uncompressedSize = spec.rawSize * 2;
      } else {
        chunk.data = spec.data;
        chunk.id = ComputeChunkId(spec.data.data(), static_cast<uint32_t>(spec.data.size()), hashType);
        chunk.stored = CompressFrame(spec.data);
        uncompressedSize = static_cast<uint32_t>(spec.data.size());
      }
      chunk.offset = offset;
      offset += static_cast<uint32_t>(chunk.stored.size());
      // The two lists take the sizes in opposite order: stored size first here, uncompressed size
      // first in the bundle entry.
      bundleSpec.chunks.push_back({chunk.id, static_cast<uint32_t>(chunk.stored.size()), uncompressedSize});
      entries.push_back({chunk.id, uncompressedSize, static_cast<uint32_t>(chunk.stored.size())});
      bundle.chunks.push_back(std::move(chunk));
    }
    for (const TestChunk& chunk : bundle.chunks) stored.emplace_back(chunk.stored);
    bundle.file = BuildBundle(bundle.id, entries, stored);
    body.bundles->push_back(std::move(bundleSpec));
    release.bundles.push_back(std::move(bundle));
  }
  const std::vector<uint8_t> file = BuildManifestFile(BuildBody(body));
  auto manifest = ReadManifest(file.data(), file.size(), nullptr);
  if (manifest.IsFailure()) throw std::runtime_error(manifest.GetFailure().GetMessage());
  release.manifest = std::move(manifest.GetValue());
  return release;
}

}  // namespace Kest::PipelineTesting
