// The soft repair: the releases of a product flagged with "SOFT_REPAIR" are
// checked file by file (size and MD5, read through the runtime reader's
// sources without writing anything), bad files are deleted, releases with a
// bad file are installed again over one connection, and the markers go.
// One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/HTTPConnection.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/SolutionManifest.h"
#include "KUPS/Patching/Install/Operation.h"
#include "KUPS/Patching/Install/ProductTarget.h"

namespace Kest {
class TelemetryEventContext;
}

namespace Kest::KUPS::Patching {
class AutoUpdateProgress;
class ManagedFs;
}  // namespace Kest::KUPS::Patching

namespace Kest::KUPS::Patching::SoftRepair {

// One flagged release of the product.
struct SoftRepairTarget {
  std::string name;          // the product's id
  std::string solutionName;  // the id for a solution, else empty
  uint32_t version = 0;
  bool isSolution = false;
  bool copyToSolution = false;  // carried, not used: no deploy copies are checked
};

struct ProjectRepairWork {
  std::string name;
  uint32_t version = 0;
  uint64_t bytes = 0;  // what the check reads
  bool bad = false;
  Common::ReleaseManifest manifest;
};

struct SolutionRepairWork {
  std::string name;
  uint32_t version = 0;
  uint64_t bytes = 0;
  bool bad = false;
  std::vector<size_t> projectIndexes;
  std::vector<ProjectRepairWork*> projects;  // filled once every entry exists
  std::string productPath;
};

// Entries are only appended; a project release is listed once.
struct SoftRepairWork {
  std::vector<ProjectRepairWork> projects;
  std::vector<SolutionRepairWork> solutions;
};

// A chain, or (without one) whether no problem was found.
struct SoftRepairResult {
  Common::ErrorPtr error;
  bool noProblem = false;
};

// One target per flagged release of the product, in ascending version order.
void BuildSoftRepairTargets(std::vector<SoftRepairTarget>& targets, const ProductTarget& product);

// Checks the targets' releases and installs again those with a bad file
// (`certificates` may be null: plain HTTP). `cdnData` receives the
// connection's CDN records when a connection was made.
SoftRepairResult PerformSoftRepair(const ProductTarget& product,
                                   const Common::SSLCertificates* certificates,
                                   const std::vector<SoftRepairTarget>& targets,
                                   const StatReporterFactory& factory,
                                   TelemetryEventContext* stats, AutoUpdateProgress& progress,
                                   Common::CdnDataMap& cdnData);

// The solution release's projects of the configuration; false (and the
// release's "S_OK" deleted when its manifest does not load) on failure.
bool GetSolutionProjects(const std::string& root, const std::string& name, uint32_t version,
                         std::vector<KUPS::SolutionProject>& projects,
                         const std::string& configuration);

namespace Internal {

// Whether the entry's bytes, wherever the release keeps them, have the
// manifest's size and MD5; `location` says where they were looked for.
bool VerifyFile(ManagedFs& files, const Common::ReleaseManifestEntry& entry,
                const std::string& productFolder, uint32_t releaseVersion,
                std::string& location);

// Called between the checks and the reinstalls (tests only; empty by
// default). Not thread-safe.
void SetBeforeUpdatesHook(std::function<void()> hook);

}  // namespace Internal

}  // namespace Kest::KUPS::Patching::SoftRepair
