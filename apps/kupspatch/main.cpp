// kups-patch: runs one legacy install or update against a download server
// and prints the error chain of a failure.
//
//   kups-patch --root <KUPS> --host <h:p> --path <remote root> --id <product>
//              --region <r> [--version a.b.c.d] [--source a.b.c.d] [--install]
//              [--tls-ca <pem>] [--cancel-after-ms N] [--auto-cancel]
//              [--solution] [--locale <configuration>] [--copy-to-solution]
//              [--history 0|1] [--entry] [--soft-repair]
//   kups-patch --repair <components.yaml> [--tls-ca <pem>] [--cancel-after-ms N]
//
// Without --install it chooses between an update and an install as an
// update entry point does; --install installs beside the installed releases.
// --entry runs the product entry point instead (the newest release; type
// from --solution, operation from --history) and then also prints
// "PRIMARY <address>" and one "CDN <name> files=N bytes=N retries=N
// failures=N" line per record. Without --entry, --solution runs the solution
// update (or install with --install) for --version.
// --repair runs the full repair of the product whose components the file
// lists (a YAML list of system.yaml component entries, the first one's
// install_dir holding the KUPS tree) and prints "Successfully finished full
// repair" or the error chain.
// --soft-repair repairs the product's releases flagged with "SOFT_REPAIR"
// and prints "error" and the chain, "true" (nothing was wrong) or "false" (a
// problem was found and fixed).
// --tls-ca makes the connection use TLS with that trust bundle.
// --cancel-after-ms sets the cancellation token after N ms, --auto-cancel
// ends an update right before the old release would be uninstalled. Log
// lines from OKAY up go to standard error. The exit code is the code of the
// outermost error (0 on success; 64 for a bad command line).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/HTTPConnection.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Install/InstallProjectRelease.h"
#include "KUPS/Patching/Install/InstallSolutionRelease.h"
#include "KUPS/Patching/Install/UpdateProduct.h"
#include "KUPS/Patching/Install/UpdateProject.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/Patching/Repair/Repair.h"
#include "KUPS/Patching/Repair/SoftRepairExec.h"
#include "foundation/ErrorChain.h"
#include "foundation/LogTargets.h"
#include "foundation/Logger.h"
#include "kClient/settings/PatcherProductTypes.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/Registry.h"
#include "remoting/binding/ValueConversion.h"
#include "remoting/binding/YamlReader.h"

namespace {

using namespace Kest;
using namespace Kest::KUPS;
using namespace Kest::KUPS::Patching;

constexpr int kUsageExit = 64;

struct Options {
  ProductTarget target;
  uint32_t version = kNoVersion;
  uint32_t source = kNoVersion;
  bool install = false;
  std::string tlsCa;
  std::optional<int> cancelAfterMs;
  bool autoCancel = false;
  bool entry = false;
  std::string repairFile;
  bool softRepair = false;
};

// The descriptor of one component entry.
ProductTarget ToProductTarget(const Client::PatcherComponentResource& component) {
  ProductTarget target;
  target.id = component.id;
  target.type = static_cast<int32_t>(component.type);
  target.history = static_cast<int32_t>(component.history);
  target.install_folder = component.install_dir;
  if (!target.install_folder.empty() && target.install_folder.back() != '/') {
    target.install_folder += '/';
  }
  target.kups_root = target.install_folder + Common::kRepositoryFolderName;
  target.use_tls = component.use_tls;
  target.copy_to_solution = component.copy_to_solution;
  target.hostname = component.hostname;
  target.remote_path = component.remote_path;
  target.region = component.region;
  target.locale = component.locale;
  if (!component.headers.empty()) {
    target.headers = std::make_shared<Common::HTTPHeaders>();
    for (const auto& header : component.headers) target.headers->Set(header.key, header.value);
  }
  return target;
}

// The components listed in the file; false (with the reason printed) when it
// cannot be read, is no list of component entries, or is empty.
bool ReadComponents(const std::string& path, std::vector<ProductTarget>& targets) {
  BindingResult parsed = ParseYamlFile(path);
  std::vector<Client::PatcherComponentResource> components;
  if (parsed.Succeeded()) {
    BindingRegistry registry;
    Client::RegisterPatcherProductTypes(registry);
    BindingResult status;
    ValueToNative(status, components, parsed.value, "components", nullptr, &registry, 0);
    parsed = std::move(status);
  }
  if (!parsed.Succeeded() || components.empty()) {
    std::fprintf(stderr, "kups-patch: %s: %s\n", path.c_str(),
                 parsed.Succeeded() ? "no components" : parsed.GetErrorMessage().c_str());
    return false;
  }
  for (const auto& component : components) targets.push_back(ToProductTarget(component));
  return true;
}

int Usage(const char* problem) {
  std::fprintf(stderr,
               "kups-patch: %s\nusage: kups-patch --root <KUPS> --host <h:p> --path <remote root> "
               "--id <project> --region <r> [--version a.b.c.d] [--source a.b.c.d] [--install] "
               "[--tls-ca <pem>] [--cancel-after-ms N] [--auto-cancel] [--solution] "
               "[--locale <configuration>] [--copy-to-solution] [--history 0|1] [--entry] "
               "[--soft-repair]\n"
               "       kups-patch --repair <components.yaml> [--tls-ca <pem>] "
               "[--cancel-after-ms N]\n",
               problem);
  return kUsageExit;
}

bool ParseVersion(const char* text, uint32_t& version) {
  return Kest::KUPS::StringToVersion(text, &version);
}

// Sets the token after a delay unless the run ends first.
class DelayedCancel {
 public:
  DelayedCancel(CancellationToken& token, int delayMs)
      : mThread([this, &token, delayMs] {
          std::unique_lock lock(mLock);
          if (!mDone.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return mStop; }))
            token.Cancel();
        }) {}
  ~DelayedCancel() {
    {
      std::lock_guard lock(mLock);
      mStop = true;
    }
    mDone.notify_all();
    mThread.join();
  }

 private:
  std::mutex mLock;
  std::condition_variable mDone;
  bool mStop = false;
  std::thread mThread;
};

int PrintChain(const Common::ErrorPtr& error) {
  if (error == nullptr) return 0;
  std::fputs(ErrorChainText(*error).c_str(), stdout);
  std::fflush(stdout);
  return error->code;
}

int RunEntry(const Options& options, CancellationToken& token,
             const Common::SSLCertificates* certificates) {
  AutoUpdateProgress progress(nullptr, 1000, &token);
  VersionChosenCallback noCallback;
  TestOptions testOptions;
  if (options.autoCancel) testOptions[kAutoCancelOption] = kAutoCancelBeforeUninstall;
  uint32_t installed = kNoVersion;
  std::string primary = "-";
  Common::CdnDataMap cdn;
  const Common::ErrorPtr error = Kest::Patching::UpdateProductWithNewConnectionAndNoStatReporting(
      options.target, options.target.history, certificates, &progress, nullptr, &installed,
      &noCallback, &primary, cdn, &testOptions);
  const int code = PrintChain(error);
  std::printf("PRIMARY %s\n", primary.c_str());
  for (const auto& [name, record] : cdn) {
    std::printf("CDN %s files=%llu bytes=%llu retries=%u failures=%u\n",
                name.empty() ? "\"\"" : name.c_str(),
                static_cast<unsigned long long>(record.fileCount),
                static_cast<unsigned long long>(record.bytesDownloaded), record.retries,
                record.failures);
  }
  std::fflush(stdout);
  return code;
}

int RunRepair(const std::vector<ProductTarget>& targets, CancellationToken& token,
              const Common::SSLCertificates* certificates) {
  AutoUpdateProgress progress(nullptr, 1000, &token);
  Common::CdnDataMap cdn;
  const Common::ErrorPtr error =
      Repair(targets.front(), targets, certificates, &progress, nullptr, cdn);
  if (error == nullptr) {
    std::printf("Successfully finished full repair\n");
    std::fflush(stdout);
  }
  return PrintChain(error);
}

// The soft repair of the product's flagged releases.
int RunSoftRepair(const Options& options, CancellationToken& token,
                  const Common::SSLCertificates* certificates) {
  std::vector<SoftRepair::SoftRepairTarget> targets;
  SoftRepair::BuildSoftRepairTargets(targets, options.target);
  AutoUpdateProgress progress(nullptr, 1000, &token);
  Common::CdnDataMap cdn;
  const SoftRepair::SoftRepairResult result =
      SoftRepair::PerformSoftRepair(options.target, certificates, targets, {}, nullptr, progress,
                                    cdn);
  if (result.error != nullptr) {
    std::puts("error");
    return PrintChain(result.error);
  }
  std::puts(result.noProblem ? "true" : "false");
  std::fflush(stdout);
  return 0;
}

int Run(const Options& options, const std::vector<ProductTarget>& repairTargets) {
  CancellationToken token;
  std::optional<DelayedCancel> cancel;
  if (options.cancelAfterMs) cancel.emplace(token, *options.cancelAfterMs);
  std::unique_ptr<Common::SSLCertificates> certificates;
  if (!options.tlsCa.empty()) {
    Common::TrustSettings trust;
    trust.bundlePath = options.tlsCa;
    Common::SetTrustSettings(trust);
    certificates = std::make_unique<Common::SSLCertificates>(trust);
  }
  if (!repairTargets.empty()) return RunRepair(repairTargets, token, certificates.get());
  if (options.entry) return RunEntry(options, token, certificates.get());
  if (options.softRepair) return RunSoftRepair(options, token, certificates.get());
  auto made = CreateHttpConnection(options.target.hostname, options.target.remote_path, nullptr,
                                   certificates.get());
  Common::ErrorPtr error = std::move(made.failure);
  if (error == nullptr) {
    RemoteFileServerHTTP server(std::move(made.connection));
    AutoUpdateProgress progress(nullptr, 1000, &token);
    VersionChosenCallback noCallback;
    TestOptions testOptions;
    if (options.autoCancel) testOptions[kAutoCancelOption] = kAutoCancelBeforeUninstall;
    OperationResult result;
    if (options.target.type == 1) {
      uint32_t installed = kNoVersion;
      result.error = options.install
                         ? InstallSolutionRelease(options.target, options.version, &server,
                                                  &progress, false, &installed, {}, nullptr,
                                                  &noCallback)
                         : UpdateSolution(options.target, options.version, &server, &progress,
                                          &installed, {}, nullptr, &noCallback, &testOptions);
    } else if (options.install) {
      CreateInstallProjectReleaseOperation(result.operation, options.target, options.version,
                                           &server, &progress, {}, nullptr, &noCallback);
    } else {
      result = CreateUpdateProjectOperation(options.target, options.source, options.version,
                                            &server, &progress, {}, nullptr, &noCallback,
                                            &testOptions);
    }
    error = std::move(result.error);
    if (error == nullptr && result.operation != nullptr) {
      result.operation->Discover(error);
      if (error == nullptr) result.operation->Execute(error);
    }
  }
  return PrintChain(error);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    const auto take = [&](std::string& out) {
      if (value == nullptr) return false;
      out = value;
      ++i;
      return true;
    };
    bool ok = true;
    if (arg == "--root") {
      ok = take(options.target.kups_root);
    } else if (arg == "--host") {
      ok = take(options.target.hostname);
    } else if (arg == "--path") {
      ok = take(options.target.remote_path);
    } else if (arg == "--id") {
      ok = take(options.target.id);
    } else if (arg == "--region") {
      ok = take(options.target.region);
    } else if (arg == "--tls-ca") {
      ok = take(options.tlsCa);
    } else if (arg == "--version" || arg == "--source") {
      ok = value != nullptr &&
           ParseVersion(value, arg == "--version" ? options.version : options.source);
      ++i;
    } else if (arg == "--cancel-after-ms") {
      char* end = nullptr;
      const long ms = value != nullptr ? std::strtol(value, &end, 10) : -1;
      ok = value != nullptr && *value != '\0' && *end == '\0' && ms >= 0 && ms <= 3600000;
      options.cancelAfterMs = static_cast<int>(ms);
      ++i;
    } else if (arg == "--install") {
      options.install = true;
    } else if (arg == "--auto-cancel") {
      options.autoCancel = true;
    } else if (arg == "--solution") {
      options.target.type = 1;
    } else if (arg == "--locale") {
      ok = take(options.target.locale);
    } else if (arg == "--copy-to-solution") {
      options.target.copy_to_solution = true;
    } else if (arg == "--history") {
      ok = value != nullptr && (std::string(value) == "0" || std::string(value) == "1");
      if (ok) options.target.history = value[0] - '0';
      ++i;
    } else if (arg == "--entry") {
      options.entry = true;
    } else if (arg == "--repair") {
      ok = take(options.repairFile) && !options.repairFile.empty();
    } else if (arg == "--soft-repair") {
      options.softRepair = true;
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
    if (!ok) return Usage(("bad value for " + arg).c_str());
  }
  std::vector<ProductTarget> repairTargets;
  if (!options.repairFile.empty()) {
    if (!ReadComponents(options.repairFile, repairTargets)) return kUsageExit;
  } else if (options.target.kups_root.empty() || options.target.hostname.empty() ||
             options.target.id.empty()) {
    return Usage("--root, --host and --id are required");
  }
  options.target.use_tls = !options.tlsCa.empty();
  EnsureDefaultLogger();
  SetMinimumLogLevel(kLogOkay);
  SetExcludedLogCategories(0);
  if (StdErrLogTarget* builtin = GetStdErrLogTarget()) builtin->Detach();
  StdErrLogTarget log;
  log.Configure(LogTargetSettings{kLogOkay, 0, 0, kDefaultLogLineTemplate});
  Common::HTTPConnection::GlobalInit();
  const int code = Run(options, repairTargets);
  Common::HTTPConnection::GlobalCleanup();
  log.Detach();
  return code;
}
