// patchctl install --manifest-url URL --manifest FILE --root DIR --db FILE
//                  --key PEM [--bundle-url URL] [--tags T ...] [--retries N]
//                  [--verbosity N] [--seed DIR ...]
// patchctl verify  --manifest-url URL --manifest FILE --root DIR --db FILE
//                  --key PEM [--tags T ...] [--ignore P ...] [--retries N]
//                  [--verbosity N]
// patchctl repair  (the options of verify) [--full]
//
// install loads the release manifest (the local copy when it is the
// release's, else a download), plans the update of the install root against
// the patch database and executes the plan, downloading chunks from the
// bundle base. Each --seed names a seed directory whose bundles are read
// before anything is downloaded (the last one named is asked first).
// verify compares the install root with the database and prints the four
// lists, one JSON line each: {"missingFiles":[...]}, {"inconsistentFiles":
// [...]}, {"extraFiles":[...]}, {"extraDirectories":[...]}. repair rebuilds
// the database from the disk (every file with --full) and downloads no
// chunk. --ignore patterns ("logs", "Uninstall*") name root entries verify
// and repair pass over. --retries must be finite for verify and repair.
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
#include "patcher/ChunkPatcher.h"
#include "patcher/ReleaseLocations.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/Path.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/download/HttpClientAdapter.h"
#include "patcher/download/PatchDownloader.h"
#include "patcher/download/PatchResolver.h"
#include "patcher/install/InstallVerifier.h"
#include "patcher/install/PlanExecutor.h"
#include "patcher/install/UpdatePlan.h"
#include "patcher/manifest/ManifestLoader.h"
#include "patcher/pipeline/ChunkCache.h"
#include "patcher/pipeline/ChunkDownloader.h"
#include "patcher/seed/SeedDownloader.h"
#include "services/JsonEscape.h"

namespace Kest {
namespace {

enum class Command { Install, Verify, Repair };

struct Arguments {
  Command command = Command::Install;
  std::string manifestUrl;
  std::string manifestPath;
  std::string root;
  std::string database;
  std::string key;
  std::string bundleUrl;
  std::set<std::string> tags;
  std::vector<std::string> ignored;  // verify and repair
  std::vector<std::string> seeds;
  int32_t retries = 3;
  int32_t verbosity = 0;
  bool full = false;  // repair
};

int Usage(const char* problem) {
  std::fprintf(stderr,
               "patchctl: %s\nusage: patchctl install --manifest-url URL --manifest FILE --root DIR --db FILE "
               "--key PEM [--bundle-url URL] [--tags T ...] [--retries N] [--verbosity N] "
               "[--seed DIR ...]\n       patchctl verify|repair --manifest-url URL --manifest FILE --root DIR "
               "--db FILE --key PEM [--tags T ...] [--ignore P ...] [--retries N] [--verbosity N] [--full]\n",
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
  if (argc >= 2 && std::strcmp(argv[1], "install") == 0) {
    args.command = Command::Install;
  } else if (argc >= 2 && std::strcmp(argv[1], "verify") == 0) {
    args.command = Command::Verify;
  } else if (argc >= 2 && std::strcmp(argv[1], "repair") == 0) {
    args.command = Command::Repair;
  } else {
    problem = "unknown or missing subcommand";
    return false;
  }
  const bool install = args.command == Command::Install;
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
    else if (option == "--bundle-url" && install) ok = value(args.bundleUrl);
    else if (option == "--tags") ok = values([&](std::string t) { args.tags.insert(std::move(t)); });
    else if (option == "--ignore" && !install) ok = values([&](std::string p) { args.ignored.push_back(std::move(p)); });
    else if (option == "--full" && args.command == Command::Repair) args.full = true;
    else if (option == "--seed" && install) ok = value(args.seeds.emplace_back()) && !args.seeds.back().empty();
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
  if (!install && args.retries < 0) {
    problem = "--retries must be 0 or more";
    return false;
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

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

MaybeType<Failure, KeyPointer> ReadKey(const std::string& path) {
  EVP_PKEY* key = ReadPemPublicKey(path);
  if (key == nullptr) return Failure("Error reading verification key {path}", path);
  return KeyPointer(key, EVP_PKEY_free);
}

// The file system of a run, confined to the install root.
PosixFileSystem::Options ConfinedTo(const std::string& root) {
  PosixFileSystem::Options options;
  options.confinedRoots = {root};
  return options;
}

// The resolver and the downloader of an install or a verification; the
// downloader keeps a reference to its options.
struct Downloads {
  Downloads(const Arguments& args, const PatchLogger& logger)
      : options(DownloaderOptions(args, logger)),
        resolver(PatchResolver::Options{60, logger},
                 [](const std::string& host, const CancellationToken* token) {
                   return ResolveHostAddresses(host, token, false);
                 }),
        downloader(
            CreateHttpClient,
            [this](const std::string& host, uint32_t slot, const PatchResolver::DownloadStatus& status,
                   const CancellationToken* token) { return resolver.Resolve(host, slot, status, token); },
            options) {}

  static PatchDownloader::Options DownloaderOptions(const Arguments& args, const PatchLogger& logger) {
    PatchDownloader::Options options;
    options.requestOptions.retries = args.retries;
    options.logger = logger;
    return options;
  }

  const PatchDownloader::Options options;
  PatchResolver resolver;
  PatchDownloader downloader;
};

// The release manifest: the local copy when it is the release's, else a
// download from the manifest base.
MaybeType<Failure, std::unique_ptr<Manifest>> LoadManifest(const Arguments& args, const ReleaseLocations& where,
                                                           EVP_PKEY* key, FileSystem& fileSystem,
                                                           PatchDownloader& downloader, const PatchLogger& logger) {
  ManifestLoader::Settings loaderSettings;
  loaderSettings.verificationKey = key;
  loaderSettings.logger = logger;
  ManifestLoader loader(loaderSettings, fileSystem, [&](const std::string& relativePath) {
    return downloader.DownloadFile(where.manifestBase, relativePath, nullptr);
  });
  auto manifest = loader.LoadReleaseManifest(where.releaseId, where.relativeManifestPath,
                                             Path::MakeAbsolute(args.manifestPath), nullptr);
  if (manifest.IsFailure()) return std::move(manifest.GetFailure().PrependContext("Error loading release manifest"));
  return std::move(manifest.GetValue());
}

void PrintPathList(const char* name, const std::vector<std::string>& paths) {
  std::string line = "{";
  AppendJsonString(line, name);
  line += ":[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) line += ",";
    AppendJsonString(line, paths[i]);
  }
  line += "]}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void PrintRowList(const char* name, const std::vector<PatchDatabase::FileRow>& rows) {
  std::vector<std::string> paths;
  paths.reserve(rows.size());
  for (const PatchDatabase::FileRow& row : rows) paths.push_back(row.path);
  PrintPathList(name, paths);
}

MaybeType<Failure, void> Verify(const Arguments& args, const PatchLogger& logger) {
  auto locations = DeriveReleaseLocations(args.manifestUrl, "");
  if (locations.IsFailure()) return std::move(locations.GetFailure());
  auto key = ReadKey(args.key);
  if (key.IsFailure()) return std::move(key.GetFailure());
  const std::string root = Path::MakeAbsolute(args.root);
  PosixFileSystem fileSystem(ConfinedTo(root));
  Downloads downloads(args, logger);
  auto manifest =
      LoadManifest(args, locations.GetValue(), key.GetValue().get(), fileSystem, downloads.downloader, logger);
  if (manifest.IsFailure()) return std::move(manifest.GetFailure());

  PatchDatabase::Options dbOptions;
  dbOptions.logger = logger;
  auto database = PatchDatabase::Open(fileSystem, Path::MakeAbsolute(args.database), dbOptions);
  if (database.IsFailure()) return std::move(database.GetFailure().PrependContext("Error loading patch database"));

  InstallVerifier verifier(MakePrefixedLogger(logger, "Verification: "), fileSystem);
  auto verified = verifier.VerifyInstall(
      {root, database.GetValue().get(), manifest.GetValue().get(), args.tags, args.ignored, nullptr});
  if (verified.IsFailure()) return std::move(verified.GetFailure().AddContext("Error verifying install at {path}", root));
  const VerificationResult& result = verified.GetValue();
  PrintRowList("missingFiles", result.missingFiles);
  PrintRowList("inconsistentFiles", result.inconsistentFiles);
  PrintPathList("extraFiles", result.extraFiles);
  PrintPathList("extraDirectories", result.extraDirectories);
  if (auto closed = database.GetValue()->Close(); closed.IsFailure()) {
    return std::move(closed.GetFailure().PrependContext("Error closing patch database"));
  }
  return kSuccess;
}

MaybeType<Failure, void> Repair(const Arguments& args, const PatchLogger& logger) {
  auto key = ReadKey(args.key);
  if (key.IsFailure()) return std::move(key.GetFailure());
  const std::string root = Path::MakeAbsolute(args.root);
  PosixFileSystem fileSystem(ConfinedTo(root));
  ChunkPatcher::Options options;
  options.manifestVerificationKey = key.GetValue().get();
  options.retries = args.retries;
  options.logger = logger;
  ChunkPatcher patcher(fileSystem, options);
  const RepairRequest request{args.manifestUrl, root,        args.database, args.manifestPath,
                              args.tags,        args.ignored, args.full};
  return patcher.RunRepair(request, nullptr);
}

MaybeType<Failure, void> Install(const Arguments& args, const PatchLogger& logger) {
  auto locations = DeriveReleaseLocations(args.manifestUrl, args.bundleUrl);
  if (locations.IsFailure()) return std::move(locations.GetFailure());
  const ReleaseLocations& where = locations.GetValue();
  auto key = ReadKey(args.key);
  if (key.IsFailure()) return std::move(key.GetFailure());
  const std::string root = Path::MakeAbsolute(args.root);
  PosixFileSystem fileSystem(ConfinedTo(root));
  Downloads downloads(args, logger);
  PatchDownloader& downloader = downloads.downloader;
  auto manifest = LoadManifest(args, where, key.GetValue().get(), fileSystem, downloader, logger);
  if (manifest.IsFailure()) return std::move(manifest.GetFailure());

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

  // One seed downloader per seed directory in front of the requester so far.
  ChunkSourceFunction requester = chunks.AsChunkSource();
  std::vector<std::unique_ptr<SeedDownloader>> seeds;
  for (const std::string& directory : args.seeds) {
    const std::string path = Path::MakeAbsolute(directory);
    auto listed = ListLocalBundles(logger, fileSystem, path, nullptr);
    if (listed.IsFailure()) {
      Failure& failure = listed.GetFailure();
      failure.AddContext("Error finding seeded chunks in path {path}", path);
      return std::move(failure.PrependContext("Error creating seed downloader"));
    }
    SeedSourceSettings seedSettings;
    seedSettings.logger = logger;
    seeds.push_back(std::make_unique<SeedDownloader>(fileSystem, *manifest.GetValue(), path,
                                                     std::move(listed.GetValue()), requester, seedSettings, nullptr));
    requester = seeds.back()->AsChunkSource();
  }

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
        settings, fileSystem, requester,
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
  using Kest::Command;
  auto result = args.command == Command::Verify   ? Kest::Verify(args, logger)
                : args.command == Command::Repair ? Kest::Repair(args, logger)
                                                  : Kest::Install(args, logger);
  if (result.IsFailure()) {
    logger.LogError(result.GetFailure());
    return 1;
  }
  if (args.command == Command::Install) logger.LogInfo("Install completed");
  return 0;
}
