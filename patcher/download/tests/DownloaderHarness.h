// A Resolver and a Downloader stage as the patcher builds them, with a
// recording logger, for the download and manifest tests (with the readers of
// nginx's access log). Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/download/PatchDownloader.h"
#include "patcher/download/PatchResolver.h"
#include "tests/NginxAccessLog.h"

namespace Kest::Testing {

class DownloaderHarness {
 public:
  using Configure = std::function<void(PatchDownloader::Options&)>;

  // `lookup` empty: the system's lookup. Requests are tried once unless
  // `configure` says otherwise.
  explicit DownloaderHarness(const Configure& configure = nullptr,
                             PatchResolver::LookupFunction lookup = nullptr) {
    options.httpOptions.maxHostConnections = 1;
    options.httpOptions.certificateInfo = true;
    options.httpOptions.preferHttp2 = false;
    options.requestOptions.retries = 0;
    options.requestOptions.minRetryDelay = 0.05;
    options.logger.callback = log.Callback();
    options.logger.verbosity = 2;
    if (configure) configure(options);
    if (!lookup) {
      lookup = [](const std::string& host, const CancellationToken* token) {
        return ResolveHostAddresses(host, token, false);
      };
    }
    resolver = std::make_unique<PatchResolver>(PatchResolver::Options{60, options.logger},
                                               std::move(lookup));
    downloader = std::make_unique<PatchDownloader>(
        CreateHttpClient,
        [r = resolver.get()](const std::string& host, uint32_t slot,
                             const PatchResolver::DownloadStatus& status,
                             const CancellationToken* token) {
          return r->Resolve(host, slot, status, token);
        },
        options);
  }
  ~DownloaderHarness() {
    downloader.reset();
    resolver.reset();
  }

  // A future's value; the test ends when it is not ready in time.
  template <class T>
  static T Get(std::future<T>& future, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    if (future.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "download not completed in time";
      std::abort();
    }
    return future.get();
  }

  PatchDownloader::FileResult File(const std::string& base, const std::string& path,
                                   const CancellationToken* token = nullptr) {
    auto future = downloader->DownloadFile(base, path, token);
    return Get(future);
  }

  // Records of structured events of that name, in order.
  std::vector<PatcherTesting::LogRecord> Events(const std::string& name) const {
    std::vector<PatcherTesting::LogRecord> found;
    for (auto& record : log.Records()) {
      if (PatcherTesting::DescribeField(record.fields, kEventNameField) == "5:" + name) {
        found.push_back(std::move(record));
      }
    }
    return found;
  }
  // Waits up to timeoutMs for `count` such events.
  bool WaitForEvents(const std::string& name, size_t count, int timeoutMs) const {
    return WaitUntil([&] { return Events(name).size() >= count; }, timeoutMs);
  }
  // Waits up to timeoutMs for a message holding `text`.
  bool WaitForMessage(const std::string& text, int timeoutMs) const {
    return WaitUntil([&] { return Messages().find(text) != std::string::npos; }, timeoutMs);
  }
  static bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Every message, one per line.
  std::string Messages() const {
    std::string text;
    for (const auto& record : log.Records()) text += record.message + "\n";
    return text;
  }

  PatcherTesting::RecordingCallback log;
  PatchDownloader::Options options;
  std::unique_ptr<PatchResolver> resolver;
  std::unique_ptr<PatchDownloader> downloader;
};

}  // namespace Kest::Testing
