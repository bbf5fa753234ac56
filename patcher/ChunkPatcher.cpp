/*
 * Wires up the parts that runs of a ChunkPatcher share and takes them down again. The constructor
 * makes the log sink first, since the progress aggregator takes its event router and the stages
 * take its logger, then the resolver, then the downloader, which calls the resolver. A run passes
 * CheckRunInputs before it sends a request, and NewInstallContext hands it settings whose
 * callbacks lead back to the aggregator.
 */
#include "patcher/ChunkPatcher.h"

#include <openssl/x509.h>

#include <utility>

#include "patcher/ManifestUrl.h"
#include "patcher/download/HttpClientAdapter.h"

namespace Kest {

namespace {

constexpr uint8_t kConnectionSlots = 8;
constexpr uint32_t kResolverRefreshSeconds = 60;

DownloaderRequestOptions MakeRequestOptions(const ChunkPatcher::Options& options) {
  DownloaderRequestOptions request;
  request.headers = options.headers;
  request.connectTimeout = options.connectTimeout;
  request.maxDownloadSpeed = options.maxDownloadSpeed;
  request.receiveBufferSize = options.receiveBufferSize;
  request.retries = options.retries;
  request.minRetryDelay = options.minRetryDelay;
  request.maxRetryDelay = options.maxRetryDelay;
  request.fileTimeoutSeconds = options.fileTimeout;
  return request;
}

}  // namespace

// Copies the pointers and raises each count, so the destructor's X509_free gives back exactly the
// references taken here. Entries must not be null.
ChunkPatcher::CertificateReferences::CertificateReferences(const std::vector<X509*>& list)
    : certificates(list) {
  for (X509* certificate : certificates) X509_up_ref(certificate);
}

ChunkPatcher::CertificateReferences::~CertificateReferences() {
  for (X509* certificate : certificates) X509_free(certificate);
}

ChunkPatcher::ChunkPatcher(FileSystem& fileSystem, const Options& options)
    : certificates_(options.trustedCaCertificates),
      options_(options),
      fileSystem_(fileSystem),
      logger_(options.logger) {
  PatchLogSink sink = MakePatchLogSink(options_.logger.callback, options_.logger.verbosity);
  progress_ = std::make_unique<ProgressAggregator>(
      sink, ProgressConfiguration{options_.progressCallback, 1.0, 1.0, 20.0});
  // Replaces the caller's logger set in the initializer list. It must happen before the resolver
  // and downloader are built, because both are given logger_.
  logger_ = std::move(sink.logger);

  resolver_ = std::make_unique<PatchResolver>(
      PatchResolver::Options{kResolverRefreshSeconds, logger_},
      [](const std::string& host, const CancellationToken* token) {
        return ResolveHostAddresses(host, token, false);
      });

  // The stage is built on the options inside the holder, so they live on the heap together: moving
  // the holder into downloader_ leaves their address unchanged.
  auto holder = std::make_unique<DownloaderHolder>();
  PatchDownloader::Options& settings = holder->options;
  settings.connectionCount = kConnectionSlots;
  // Without a key nothing vouches for what a plain-HTTP answer carries.
  if (options_.manifestVerificationKey != nullptr) settings.plainHttpHosts = options_.plainHttpHosts;
  settings.httpOptions.extraCaCertificates = certificates_.certificates;
  settings.httpOptions.maxHostConnections = 1;
  settings.httpOptions.certificateInfo = true;
  settings.httpOptions.preferHttp2 = false;
  settings.requestOptions = MakeRequestOptions(options_);
  settings.logger = logger_;
  // The downloader's resolve callback keeps this plain pointer, so the resolver must outlive the
  // downloader's work.
  PatchResolver* resolver = resolver_.get();
  holder->stage = std::make_unique<PatchDownloader>(
      [](const HttpClient::Options& httpOptions) { return CreateHttpClient(httpOptions); },
      [resolver](const std::string& host, uint32_t slot, const PatchResolver::DownloadStatus& status,
                 const CancellationToken* token) { return resolver->Resolve(host, slot, status, token); },
      holder->options);
  downloader_ = std::move(holder);
}

// The downloader goes first because its callback calls the resolver. The aggregator goes last,
// once both stages have stopped.
ChunkPatcher::~ChunkPatcher() {
  downloader_->stage->Stop();
  downloader_.reset();
  resolver_->Stop();
  resolver_.reset();
  progress_.reset();
}

// The warning comes before the URL checks, so a run refused for its URL has still warned. The
// manifest URL's failure wins over the bundle URL's.
MaybeType<Failure, void> ChunkPatcher::CheckRunInputs(const std::string& manifestUrl,
                                                      const std::string& bundleBaseUrl) const {
  if (options_.manifestVerificationKey == nullptr) {
    if (!options_.allowUnsignedManifests) {
      return Failure("Release manifests can't be verified: no verification key");
    }
    logger_.Log(kPatchLogWarning, PatchLogger::NewFields(), "Release manifest signatures are not checked");
  }
  auto checked = CheckManifestUrl(manifestUrl);
  if (checked.IsFailure() || bundleBaseUrl.empty()) return checked;
  return CheckManifestUrl(bundleBaseUrl);
}

// The callbacks hold a plain pointer to the aggregator, so the context must not outlive this
// object. The run itself still has to set download, manifest and rechunk.
InstallContext ChunkPatcher::NewInstallContext(const std::set<std::string>& tags) {
  InstallContext context;
  context.database.logger = logger_;
  context.planner.tags = tags;
  context.planner.logger = logger_;
  context.executor.logger = logger_;
  ProgressAggregator* progress = progress_.get();
  context.planTotals = [progress](uint64_t existing, uint64_t write, uint64_t download) {
    progress->BeginUpdate(existing, write, download);
  };
  context.chunkingProgress = [progress](uint64_t totalBytes, uint64_t totalFiles) {
    progress->BeginChunking(totalBytes, totalFiles);
  };
  context.chunkCacheDirectory = options_.chunkCacheDirectory;
  context.logger = logger_;
  context.fileSystem = &fileSystem_;
  return context;
}

}  // namespace Kest
