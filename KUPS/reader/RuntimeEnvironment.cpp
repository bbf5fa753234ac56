/*
 * Turns a working directory into the project listings it stands for. GetReleaseLocation splits the
 * path into root, name and version; Create joins these again into the release folder, then builds
 * one listing for a project or hands a solution to LoadSolution. LoadSolution looks up the
 * configured names in the solution manifest, orders them by priority and builds a listing for
 * each. Find later walks the listings in that order, so the order made here decides which project
 * answers for a path. A failure is logged where it happens and mostly again by its callers, so one
 * cause leaves a chain of log lines.
 */
#include "KUPS/reader/RuntimeEnvironment.h"

#include <algorithm>
#include <cstring>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Common/Version.h"
#include "KUPS/reader/RuntimeManifests.h"
#include "foundation/Path.h"

namespace Kest::KUPS::Reader {
namespace {

// Names that fill the leading "%s" of the log lines. They are fixed text and need not match the
// function that logs: GetReleaseLocation logs under kGetInfo, and Create also logs under kCollect.
constexpr const char* kCreate = "Kest::KUPS::Reader::RuntimeEnvironment::Create";
constexpr const char* kGetInfo = "Kest::KUPS::Reader::RuntimeEnvironment::GetProjectTypeNameAndVersion";
constexpr const char* kDetect = "Kest::KUPS::Reader::`anonymous-namespace'::DetectNameAndRelease";
constexpr const char* kCollect = "Kest::KUPS::Reader::RuntimeEnvironment::CollectProjects";
constexpr const char* kLoadSolution = "Kest::KUPS::Reader::`anonymous-namespace'::LoadSolution";
constexpr const char* kGather = "Kest::KUPS::Reader::`anonymous-namespace'::GatherProjects";

// The format takes the function name first, then up to three strings, so only "%s" may appear in
// it. Arguments the format does not use are passed as "".
void Error(const char* format, const char* function, const char* a = "", const char* b = "",
           const char* c = "") {
  LogPrintf(kLogError, Log::FailureCategories(), format, function, a, b, c);
}

bool DetectNameAndRelease(const std::string& rest, std::string& name, uint32_t& version) {
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  name = rest.substr(0, slash);
  const size_t releases = rest.find("releases/");
  if (releases == std::string::npos) return false;
  const size_t start = releases + std::strlen("releases/");
  const size_t end = rest.find('/', start);
  // With no slash after the version, npos is passed as the length and takes the rest of the
  // string.
  const std::string text = rest.substr(start, end == std::string::npos ? end : end - start);
  if (text.empty()) return false;
  if (!StringToVersion(text.c_str(), &version)) {
    Error("%s: Invalid release format \"%s\".", kDetect, text.c_str());
    return false;
  }
  return true;
}

// The solution's projects named by the configuration, in name order.
bool GatherProjects(const SolutionManifest& solution, const ConfigurationManifest& configuration,
                    std::vector<SolutionProject>& gathered) {
  // The binary search relies on the solution's projects being sorted by LessNoCase, which
  // SolutionManifest::LoadProjects keeps up by inserting in order.
  for (const std::string& name : configuration.mProjects) {
    auto found = std::lower_bound(
        solution.mProjects.begin(), solution.mProjects.end(), name,
        [](const SolutionProject& p, const std::string& n) { return LessNoCase{}(p.name, n); });
    // lower_bound gives the first project not less than the name, which may be a later one. Only
    // when the name is not less than it either are the two equal.
    if (found == solution.mProjects.end() || LessNoCase{}(name, found->name)) {
      Error("%s: Failed to find project %s", kGather, name.c_str());
      Error("%s: Failed to gather projects for user supplied project list", kGather);
      return false;
    }
    // Inserting at the upper bound keeps the result sorted whatever order the configuration uses;
    // LoadSolution's stable sort builds on this.
    auto at = std::upper_bound(
        gathered.begin(), gathered.end(), name,
        [](const std::string& n, const SolutionProject& p) { return LessNoCase{}(n, p.name); });
    gathered.insert(at, *found);
  }
  return true;
}

// The normalized path cut after the "KUPS" of its last "KUPS/".
std::string KupsRootOf(const char* workingDirectory) {
  // A null directory counts as an empty path. "/srv/KUPS/projects/Foo" becomes "/srv/KUPS": the 4
  // keeps the letters and drops the slash. A path without "KUPS/" comes back whole.
  std::string path = workingDirectory != nullptr ? workingDirectory : "";
  NormalizePath(path);
  const size_t kups = path.rfind("KUPS/");
  if (kups != std::string::npos) path.resize(kups + 4);
  return path;
}

}  // namespace

bool GetReleaseLocation(const char* workingDirectory, ReleaseLocation& location) {
  const std::string given = workingDirectory != nullptr ? workingDirectory : "";
  // Decision: a directory that does not fit the path buffers is refused.
  if (given.size() >= kMaxPath) return false;
  std::string path = given;
  NormalizePath(path);
  // The root is set before the checks below, so a false return can leave the location partly
  // filled.
  location.root = KupsRootOf(path.c_str());
  std::string rest;
  // The last occurrence of each keyword counts, and the project form is tried first, so a path
  // holding both is taken as a project.
  const size_t projects = path.rfind("KUPS/projects/");
  const size_t solutions = path.rfind("solutions/");
  if (projects != std::string::npos) {
    rest = path.substr(projects + std::strlen("KUPS/projects/"));
    location.isSolution = false;
  } else if (solutions != std::string::npos) {
    rest = path.substr(solutions + std::strlen("solutions/"));
    location.isSolution = true;
  } else {
    // A path with neither keyword is logged as a warning, while the failures after it are logged
    // as errors.
    LogPrintf(kLogWarn, Log::FailureCategories(),
              "%s: Did not find keywords \"projects\" or \"solutions\" in path %s", kGetInfo,
              path.c_str());
    return false;
  }
  // Reached when the path ends right after the keyword, with no name behind it.
  if (rest.empty()) {
    Error("%s: Incomplete path: %s", kGetInfo, path.c_str());
    return false;
  }
  if (!DetectNameAndRelease(rest, location.name, location.version)) {
    Error("%s: Failed to determine name and version from the path %s", kGetInfo, path.c_str());
    return false;
  }
  return true;
}

// The first hit wins, so a record in a higher-priority project hides the same path in those after
// it. The listing is written only on a hit, and it stays owned by this environment.
const ListingEntry* RuntimeEnvironment::Find(const char* path, ProjectListing** listing) const {
  for (const auto& candidate : mListings) {
    if (const ListingEntry* record = candidate->Find(path)) {
      *listing = candidate.get();
      return record;
    }
  }
  return nullptr;
}

bool LoadSolution(const std::string& root, const std::string& releaseFolder,
                  std::vector<std::unique_ptr<ProjectListing>>& listings) {
  const std::string solutionPath = releaseFolder + "/solutionmanifest";
  const std::string configurationPath = releaseFolder + "/configurationmanifest";
  // Checking the longer path covers both: "/configurationmanifest" adds 22 characters,
  // "/solutionmanifest" only 17.
  if (configurationPath.size() >= kMaxPath) {
    Error("%s: KUPS runtime environment load solution failed to build configuration manifest "
          "path: localRoot=\"%s\".",
          kLoadSolution, releaseFolder.c_str());
    return false;
  }
  SolutionManifest solution;
  if (solution.Load(solutionPath.c_str()) < 0) {
    Error("%s: Failure to load solution manifest \"%s\".", kLoadSolution, solutionPath.c_str());
    return false;
  }
  ConfigurationManifest configuration;
  if (configuration.Load(configurationPath.c_str()) < 0) {
    Error("%s: Failure to load configuration manifest \"%s\".", kLoadSolution,
          configurationPath.c_str());
    return false;
  }
  std::vector<SolutionProject> gathered;
  if (!GatherProjects(solution, configuration, gathered)) {
    Error("%s: Failed to gather projects for %s", kLoadSolution, solutionPath.c_str());
    return false;
  }
  // Highest priority first; equal priorities keep their name order.
  std::stable_sort(gathered.begin(), gathered.end(),
                   [](const SolutionProject& a, const SolutionProject& b) {
                     return a.priority > b.priority;
                   });
  // Listings gather here first and move to the caller's vector only once each project has one. An
  // early return destroys those already made and leaves the caller's vector as it was.
  std::vector<std::unique_ptr<ProjectListing>> made;
  for (const SolutionProject& project : gathered) {
    const std::string version = VersionToString(project.version);
    char folder[kMaxPath];
    const char* parts[] = {root.c_str(), "projects", project.name.c_str(), "releases",
                           version.c_str()};
    if (!JoinPaths(folder, sizeof folder, 5, parts)) {
      Error("%s: KUPS runtime environment load solution failed to build project path: "
            "kupsRoot=\"%s\", project=\"%s\", project-version=\"%s\".",
            kLoadSolution, root.c_str(), project.name.c_str(), version.c_str());
      return false;
    }
    auto listing = CreateListing(root, folder);
    if (!listing) {
      Error("%s: KUPS runtime environment load solution failed to create project listing: "
            "projectPath=\"%s\".",
            kLoadSolution, folder);
      return false;
    }
    made.push_back(std::move(listing));
  }
  for (auto& listing : made) listings.push_back(std::move(listing));
  return true;
}

std::unique_ptr<RuntimeEnvironment> RuntimeEnvironment::Create(const char* workingDirectory,
                                                               SoftRepairCallback* callback) {
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: ", kCreate);
  ReleaseLocation location;
  // The root is worked out separately for this line, so it is logged even when the directory is
  // refused just below.
  LogPrintf(kLogOkay, Log::ProgressCategories(),
            "%s: Creating KUPS runtime environment: KUPS root directory = \"%s\"", kCreate,
            KupsRootOf(workingDirectory).c_str());
  if (!GetReleaseLocation(workingDirectory, location)) {
    Error("%s: KUPS runtime environment creation failed because it was unable to get the "
          "project information.",
          kCreate);
    return nullptr;
  }
  auto environment = std::make_unique<RuntimeEnvironment>();
  const std::string version = VersionToString(location.version);
  // The folder is put together from the parsed parts instead of reusing the working directory, so
  // whatever lies below the release, such as "/deploy", is dropped.
  char release[kMaxPath];
  const char* parts[] = {location.root.c_str(), location.isSolution ? "solutions" : "projects",
                         location.name.c_str(), "releases", version.c_str()};
  // The three branches report their own failure and meet at one check, which adds the general
  // message.
  bool collected = false;
  if (!JoinPaths(release, sizeof release, 5, parts)) {
    Error(location.isSolution
              ? "%s: KUPS solution runtime environment project collection failed to build the "
                "root folder path: kupsRoot=\"%s\", name=\"%s\", version=\"%s\"."
              : "%s: KUPS project runtime environment project collection failed to build the "
                "root folder path: kupsRoot=\"%s\", name=\"%s\", version=\"%s\".",
          kCollect, location.root.c_str(), location.name.c_str(), version.c_str());
  } else if (location.isSolution) {
    collected = LoadSolution(location.root, release, environment->mListings);
    if (!collected)
      Error("%s: KUPS solution runtime environment project collection failed to load solution.",
            kCollect);
  } else if (auto listing = CreateListing(location.root, release)) {
    environment->mListings.push_back(std::move(listing));
    collected = true;
  } else {
    Error("%s: Failed to create project listing at %s.", kCollect, release);
  }
  if (!collected) {
    Error("%s: KUPS runtime environment creation failed because it was unable to collect the "
          "projects.",
          kCreate);
    return nullptr;
  }
  // Filled in only after the listings exist, so a returned environment has both its listings and
  // its identity.
  environment->mRoot = location.root;
  environment->mDeployFolder = std::string(release) + "/deploy";
  environment->mIsSolution = location.isSolution;
  environment->mName = location.name;
  environment->mVersion = location.version;
  // The callback comes through a pointer to a function pointer, and either may be null; the member
  // then stays empty and must be tested before a call. The pointer is read once here, so a later
  // change by the caller is not seen.
  if (callback != nullptr && *callback != nullptr) environment->mSoftRepairCallback = *callback;
  return environment;
}

}  // namespace Kest::KUPS::Reader
