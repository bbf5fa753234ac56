// Chunk identities: a 64-bit id computed from a chunk's uncompressed bytes
// by the hash type (the chunking parameter set's version). Pure functions;
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kest {

// Hash type 1: SHA-512, 2: SHA-256, any other: PBKDF2-HMAC-SHA-256 of the
// SHA-256 digest (empty salt, 32 iterations, 8 bytes). The id is the first
// eight bytes of the result, little-endian.
uint64_t ComputeChunkId(const void* data, uint32_t size, uint8_t hashType);

// PBKDF2 with HMAC-SHA-256 (RFC 8018): fills `output` with `outputLength`
// derived bytes. Nothing is written for a length of 0.
void Pbkdf2HmacSha256(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                      uint32_t iterations, uint8_t* output, size_t outputLength);

}  // namespace Kest
