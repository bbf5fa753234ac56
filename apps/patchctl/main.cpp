// patchctl update  --manifest-url URL --manifest FILE --root DIR --db FILE
//                  (--key PEM | --allow-unsigned) [--bundle-url URL]
//                  [--tags T ...] [--ignore P ...] [--seed DIR ...]
//                  [--header NAME:VALUE ...] [--retries N] [--file-timeout S]
//                  [--verbosity N]
// patchctl install (the same as update)
// patchctl seed    --manifest-url URL --manifest FILE --db FILE --out DIR
//                  (--key PEM | --allow-unsigned) [--bundle-url URL]
//                  [--tags T ...] [--seed DIR ...] [--header NAME:VALUE ...]
//                  [--retries N] [--file-timeout S] [--verbosity N]
// patchctl verify  --manifest-url URL --manifest FILE --root DIR --db FILE
//                  (--key PEM | --allow-unsigned) [--tags T ...]
//                  [--ignore P ...] [--header NAME:VALUE ...] [--retries N]
//                  [--file-timeout S] [--verbosity N]
// patchctl repair  (the options of verify) [--full]
//
// update runs the chunk patcher's update of the install root against the
// patch database: the release manifest (the local copy when it is the
// release's, else a download), a verification, a repair when needed, the
// plan and its execution, downloading chunks from the bundle base (by
// default the manifest URL less its last two components). Each --seed names
// a seed directory whose bundles are read before anything is downloaded
// (the last one named is asked first). seed writes into --out the bundles of
// every chunk the database (or, when its file is missing, an empty one)
// lacks for the release. verify compares the install root with the
// database and prints the four lists, one JSON line each:
// {"missingFiles":[...]}, {"inconsistentFiles":[...]}, {"extraFiles":
// [...]}, {"extraDirectories":[...]}; a database left with its journal (a
// run cut short) fails the check, since only an update, which rebuilds it
// from the disk, finds what that run left. repair rebuilds the database
// from the disk (every file with --full) and downloads no chunk.
// --ignore patterns ("logs", "Uninstall*") name root entries the
// verification and the repair pass over. --header adds a request header to
// every download. --retries must be finite for verify and repair; -1
// (update and seed) is unlimited.
// --file-timeout bounds the seconds a manifest's download may take (300 by
// default; 0: no bound).
// --allow-unsigned reads manifests without checking their signature.
// Every log record and event is one JSON line on stdout:
// {"level":N,"message":"...","fields":{...}}, and every progress report
// one line {"progress":{"stage":N,"percentage":P,...}}. Exits 0 on success,
// 1 on failure (the failure is the last line, with "failureCode_int"), 2 on
// bad arguments. The chunk cache file goes to $TMPDIR. update and repair
// hold the install root alone, whichever database they keep: a lock
// (flock) on the root folder itself, which writes nothing there and so
// holds a read-only root too; a second run is refused naming the holder.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "patcher/UpdateFlows.h"
#include "patcher/base/OsFailure.h"
#include "patcher/base/Path.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/database/FileLock.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/install/InstallVerifier.h"
#include "foundation/JsonEscape.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

enum class Command { Update, Seed, Verify, Repair };

// The file in the install root whose lock runs held before the root folder
// itself was locked; one a killed run left there is no file of the release.
constexpr char kFormerLockName[] = "patchctl.lock";

struct Arguments {
  Command command = Command::Update;
  std::string manifestUrl;
  std::string manifestPath;
  std::string root;
  std::string database;
  std::string key;
  bool allowUnsigned = false;
  std::string bundleUrl;
  std::string out;  // seed
  std::set<std::string> tags;
  std::vector<std::string> ignored;
  std::vector<std::string> seeds;
  HttpClient::HeaderList headers;
  int32_t retries = 3;
  int32_t fileTimeout = static_cast<int32_t>(kDownloadFileTimeoutSeconds);
  int32_t verbosity = 0;
  bool full = false;  // repair
};

int Usage(const char* problem) {
  std::fprintf(stderr,
               "patchctl: %s\n"
               "usage: patchctl update|install --manifest-url URL --manifest FILE --root DIR --db FILE\n"
               "                (--key PEM | --allow-unsigned) [--bundle-url URL] [--tags T ...] [--ignore P ...]\n"
               "                [--seed DIR ...] [--header NAME:VALUE ...] [--retries N] [--file-timeout S] [--verbosity N]\n"
               "       patchctl seed --manifest-url URL --manifest FILE --db FILE --out DIR\n"
               "                (--key PEM | --allow-unsigned) [--bundle-url URL] [--tags T ...] [--seed DIR ...]\n"
               "                [--header NAME:VALUE ...] [--retries N] [--file-timeout S] [--verbosity N]\n"
               "       patchctl verify|repair --manifest-url URL --manifest FILE --root DIR --db FILE\n"
               "                (--key PEM | --allow-unsigned) [--tags T ...] [--ignore P ...]\n"
               "                [--header NAME:VALUE ...] [--retries N] [--file-timeout S] [--verbosity N] [--full]\n",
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

// NAME:VALUE with a token for a name and no line break anywhere.
bool ParseHeader(const std::string& text, HttpClient::HeaderList& headers) {
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos) return false;
  const std::string name = text.substr(0, colon);
  if (name.find_first_of(" \t\r\n()<>@,;\\\"/[]?={}") != std::string::npos) return false;
  size_t start = colon + 1;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  std::string value = text.substr(start);
  for (const char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  headers.emplace_back(name, std::move(value));
  return true;
}

bool ParseCommand(const char* word, Command& command) {
  static const std::pair<const char*, Command> kCommands[] = {{"update", Command::Update},
                                                              {"install", Command::Update},
                                                              {"seed", Command::Seed},
                                                              {"verify", Command::Verify},
                                                              {"repair", Command::Repair}};
  for (const auto& [name, value] : kCommands) {
    if (std::strcmp(word, name) == 0) {
      command = value;
      return true;
    }
  }
  return false;
}

// False with a message on a bad command line.
bool Parse(int argc, char** argv, Arguments& args, std::string& problem) {
  if (argc < 2 || !ParseCommand(argv[1], args.command)) {
    problem = "unknown or missing subcommand";
    return false;
  }
  const bool update = args.command == Command::Update;
  const bool seed = args.command == Command::Seed;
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
    std::string text;
    bool ok = true;
    if (option == "--manifest-url") ok = value(args.manifestUrl);
    else if (option == "--manifest") ok = value(args.manifestPath);
    else if (option == "--root" && !seed) ok = value(args.root);
    else if (option == "--db") ok = value(args.database);
    else if (option == "--key") ok = value(args.key);
    else if (option == "--allow-unsigned") args.allowUnsigned = true;
    else if (option == "--bundle-url" && (update || seed)) ok = value(args.bundleUrl);
    else if (option == "--out" && seed) ok = value(args.out);
    else if (option == "--tags") ok = values([&](std::string t) { args.tags.insert(std::move(t)); });
    else if (option == "--ignore" && !seed) ok = values([&](std::string p) { args.ignored.push_back(std::move(p)); });
    else if (option == "--full" && args.command == Command::Repair) args.full = true;
    else if (option == "--seed" && (update || seed)) ok = value(args.seeds.emplace_back()) && !args.seeds.back().empty();
    else if (option == "--header") ok = value(text) && ParseHeader(text, args.headers);
    else if (option == "--retries") ok = value(text) && ParseInt(text.c_str(), args.retries);
    else if (option == "--file-timeout") ok = value(text) && ParseInt(text.c_str(), args.fileTimeout) && args.fileTimeout >= 0;
    else if (option == "--verbosity") ok = value(text) && ParseInt(text.c_str(), args.verbosity) && args.verbosity >= 0;
    else {
      problem = "unknown option " + option;
      return false;
    }
    if (!ok) {
      problem = "bad or missing value for " + option;
      return false;
    }
  }
  for (const auto* required : {&args.manifestUrl, &args.manifestPath, &args.database, seed ? &args.out : &args.root}) {
    if (required->empty()) {
      problem = seed ? "--manifest-url, --manifest, --db and --out are required"
                     : "--manifest-url, --manifest, --root and --db are required";
      return false;
    }
  }
  if (args.key.empty() == !args.allowUnsigned) {
    problem = "one of --key and --allow-unsigned is required";
    return false;
  }
  if (!update && !seed && args.retries < 0) {
    problem = "--retries must be 0 or more";
    return false;
  }
  return true;
}

void AppendNumber(std::string& out, const char* format, auto value) {
  char number[32];
  std::snprintf(number, sizeof number, format, value);
  out += number;
}

void AppendField(std::string& out, const StructuredLogging::Field& field) {
  switch (field.kind) {
    case StructuredLogging::kFieldBool:
      out += field.AsBool() ? "true" : "false";
      return;
    case StructuredLogging::kFieldSigned:
      return AppendNumber(out, "%" PRId64, field.AsSigned());
    case StructuredLogging::kFieldUnsigned:
      return AppendNumber(out, "%" PRIu64, field.AsUnsigned());
    case StructuredLogging::kFieldDouble:
      return AppendNumber(out, "%.17g", field.AsDouble());
    case StructuredLogging::kFieldText:
      AppendJsonString(out, field.text);
      return;
    default:
      out += "null";
      return;
  }
}

// One line to stdout at a time, from any thread.
class Output {
 public:
  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Prints one JSON line per record whose verbosity the caller asked for.
PatchLogger MakeLogger(int32_t verbosity, const std::shared_ptr<Output>& output) {
  PatchLogger logger;
  logger.verbosity = verbosity;
  logger.callback = [output, verbosity](int level, LogFields& fields, std::string& message) {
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
    output->Write(line);
  };
  return logger;
}

// Prints each progress report as one JSON line.
ProgressCallback MakeProgressPrinter(const std::shared_ptr<Output>& output) {
  return [output](const ProgressState& state) {
    std::string line = "{\"progress\":{\"stage\":" + std::to_string(state.stage) + ",\"percentage\":";
    AppendNumber(line, "%.17g", state.percentage);
    const std::pair<const char*, uint64_t> counters[] = {
        {"fileBytesDone", state.fileBytesDone},         {"fileBytesTotal", state.fileBytesTotal},
        {"existingBytesDone", state.existingBytesDone}, {"existingBytesTotal", state.existingBytesTotal},
        {"writtenBytesDone", state.writtenBytesDone},   {"writtenBytesTotal", state.writtenBytesTotal},
        {"downloadedBytesDone", state.downloadedBytesDone}, {"downloadedBytesTotal", state.downloadedBytesTotal},
        {"chunkedBytes", state.chunkedBytes},           {"chunkedBytesTotal", state.chunkedBytesTotal},
        {"chunkedFiles", state.chunkedFiles},           {"chunkedFilesTotal", state.chunkedFilesTotal}};
    for (const auto& [name, count] : counters) {
      line += ",\"";
      line += name;
      line += "\":";
      AppendNumber(line, "%" PRIu64, count);
    }
    line += "}}\n";
    output->Write(line);
  };
}

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

MaybeType<Failure, KeyPointer> ReadKey(const Arguments& args) {
  if (args.allowUnsigned) return KeyPointer(nullptr, EVP_PKEY_free);
  EVP_PKEY* key = ReadPemPublicKey(args.key);
  if (key == nullptr) return Failure("Error reading verification key {path}", args.key);
  return KeyPointer(key, EVP_PKEY_free);
}

ChunkPatcher::Options PatcherOptions(const Arguments& args, EVP_PKEY* key, const PatchLogger& logger,
                                     ProgressCallback progress) {
  ChunkPatcher::Options options;
  options.manifestVerificationKey = key;
  options.allowUnsignedManifests = args.allowUnsigned;
  options.headers = args.headers;
  options.retries = args.retries;
  options.chunkDownloader.maxRetries = args.retries;
  options.fileTimeout = static_cast<uint32_t>(args.fileTimeout);
  options.progressCallback = std::move(progress);
  options.logger = logger;
  return options;
}

void PrintPathList(Output& output, const char* name, const std::vector<std::string>& paths) {
  std::string line = "{";
  AppendJsonString(line, name);
  line += ":[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) line += ",";
    AppendJsonString(line, paths[i]);
  }
  line += "]}\n";
  output.Write(line);
}

void PrintRowList(Output& output, const char* name, const std::vector<PatchDatabase::FileRow>& rows) {
  std::vector<std::string> paths;
  paths.reserve(rows.size());
  for (const PatchDatabase::FileRow& row : rows) paths.push_back(row.path);
  PrintPathList(output, name, paths);
}

// The run's manifest and database, then the install flows' verification.
MaybeType<Failure, void> Verify(ChunkPatcher& patcher, EVP_PKEY* key, const Arguments& args, Output& output) {
  if (auto checked = patcher.CheckRunInputs(args.manifestUrl, ""); checked.IsFailure()) return checked;
  // A check has nothing to compare without the database: one that cannot
  // be found fails before the manifest is fetched, naming the file.
  const std::string databasePath = Path::MakeAbsolute(args.database);
  if (struct stat status {}; ::stat(databasePath.c_str(), &status) != 0) {
    Platform::SetLastErrorFromErrno();
    return std::move(MakeOsFailure(databasePath).AddContext("Error loading patch database {path}", databasePath));
  }
  auto locations = DeriveReleaseLocations(args.manifestUrl, "");
  if (locations.IsFailure()) return std::move(locations.GetFailure().PrependContext("Error loading release manifest"));
  auto manifest = LoadRunManifest(patcher, key, locations.GetValue(), args.manifestPath, nullptr);
  if (manifest.IsFailure()) return std::move(manifest.GetFailure());
  // A check writes nothing: an unreadable database is an error, not replaced.
  // So is one left with its journal (a run cut short): its rows may name
  // files whose bytes never reached the disk, which only an update finds.
  PatchDatabase::Options options{nullptr, true, 0x800000, patcher.Logger()};
  options.readOnly = true;
  auto database = OpenPatchDatabase(databasePath, options);
  if (database.IsFailure()) return std::move(database.GetFailure().PrependContext("Error loading patch database"));

  const std::string root = Path::MakeAbsolute(args.root);
  InstallContext context = patcher.NewInstallContext(args.tags);
  context.manifest = manifest.GetValue().get();
  auto verified = context.Verify({root, databasePath, args.ignored, false},
                                 *database.GetValue(), nullptr);
  if (verified.IsFailure()) return std::move(verified.GetFailure().AddContext("Error verifying install at {path}", root));
  const VerificationResult& result = verified.GetValue();
  PrintRowList(output, "missingFiles", result.missingFiles);
  PrintRowList(output, "inconsistentFiles", result.inconsistentFiles);
  PrintPathList(output, "extraFiles", result.extraFiles);
  PrintPathList(output, "extraDirectories", result.extraDirectories);
  if (auto closed = database.GetValue()->Close(); closed.IsFailure()) {
    return std::move(closed.GetFailure().PrependContext("Error closing patch database"));
  }
  return kSuccess;
}

constexpr FileLockTexts kInstallationLockTexts = {
    "The installation {path} is in use by process {process}",
    "The installation {path} is in use by another process",
    "The installation folder {path} keeps being replaced",
    "Error locking installation",
};

// The run's hold on its install root: a lock on the root folder itself, so
// that a run writing nothing there (a repair of an unchanged install, an
// update with nothing to do) needs no file and no write access in it.
class InstallationLock {
 public:
  // Null for a root that is no folder: nothing can be installed there,
  // and the run reports why.
  static MaybeType<Failure, std::unique_ptr<InstallationLock>> Take(FileSystem& fileSystem, const std::string& root) {
    struct stat status {};
    if (::stat(root.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) return std::unique_ptr<InstallationLock>();
    if (auto made = fileSystem.CreateDirectories(root); made.IsFailure()) {
      return std::move(made.GetFailure().PrependContext("Error creating install root"));
    }
    auto lock = LockFolderForRun(root, kInstallationLockTexts);
    if (lock.IsFailure()) return std::move(lock.GetFailure());
    return std::unique_ptr<InstallationLock>(new InstallationLock(std::move(lock.GetValue())));
  }

 private:
  explicit InstallationLock(FileLock lock) : lock_(std::move(lock)) {}

  FileLock lock_;
};

// The database, its journal and the manifest copy, when they lie below the
// install root, and the lock file earlier runs kept there: the run's own
// files, never extra files of the release.
void IgnoreOwnFiles(Arguments& args) {
  args.ignored.push_back(kFormerLockName);
  std::string prefix = Path::MakeAbsolute(args.root);
  if (prefix.back() != '/') prefix += '/';
  const std::string database = Path::MakeAbsolute(args.database);
  for (const std::string& path : {database, database + "-journal", Path::MakeAbsolute(args.manifestPath)}) {
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
      args.ignored.push_back(path.substr(prefix.size()));
    }
  }
}

MaybeType<Failure, void> Run(Arguments& args, const PatchLogger& logger, const std::shared_ptr<Output>& output) {
  if (args.command != Command::Seed) IgnoreOwnFiles(args);
  auto key = ReadKey(args);
  if (key.IsFailure()) return std::move(key.GetFailure());
  // Paths beneath the install root (or the seed's) never leave it through
  // a link.
  const std::string confined = Path::MakeAbsolute(args.command == Command::Seed ? args.out : args.root);
  PosixFileSystem::Options fileOptions;
  fileOptions.confinedRoots = {confined};
  PosixFileSystem fileSystem(fileOptions);
  ChunkPatcher patcher(fileSystem, PatcherOptions(args, key.GetValue().get(), logger, MakeProgressPrinter(output)));
  std::unique_ptr<InstallationLock> held;
  if (args.command == Command::Update || args.command == Command::Repair) {
    auto taken = InstallationLock::Take(fileSystem, confined);
    if (taken.IsFailure()) return std::move(taken.GetFailure());
    held = std::move(taken.GetValue());
  }
  switch (args.command) {
    case Command::Verify:
      return Verify(patcher, key.GetValue().get(), args, *output);
    case Command::Repair:
      return patcher.RunRepair({args.manifestUrl, confined, args.database, args.manifestPath, args.tags,
                                args.ignored, args.full},
                               nullptr);
    case Command::Update:
    case Command::Seed:
      break;
  }
  UpdateRequest request;
  request.manifestUrl = args.manifestUrl;
  request.bundleBaseUrl = args.bundleUrl;
  if (args.command == Command::Update) request.installRoot = confined;
  request.databasePath = args.database;
  request.manifestPath = args.manifestPath;
  request.selectedTags = args.tags;
  request.ignoredEntries = args.ignored;
  for (const std::string& seed : args.seeds) request.seedDirectories.push_back(Path::MakeAbsolute(seed));
  if (args.command == Command::Seed) request.seedOutputPath = confined;
  return patcher.RunUpdate(request, nullptr);
}

}  // namespace
}  // namespace Kest

int main(int argc, char** argv) {
  Kest::Arguments args;
  std::string problem;
  if (!Kest::Parse(argc, argv, args, problem)) return Kest::Usage(problem.c_str());
  auto output = std::make_shared<Kest::Output>();
  const Kest::PatchLogger logger = Kest::MakeLogger(args.verbosity, output);
  auto result = Kest::Run(args, logger, output);
  if (result.IsFailure()) {
    logger.LogError(result.GetFailure());
    return 1;
  }
  return 0;
}
