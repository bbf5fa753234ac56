// The patcher side of the client patcher: the operation's chunk patcher
// runs, the update bundles' removal and the entry points.
#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "foundation/Crypto.h"
#include "foundation/Logger.h"
#include "kClient/update/ClientPatcher.h"
#include "kClient/update/ClientPatcherFileSystem.h"
#include "kClient/update/PatcherOperationTelemetry.h"
#include "kClient/update/RepairUI.h"
#include "patcher/ChunkPatcher.h"
#include "patcher/ManifestUrl.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/Path.h"
#include "remoting/binding/BindingProperty.h"
#include "services/TelemetrySettings.h"

namespace Kest::Client {

namespace {

// Also gives the manifest and database names, "VantorClient.manifest" and "VantorClient.db".
// ClientKeepList spells these out, so a change here must be made there too.
constexpr const char* kClientBaseName = "VantorClient";
// Names both the game's folder under the install root and its manifest and database, which lie in
// the root beside that folder.
constexpr const char* kGameBaseName = "Game";
constexpr const char* kUpdateFolder = "Update";
constexpr const char* kBundleExtension = ".bundle";
constexpr const char* kVerbosePatcherOption = "--verbose-patcher";

// Names at the top of the client's install root that an update leaves alone.
const std::vector<std::string>& ClientKeepList() {
  // The client installs into the root itself, where the game's folder, manifest and database also
  // live, so the list has to cover both products.
  static const std::vector<std::string> names = {
      "Config",          "Cookies",       "DATA",
      "Game",            "Logs",          "KUPS",
      "Update",          "debug.log",     "Game.db",
      "Game.db-journal", "Game.manifest", "VantorClient.db",
      "VantorClient.db-journal",          "VantorClient.manifest",
      "lockfile",        "lockfile_",     "SOFT_REPAIR",
      "installation_guid",                "Uninstall*"};
  return names;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { FreeEvpPkey(key); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Owns the certificates and frees them when it goes out of scope. It must not be copied, as both
// copies would free the same pointers.
struct CertificateList {
  std::vector<X509*> items;
  ~CertificateList() {
    for (X509* certificate : items) FreeX509(certificate);
  }
};

// The chunk patcher's reports in the host log, at the verbosity asked for.
PatchLogger MakeHostPatchLogger(int32_t verbosity) {
  PatchLogger logger;
  logger.verbosity = verbosity;
  // The verbosity is captured by value because the callback outlives this function.
  logger.callback = [verbosity](int level, LogFields& fields, std::string& message) {
    const auto found = fields.find(kVerbosityField);
    // Messages without a verbosity field always pass. At verbosity 1 a message marked 2 is
    // dropped; with --verbose-patcher the limit is 2 and it is logged.
    if (found != fields.end() && found->second.AsSigned() > verbosity) return;
    const int32_t hostLevel =
        level >= kPatchLogError ? kLogError : level == kPatchLogWarning ? kLogWarn : kLogOkay;
    // The message is passed as an argument, not as the format, so a percent sign in it is printed
    // as it stands.
    LogPrintf(hostLevel, kLogGen, "%s", message.c_str());
  };
  return logger;
}

// The key setting is PEM text, or a file named absolutely or relative to
// the install root.
KeyPointer LoadVerificationKey(const std::string& setting, const std::string& installRoot) {
  // An empty setting gives a null key, which SelfUpdate reports as a failure before anything is
  // downloaded.
  if (setting.empty()) return nullptr;
  std::string source = setting;
  // Text containing "-----BEGIN" is handed on unchanged, as is an absolute path; "keys/a.pem"
  // becomes that file under the install root.
  if (setting.find("-----BEGIN") == std::string::npos && !Path::IsAbsolute(setting)) {
    source = Path::Join(installRoot, setting);
  }
  return KeyPointer(ReadPemPublicKey(source));
}

}  // namespace

// Prepares the key, headers and certificates, settles the manifest URL, then runs the optional
// repair followed by the update. The first failure ends it, and an empty Failure means success.
// Replaced files are still pending on return: FinishReplacements commits or discards them.
Failure ClientPatcher::SelfUpdate(int32_t kind, const std::string& url, bool repair,
                                  const ClientPatcherProgressSink& sink,
                                  CancellationToken* token) {
  if (!installRoot_) return installRootFailure_;
  const std::string& root = *installRoot_;
  if (sink) sink(RepairUI::RepairProgress{0, 0, "update"});

  const BindingProperty& patcherSettings = PatcherSettings();
  KeyPointer key =
      LoadVerificationKey(patcherSettings.GetMember("manifest_verification_key").ToString(), root);
  if (!key) {
    // The reader has drained the library's error queue: say what was read.
    LogPrintf(kLogError, kLogGen, "Unable to read DER private key. d2i_PublicKey returned: %s",
              "no public key in patcher.manifest_verification_key");
    return Failure("Error loading manifest verification key");
  }

  const bool verbose = std::find(arguments_.begin(), arguments_.end(), kVerbosePatcherOption) !=
                       arguments_.end();

  auto headers = DecryptPatcherHeaders(patcherSettings.GetMember("headers"),
                                       patcherSettings.GetMember("header_key").ToString());
  if (headers.IsFailure()) return headers.GetFailure();

  // Declared before the patcher, as the key is, so that both are destroyed after it: the options
  // hold raw pointers to them.
  CertificateList certificates;
  certificates.items = TrustedCertificates();

  ChunkPatcher::Options options;
  options.manifestVerificationKey = key.get();
  options.trustedCaCertificates = certificates.items;
  options.headers = headers.GetValue();
  options.connectTimeout = 10;
  options.maxDownloadSpeed = 0;
  options.retries = -1;
  options.minRetryDelay = 1.0;
  options.maxRetryDelay = 30.0;
  options.chunkDownloader.maxBytesPerDownload = 2097152;
  options.chunkDownloader.maxOutstandingBytes = 16777216;
  options.chunkDownloader.maxRangesPerDownload = 16;
  options.chunkDownloader.maxRedundantDownloads = 2;
  options.chunkDownloader.redundantDownloadDelay = 5.0;
  options.chunkDownloader.maxRetries = -1;
  options.chunkDownloader.minRetryDelay = 1.0;
  options.chunkDownloader.maxRetryDelay = 60.0;
  options.logger = MakeHostPatchLogger(verbose ? 2 : 1);
  if (sink) {
    // The sink is copied into the callback, while the patcher object is captured by pointer; the
    // chunk patcher is local to this call and so cannot outlive it.
    options.progressCallback = [this, sink](const ProgressState& state) { OnProgress(state, sink); };
  }
  ChunkPatcher patcher(fileSystem_, options);

  std::string manifestUrl = url;
  // A URL from the caller skips the release lookup, but both kinds go through CheckManifestUrl
  // below.
  if (manifestUrl.empty()) {
    auto published = FetchPublishedRelease(kind, certificates.items, headers.GetValue(), token);
    if (published.IsFailure()) {
      Failure failure = published.GetFailure();
      failure.PrependContext("Error retrieving latest release URL");
      return failure;
    }
    manifestUrl = published.GetValue();
  }
  auto checked = CheckManifestUrl(manifestUrl);
  if (checked.IsFailure()) return checked.GetFailure();

  const bool client = kind == kPatcherOperationClient;
  const std::string base = client ? kClientBaseName : kGameBaseName;
  // With root "/opt/v" the client installs into "/opt/v" and the game into "/opt/v/Game", while
  // the game's manifest is "/opt/v/Game.manifest", outside its install directory.
  const std::string installDirectory = client ? root : Path::Join(root, kGameBaseName);
  const std::string manifestPath = Path::Join(root, base + ".manifest");
  const std::string databasePath = Path::Join(root, base + ".db");
  const std::set<std::string> languages = {settings_.GetLocale()};
  std::vector<std::string> keep;
  if (client) {
    keep = ClientKeepList();
    // The user's install settings are no release file: an update that
    // removed them would lose them.
    if (!localSettingsPath_.empty() &&
        Path::GetParent(Path::MakeAbsolute(localSettingsPath_)) == root) {
      keep.push_back(Path::GetFileName(localSettingsPath_));
    }
  }

  // What the repair and the update are both told.
  const auto describe = [&](auto& request) {
    request.manifestUrl = manifestUrl;
    request.installRoot = installDirectory;
    request.databasePath = databasePath;
    request.manifestPath = manifestPath;
    request.selectedTags = languages;
    request.ignoredEntries = keep;
  };
  // The program the restart runs is replaced whole, running or not.
  if (client && replacing_ != nullptr && IsBareFileName(RestartExecutable())) {
    replacing_->ReplaceWhole(Path::Join(root, RestartExecutable()));
  }
  // A repair does not take the place of the update, which still runs after it; a failed repair
  // skips the update.
  if (repair) {
    RepairRequest request;
    describe(request);
    request.fullRepair = true;
    auto repaired = patcher.RunRepair(request, token);
    if (repaired.IsFailure()) return repaired.GetFailure();
  }

  UpdateRequest request;
  describe(request);
  // Only the client is given the Update folder as a seed directory; it is also the folder
  // DeleteUpdateBundles clears of bundles.
  if (client) request.seedDirectories = {Path::Join(root, kUpdateFolder)};
  auto updated = patcher.RunUpdate(request, token);
  if (updated.IsFailure()) return updated.GetFailure();
  return Failure();
}

ClientPatcher::ClientPatcher(SelfUpdateFileSystem& fileSystem, const ClientPatcherContext& context)
    : ClientPatcher(static_cast<FileSystem&>(fileSystem), context) {
  // Keeps the concrete type at hand for ReplaceWhole and the commit and discard calls. The pointer
  // is not owned, so the file system must outlive the patcher.
  replacing_ = &fileSystem;
}

// Takes the operation's result and returns the final one. A failure discards the images and is
// passed on unchanged; a success becomes a failure if the commit fails. Without a replacing file
// system the result is returned as it came.
Failure ClientPatcher::FinishReplacements(Failure result) {
  if (replacing_ == nullptr) return result;
  if (result.HasMessage()) {
    replacing_->DiscardReplacements();
    return result;
  }
  auto placed = replacing_->CommitReplacements();
  return placed.IsFailure() ? placed.GetFailure() : result;
}

void ClientPatcher::DeleteUpdateBundles() {
  if (!installRoot_) return;
  const std::string folder = Path::Join(*installRoot_, kUpdateFolder);
  auto listed = fileSystem_.ListFiles(folder, true, false, nullptr);
  // A folder that cannot be listed, such as one that does not exist, counts as nothing to delete.
  if (listed.IsFailure()) return;
  for (const DirectoryEntry& entry : listed.GetValue()) {
    if (!entry.path.ends_with(kBundleExtension)) continue;
    const std::string path = Path::Join(folder, entry.path);
    // A directory named like a bundle is not removed. It gets a made-up failure so that it reaches
    // the same warning as a file that could not be deleted, and the loop goes on to the next
    // entry.
    auto removed = entry.isDirectory ? MaybeType<Failure, void>(Failure(FailureCode::AccessDenied,
                                                                        "Is a directory"))
                                     : fileSystem_.RemoveFile(path);
    if (removed.IsFailure()) {
      Failure failure = removed.GetFailure();
      failure.PrependContext("Error deleting update file " + entry.path);
      LogPrintf(kLogWarn, kLogGen, "%s", failure.GetMessage());
      continue;
    }
    LogPrintf(kLogOkay, kLogGen, "Deleted update file %s", entry.path.c_str());
  }
}

namespace {

Failure WithFileSystem(const ClientPatcherContext& context,
                       const std::function<Failure(ClientPatcher&)>& run) {
  auto root = DetermineInstallRoot(Path::Normalise(context.workingDirectory));
  if (root.IsFailure()) return root.GetFailure();
  // Declared before the patcher, which refers to it, so it is destroyed last; images still
  // uncommitted when the run returns are removed then.
  SelfUpdateFileSystem fileSystem(root.GetValue());
  ClientPatcher patcher(fileSystem, context);
  return run(patcher);
}

}  // namespace

Failure RunClientPatcher(const ClientPatcherContext& context, bool repair, const std::string& url) {
  return WithFileSystem(context, [&](ClientPatcher& patcher) {
    return patcher.UpdateAndRestart(url, repair);
  });
}

Failure RunGameRepair(const ClientPatcherContext& context) {
  return WithFileSystem(context, [](ClientPatcher& patcher) {
    return patcher.RunOperation(kPatcherOperationGame, "", true);
  });
}

}  // namespace Kest::Client
