/*
 * Runs the older patcher's repair from start to finish. The main thread takes the repair lock,
 * opens the window unless headless, starts a worker and pumps window messages until the worker
 * ends. The worker turns settings into patcher targets, repairs them through a replaceable set of
 * calls, pauses if asked and reports download metrics. Errors travel as owning pointers, null
 * meaning success, and the worker's result is read only after the join. Progress and the user's
 * close request pass between the threads through the window.
 */
#include "kClient/update/Repair.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Repair/Repair.h"
#include "KUPS/Patching/Repair/SoftRepairExec.h"
#include "foundation/CommandLineOptions.h"
#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "foundation/Thread.h"
#include "kClient/settings/PatcherProductTypes.h"
#include "kClient/process/ProcessSingleton.h"
#include "kClient/update/RepairUI.h"
#include "kClient/process/ShellError.h"
#include "kClient/update/VersionLauncher.h"
#include "platform/RootCertificates.h"
#include "platform/WindowHelpers.h"
#include "remoting/binding/Registry.h"
#include "services/TelemetrySettings.h"

namespace Kest::Client {
namespace {

constexpr const char* kSource = "kClient\\Repair";
constexpr const char* kFullRepairFunction = "Kest::Client::FullRepairProduct";
constexpr const char* kSoftRepairFunction = "Kest::Client::SoftRepairProduct";
// How long each turn of the window loop waits for the worker before it pumps messages again; a
// larger value makes the window answer more slowly.
constexpr uint32_t kPumpJoinMs = 10;
constexpr auto kFailedWindowTick = std::chrono::milliseconds(10);
// The report interval of a progress object that has no listener.
constexpr uint64_t kHeadlessReportIntervalMs = 250;

using KUPS::Patching::ProductTarget;

// Guards TestCalls, which a test writes on its own thread while a repair thread may read it. As a
// function-local static the mutex is built on first use, whatever the order of static
// initialisation.
std::mutex& CallsLock() {
  static std::mutex lock;
  return lock;
}

LegacyRepairCalls& TestCalls() {
  static LegacyRepairCalls calls;
  return calls;
}

// The defaults with whatever a test replaced.
LegacyRepairCalls CurrentCalls() {
  // Each call is replaced on its own, so a test may swap only the pause and keep the rest. The
  // result is a copy: it stays valid after the lock is released, and a later replacement does not
  // change a repair that already fetched its calls.
  LegacyRepairCalls calls = DefaultLegacyRepairCalls();
  std::lock_guard<std::mutex> hold(CallsLock());
  const LegacyRepairCalls& test = TestCalls();
  if (test.fullRepair) calls.fullRepair = test.fullRepair;
  if (test.softRepair) calls.softRepair = test.softRepair;
  if (test.sleep) calls.sleep = test.sleep;
  if (test.reportMetrics) calls.reportMetrics = test.reportMetrics;
  return calls;
}

// The legacy HTTP library's global state for one repair.
class HttpLibraryScope {
 public:
  // Start-up and cleanup have to stay paired, hence no copying: a copy would run the cleanup
  // twice.
  HttpLibraryScope() { KUPS::Common::HTTPConnection::GlobalInit(); }
  ~HttpLibraryScope() { KUPS::Common::HTTPConnection::GlobalCleanup(); }
  HttpLibraryScope(const HttpLibraryScope&) = delete;
  HttpLibraryScope& operator=(const HttpLibraryScope&) = delete;
};

// The progress object of one repair: the window's tracker, or (headless) a
// plain object without listener or cancellation.
class RepairProgress {
 public:
  // Exactly one of the two optionals is filled, and Get relies on that when it dereferences the
  // plain one. Both are built in place because the tracker registers its own address as listener.
  // Building the tracker also sets the window active, without which Repaint draws nothing.
  explicit RepairProgress(RepairUI::Ux* window) {
    if (window != nullptr) {
      tracker_.emplace(*window);
    } else {
      plain_.emplace(nullptr, kHeadlessReportIntervalMs, nullptr);
    }
  }
  KUPS::Patching::AutoUpdateProgress& Get() { return tracker_ ? tracker_->Progress() : *plain_; }

 private:
  std::optional<RepairUI::RepairProgressTracker> tracker_;
  std::optional<KUPS::Patching::AutoUpdateProgress> plain_;
};

// The trusted certificates when any target uses TLS, else null.
std::unique_ptr<KUPS::Common::SSLCertificates> CertificatesFor(
    std::span<const ProductTarget> targets) {
  // One TLS target is enough, and the one certificate set then serves the whole list.
  for (const ProductTarget& target : targets) {
    if (target.UseTls()) return std::make_unique<KUPS::Common::SSLCertificates>();
  }
  return nullptr;
}

// The caller passes its own function name, so both repairs share the text while the error still
// tells them apart.
std::unique_ptr<CodedError> ReadProductFailure(int line, const char* function,
                                               const std::string& id) {
  return MakeShellError(
      kSource, line, function,
      Format("Failed to read product from settings while repairing for product, \"%1\".", id), 1);
}

std::vector<std::string> TextList(const BindingProperty& value) {
  std::vector<std::string> texts;
  for (const BindingProperty& element : value.Elements()) texts.push_back(element.ToString());
  return texts;
}

}  // namespace

int64_t RepairSleepMilliseconds(const PatcherAuxData& data) {
  const auto found = data.find(kRepairSleepKey);
  if (found == data.end()) return 0;
  // atoi with the out-of-range values clamped to int.
  long value = std::strtol(found->second.c_str(), nullptr, 10);
  // Example: "5" gives 5000 ms, "12abc" gives 12000, and "abc" or "-3" gives 0. "99999999999" is
  // held at 2147483647 and gives 2147483647000 ms.
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  if (value <= 0) return 0;
  // Widened before multiplying: where long has 32 bits, 2147484 seconds in milliseconds would
  // already overflow it.
  return static_cast<int64_t>(value) * 1000;
}

ProductTarget MakeLegacyRepairTarget(const PatcherComponentResource& component,
                                     const std::string& installRoot,
                                     const IInstallSettings& settings) {
  ProductTarget target;
  target.hostname = component.hostname;
  target.remote_path = component.remote_path;
  target.install_folder = installRoot;
  target.kups_root = JoinPath({installRoot.c_str(), "KUPS"});
  target.region = settings.GetRegion();
  target.locale = settings.GetLocale();
  target.use_tls = component.use_tls;
  target.id = component.id;
  // Whatever is not a solution is passed on as 0; likewise below, a history setting other than
  // Keep becomes none.
  target.type = component.type == PatcherComponentResourceType::Solution ? 1 : 0;
  target.copy_to_solution = component.copy_to_solution;
  target.history = component.history == PatcherComponentResourceHistory::Keep
                       ? ProductTarget::kHistoryKeep
                       : ProductTarget::kHistoryNone;
  return target;
}

void ConfigureLegacyPatcher(const BindingProperty& systemSettings) {
  const BindingProperty& kups = systemSettings.GetMember("kups");
  // Neither setter hands back an object for the repair calls to take, so what they set has to be
  // in place by the time a repair starts.
  KUPS::Common::TrustSettings trust;
  trust.bundlePath = kups.GetMember("trust_bundle").ToString();
  if (trust.bundlePath.empty()) trust.bundlePath = Platform::RootCertificateBundlePath();
  trust.hostSuffixes = TextList(kups.GetMember("host_suffixes"));
  KUPS::Common::SetTrustSettings(std::move(trust));
  KUPS::Patching::SetRunMeRunner(TextList(kups.GetMember("runme_runner")));
}

LegacyRepairCalls DefaultLegacyRepairCalls() {
  LegacyRepairCalls calls;
  // Needs at least one target, since front() of an empty vector is undefined; FullRepairProduct
  // skips the call when its list is empty.
  calls.fullRepair = [](const std::vector<ProductTarget>& targets,
                        const KUPS::Common::SSLCertificates* certificates,
                        KUPS::Patching::AutoUpdateProgress& progress,
                        TelemetryEventContext* telemetry, KUPS::Common::CdnDataMap& metrics) {
    return KUPS::Patching::Repair(targets.front(), targets, certificates, &progress, telemetry,
                                  metrics);
  };
  calls.softRepair = [](const ProductTarget& target,
                        const KUPS::Common::SSLCertificates* certificates,
                        KUPS::Patching::AutoUpdateProgress& progress,
                        TelemetryEventContext* telemetry, KUPS::Common::CdnDataMap& metrics) {
    namespace SoftRepair = KUPS::Patching::SoftRepair;
    // The list is filled first and then given to the repair. The same list supplies the versions
    // below, so they name what was offered for repair, not just what was changed.
    std::vector<SoftRepair::SoftRepairTarget> releases;
    SoftRepair::BuildSoftRepairTargets(releases, target);
    SoftRepair::SoftRepairResult result = SoftRepair::PerformSoftRepair(
        target, certificates, releases, {}, telemetry, progress, metrics);
    SoftRepairOutcome outcome;
    outcome.error = std::move(result.error);
    outcome.nothingFound = result.noProblem;
    // Copied whatever the outcome; SoftRepairProduct uses the versions only after a repair that
    // found something and did not fail.
    for (const SoftRepair::SoftRepairTarget& release : releases) {
      outcome.releases.push_back(release.version);
    }
    return outcome;
  };
  calls.sleep = [](int64_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  };
  calls.reportMetrics = [](const KUPS::Common::CdnDataMap& metrics,
                           TelemetryEventContext* telemetry, const std::string& operationType) {
    KUPS::Common::ReportCdnMetrics(metrics, telemetry, operationType);
  };
  return calls;
}

void SetLegacyRepairCallsForTesting(LegacyRepairCalls calls) {
  // Swapped under the lock so that CurrentCalls sees the old record or the new one, never a
  // mixture.
  std::lock_guard<std::mutex> hold(CallsLock());
  TestCalls() = std::move(calls);
}

std::unique_ptr<CodedError> FullRepairProduct(
    IInstallSettings& settings, TelemetryEventContext* telemetry, const std::string& installRoot,
    const std::string& productId, KUPS::Common::CdnDataMap& metrics, RepairUI::Ux* window) {
  LogPrintf(kLogAlways, kLogGen, "Starting full repair");
  RepairProgress progress(window);
  BindingRegistry registry;
  RegisterPatcherProductTypes(registry);
  // Declared outside the scope of the certificates, so the library's cleanup runs after they are
  // released, on each return path.
  HttpLibraryScope http;

  const BindingProperty* patcher = nullptr;
  for (const BindingProperty& entry : settings.SystemSettings().GetMember("products").Elements()) {
    // There is no break, so with the ids a, b, a the third entry's settings are used for a.
    if (entry.GetMember("id").ToString() == productId) patcher = &entry.GetMember("patcher");
  }
  if (patcher == nullptr) {
    return MakeShellError(kSource, 102, kFullRepairFunction,
                          Format("Full Repair cannot find specified product, \"%1\".", productId),
                          1);
  }
  PatcherProductResource product;
  if (!ConvertToPatcherSettings(*patcher, registry, product).Succeeded()) {
    return ReadProductFailure(110, kFullRepairFunction, productId);
  }

  // This is the root's "patcher" member, not the product's own one read above. Its two flags
  // decide which solutions are left to the chunk patcher.
  const BindingProperty& flags = settings.Root().GetMember("patcher");
  const bool clientPatcher = flags.GetMember("client_patcher_available").ToBool();
  const bool gamePatcher = flags.GetMember("game_patcher_available").ToBool();
  std::vector<ProductTarget> targets;
  targets.reserve(product.components.size());
  for (const PatcherComponentResource& component : product.components) {
    // Example: with only the client flag set, a product made of the client, the game and one more
    // component gives two targets, the game and the extra one.
    if (clientPatcher && component.id == kClientSolutionId) continue;
    if (gamePatcher && component.id == kGameSolutionId) continue;
    targets.push_back(MakeLegacyRepairTarget(component, installRoot, settings));
  }

  // Nothing left to repair: the legacy repair would read the tree of a first
  // target that does not exist.
  if (!targets.empty()) {
    // Held in a local for the length of the call, because the patcher receives only the raw
    // pointer.
    const std::unique_ptr<KUPS::Common::SSLCertificates> certificates = CertificatesFor(targets);
    std::unique_ptr<CodedError> error =
        CurrentCalls().fullRepair(targets, certificates.get(), progress.Get(), telemetry, metrics);
    if (error) {
      return WrapShellError(kSource, 170, kFullRepairFunction,
                            Format("Failed to full repair product \"%1\".", productId),
                            std::move(error));
    }
  }
  // Also reached when the flags removed each component: the repair then counts as successful
  // without the patcher being called.
  LogPrintf(kLogAlways, kLogGen, "Successfully finished full repair");
  return nullptr;
}

std::unique_ptr<CodedError> SoftRepairProduct(
    IInstallSettings& settings, TelemetryEventContext* telemetry, const std::string& installRoot,
    const std::string& componentId, KUPS::Common::CdnDataMap& metrics, RepairUI::Ux* window) {
  LogPrintf(kLogAlways, KUPS::Log::KuxCategory(), "%s: Soft repair running", kSoftRepairFunction);
  RepairProgress progress(window);
  BindingRegistry registry;
  RegisterPatcherProductTypes(registry);
  HttpLibraryScope http;

  // Products are converted one at a time until the component turns up, so one that cannot be
  // converted ends the search before later products are read. The error then carries the
  // component's id, as the product's own id is not read here.
  for (const BindingProperty& entry : settings.SystemSettings().GetMember("products").Elements()) {
    PatcherProductResource product;
    if (!ConvertToPatcherSettings(entry.GetMember("patcher"), registry, product).Succeeded()) {
      return ReadProductFailure(212, kSoftRepairFunction, componentId);
    }
    for (const PatcherComponentResource& component : product.components) {
      // Each path below a match returns, so later components with the same id are never looked at.
      if (component.id != componentId) continue;
      const ProductTarget target = MakeLegacyRepairTarget(component, installRoot, settings);
      const std::unique_ptr<KUPS::Common::SSLCertificates> certificates =
          CertificatesFor(std::span<const ProductTarget>(&target, 1));
      SoftRepairOutcome outcome =
          CurrentCalls().softRepair(target, certificates.get(), progress.Get(), telemetry, metrics);
      // The error has to be tested first: nothingFound starts out true, so an outcome that set
      // only its error would otherwise pass as a repair with nothing to do.
      if (outcome.error) {
        return WrapShellError(kSource, 252, kSoftRepairFunction,
                              Format("Failed to soft repair component, \"%1\".", componentId),
                              std::move(outcome.error));
      }
      // The releases keep their tags in this case.
      if (outcome.nothingFound) return nullptr;
      LogPrintf(kLogAlways, kLogGen, "Soft repair found a problem and fixed it");
      // The result of removing the tag becomes the result of the repair: if the files were fixed
      // but the tag could not be taken off, the repair still counts as failed.
      return RemoveTagFromReleases(target.kups_root, target.id, target.Kind(), outcome.releases,
                                   kRestoreBackupTag);
    }
  }
  return MakeShellError(kSource, 266, kSoftRepairFunction,
                        Format("Soft repair cannot find specified component, \"%1\".", componentId),
                        1);
}

std::unique_ptr<CodedError> PerformRepair(IInstallSettings& settings,
                                          TelemetryEventContext* telemetry,
                                          const std::string& installRoot,
                                          const std::string& targetId, bool soft,
                                          const PatcherAuxData& auxData, RepairUI::Ux* window) {
  // Filled by the repair and reported below even when the repair failed, so what a failed run
  // downloaded is counted too.
  KUPS::Common::CdnDataMap metrics;
  std::unique_ptr<CodedError> result =
      soft ? SoftRepairProduct(settings, telemetry, installRoot, targetId, metrics, window)
           : FullRepairProduct(settings, telemetry, installRoot, targetId, metrics, window);
  const LegacyRepairCalls calls = CurrentCalls();
  // The pause blocks the repair thread only. The main thread keeps pumping meanwhile, so the
  // window stays up and responsive until the pause is over.
  if (const int64_t pause = RepairSleepMilliseconds(auxData); pause > 0) calls.sleep(pause);
  calls.reportMetrics(metrics, telemetry, kRepairOperationType);
  return result;
}

bool RunLegacyRepair(const std::string& applicationName, IInstallSettings& settings,
                     TelemetryEventContext* telemetry, const std::string& installRoot,
                     const std::string& targetId, bool soft, bool headless,
                     std::span<const std::string> arguments) {
  PatcherAuxData auxData;
  KUPS::Patching::ParsePatcherAuxData(GetOptionValue(kPatcherAuxDataOption, arguments), auxData);

  const std::vector<std::string> lockArguments(arguments.begin(), arguments.end());
  // The suffix gives the repair a lock name other than the bare application name. The lock is
  // taken before the window is opened, so a process that is refused shows nothing.
  std::unique_ptr<ProcessSingleton> lock =
      MakeProcessSingleton(installRoot, applicationName + std::string(kRepairNameSuffix), 0, "",
                           false, false, lockArguments);
  if (lock == nullptr) return false;

  RepairUI::Ux* window = headless ? nullptr : &RepairUI::GetRepairWindow(settings.GetLocale());

  // Written by the repair thread and read here only after a successful join, which orders the two
  // accesses; that is why it has no lock. The thread holds references to this and other locals, so
  // the function must not return while it runs.
  std::unique_ptr<CodedError> result;
  std::unique_ptr<Thread> thread = Thread::Start(
      [&] {
        result = PerformRepair(settings, telemetry, installRoot, targetId, soft, auxData, window);
      },
      ThreadName(kRepairThreadName));
  if (thread == nullptr) {
    LogPrintf(kLogError, kLogDbg, "Failed to start the repair thread.");
    // No worker will ever report an end, so the window is marked done here. The lock is released
    // by its owner on return.
    if (window != nullptr) window->SetDone(true);
    return false;
  }

  // Two separate ends: `ended` means the thread was joined, `quit` that the message pump asked to
  // stop. Only the first makes the result readable.
  bool ended = false;
  bool quit = false;
  if (window != nullptr) {
    while (!quit && !ended) {
      // The timed join at the end of the turn doubles as the loop's timer, so the loop does not
      // spin while the repair works.
      quit = !Platform::PumpWindowMessages();
      window->Repaint();
      ended = thread->Join(kPumpJoinMs) == kJoinSucceeded;
    }
  }
  // Reached when headless or after a quit. A quit does not cancel the repair, so its end is still
  // awaited; `ended` prevents a second join of a finished thread.
  if (!ended) thread->Join();
  // The last progress the repair reported.
  if (window != nullptr) window->Repaint();

  // A failure after a close request is taken as the user's own cancellation and is not shown.
  if (window != nullptr && !window->CloseRequest().IsCancelled() && result != nullptr) {
    window->ShowFailed();
    window->Repaint();
    // Keeps the failure on screen until the user closes the window. If the pump had already quit,
    // no messages could arrive any more, so the loop is skipped.
    while (!quit && !window->CloseRequest().IsCancelled()) {
      quit = !Platform::PumpWindowMessages();
      window->Repaint();
      std::this_thread::sleep_for(kFailedWindowTick);
    }
  }
  if (window != nullptr) window->SetDone(true);
  // The lock outlives both the worker and the failure display, so a second repair under the same
  // lock is refused until the user has closed the window.
  thread.reset();
  lock.reset();
  return result == nullptr;
}

}  // namespace Kest::Client
