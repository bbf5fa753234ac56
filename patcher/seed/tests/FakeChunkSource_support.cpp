/*
 * Serves chunks from a map and keeps a record of what was asked. Serve notes the call under the
 * mutex, then gives each id a promise that is completed at once from Chunk or parked in held_
 * until Release. One mutex guards all the state, and Chunk takes it too, so Chunk must be called
 * without it.
 */
#include "patcher/seed/tests/FakeChunkSource.h"

#include "patcher/base/FailureCode.h"

namespace Kest::SeedTesting {

// Cancelling keeps a consumer from waiting on a future that nobody will complete.
FakeChunkSource::~FakeChunkSource() {
  for (auto& [id, promise] : held_) promise.Cancel();
}

void FakeChunkSource::Add(uint64_t id, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  chunks_[id] = std::move(bytes);
}

// Affects later calls; promises already parked stay parked until Release.
void FakeChunkSource::SetHold(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = hold;
}

void FakeChunkSource::Release() {
  std::vector<std::pair<uint64_t, StagePromise<ChunkBuffer>>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out under the lock and completed after it, because Chunk locks the same mutex, which
    // is not recursive.
    held.swap(held_);
  }
  for (auto& [id, promise] : held) promise.Complete(Chunk(id));
}

ChunkSourceFunction FakeChunkSource::Function() {
  // The function keeps a plain pointer to this source, which has to outlive it.
  return [this](std::span<const uint64_t> ids, uint8_t priority) { return Serve(ids, priority); };
}

std::vector<std::vector<uint64_t>> FakeChunkSource::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// One priority per call, in the same order as Calls().
std::vector<uint8_t> FakeChunkSource::LastPriorities() {
  std::lock_guard<std::mutex> lock(mutex_);
  return priorities_;
}

// Counted when asked, not when delivered: an id asked twice counts twice, and an unknown id adds
// nothing.
uint64_t FakeChunkSource::RequestedBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requestedBytes_;
}

StageResult<ChunkBuffer> FakeChunkSource::Chunk(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = chunks_.find(id);
  if (found == chunks_.end()) return Failure(FailureCode::CorruptData, "Unknown chunk");
  return CopyChunk(found->second.data(), static_cast<uint32_t>(found->second.size()));
}

std::vector<ChunkFuture> FakeChunkSource::Serve(std::span<const uint64_t> ids, uint8_t priority) {
  std::vector<ChunkFuture> futures;
  bool hold;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.emplace_back(ids.begin(), ids.end());
    priorities_.push_back(priority);
    for (const uint64_t id : ids) {
      const auto found = chunks_.find(id);
      if (found != chunks_.end()) requestedBytes_ += found->second.size();
    }
    // Read once, so that one call is held or served as a whole.
    hold = hold_;
  }
  for (const uint64_t id : ids) {
    StagePromise<ChunkBuffer> promise;
    // Taken before the promise may be moved into held_.
    futures.push_back(promise.GetFuture());
    if (hold) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.emplace_back(id, std::move(promise));
    } else {
      promise.Complete(Chunk(id));
    }
  }
  return futures;
}

std::vector<PatcherTesting::LogRecord> EventsNamed(const PatcherTesting::RecordingCallback& log,
                                                   const std::string& name) {
  std::vector<PatcherTesting::LogRecord> found;
  for (auto& record : log.Records()) {
    // The described field carries a "5:" prefix before its text, so the name is compared with it.
    if (PatcherTesting::DescribeField(record.fields, kEventNameField) == "5:" + name) found.push_back(record);
  }
  return found;
}

std::vector<std::string> Warnings(const PatcherTesting::RecordingCallback& log) {
  std::vector<std::string> messages;
  for (const auto& record : log.Records()) {
    if (record.level == kPatchLogWarning) messages.push_back(record.message);
  }
  return messages;
}

}  // namespace Kest::SeedTesting
