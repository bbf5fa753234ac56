// A release built in memory for the chunk stages' tests: bundles of chunks
// with their zstd frames, ids by the default set's hash type, the bundle
// files' bytes, and the manifest read back through ReadManifest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "patcher/manifest/Manifest.h"

namespace Kest::PipelineTesting {

// One chunk to build: `data` is compressed into a zstd frame; with
// `rawSize` non-zero the stored bytes are instead `rawSize` arbitrary bytes
// (no frame) under a made-up id, for tests that never decompress.
struct ChunkSpec {
  std::vector<uint8_t> data;
  uint32_t rawSize = 0;
};

struct TestChunk {
  uint64_t id = 0;
  std::vector<uint8_t> data;    // uncompressed (empty for raw chunks)
  std::vector<uint8_t> stored;  // the bytes in the bundle
  uint32_t offset = 0;          // in the bundle file
};

struct TestBundle {
  uint64_t id = 0;
  std::vector<TestChunk> chunks;
  std::vector<uint8_t> file;  // the whole bundle file
  std::string Path() const;   // "bundles/%016llX.bundle"
};

struct TestRelease {
  std::vector<TestBundle> bundles;
  std::unique_ptr<Manifest> manifest;
  // Every chunk in bundle order.
  std::vector<const TestChunk*> Chunks() const;
};

// Bundles get ids firstBundleId, firstBundleId + 1, ...
TestRelease BuildRelease(const std::vector<std::vector<ChunkSpec>>& bundles, uint8_t hashType = 2,
                         uint64_t firstBundleId = 0x1F);

// `size` pseudo-random bytes of a seed; the same seed gives the same bytes.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed);

// Compressible bytes: runs of the seed's random bytes.
std::vector<uint8_t> TextLikeBytes(size_t size, uint32_t seed);

// A zstd frame of `data` (content size declared).
std::vector<uint8_t> CompressFrame(const std::vector<uint8_t>& data);

}  // namespace Kest::PipelineTesting
