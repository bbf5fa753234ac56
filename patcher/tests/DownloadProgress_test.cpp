// The downloader's events as the progress aggregator counts them, over an
// HTTP client that runs each transfer to its end inside Send: every data
// callback and the completion happen before Send returns, the order a fast
// server and a descheduled worker thread produce now and then.
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "patcher/ProgressAggregator.h"
#include "patcher/download/PatchDownloader.h"

namespace Kest {
namespace {

// Serves single-range requests of one bundle's bytes synchronously. The
// n-th attempt sends `sent[n]` bytes of the range (all when past the list)
// in blocks of `block` bytes.
class SynchronousClient final : public IHttpClient {
 public:
  SynchronousClient(const std::string& bundle, std::vector<uint64_t> sent, size_t block)
      : bundle_(bundle), sent_(std::move(sent)), block_(block) {}

  uint64_t Send(const HttpClient::Request& request) override {
    uint64_t first = 0;
    uint64_t last = 0;
    for (const auto& [name, value] : request.protocolHeaders) {
      if (name == "range") std::sscanf(value.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last);
    }
    const uint64_t attempt = attempts_++;
    const uint64_t size = last - first + 1;
    const uint64_t sent = attempt < sent_.size() ? std::min(sent_[attempt], size) : size;
    request.onResponseStart(206);
    request.onHeader("content-range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(last) + "/" +
                                          std::to_string(bundle_.size()));
    for (uint64_t done = 0; done < sent;) {
      const uint64_t length = std::min<uint64_t>(block_, sent - done);
      bool pause = false;
      if (!request.onData(bundle_.data() + first + done, length, pause)) break;
      done += length;
    }
    HttpClient::Response response;
    response.ok = true;
    response.status = 206;
    response.bytesDownloaded = sent;
    request.onComplete(response);
    return attempt + 1;
  }
  void Pause(uint64_t) override {}
  void Resume(uint64_t) override {}
  void Cancel(uint64_t) override {}

 private:
  const std::string& bundle_;
  const std::vector<uint64_t> sent_;
  const size_t block_;
  uint64_t attempts_ = 0;
};

TEST(DownloadProgressTest, RunEndsWithEveryReceivedByteCounted) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sent;  // per attempt, before the full ones
    uint64_t total;              // downloadedBytesTotal of the last report
  };
  const Case cases[] = {
      {"whole range at once", {}, 4096},
      {"cut short, then retried", {1500}, 4096 + 1500},
      {"nothing, then retried", {0}, 4096},
  };
  const std::string bundle(8192, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchLogSink sink = MakePatchLogSink(nullptr, 0);
    std::mutex mutex;
    std::vector<ProgressState> reports;
    ProgressAggregator aggregator(sink, ProgressConfiguration{[&](const ProgressState& state) {
                                          std::lock_guard<std::mutex> lock(mutex);
                                          reports.push_back(state);
                                        }});
    PatchDownloader::Options options;
    options.connectionCount = 1;
    options.requestOptions.retries = 1;
    options.requestOptions.minRetryDelay = 0.01;
    options.requestOptions.maxRetryDelay = 0.01;
    options.logger = sink.logger;
    aggregator.BeginUpdate(0, 0, 4096);
    {
      PatchDownloader downloader(
          [&](const HttpClient::Options&) {
            return std::make_unique<SynchronousClient>(bundle, c.sent, 1024);
          },
          [](const std::string&, uint32_t, const PatchResolver::DownloadStatus&,
             const CancellationToken*) { return MaybeType<Failure, std::string>("127.0.0.1"); },
          options);
      auto future = downloader.DownloadRanges("http://cdn.test", "bundles/0.bundle", {{100, 4096}},
                                              nullptr);
      ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      auto result = future.get();
      ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
      // Before the downloader returns its result, the last report is final.
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_FALSE(reports.empty());
      const ProgressState& last = reports.back();
      EXPECT_EQ(last.downloadedBytesTotal, c.total);
      EXPECT_EQ(last.downloadedBytesDone, c.total);
      EXPECT_DOUBLE_EQ(last.percentage, 100);
    }
    EXPECT_DOUBLE_EQ(aggregator.GetPercentage(), 100);
  }
}

}  // namespace
}  // namespace Kest
