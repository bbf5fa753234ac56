// The legacy repair of an installation: a full repair of a product (every
// component of its "patcher" settings) or a soft repair of one component's
// releases flagged for it, run on the "kClientRepair" thread behind the
// repair window under the installation's repair lock, with the download
// statistics reported afterwards.
//
// RunLegacyRepair runs on the main thread; PerformRepair and the two
// product calls run on the repair thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "KUPS/Common/HTTPConnection.h"
#include "KUPS/Patching/Install/ProductTarget.h"
#include "foundation/ErrorChain.h"

namespace Kest {
class BindingProperty;
class IInstallSettings;
class TelemetryEventContext;
}  // namespace Kest

namespace Kest::KUPS::Patching {
class AutoUpdateProgress;
}

namespace Kest::Client {

struct PatcherComponentResource;

namespace RepairUI {
class Ux;
}

inline constexpr const char* kRepairThreadName = "kClientRepair";
// The operation type of the CDN metrics report.
inline constexpr const char* kRepairOperationType = "vantor_client_repair";
inline constexpr const char* kPatcherAuxDataOption = "--patcher-aux-data";
inline constexpr const char* kRepairSleepKey = "repair-sleep";
// Component ids the chunk patcher repairs when it is available.
inline constexpr const char* kClientSolutionId = "vantor_client_sln";
inline constexpr const char* kGameSolutionId = "vsg_game_client_sln";

// "--patcher-aux-data" parsed: "key:value" pairs separated by ",".
using PatcherAuxData = std::map<std::string, std::string>;

// The pause after the repair that "repair-sleep" asks for: its value read as
// atoi reads it (clamped to int) times 1000 ms; 0 when absent or not
// positive.
int64_t RepairSleepMilliseconds(const PatcherAuxData& data);

// The legacy patcher's descriptor of one component: the server part from
// the component, the install root and its "KUPS" folder, the install
// settings' region and normalised locale, no request headers.
KUPS::Patching::ProductTarget MakeLegacyRepairTarget(const PatcherComponentResource& component,
                                                     const std::string& installRoot,
                                                     const IInstallSettings& settings);

// Hands system.yaml's "kups" trust bundle (default: the system bundle), host
// suffixes and run-me runner to the legacy patcher. Call before any repair.
void ConfigureLegacyPatcher(const BindingProperty& systemSettings);

// What a soft repair of one target did: an error, or whether it found
// nothing, with the release versions it listed.
struct SoftRepairOutcome {
  std::unique_ptr<CodedError> error;
  bool nothingFound = true;
  std::vector<uint32_t> releases;
};

// The calls into the legacy patcher, the pause and the report; tests
// replace them (SetLegacyRepairCallsForTesting).
struct LegacyRepairCalls {
  std::function<std::unique_ptr<CodedError>(
      const std::vector<KUPS::Patching::ProductTarget>& targets,
      const KUPS::Common::SSLCertificates* certificates,
      KUPS::Patching::AutoUpdateProgress& progress, TelemetryEventContext* telemetry,
      KUPS::Common::CdnDataMap& metrics)>
      fullRepair;
  std::function<SoftRepairOutcome(const KUPS::Patching::ProductTarget& target,
                                  const KUPS::Common::SSLCertificates* certificates,
                                  KUPS::Patching::AutoUpdateProgress& progress,
                                  TelemetryEventContext* telemetry,
                                  KUPS::Common::CdnDataMap& metrics)>
      softRepair;
  std::function<void(int64_t milliseconds)> sleep;
  std::function<void(const KUPS::Common::CdnDataMap& metrics, TelemetryEventContext* telemetry,
                     const std::string& operationType)>
      reportMetrics;
};
LegacyRepairCalls DefaultLegacyRepairCalls();
// Replaces the calls until the next call (the defaults: an empty record).
void SetLegacyRepairCallsForTesting(LegacyRepairCalls calls);

// The full repair of every component of the last "products" entry whose id
// is `productId`, less the solutions the chunk patcher repairs. `window` is
// null when headless.
std::unique_ptr<CodedError> FullRepairProduct(
    IInstallSettings& settings, TelemetryEventContext* telemetry, const std::string& installRoot,
    const std::string& productId, KUPS::Common::CdnDataMap& metrics, RepairUI::Ux* window);

// The soft repair of the first component named `componentId`; when it fixed
// something, "RestoreBackup" goes from every release it listed.
std::unique_ptr<CodedError> SoftRepairProduct(
    IInstallSettings& settings, TelemetryEventContext* telemetry, const std::string& installRoot,
    const std::string& componentId, KUPS::Common::CdnDataMap& metrics, RepairUI::Ux* window);

// One repair, the pause and the metrics report (the repair thread).
std::unique_ptr<CodedError> PerformRepair(IInstallSettings& settings,
                                          TelemetryEventContext* telemetry,
                                          const std::string& installRoot,
                                          const std::string& targetId, bool soft,
                                          const PatcherAuxData& auxData, RepairUI::Ux* window);

// The repair under the lock, behind the window unless headless; true when
// it succeeded. False at once when another process holds the lock.
bool RunLegacyRepair(const std::string& applicationName, IInstallSettings& settings,
                     TelemetryEventContext* telemetry, const std::string& installRoot,
                     const std::string& targetId, bool soft, bool headless,
                     std::span<const std::string> arguments);

}  // namespace Kest::Client
