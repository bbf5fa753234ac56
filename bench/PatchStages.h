// The Resolver and Downloader stages as the patcher builds them, for the
// download benchmarks: 8 slots, one connection per host and client,
// HTTP/1.1, requests tried once, and a logger that receives every event.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "patcher/download/PatchDownloader.h"
#include "patcher/download/PatchResolver.h"
#include "patcher/pipeline/ChunkDownloader.h"

namespace Kest::Bench {

struct PatchStages {
  PatchDownloader::Options options;
  std::unique_ptr<PatchResolver> resolver;
  std::unique_ptr<PatchDownloader> downloader;

  PatchStages() {
    options.httpOptions.maxHostConnections = 1;
    options.httpOptions.certificateInfo = true;
    options.httpOptions.preferHttp2 = false;
    options.requestOptions.retries = 0;
    // Every event is built, as under the patcher's log sink.
    options.logger.callback = [](int, LogFields&, std::string&) {};
    options.logger.verbosity = 2;
    resolver = std::make_unique<PatchResolver>(
        PatchResolver::Options{60, options.logger},
        [](const std::string& host, const CancellationToken* token) {
          return ResolveHostAddresses(host, token, false);
        });
    downloader = std::make_unique<PatchDownloader>(
        CreateHttpClient,
        [r = resolver.get()](const std::string& host, uint32_t slot, const PatchResolver::DownloadStatus& status,
                             const CancellationToken* token) { return r->Resolve(host, slot, status, token); },
        options);
  }
  // The chunk downloader's download function: bundle ranges from `base`
  // through the Downloader stage.
  ChunkDownloader::DownloadFunction BundleRanges(const std::string& base) {
    return BundleRangeDownloads(*downloader, base);
  }

  ~PatchStages() {
    downloader.reset();
    resolver.reset();
  }
};

}  // namespace Kest::Bench
