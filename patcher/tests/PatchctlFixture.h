// Helpers of the tests that run patchctl against releases of the release
// builder: random file contents, files with their folders, counting lines
// in an output, the signing pair a test makes for its releases and the
// release builder's run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/PeerProcess.h"

namespace Kest::PatchctlTesting {

// `size` bytes of a fixed-seed random stream.
inline std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(engine());
  return bytes;
}

// Writes `bytes` to `path`, making its folders.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// How often `what` occurs in `text` (overlaps counted).
inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A new RSA-2048 pair: the private key to sign with, the public one for
// patchctl's --key.
inline Testing::ProcessRun MakeSigningPair(const std::string& privatePem, const std::string& publicPem) {
  return Testing::RunProcess({"/bin/sh", "-c",
                              "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + privatePem +
                                  " 2>/dev/null && openssl pkey -in " + privatePem + " -pubout -out " + publicPem},
                             30000);
}

// Runs the release builder on `tree` as `folder`/desc.json describes it,
// signing with `folder`/key.pem, into the server root `out`; the layout goes
// to `folder`/layout.json. The output starts with the release id (16 hex
// digits).
inline Testing::ProcessRun BuildRelease(const std::string& folder, const std::string& tree, const std::string& out,
                                        int chunksPerBundle) {
  return Testing::RunProcess({"/usr/bin/python3", KEST_SOURCE_DIR "/tests/scripts/release_builder.py", "build",
                              "--tree", tree, "--description", folder + "/desc.json", "--out", out, "--schema",
                              KEST_MANIFEST_SCHEMA, "--key", folder + "/key.pem", "--layout", folder + "/layout.json",
                              "--chunks-per-bundle", std::to_string(chunksPerBundle)},
                             120000);
}

}  // namespace Kest::PatchctlTesting
