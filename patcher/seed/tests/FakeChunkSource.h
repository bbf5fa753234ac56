// A chunk source for the seeding tests: serves chunk bytes from memory by
// id, records every call, and can hold its futures until the test lets
// them go. An id it does not know gets {CorruptData, "Unknown chunk"}.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/pipeline/ChunkCodec.h"

namespace Kest::SeedTesting {

class FakeChunkSource {
 public:
  // Completes every held future with Cancelled.
  ~FakeChunkSource();

  void Add(uint64_t id, std::vector<uint8_t> bytes);
  // Held calls complete on Release (or destruction); others at once.
  void SetHold(bool hold);
  void Release();

  ChunkSourceFunction Function();

  std::vector<std::vector<uint64_t>> Calls();
  std::vector<uint8_t> LastPriorities();
  // Bytes of every chunk asked for so far.
  uint64_t RequestedBytes();

 private:
  std::vector<ChunkFuture> Serve(std::span<const uint64_t> ids, uint8_t priority);
  StageResult<ChunkBuffer> Chunk(uint64_t id);

  std::mutex mutex_;
  std::map<uint64_t, std::vector<uint8_t>> chunks_;
  std::vector<std::vector<uint64_t>> calls_;
  std::vector<uint8_t> priorities_;
  uint64_t requestedBytes_ = 0;
  bool hold_ = false;
  std::vector<std::pair<uint64_t, StagePromise<ChunkBuffer>>> held_;
};

// The records of `log` that are the event `name`.
std::vector<PatcherTesting::LogRecord> EventsNamed(const PatcherTesting::RecordingCallback& log,
                                                   const std::string& name);

// The messages of the warnings in `log`.
std::vector<std::string> Warnings(const PatcherTesting::RecordingCallback& log);

}  // namespace Kest::SeedTesting
