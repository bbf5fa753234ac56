/*
 * Checks flagged installed releases against their manifests and reinstalls the ones that fail.
 * BuildSoftRepairTargets collects the releases to look at, and PerformSoftRepair turns them into
 * one SoftRepairWork that the later steps share and mark. PrepareSoftRepairWork loads the
 * manifests, CheckProjects verifies files and deletes bad ones, and CheckSolutions looks at the
 * solutions' own state. If a problem was found, RunUpdates opens one connection and passes it
 * through both UpdateFiles overloads, projects before solutions. The bad flag on each work entry
 * carries the result of the checks into the updates, so the checks have to run first.
 */
#include "KUPS/Patching/Repair/SoftRepairExec.h"

#include <cstring>
#include <memory>
#include <utility>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/EntryDigestCheck.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Install/InstallSolutionRelease.h"
#include "KUPS/Patching/Install/UpdateProduct.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "KUPS/Patching/Utils/OperationLog.h"
#include "KUPS/reader/ByteStreams.h"
#include "KUPS/reader/SoftRepair.h"
#include "foundation/FatalReport.h"
#include "foundation/Path.h"

namespace Kest::KUPS::Patching::SoftRepair {

namespace {

using Common::ErrorPtr;
using Common::ProductKind;
using Flags = Common::ReleaseManifestFlags;
using Patching::Internal::LogFailure;

constexpr const char* kNamespace = "Kest::KUPS::Patching::SoftRepair::";
// PerformSoftRepair uses this one kind both for its timer and for the total it announces, so
// completed and expected bytes are counted under the same heading.
constexpr uint32_t kCheckWorkKind = 1;

// The function-local static is built on the first call, so the hook can be set during static
// initialisation of another unit. The returned reference is the single slot that
// SetBeforeUpdatesHook writes and PerformSoftRepair reads. No lock guards it, so the caller must
// order the two.
std::function<void()>& BeforeUpdatesHook() {
  static std::function<void()> hook;
  return hook;
}

std::string Qualified(const char* function) { return std::string(kNamespace) + function; }

// The release folder without its final '/'.
std::string ReleaseFolder(const std::string& root, const std::string& name, ProductKind kind,
                          uint32_t version) {
  std::string folder = Common::GetReleasePath(root, name, kind, version);
  // JoinPaths and the marker lookups are given the folder without a trailing separator; the empty
  // test is needed because back() on an empty string is undefined.
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string ProductFolder(const std::string& root, const std::string& name, ProductKind kind) {
  std::string folder = Common::GetProductPath(root, name, kind);
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

// The bytes a check reads for an entry: the stored size of a compressed
// archived entry, else its size.
uint64_t CheckedSize(const Common::ReleaseManifestEntry& entry) {
  // For a compressed archived entry with size 1000 and compressedSize 400 this gives 400. The same
  // number feeds the progress total, the progress steps and the size comparison in VerifyFile, so
  // the three have to keep using this function.
  return (entry.flags & Flags::CompressedInArchive) != 0 ? entry.compressedSize : entry.size;
}

uint64_t ManifestCheckBytes(const Common::ReleaseManifest& manifest) {
  uint64_t bytes = 0;
  for (const auto& entry : manifest.mEntries) bytes += CheckedSize(entry);
  return bytes;
}

void DeleteMarker(const char* function, const std::string& folder) {
  char path[kMaxPath];
  // Without a marker path there is nothing to delete, so this returns without logging.
  if (!Reader::GetSoftRepairFilePath(path, sizeof path, folder.c_str())) return;
  // A return of 0 is treated as failure here. It is only logged, so a marker that stays behind
  // does not stop the repair.
  if (ForceDeleteFile(path) == 0) {
    LogFailure("%s: Failed to delete \"%s\".", Qualified(function).c_str(), path);
  }
}

void DeleteProjectSoftRepair(const std::string& root, const std::string& name, uint32_t version) {
  DeleteMarker("DeleteProjectSoftRepair", ReleaseFolder(root, name, ProductKind::Project, version));
}

void DeleteSolutionSoftRepair(const std::string& root, const std::string& name,
                              uint32_t version) {
  DeleteMarker("DeleteSolutionSoftRepair",
               ReleaseFolder(root, name, ProductKind::Solution, version));
}

void DeleteProjectOkFile(const std::string& root, const std::string& name, uint32_t version) {
  ForceDeleteFile(Common::GetOkFilePath(root, name, ProductKind::Project, version).c_str());
}

void DeleteSolutionOkFile(const std::string& root, const std::string& name, uint32_t version) {
  ForceDeleteFile(Common::GetOkFilePath(root, name, ProductKind::Solution, version).c_str());
}

void DeleteSoftRepairMarkers(const std::string& root, const SoftRepairWork& work) {
  for (const ProjectRepairWork& project : work.projects) {
    DeleteProjectSoftRepair(root, project.name, project.version);
  }
  for (const SolutionRepairWork& solution : work.solutions) {
    DeleteSolutionSoftRepair(root, solution.name, solution.version);
  }
}

std::vector<uint32_t> GetReleasesToSoftRepair(const ProductTarget& product) {
  const std::string& root = product.kups_root;
  std::vector<uint32_t> versions;
  // A failed enumeration is logged but does not end the function: whatever versions were gathered
  // before the failure are still tested below.
  if (EnumerateInstalledReleases(root, product.id, product.Kind(), versions, true) != 0) {
    LogFailure("%s: EnumerateInstalledReleases for \"%s\" failed.",
               Qualified("GetReleasesToSoftRepair").c_str(), product.id.c_str());
  }
  std::vector<uint32_t> flagged;
  for (const uint32_t version : versions) {
    if (Reader::DetectSoftRepair(ReleaseFolder(root, product.id, product.Kind(), version).c_str()))
      flagged.push_back(version);
  }
  return flagged;
}

// False makes AddProjectWork mark the project bad. The two failures differ in effect: if the path
// cannot be built the disk is left alone, while a manifest that does not load also costs the
// release its OK file.
bool GetProjectManifest(const std::string& root, const std::string& name, uint32_t version,
                        Common::ReleaseManifest& manifest) {
  const std::string folder = ReleaseFolder(root, name, ProductKind::Project, version);
  char path[kMaxPath];
  const char* parts[] = {folder.c_str(), Common::kReleaseManifestName};
  if (!JoinPaths(path, sizeof path, 2, parts)) {
    LogFailure("%s: Failed to get the project manifest path \"%s/%s\"",
               Qualified("GetProjectManifest").c_str(), folder.c_str(),
               Common::kReleaseManifestName);
    return false;
  }
  // A non-null result is the load error. It is dropped here, since the caller needs only the yes
  // or no.
  if (manifest.LoadWithFix(path, nullptr) != nullptr) {
    DeleteProjectOkFile(root, name, version);
    return false;
  }
  return true;
}

// Returns the index of the work entry for this name and version, adding it if it is new. Two
// solutions that share a project therefore get the same index, and the project is loaded, checked
// and updated once. An index is returned rather than a reference because a later append may
// reallocate the vector.
size_t AddProjectWork(const std::string& root, SoftRepairWork& work, const std::string& name,
                      uint32_t version) {
  for (size_t i = 0; i < work.projects.size(); ++i) {
    if (work.projects[i].name == name && work.projects[i].version == version) return i;
  }
  ProjectRepairWork& entry = work.projects.emplace_back();
  entry.name = name;
  entry.version = version;
  if (GetProjectManifest(root, name, version, entry.manifest)) {
    entry.bytes = ManifestCheckBytes(entry.manifest);
  } else {
    // The entry is kept even without a usable manifest, because the bad flag is what makes
    // UpdateFiles install the release.
    entry.bad = true;
  }
  return work.projects.size() - 1;
}

// Adds one solution and, through AddProjectWork, each project its manifest yields for the given
// configuration. A solution already listed under the same name and version is skipped, so its
// bytes are not added a second time.
void AddSolutionWork(const std::string& root, SoftRepairWork& work, const SoftRepairTarget& target,
                     uint32_t version, const std::string& configuration) {
  for (const SolutionRepairWork& solution : work.solutions) {
    if (solution.name == target.name && solution.version == version) return;
  }
  const size_t at = work.solutions.size();
  work.solutions.emplace_back();
  work.solutions[at].name = target.name;
  work.solutions[at].version = version;
  work.solutions[at].productPath = Common::GetProductPath(root, target.name, ProductKind::Solution);
  std::vector<KUPS::SolutionProject> projects;
  const bool ok = GetSolutionProjects(root, target.name, version, projects, configuration);
  work.solutions[at].bad = !ok;
  // A solution whose projects cannot be read stays in the list marked bad, with no projects and no
  // bytes, and is later reinstalled as a whole.
  if (!ok) return;
  for (const KUPS::SolutionProject& project : projects) {
    // Appending may move the entries: index again after each call.
    const size_t index = AddProjectWork(root, work, project.name, project.version);
    uint64_t bytes = 0;
    for (const auto& entry : work.projects[index].manifest.mEntries) {
      // Only entries that are neither managed nor archived count towards the solution. With a
      // loose file of 30 bytes and a managed one of 100, the project adds 30 here.
      if ((entry.flags & (Flags::Managed | Flags::Archived)) == 0) bytes += CheckedSize(entry);
    }
    work.solutions[at].bytes += bytes;
    work.solutions[at].projectIndexes.push_back(index);
  }
}

// Fills the work list and returns the byte total for the progress display. It runs in two passes:
// the first appends entries and records indexes, the second turns the indexes into pointers once
// the project list has stopped growing.
uint64_t PrepareSoftRepairWork(const ProductTarget& product,
                               const std::vector<SoftRepairTarget>& targets,
                               SoftRepairWork& work) {
  // The reservation is only an estimate of three projects per target. A larger number still works,
  // because nothing holds a pointer into the list while it grows.
  work.projects.reserve(targets.size() * 3);
  work.solutions.reserve(targets.size());
  for (const SoftRepairTarget& target : targets) {
    if (target.isSolution) {
      AddSolutionWork(product.kups_root, work, target, target.version, product.locale);
    } else {
      AddProjectWork(product.kups_root, work, target.name, target.version);
    }
  }
  uint64_t total = 0;
  for (SolutionRepairWork& solution : work.solutions) {
    solution.projects.clear();
    for (const size_t index : solution.projectIndexes) {
      // These pointers refer to elements of work.projects, so nothing may be added to or removed
      // from that vector from here on.
      solution.projects.push_back(&work.projects[index]);
    }
    total += solution.bytes;
  }
  for (const ProjectRepairWork& project : work.projects) total += project.bytes;
  return total;
}

// kProblem is 0, so an outcome must be compared by name and not tested as a truth value:
// kCancelled would count as true.
enum CheckOutcome { kProblem = 0, kAllGood = 1, kCancelled = 2 };

// Verifies each entry of one project manifest and deletes those that fail. Verification and
// deletion are separate loops, so a cancel during the first returns before any file of this
// project has been removed.
CheckOutcome CheckManifestFiles(const std::string& root, const Common::ReleaseManifest& manifest,
                                const std::string& productFolder, AutoUpdateProgress& progress,
                                AutoUpdateProgress::AutoTimer& timer) {
  ManagedFs files(root, manifest.mName, &progress);
  struct BadFile {
    const Common::ReleaseManifestEntry* entry;
    std::string location;
  };
  // Each record points into manifest.mEntries, which is const here and outlives the list. The
  // location is kept as well, because a loose file is deleted by the path that VerifyFile
  // reported.
  std::vector<BadFile> bad;
  const std::string function = Qualified("CheckManifestFiles");
  for (const auto& entry : manifest.mEntries) {
    // Cancellation is tested between files, so a check already under way on a large file runs to
    // its end first.
    if (progress.GetCancelRequested()) return kCancelled;
    progress.SetCurrentFile(entry.path.c_str()).Tick(0);
    std::string location;
    if (!Internal::VerifyFile(files, entry, productFolder, manifest.mVersion, location)) {
      LogPrintf(kLogAlways, Log::FailureCategories(),
                "%s: The following file needs updating: project=\"%s\", file version=%s, "
                "file=\"%s\"",
                function.c_str(), manifest.mName.c_str(), VersionToString(entry.version).c_str(),
                location.c_str());
      bad.push_back({&entry, std::move(location)});
    }
    // The bytes are counted for good and bad files alike, so the steps of a complete run add up to
    // the figure from ManifestCheckBytes.
    timer.DeltaBytesCompleted(CheckedSize(entry));
    progress.Tick(0);
  }
  for (const BadFile& file : bad) {
    // An archived entry has no file of its own, and its location may name a container shared with
    // other entries. It is therefore removed through ManagedFs by version and path, while a loose
    // file is deleted directly.
    if ((file.entry->flags & Flags::Archived) != 0) {
      files.RemoveFile(file.entry->version, file.entry->path.c_str());
    } else {
      ForceDeleteFile(file.location.c_str());
    }
  }
  // Flushed after the removals, so that they are handed on before this local ManagedFs goes out of
  // scope.
  files.Flush();
  return bad.empty() ? kAllGood : kProblem;
}

// Runs the file check over the listed projects and records the result in their bad flags. A
// project already marked bad has no usable manifest and is passed over without a check. A cancel
// returns at once, leaving the remaining projects unchecked with their flags unchanged.
CheckOutcome CheckProjects(const std::string& root, std::vector<ProjectRepairWork>& projects,
                           AutoUpdateProgress& progress, AutoUpdateProgress::AutoTimer& timer) {
  CheckOutcome outcome = kAllGood;
  for (ProjectRepairWork& project : projects) {
    if (project.bad) {
      outcome = kProblem;
      continue;
    }
    const CheckOutcome checked =
        CheckManifestFiles(root, project.manifest,
                           ProductFolder(root, project.manifest.mName, ProductKind::Project),
                           progress, timer);
    if (checked == kCancelled) return kCancelled;
    if (checked == kProblem ||
        !HasOkFile(root, project.name, ProductKind::Project, project.version)) {
      project.bad = true;
    }
    // The marker goes only when every file of the manifest was verified. For a project with bad
    // files it stays until UpdateFiles has dealt with the release.
    if (checked == kAllGood) {
      DeleteProjectSoftRepair(root, project.name, project.version);
    } else {
      outcome = kProblem;
    }
  }
  return outcome;
}

// Reads no file contents: a solution is bad if its project list could not be gathered or if its OK
// file is missing. The files of its projects have already been covered by CheckProjects.
CheckOutcome CheckSolutions(const std::string& root, std::vector<SolutionRepairWork>& solutions) {
  CheckOutcome outcome = kAllGood;
  for (SolutionRepairWork& solution : solutions) {
    if (!solution.bad &&
        !HasOkFile(root, solution.name, ProductKind::Solution, solution.version)) {
      solution.bad = true;
    }
    if (solution.bad) outcome = kProblem;
  }
  return outcome;
}

// The default argument is evaluated at the call site, so the failure carries the position of the
// caller and not of this helper.
ErrorPtr CancelRequested(const char* function,
                         std::source_location where = std::source_location::current()) {
  return Common::MakeFailure(Qualified(function).c_str(), "Cancel requested, aborting.",
                             PatchResult::Cancelled, where);
}

// Installs the bad projects in list order and stops at the first error, so projects after it are
// left untouched. A project that passed the checks is not downloaded; only its marker is cleared.
ErrorPtr UpdateFiles(const ProductTarget& product, std::vector<ProjectRepairWork>& projects,
                     IRemoteFileServer& server, AutoUpdateProgress& progress,
                     const StatReporterFactory& factory, TelemetryEventContext* stats) {
  const std::string& root = product.kups_root;
  for (ProjectRepairWork& project : projects) {
    if (progress.GetCancelRequested()) return CancelRequested("UpdateFiles");
    if (!project.bad) {
      DeleteProjectSoftRepair(root, project.name, project.version);
      continue;
    }
    VersionChosenCallback noCallback;
    ErrorPtr error = InstallProjectRelease(product.ForProduct(project.name, 0, false),
                                           project.version, nullptr, &server, &progress, factory,
                                           stats, &noCallback);
    if (error == nullptr) {
      DeleteProjectSoftRepair(root, project.name, project.version);
      continue;
    }
    // A cancelled install keeps both the marker and the OK file, so the release remains flagged.
    // With any other code both are deleted, and HasOkFile no longer finds the release complete.
    if (error->code != ToCode(PatchResult::Cancelled)) {
      DeleteProjectSoftRepair(root, project.name, project.version);
      DeleteProjectOkFile(root, project.name, project.version);
    }
    return error;
  }
  return nullptr;
}

// The solution counterpart of the overload above. RunUpdates calls it only after every project
// update has succeeded, so a solution is not reinstalled while one of the listed projects has just
// failed.
ErrorPtr UpdateFiles(const ProductTarget& product, std::vector<SolutionRepairWork>& solutions,
                     IRemoteFileServer& server, AutoUpdateProgress& progress,
                     const StatReporterFactory& factory, TelemetryEventContext* stats) {
  const std::string& root = product.kups_root;
  for (SolutionRepairWork& solution : solutions) {
    if (progress.GetCancelRequested()) return CancelRequested("UpdateFiles");
    if (!solution.bad) {
      DeleteSolutionSoftRepair(root, solution.name, solution.version);
      continue;
    }
    VersionChosenCallback noCallback;
    ErrorPtr error = InstallSolutionRelease(product.ForProduct(solution.name, 1, false),
                                            solution.version, &server, &progress, true, nullptr,
                                            factory, stats, &noCallback);
    if (error == nullptr) {
      DeleteSolutionSoftRepair(root, solution.name, solution.version);
      continue;
    }
    DeleteSolutionOkFile(root, solution.name, solution.version);
    // The first failure ends the loop, so later solutions keep their markers and OK files as they
    // were.
    return error;
  }
  return nullptr;
}

ErrorPtr RunUpdates(const ProductTarget& product, const Common::SSLCertificates* certificates,
                    SoftRepairWork& work, const StatReporterFactory& factory,
                    TelemetryEventContext* stats, AutoUpdateProgress& progress,
                    Common::CdnDataMap& cdnData) {
  const std::string function = Qualified("RunUpdates");
  HttpConnectionResult made = CreateHttpConnection(product.hostname, product.remote_path,
                                                   product.headers.get(), certificates);
  // Exactly one of connection and failure must be set. Both null or both set breaks the contract
  // of CreateHttpConnection and is reported as fatal, since the code below could not tell success
  // from error.
  if (made.connection == nullptr && made.failure == nullptr) FatalAssertionFailure("ALE-3FA274F8");
  if (made.connection != nullptr && made.failure != nullptr) FatalAssertionFailure("ALE-3FA274F9");
  if (made.failure != nullptr) {
    ErrorPtr error = Common::WrapFailure(function.c_str(), "Failed to create HTTP connection",
                                         std::move(made.failure));
    // Set after wrapping, so callers see ConnectionCreateFailed whatever code the inner failure
    // had.
    error->code = ToCode(PatchResult::ConnectionCreateFailed);
    return error;
  }
  std::shared_ptr<Common::HTTPConnection> connection = std::move(made.connection);
  ErrorPtr error;
  {
    // The block ends the server's life before the CDN data is read. The connection survives it
    // because this function holds its own shared pointer.
    RemoteFileServerHTTP server(connection);
    error = UpdateFiles(product, work.projects, server, progress, factory, stats);
    if (error == nullptr) {
      error = UpdateFiles(product, work.solutions, server, progress, factory, stats);
    }
  }
  // Copied out after success and after a failed update alike. When no connection could be made,
  // the function has already returned and cdnData keeps its previous content.
  cdnData = connection->GetCdnData();
  return error;
}

// The located bytes of an entry, decoded by the reader's decompressors into
// an MD5 that must cover exactly the entry's size (bytes of another size
// are not read).
class LocatedBytes final : public Common::DigestSource {
 public:
  // The source is borrowed, so it must outlive this object; in VerifyFile both are locals and the
  // source is declared first.
  explicit LocatedBytes(Reader::ByteSource& source) : mSource(source) {}

  bool Digest(Common::DigestReader reader, uint32_t size, Common::MD5Helper::Md5Bytes& digest,
              bool&, ErrorPtr&) override {
    // Everything other than kZlib is read as plain bytes, so a new reader kind would need its own
    // case here.
    const uint32_t tag =
        reader == Common::DigestReader::kZlib ? Reader::kTagZlib : Reader::kTagNone;
    Reader::Md5Stream md5;
    Reader::SizeLimitedSink limited(md5, size);
    // Both tests are needed: decoding can succeed and still give the wrong amount. An entry of
    // 1000 bytes that decodes to 900 is refused, and digest is left unwritten.
    if (!Reader::DecompressByTag(tag, mSource, limited) || !limited.LimitCleared()) return false;
    std::memcpy(digest.data(), md5.Digest(), digest.size());
    return true;
  }

 private:
  Reader::ByteSource& mSource;
};

}  // namespace

// Loads the solution manifest of one release and gathers its projects for the configuration. False
// covers a path that cannot be built, a manifest that does not load and a failed gathering. Of
// these, only the load failure deletes the OK file.
bool GetSolutionProjects(const std::string& root, const std::string& name, uint32_t version,
                         std::vector<KUPS::SolutionProject>& projects,
                         const std::string& configuration) {
  const std::string function = Qualified("GetSolutionProjects");
  const std::string folder = ReleaseFolder(root, name, ProductKind::Solution, version);
  char path[kMaxPath];
  const char* parts[] = {folder.c_str(), Common::kSolutionManifestName};
  if (!JoinPaths(path, sizeof path, 2, parts)) {
    LogFailure("%s: Failed to get the solution manifest path \"%s/%s\"", function.c_str(),
               folder.c_str(), Common::kSolutionManifestName);
    return false;
  }
  Common::SolutionManifest manifest;
  if (manifest.Load(path) != 0) {
    LogFailure("%s: Failed to load the solution manifest \"%s\"", function.c_str(), path);
    DeleteSolutionOkFile(root, name, version);
    return false;
  }
  return Common::SolutionManifestHelper::GatherProjects(configuration, manifest, projects) == 0;
}

// Appends to targets without clearing it, so calls for several products can fill one list. A
// product of type 1 gives solution targets, and these carry the product id in the second field
// too.
void BuildSoftRepairTargets(std::vector<SoftRepairTarget>& targets, const ProductTarget& product) {
  const bool isSolution = product.type == 1;
  for (const uint32_t version : GetReleasesToSoftRepair(product)) {
    targets.push_back({product.id, isSolution ? product.id : std::string(), version, isSolution,
                       product.copy_to_solution});
  }
}

// Checks first and goes to the network only if a problem was found. Cancelling the check gives an
// error with the Cancelled code, a clean check sets noProblem, and otherwise the result holds the
// error of the updates, null on success. An empty target list counts as a clean check.
SoftRepairResult PerformSoftRepair(const ProductTarget& product,
                                   const Common::SSLCertificates* certificates,
                                   const std::vector<SoftRepairTarget>& targets,
                                   const StatReporterFactory& factory,
                                   TelemetryEventContext* stats, AutoUpdateProgress& progress,
                                   Common::CdnDataMap& cdnData) {
  const std::string function = Qualified("PerformSoftRepair");
  const std::string& root = product.kups_root;
  SoftRepairWork work;
  const uint64_t total = PrepareSoftRepairWork(product, targets, work);
  CheckOutcome outcome;
  {
    // The timer lives only in this block, so it is closed before the updates start reporting to
    // the same progress object.
    AutoUpdateProgress::AutoTimer timer(progress, kCheckWorkKind, 0);
    progress.DeltaTotalBytes(kCheckWorkKind, static_cast<int64_t>(total));
    outcome = CheckProjects(root, work.projects, progress, timer);
    if (outcome != kCancelled) {
      const CheckOutcome solutions = CheckSolutions(root, work.solutions);
      // Cancellation is excluded by the test above and CheckSolutions does not return it, so the
      // two results reduce to good or problem.
      outcome = outcome == kAllGood && solutions == kAllGood ? kAllGood : kProblem;
    }
  }
  SoftRepairResult result;
  if (outcome == kCancelled) {
    result.error = Common::MakeFailure(function.c_str(), "CheckFile canceled",
                                       PatchResult::Cancelled);
    return result;
  }
  if (outcome == kAllGood) {
    LogFailure("%s: Soft-repair was triggered, but no problem was identified.", function.c_str());
    // Clears the markers of solutions as well; CheckProjects has removed only those of projects.
    DeleteSoftRepairMarkers(root, work);
    result.noProblem = true;
    return result;
  }
  if (BeforeUpdatesHook()) BeforeUpdatesHook()();
  result.error = RunUpdates(product, certificates, work, factory, stats, progress, cdnData);
  return result;
}

namespace Internal {

// Tells whether the bytes on disk match the manifest entry, going from cheap to costly: locate,
// compare sizes, open, then digest. A compressed archived entry is compared in its stored form, so
// with compressedSize 400 a located size of 399 fails before anything is read.
bool VerifyFile(ManagedFs& files, const Common::ReleaseManifestEntry& entry,
                const std::string& productFolder, uint32_t releaseVersion,
                std::string& location) {
  ManifestFileLocation located;
  const bool found = LocateManifestFile(files, entry, productFolder, releaseVersion, located);
  // Set before the first return, because CheckManifestFiles logs and deletes by this path when the
  // check fails.
  location = located.path;
  if (!found || located.size != CheckedSize(entry)) return false;
  std::unique_ptr<Reader::ByteSource> source =
      Reader::OpenOverlappedFile(located.path.c_str(), located.offset, 0, located.size);
  if (source == nullptr) return false;
  // With no content there is nothing to digest. The entry must still have been found, have the
  // right stored size and be openable to get this far.
  if (entry.size == 0) return true;
  LocatedBytes bytes(*source);
  const Common::EntryDigestResult check = Common::CheckEntryDigest(
      entry.flags, entry.md5, entry.size, Common::EntryBytes::kStored, bytes);
  // An unsupported compression is logged separately but counts as a mismatch, so the file is
  // treated as bad.
  if (check.match == Common::EntryMatch::kUnsupported) {
    LogFailure("%s: Unsupported compression specified for: \"%s\".",
               Qualified("VerifyFile").c_str(), entry.path.c_str());
    return false;
  }
  return check.match == Common::EntryMatch::kMatch;
}

// Replaces any earlier hook; an empty function turns it off, since PerformSoftRepair tests the
// hook before calling it. The hook runs after the checks have found a problem and before the
// connection is made.
void SetBeforeUpdatesHook(std::function<void()> hook) { BeforeUpdatesHook() = std::move(hook); }

}  // namespace Internal

}  // namespace Kest::KUPS::Patching::SoftRepair
