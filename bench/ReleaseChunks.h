// A release manifest file read for the chunk benchmarks, with every chunk's
// id and uncompressed size in bundle order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "patcher/manifest/Manifest.h"

namespace Kest::Bench {

struct ReleaseChunks {
  std::unique_ptr<Manifest> manifest;
  std::vector<uint64_t> ids;
  std::vector<uint32_t> sizes;
};

// Null manifest (after a message on standard error) when the file does not
// read as a manifest.
inline ReleaseChunks ReadReleaseChunks(const std::string& path) {
  ReleaseChunks release;
  std::ifstream file(path, std::ios::binary);
  std::stringstream stream;
  stream << file.rdbuf();
  const std::string bytes = stream.str();
  auto read = ReadManifest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nullptr);
  if (read.IsFailure()) {
    std::fprintf(stderr, "manifest: %s\n", read.GetFailure().GetMessage());
    return release;
  }
  release.manifest = std::move(read.GetValue());
  for (const ManifestBundle* bundle : release.manifest->Bundles()) {
    for (const ManifestChunk* chunk : *bundle->chunks()) {
      release.ids.push_back(chunk->id());
      release.sizes.push_back(chunk->uncompressed_size());
    }
  }
  return release;
}

}  // namespace Kest::Bench
