// patchctl install --manifest-url URL --manifest FILE --root DIR --db FILE
//                  --key PEM [--bundle-url URL] [--tags T ...] [--ignore P ...]
//                  [--retries N] [--verbosity N]
//
// Loads the release manifest (the local copy when it is the release's, else
// a download), plans the update of the install root against the patch
// database and executes the plan, downloading chunks from the bundle base.
// Every log record and event is one JSON line on stdout:
// {"level":N,"message":"...","fields":{...}}. Exits 0 on success, 1 on
// failure (the failure is the last line, with "failureCode_int"), 2 on bad
// arguments. The chunk cache file goes to $TMPDIR.
#include <openssl/evp.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/Crypto.h"
#include "patcher/ReleaseLocations.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/Path.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/download/HttpClientAdapter.h"
#include "patcher/download/PatchDownloader.h"
#include "patcher/download/PatchResolver.h"
#include "patcher/install/PlanExecutor.h"
#include "patcher/install/UpdatePlan.h"
#include "patcher/manifest/ManifestLoader.h"
#include "patcher/pipeline/ChunkCache.h"
#include "patcher/pipeline/ChunkDownloader.h"
#include "services/JsonEscape.h"

namespace Kest {
namespace {

struct Arguments {
  std::string manifestUrl;
  std::string manifestPath;
  std::string root;
  std::string database;
  std::string key;
  std::string bundleUrl;
  std::set<std::string> tags;
  std::vector<std::string> ignored;  // taken for the install flow; no effect yet
  int32_t retries = 3;
  int32_t verbosity = 0;
};

int Usage(const char* problem) {
  std::fprintf(stderr,
               "patchctl: %s\nusage: patchctl install --manifest-url URL --manifest FILE --root DIR --db FILE "
               "--key PEM [--bundle-url URL] [--tags T ...] [--ignore P ...] [--retries N] [--verbosity N]\n",
               problem);
  return 2;
}

bool ParseInt(const char* text, int32_t& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < -1 || value > 1000000) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// False with a message on a bad command line.
bool Parse(int argc, char** argv, Arguments& args, std::string& problem) {
  if (argc < 2 || std::strcmp(argv[1], "install") != 0) {
    problem = "unknown or missing subcommand";
    return false;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    auto values = [&](auto&& add) {
      bool any = false;
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
        add(std::string(argv[++i]));
        any = true;
      }
      return any;
    };
    std::string number;
    bool ok = true;
    if (option == "--manifest-url") ok = value(args.manifestUrl);
    else if (option == "--manifest") ok = value(args.manifestPath);
    else if (option == "--root") ok = value(args.root);
    else if (option == "--db") ok = value(args.database);
    else if (option == "--key") ok = value(args.key);
    else if (option == "--bundle-url") ok = value(args.bundleUrl);
    else if (option == "--tags") ok = values([&](std::string t) { args.tags.insert(std::move(t)); });
    else if (option == "--ignore") ok = values([&](std::string p) { args.ignored.push_back(std::move(p)); });
    else if (option == "--retries") ok = value(number) && ParseInt(number.c_str(), args.retries);
    else if (option == "--verbosity") ok = value(number) && ParseInt(number.c_str(), args.verbosity) && args.verbosity >= 0;
    else {
      problem = "unknown option " + option;
      return false;
    }
    if (!ok) {
      problem = "bad or missing value for " + option;
      return false;
    }
  }
  for (const auto* required : {&args.manifestUrl, &args.manifestPath, &args.root, &args.database, &args.key}) {
    if (required->empty()) {
      problem = "--manifest-url, --manifest, --root, --db and --key are required";
      return false;
    }
  }
  return true;
}

void AppendField(std::string& out, const StructuredLogging::Field& field) {
  char number[32];
  switch (field.kind) {
    case StructuredLogging::kFieldBool:
      out += field.AsBool() ? "true" : "false";
      return;
    case StructuredLogging::kFieldSigned:
      std::snprintf(number, sizeof number, "%" PRId64, field.AsSigned());
      break;
    case StructuredLogging::kFieldUnsigned:
      std::snprintf(number, sizeof number, "%" PRIu64, field.AsUnsigned());
      break;
    case StructuredLogging::kFieldDouble:
      std::snprintf(number, sizeof number, "%.17g", field.AsDouble());
      break;
    case StructuredLogging::kFieldText:
      AppendJsonString(out, field.text);
      return;
    default:
      out += "null";
      return;
  }
  out += number;
}

// Prints one JSON line per record whose verbosity the caller asked for.
PatchLogger MakeLogger(int32_t verbosity) {
  auto mutex = std::make_shared<std::mutex>();
  PatchLogger logger;
  logger.verbosity = verbosity;
  logger.callback = [mutex, verbosity](int level, LogFields& fields, std::string& message) {
    const auto found = fields.find(kVerbosityField);
    if (found != fields.end() && found->second.AsSigned() > verbosity) return;
    std::string line = "{\"level\":" + std::to_string(level) + ",\"message\":";
    AppendJsonString(line, message);
    line += ",\"fields\":{";
    bool first = true;
    for (const auto& [name, field] : fields) {
      if (!first) line += ",";
      first = false;
      AppendJsonString(line, name);
      line += ":";
      AppendField(line, field);
    }
    line += "}}\n";
    std::lock_guard<std::mutex> lock(*mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  return logger;
}

MaybeType<Failure, void> Install(const Arguments& args, const PatchLogger& logger) {
  auto locations = DeriveReleaseLocations(args.manifestUrl, args.bundleUrl);
  if (locations.IsFailure()) return std::move(locations.GetFailure());
  const ReleaseLocations& where = locations.GetValue();

  EVP_PKEY* key = ReadPemPublicKey(args.key);
  if (key == nullptr) return Failure("Error reading verification key {path}", args.key);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyOwner(key, EVP_PKEY_free);

  const std::string root = Path::MakeAbsolute(args.root);
  PosixFileSystem::Options fsOptions;
  fsOptions.confinedRoots = {root};
  PosixFileSystem fileSystem(fsOptions);

  PatchDownloader::Options downloaderOptions;
  downloaderOptions.requestOptions.retries = args.retries;
  downloaderOptions.logger = logger;
  PatchResolver resolver(PatchResolver::Options{60, logger}, [](const std::string& host, const CancellationToken* token) {
    return ResolveHostAddresses(host, token, false);
  });
  PatchDownloader downloader(
      CreateHttpClient,
      [&resolver](const std::string& host, uint32_t slot, const PatchResolver::DownloadStatus& status,
                  const CancellationToken* token) { return resolver.Resolve(host, slot, status, token); },
      downloaderOptions);

  ManifestLoader::Settings loaderSettings;
  loaderSettings.verificationKey = key;
  loaderSettings.logger = logger;
  ManifestLoader loader(loaderSettings, fileSystem, [&](const std::string& relativePath) {
    return downloader.DownloadFile(where.manifestBase, relativePath, nullptr);
  });
  auto manifest = loader.LoadReleaseManifest(where.releaseId, where.relativeManifestPath,
                                             Path::MakeAbsolute(args.manifestPath), nullptr);
  if (manifest.IsFailure()) return std::move(manifest.GetFailure().PrependContext("Error loading release manifest"));

  ChunkDownloaderOptions chunkOptions;
  chunkOptions.maxRetries = args.retries;
  chunkOptions.logger = logger;
  ChunkDownloader chunks(*manifest.GetValue(), chunkOptions,
                         [&](const std::string& path, const std::vector<BundleRange>& ranges,
                             const CancellationToken* token) {
                           std::vector<std::pair<uint32_t, uint32_t>> pairs;
                           pairs.reserve(ranges.size());
                           for (const BundleRange& r : ranges) pairs.emplace_back(r.offset, r.length);
                           return downloader.DownloadRanges(where.bundleBase, path, pairs, token);
                         });

  PatchDatabase::Options dbOptions;
  dbOptions.logger = logger;
  auto database = PatchDatabase::Load(fileSystem, Path::MakeAbsolute(args.database), dbOptions, RetryOptions{}, nullptr);
  if (database.IsFailure()) return std::move(database.GetFailure().PrependContext("Error loading patch database"));

  PlannerOptions plannerOptions;
  plannerOptions.tags = args.tags;
  plannerOptions.logger = logger;
  auto plan = CreateUpdatePlan(*database.GetValue(), *manifest.GetValue(), plannerOptions);
  if (plan.IsFailure()) return std::move(plan.GetFailure().PrependContext("Error creating update plan"));
  MaybeType<Failure, void> result = kSuccess;
  if (!plan.GetValue()) {
    logger.LogInfo("Install is up to date");
  } else {
    ChunkCacheOptions cacheOptions;
    cacheOptions.logger = logger;
    ChunkCache cache(fileSystem, cacheOptions);
    ExecutorSettings settings;
    settings.logger = logger;
    PlanExecutor executor(
        settings, fileSystem, chunks.AsChunkSource(),
        [&cache](uint64_t id, const uint8_t* data, uint32_t size) { return cache.Put(id, data, size); },
        [&cache](uint64_t id, uint8_t* data, uint32_t size) { return cache.Get(id, data, size); });
    result = executor.Execute(root, *plan.GetValue(), *database.GetValue(), *manifest.GetValue(), nullptr);
    if (result.IsFailure()) result.GetFailure().PrependContext("Error executing update plan");
  }
  plan.GetValue().reset();
  chunks.Stop();
  if (auto closed = database.GetValue()->Close(); closed.IsFailure() && !result.IsFailure()) {
    return std::move(closed.GetFailure().PrependContext("Error closing patch database"));
  }
  return result;
}

}  // namespace
}  // namespace Kest

int main(int argc, char** argv) {
  Kest::Arguments args;
  std::string problem;
  if (!Kest::Parse(argc, argv, args, problem)) return Kest::Usage(problem.c_str());
  const Kest::PatchLogger logger = Kest::MakeLogger(args.verbosity);
  auto result = Kest::Install(args, logger);
  if (result.IsFailure()) {
    logger.LogError(result.GetFailure());
    return 1;
  }
  logger.LogInfo("Install completed");
  return 0;
}
