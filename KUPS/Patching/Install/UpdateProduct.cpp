/*
 * Runs an update or an install of one product, either over a file server the caller supplies or
 * over an HTTP connection made for the call. A product is handled as a solution or as a project,
 * and each kind has an update path and an install path. Project work follows one pattern: build an
 * operation, let it discover, then execute it, stopping at the first error. Errors travel up as
 * return values, mostly wrapped with the name of the function they pass through.
 */
#include "KUPS/Patching/Install/UpdateProduct.h"

#include <memory>

#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Install/InstallProjectRelease.h"
#include "KUPS/Patching/Install/InstallSolutionRelease.h"
#include "KUPS/Patching/Install/UpdateProject.h"
#include "KUPS/Patching/Install/internal/UpdateProduct.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/Patching/Utils/OperationLog.h"
#include "foundation/FatalReport.h"

namespace Kest::KUPS::Patching {

using Common::ErrorPtr;
using Common::MakeFailure;
using Common::WrapFailure;

// Null means success, which includes the case where there was nothing to do. `installedVersion`
// may be null and is written just after a successful Execute.
ErrorPtr UpdateProjectImpl(const ProductTarget& target, uint32_t requestedVersion,
                           uint32_t* installedVersion, IRemoteFileServer* server,
                           AutoUpdateProgress* progress, const StatReporterFactory& factory,
                           TelemetryEventContext* stats, VersionChosenCallback* versionChosen,
                           const TestOptions* testOptions) {
  constexpr const char* kFunction = "Kest::KUPS::Patching::UpdateProjectImpl";
  // Stands in when the caller's factory is empty, so the operation is always given a callable one.
  // Being declared before `created`, it is destroyed after the operation.
  const StatReporterFactory nullFactory = [](int, bool, const char*) {
    return std::make_unique<NullStatReporter>();
  };
  OperationResult created =
      CreateUpdateProjectOperation(target, kNoVersion, requestedVersion, server, progress,
                                   factory ? factory : nullFactory, stats, versionChosen,
                                   testOptions);
  if (created.error != nullptr) {
    return WrapFailure(kFunction, "Failed to create project operation", std::move(created.error));
  }
  // No error and no operation means there is nothing to update; `installedVersion` is then left
  // unchanged, so callers should set it beforehand.
  if (created.operation == nullptr) return nullptr;
  Operation& operation = *created.operation;
  ErrorPtr error;
  // Errors come back through the argument, so it has to be tested after Discover and before
  // Execute starts.
  operation.Discover(error);
  if (error != nullptr) return WrapFailure(kFunction, "Failed to discover", std::move(error));
  operation.Execute(error);
  if (error != nullptr) {
    return WrapFailure(kFunction, "Failed to execute operation", std::move(error));
  }
  // The version to report is read from the operation's reporter, so a missing one is fatal here,
  // even if the caller did not ask for the version.
  StatReporter* reporter = operation.GetStatReporter();
  if (reporter == nullptr) FatalAssertionFailure("ALE-3FA274FD");
  if (installedVersion != nullptr) *installedVersion = reporter->mTargetVersion;
  return nullptr;
}

// Unlike UpdateProjectImpl, this accepts an empty factory by passing a null reporter on, and it
// hands `installedVersion` to the operation instead of filling it in itself. An error from Execute
// is returned as it is, without this function's name wrapped around it.
ErrorPtr InstallProjectRelease(const ProductTarget& target, uint32_t requestedVersion,
                               uint32_t* installedVersion, IRemoteFileServer* server,
                               AutoUpdateProgress* progress, const StatReporterFactory& factory,
                               TelemetryEventContext* stats, VersionChosenCallback* versionChosen) {
  constexpr const char* kFunction = "Kest::KUPS::Patching::InstallProjectRelease";
  std::unique_ptr<StatReporter> reporter = factory ? factory(3, true, target.id.c_str()) : nullptr;
  InstallProjectReleaseOperation operation(target, requestedVersion, installedVersion, server,
                                           progress, std::move(reporter), stats, versionChosen);
  ErrorPtr error;
  operation.Discover(error);
  if (error != nullptr) return WrapFailure(kFunction, "Discovery failed", std::move(error));
  operation.Execute(error);
  return error;
}

}  // namespace Kest::KUPS::Patching

namespace Kest::Patching {

using KUPS::Common::ErrorPtr;
using KUPS::Common::WrapFailure;
using namespace KUPS::Patching;
using KUPS::kNoVersion;
using KUPS::PatchResult;

// kHistoryNone selects an update and kHistoryKeep an install; any other value is fatal. Each path
// passes kNoVersion, so a caller cannot ask for a particular release here. `testOptions` reaches
// the two update paths and has no effect on installs.
ErrorPtr UpdateProduct(const ProductTarget& target, int operation, IRemoteFileServer* server,
                       AutoUpdateProgress* progress, const StatReporterFactory& factory,
                       TelemetryEventContext* stats, uint32_t* installedVersion,
                       VersionChosenCallback* versionChosen, const TestOptions* testOptions) {
  constexpr const char* kFunction = "Kest::Patching::UpdateProduct";
  if (operation != ProductTarget::kHistoryNone && operation != ProductTarget::kHistoryKeep) {
    FatalAssertionFailure("ALE-3FA274FC");
  }
  const bool install = operation == ProductTarget::kHistoryKeep;
  if (target.type == 1) {
    if (!install) {
      if (ErrorPtr error = UpdateSolution(target, kNoVersion, server, progress, installedVersion,
                                          factory, stats, versionChosen, testOptions)) {
        return WrapFailure(kFunction, "Failed to update solution", std::move(error));
      }
    } else if (ErrorPtr error = InstallSolutionRelease(target, kNoVersion, server, progress, false,
                                                       installedVersion, factory, stats,
                                                       versionChosen)) {
      return WrapFailure(kFunction, "Failed to install solution", std::move(error));
    }
    return nullptr;
  }
  // Any other type is a project; the project operations build their paths
  // from it, so it is made 0.
  ProductTarget project = target;
  project.type = 0;
  if (!install) {
    if (ErrorPtr error = UpdateProjectImpl(project, kNoVersion, installedVersion, server, progress,
                                           factory, stats, versionChosen, testOptions)) {
      return WrapFailure(kFunction, "Failed to update project", std::move(error));
    }
  } else if (ErrorPtr error = InstallProjectRelease(project, kNoVersion, installedVersion, server,
                                                    progress, factory, stats, versionChosen)) {
    return WrapFailure(kFunction, "Failed to install project", std::move(error));
  }
  return nullptr;
}

// Once a connection exists, `cdnData` is filled whether the update succeeds or fails. If none can
// be made, `cdnData` and `primaryAddress` keep their old values.
ErrorPtr UpdateProductWithNewConnectionAndNoStatReporting(
    const ProductTarget& target, int operation, const KUPS::Common::SSLCertificates* certificates,
    AutoUpdateProgress* progress, TelemetryEventContext* stats, uint32_t* installedVersion,
    VersionChosenCallback* versionChosen, std::string* primaryAddress,
    KUPS::Common::CdnDataMap& cdnData, const TestOptions* testOptions) {
  constexpr const char* kFunction =
      "Kest::Patching::UpdateProductWithNewConnectionAndNoStatReporting";
  HttpConnectionResult made =
      CreateHttpConnection(target.hostname, target.remote_path, target.headers.get(), certificates);
  // A missing connection counts as a failure even when no error came with it.
  if (made.failure != nullptr || made.connection == nullptr) {
    constexpr const char* kText = "Failed to create HTTP connection";
    if (made.failure == nullptr) {
      return KUPS::Common::MakeFailure(kFunction, kText, PatchResult::ConnectionCreateFailed);
    }
    ErrorPtr error = WrapFailure(kFunction, kText, std::move(made.failure));
    // Overwrites the code so that both ways of failing to connect look the same to a caller that
    // tests it.
    error->code = KUPS::ToCode(PatchResult::ConnectionCreateFailed);
    return error;
  }
  // Shared with the server object below, and still needed here after that object is gone.
  std::shared_ptr<KUPS::Common::HTTPConnection> connection = std::move(made.connection);
  ErrorPtr error;
  {
    // The block ends the server's life before the connection is asked for its address and CDN
    // data.
    RemoteFileServerHTTP server(connection);
    // The empty factory is what turns reporting off: a project update falls back to
    // NullStatReporter, and a project install runs with a null reporter.
    error = UpdateProduct(target, operation, &server, progress, StatReporterFactory{}, stats,
                          installedVersion, versionChosen, testOptions);
  }
  std::string address;
  // A failed address lookup is ignored and does not change the result of the update.
  if (connection->GetPrimaryIp(address) >= 0 && primaryAddress != nullptr) {
    *primaryAddress = address;
  }
  cdnData = connection->GetCdnData();
  return error;
}

}  // namespace Kest::Patching
