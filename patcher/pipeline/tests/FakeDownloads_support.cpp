/*
 * Answers download calls from a map of files, at once or when the test says so. Function makes a
 * promise and a progress object for each call and files both under the call's index in calls_; a
 * held promise stays in held_ until Answer, the sweeper thread or the destructor sets it and
 * removes it, so each is set once. Serve picks the bytes or the failure at the moment of
 * answering. mutex_ guards the shared state, and Serve counts on its caller to hold it.
 */
#include "patcher/pipeline/tests/FakeDownloads.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "patcher/base/FailureCode.h"

namespace Kest::PipelineTesting {

FakeDownloads::FakeDownloads(const TestRelease& release) {
  // Filled before the sweeper starts, so no lock is needed yet.
  for (const TestBundle& bundle : release.bundles) files_[bundle.Path()] = bundle.file;
  sweeper_ = std::thread([this] { Sweep(); });
}

FakeDownloads::~FakeDownloads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    for (auto& [index, promise] : held_) promise.set_value(MakeCancelledFailure());
    held_.clear();
  }
  changed_.notify_all();
  // Joined with the lock released, because Sweep must take mutex_ again to leave its wait and see
  // stop_.
  sweeper_.join();
}

void FakeDownloads::Sweep() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // A poll about every 5 ms: cancelling a token does not signal changed_. The token of a held
    // call must therefore stay valid until the call is answered.
    changed_.wait_for(lock, std::chrono::milliseconds(5));
    if (!endCancelled_) continue;
    for (auto it = held_.begin(); it != held_.end();) {
      if (calls_[it->first].token != nullptr && calls_[it->first].token->IsCancelled()) {
        calls_[it->first].answered = true;
        it->second.set_value(MakeCancelledFailure());
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

ChunkDownloader::DownloadFunction FakeDownloads::Function() {
  // Captures `this`, so the returned function must not be called after the fake is gone.
  return [this](const std::string& path, const std::vector<BundleRange>& ranges, const CancellationToken* token,
                std::shared_ptr<const RangeProgress>* progress) {
    std::promise<ChunkDownloader::RangesResult> promise;
    auto future = promise.get_future();
    auto own = std::make_shared<Progress>(ranges.size());
    for (const BundleRange& range : ranges) {
      // Bytes not delivered yet are not zero, so a chunk taken early shows.
      own->owned.push_back(std::make_unique_for_overwrite<char[]>(range.length));
      std::memset(own->owned.back().get(), 0xAA, range.length);
      own->buffers.push_back(own->owned.back().get());
    }
    *progress = own;
    // One lock spans both pushes and the hold, so calls_, progress_ and held_ agree on the index
    // even when calls come from several threads.
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.push_back(std::move(own));
    calls_.push_back({path, ranges, token, !hold_});
    if (hold_) {
      held_.emplace(calls_.size() - 1, std::move(promise));
    } else {
      promise.set_value(Serve(path, ranges));
    }
    changed_.notify_all();
    return future;
  };
}

ChunkDownloader::RangesResult FakeDownloads::Serve(const std::string& path, const std::vector<BundleRange>& ranges) {
  if (auto failure = failures_.find(path); failure != failures_.end()) return failure->second;
  auto file = files_.find(path);
  if (file == files_.end()) return Failure(FailureCode::DownloaderClientError, "HTTP 404");
  ChunkDownloader::RangeBuffers buffers;
  for (const BundleRange& range : ranges) {
    // Added in 64 bits so that a large offset cannot wrap. In a file of 100 bytes, offset 90 with
    // length 10 passes and length 11 fails the whole call.
    if (uint64_t{range.offset} + range.length > file->second.size()) {
      return Failure(FailureCode::DownloaderServerError, "range past the end");
    }
    buffers.push_back(std::make_unique<char[]>(range.length));
    std::memcpy(buffers.back().get(), file->second.data() + range.offset, range.length);
  }
  return buffers;
}

// `bytes` is a total from the start, not an increment. With ranges of 10 and 20 bytes, 15 fills 10
// and 5; a later 25 adds only 10 more to the second range, and a smaller total changes nothing.
void FakeDownloads::Deliver(size_t index, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_.count(index) == 0) return;
  const std::vector<uint8_t>& file = files_.at(calls_[index].path);
  Progress& progress = *progress_[index];
  for (size_t i = 0; i < calls_[index].ranges.size() && bytes > 0; ++i) {
    const BundleRange& range = calls_[index].ranges[i];
    const uint64_t n = std::min<uint64_t>(bytes, range.length);
    const uint64_t from = progress.filled[i].load(std::memory_order_relaxed);
    if (n > from) {
      std::memcpy(progress.owned[i].get() + from, file.data() + range.offset + from, n - from);
      // Stored after the copy with release order, so a reader that loads the count with acquire
      // also sees the bytes it covers.
      progress.filled[i].store(n, std::memory_order_release);
    }
    bytes -= n;
  }
}

void FakeDownloads::SetHold(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = hold;
}

void FakeDownloads::SetEndCancelled(bool end) {
  std::lock_guard<std::mutex> lock(mutex_);
  endCancelled_ = end;
}

void FakeDownloads::SetFile(const std::string& path, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Also reaches calls already held, since their bytes are looked up when they are answered.
  files_[path] = std::move(bytes);
}

void FakeDownloads::SetFailure(const std::string& path, const Failure& failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[path] = failure;
}

std::vector<FakeDownloads::Call> FakeDownloads::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t FakeDownloads::CallCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.size();
}

bool FakeDownloads::WaitForCalls(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return calls_.size() >= count; });
}

void FakeDownloads::Answer(size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto held = held_.find(index);
  // Does nothing for a call that was never held or has already ended, for instance through its
  // token.
  if (held == held_.end()) return;
  calls_[index].answered = true;
  held->second.set_value(Serve(calls_[index].path, calls_[index].ranges));
  held_.erase(held);
}

void FakeDownloads::Answer(size_t index, const Failure& failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto held = held_.find(index);
  if (held == held_.end()) return;
  calls_[index].answered = true;
  held->second.set_value(failure);
  held_.erase(held);
}

}  // namespace Kest::PipelineTesting
