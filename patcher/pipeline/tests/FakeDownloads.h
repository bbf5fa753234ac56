// A download function for ChunkDownloader tests: serves ranges of the
// bundle files of a TestRelease from memory, records every call, and can
// hold calls until the test answers them. Like the Downloader stage, it
// ends a held call with {Cancelled, "Cancelled"} soon after its token is
// set (unless told not to). Every call reports its progress, which only
// Deliver moves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "patcher/pipeline/ChunkDownloader.h"
#include "patcher/pipeline/tests/ChunkRelease.h"

namespace Kest::PipelineTesting {

class FakeDownloads {
 public:
  struct Call {
    std::string path;
    std::vector<BundleRange> ranges;
    const CancellationToken* token = nullptr;
    bool answered = false;
  };

  explicit FakeDownloads(const TestRelease& release);
  // Answers every held call with Cancelled.
  ~FakeDownloads();

  ChunkDownloader::DownloadFunction Function();

  // Held calls wait for Answer (or their token); others are answered at once.
  void SetHold(bool hold);
  // Whether held calls end once their token is set (default true).
  void SetEndCancelled(bool end);
  // The bytes served for `path` from now on.
  void SetFile(const std::string& path, std::vector<uint8_t> bytes);
  // Every call for `path` from now on fails with `failure`.
  void SetFailure(const std::string& path, const Failure& failure);

  std::vector<Call> Calls();
  size_t CallCount();
  // Waits (at most `timeoutMs`) until at least `count` calls were made.
  bool WaitForCalls(size_t count, int timeoutMs = 10000);
  // Answers held call `index` with the ranges' bytes, or with `failure`.
  void Answer(size_t index);
  void Answer(size_t index, const Failure& failure);
  // Places the first `bytes` bytes of held call `index`'s ranges (taken in
  // order, as one run) into its progress.
  void Deliver(size_t index, uint64_t bytes);

 private:
  // A call's progress, with buffers of its own.
  struct Progress : RangeProgress {
    explicit Progress(size_t ranges) : RangeProgress(ranges) {}
    ChunkDownloader::RangeBuffers owned;
  };

  ChunkDownloader::RangesResult Serve(const std::string& path, const std::vector<BundleRange>& ranges);
  void Sweep();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<uint8_t>> files_;
  std::map<std::string, Failure> failures_;
  std::vector<Call> calls_;
  std::map<size_t, std::promise<ChunkDownloader::RangesResult>> held_;  // by call index
  std::vector<std::shared_ptr<Progress>> progress_;                     // by call index
  bool hold_ = false;
  bool endCancelled_ = true;
  bool stop_ = false;
  std::thread sweeper_;
};

}  // namespace Kest::PipelineTesting
