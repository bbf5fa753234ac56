/*
 * Finds which releases of a product are complete on the disk and loads their manifests. A folder
 * under the releases path is a candidate when its name parses as a version, and its OK-file
 * decides whether it is valid; a solution also needs the OK-files of the projects its manifests
 * name. EnumerateInstalledReleases makes that check, and the functions that load manifests or pick
 * a release work from its sorted list. They differ in how they take a broken manifest: some give
 * up, while others skip it or only warn.
 */
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"

#include <algorithm>
#include <mutex>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Install/ProductTarget.h"
#include "KUPS/Patching/Utils/OperationLog.h"
#include "foundation/EntrySource.h"
#include "foundation/FatalReport.h"
#include "foundation/Path.h"
#include "foundation/StringUtil.h"

namespace Kest::KUPS::Patching {
namespace {

using namespace Internal;
using Common::ProductKind;

constexpr const char* kEnumerate = "Kest::KUPS::Patching::EnumerateInstalledReleases";
constexpr const char* kIsValid = "Kest::KUPS::Patching::IsSolutionReleaseValid";
constexpr const char* kLoadInfo = "Kest::KUPS::Patching::LoadInstalledSolutionInfo";
constexpr const char* kCacheGet = "Kest::KUPS::Patching::InstalledSolutionInfoCache::Get";
constexpr const char* kLoadManifests = "Kest::KUPS::Patching::LoadManifestsForInstalledReleases";
constexpr const char* kLoadExcept = "Kest::KUPS::Patching::LoadSolutionManifestsExcept";
constexpr const char* kInstallerName = "installer";
// The priority of a project that is never run.
constexpr uint32_t kNoPriority = 0xFFFFFFFFu;

// One candidate folder of EnumerateInstalledReleases: whether it is complete.
bool IsReleaseValid(const std::string& root, const std::string& name, ProductKind kind,
                    uint32_t version) {
  const std::string okFile = Common::GetOkFilePath(root, name, kind, version);
  if (!Common::LocalFileSystem::Exists(okFile.c_str())) {
    LogInfo("%s: Failed to find OK-file, candidate is not valid", kEnumerate);
    return false;
  }
  LogInfo("%s: Found OK-file", kEnumerate);
  // For a project the OK-file settles it. A solution is only as complete as its projects, so those
  // are checked next.
  if (kind != ProductKind::Solution) return true;
  bool valid = false;
  // A solution whose manifests cannot be loaded is treated as invalid, not as an error, so one
  // damaged release does not stop the enumeration of the others.
  if (Common::ErrorPtr failure = IsSolutionReleaseValid(name, root, version, valid)) {
    LogFailure("%s: Failed to determine validity of %s version %d, assuming invalid.", kEnumerate,
          name.c_str(), static_cast<int>(version));
    return false;
  }
  return valid;
}

}  // namespace

std::string InstalledRelease::ToString() const {
  return hasVersion ? VersionToString(version) : std::string(kInstallerName);
}

// Appends to `versions` without clearing it, then sorts the whole vector, so callers pass an empty
// one. A missing releases folder is a success that adds nothing. With folders for versions 7, 3
// and 5, where 5 has no OK-file, the result is 3, 7, or 3, 5, 7 with includeInvalid.
HRESULT EnumerateInstalledReleases(const std::string& root, const std::string& name,
                                   ProductKind kind, std::vector<uint32_t>& versions,
                                   bool includeInvalid) {
  LogInfo("%s: (%s)", kEnumerate, name.c_str());
  const std::string releases = Common::GetReleasesPath(root, name, kind);
  // Below the repository root a link is never a folder, so a releases folder
  // reached through one counts as missing.
  if (!DirectoryExists(releases.c_str())) {
    LogInfo("%s: No directory found at \"%s\".", kEnumerate, releases.c_str());
    return kSOk;
  }
  for (auto find = OpenFileFind((releases + "*").c_str(), true); find->IsValid(); find->Next()) {
    const char* folder = find->GetName();
    // The installer's folder sits among the releases but has no version, so it is passed over
    // without the invalid-release message.
    if (std::string_view(folder) == kInstallerName) continue;
    uint32_t version = 0;
    if (!StringToVersion(folder, &version)) {
      LogFailure("%s: Found invalid release \"%s\".", kEnumerate, folder);
      continue;
    }
    LogInfo("%s: Found candidate \"%s\" (0x%08x).", kEnumerate, folder, version);
    if (IsReleaseValid(root, name, kind, version)) {
      LogInfo("%s: Candidate is valid.", kEnumerate);
    } else if (includeInvalid) {
      LogInfo("%s: Caller requested invalid releases to be included, candidate returned despite "
           "being invalid",
           kEnumerate);
    } else {
      continue;
    }
    versions.push_back(version);
  }
  // Callers rely on ascending order: SelectInstalledRelease takes back() as the highest version.
  std::sort(versions.begin(), versions.end());
  LogInfo("%s: Succeeded.", kEnumerate);
  return kSOk;
}

// Tests the marker file only. For a solution this says nothing about its projects;
// IsSolutionReleaseValid checks those.
bool HasOkFile(const std::string& root, const std::string& name, ProductKind kind,
               uint32_t version) {
  return FileExists(Common::GetOkFilePath(root, name, kind, version).c_str());
}

// Answers in two ways that callers must both read. Manifests that cannot be loaded give a failure
// with `valid` false, while a project without its OK-file sets `valid` to false and still returns
// null. The loop does not stop at the first such project, so the log names each one.
Common::ErrorPtr IsSolutionReleaseValid(const std::string& name, const std::string& root,
                                        uint32_t version, bool& valid) {
  valid = true;
  std::unique_ptr<InstalledSolutionInfo> info;
  if (HRESULT loaded = LoadInstalledSolutionInfo(name, root, version, info); loaded < 0) {
    valid = false;
    return Common::MakeFailure(kIsValid,
                               "Failed to load solution information for " + name + " version " +
                                   std::to_string(version) + ", assuming invalid.",
                               static_cast<PatchResult>(Common::ToPatchResult(loaded)));
  }
  for (const SolutionProject& project : info->projects) {
    if (!HasOkFile(root, project.name, ProductKind::Project, project.version)) {
      valid = false;
      LogInfo("%s: Failed to find OK-file for project %s version %d, candidate is not valid",
           kIsValid, project.name.c_str(), static_cast<int>(project.version));
    }
  }
  return nullptr;
}

// `info` is emptied at the start and filled only after both manifests have loaded and the projects
// are gathered. A failed call therefore leaves it null, and callers do not see a half-loaded
// object.
HRESULT LoadInstalledSolutionInfo(const std::string& name, const std::string& root,
                                  uint32_t version, std::unique_ptr<InstalledSolutionInfo>& info) {
  info.reset();
  auto loaded = std::make_unique<InstalledSolutionInfo>();
  loaded->solutionManifest = std::make_unique<Common::SolutionManifest>();
  loaded->configurationManifest = std::make_unique<Common::ConfigurationManifest>();
  const std::string release = Common::GetReleasePath(root, name, ProductKind::Solution, version);
  const std::string solutionPath = release + Common::kSolutionManifestName;
  if (HRESULT result = loaded->solutionManifest->Load(solutionPath); result < 0) {
    LogFailure("%s: Failure to load manifest \"%s\".", kLoadInfo, solutionPath.c_str());
    return result;
  }
  const std::string configurationPath = JoinPath({release.c_str(), Common::kConfigurationManifestName});
  if (Common::ErrorPtr failure = loaded->configurationManifest->Load(configurationPath)) {
    LogFailure("%s: Failure to load manifest \"%s\".", kLoadInfo, configurationPath.c_str());
    return Common::ToHResult(failure->code);
  }
  if (HRESULT result = Common::SolutionManifestHelper::GatherProjects(
          loaded->configurationManifest->mProjects, *loaded->solutionManifest, loaded->projects);
      result < 0) {
    LogFailure("%s: Failed to gather projects", kLoadInfo);
    return result;
  }
  info = std::move(loaded);
  return kSOk;
}

// All or nothing: if one valid release fails to load, `infos` is cleared, along with anything the
// caller had put there before, and that error is returned.
HRESULT LoadInstalledSolutionInfo(const OperationContext& context,
                                  std::vector<std::unique_ptr<InstalledSolutionInfo>>& infos) {
  LogInfo("%s: (%s)", kLoadInfo, context.id.c_str());
  std::vector<uint32_t> versions;
  if (HRESULT result = EnumerateInstalledReleases(context.kups_root, context.id,
                                                  ProductKind::Solution, versions, false);
      result < 0) {
    LogFailure("%s: Failed to enumerate the installed releases.", kLoadInfo);
    return result;
  }
  for (uint32_t version : versions) {
    std::unique_ptr<InstalledSolutionInfo> info;
    if (HRESULT result = LoadInstalledSolutionInfo(context.id, context.kups_root, version, info);
        result < 0) {
      LogFailure("%s: Failed to load solution information for %s version %d", kLoadInfo,
            context.id.c_str(), static_cast<int>(version));
      infos.clear();
      return result;
    }
    infos.push_back(std::move(info));
  }
  return kSOk;
}

// A failed load is cached as a null pointer, so later calls for the same key return null without
// trying the disk again. The key holds only name and version, so one cache must be used with a
// single root. No lock is taken here.
std::shared_ptr<InstalledSolutionInfo> InstalledSolutionInfoCache::Get(const std::string& root,
                                                                       const std::string& name,
                                                                       uint32_t version) {
  const auto key = std::make_pair(name, version);
  if (auto found = mInfos.find(key); found != mInfos.end()) return found->second;
  std::unique_ptr<InstalledSolutionInfo> info;
  if (LoadInstalledSolutionInfo(name, root, version, info) < 0) {
    LogFailure("%s: Failed to load solution information", kCacheGet);
  }
  std::shared_ptr<InstalledSolutionInfo> shared = std::move(info);
  mInfos.emplace(key, shared);
  return shared;
}

// Accepts projects only. With includeInvalid, a manifest that cannot be loaded is skipped, so
// `manifests` can be shorter than the version list and must not be matched to it by index. Without
// it, the first such failure ends the call. A cancellation ends it in both modes with kEAbort.
HRESULT LoadManifestsForInstalledReleases(
    const std::string& root, const std::string& project, ProductKind kind,
    AutoUpdateProgress* progress, std::vector<std::unique_ptr<Common::ReleaseManifest>>& manifests,
    bool includeInvalid) {
  LogInfo("%s: (%s)", kLoadManifests, project.c_str());
  if (kind != ProductKind::Project) FatalAssertionFailure("ALE-4A32FD7F");
  if (IsCancelRequested(progress)) {
    LogFailure("%s: %s", kLoadManifests, kCancelledMessage);
    return kEAbort;
  }
  std::vector<uint32_t> versions;
  if (HRESULT result = EnumerateInstalledReleases(root, project, kind, versions, includeInvalid);
      result < 0) {
    LogFailure("%s: Failed to enumerate the installed releases.", kLoadManifests);
    return result;
  }
  const CancellationToken* token = progress != nullptr ? progress->GetCancellationToken() : nullptr;
  HRESULT result = kSOk;
  for (uint32_t version : versions) {
    if (IsCancelRequested(progress)) {
      LogFailure("%s: %s", kLoadManifests, kCancelledMessage);
      result = kEAbort;
      break;
    }
    const std::string path =
        Common::GetReleasePath(root, project, kind, version) + Common::kReleaseManifestName;
    // Both progress calls are made under one hold of the progress lock, so other threads that take
    // it do not see the step half done.
    if (progress != nullptr) {
      std::lock_guard<std::recursive_mutex> hold(progress->GetLock());
      progress->SetCurrentFile(path.c_str()).InternalTick(0);
    }
    auto manifest = std::make_unique<Common::ReleaseManifest>();
    if (Common::ErrorPtr failure = manifest->LoadWithFix(path, token)) {
      LogFailure("%s: Failure to load manifest \"%s\".", kLoadManifests, path.c_str());
      if (includeInvalid) continue;
      result = Common::ToHResult(failure->code);
      break;
    }
    manifests.push_back(std::move(manifest));
  }
  // On failure the caller gets an empty vector, not the manifests loaded so far.
  if (result < 0) manifests.clear();
  return result;
}

// Unlike the overload that fills a vector, this one goes through the cache and only warns when a
// manifest cannot be loaded, so success does not mean that each release has one. After a
// cancellation the cache is left as it is.
HRESULT LoadManifestsForInstalledReleases(const ProductDescriptor& target,
                                          AutoUpdateProgress* progress,
                                          Common::ReleaseManifestCache& cache,
                                          bool includeInvalid) {
  LogInfo("%s: (%s)", kLoadManifests, target.id.c_str());
  if (IsCancelRequested(progress)) {
    LogFailure("%s: %s", kLoadManifests, kCancelledMessage);
    return kEAbort;
  }
  std::vector<uint32_t> versions;
  if (HRESULT result = EnumerateInstalledReleases(target.kups_root, target.id, target.Kind(),
                                                  versions, includeInvalid);
      result < 0) {
    LogFailure("%s: Failed to enumerate the installed releases.", kLoadManifests);
    return result;
  }
  for (uint32_t version : versions) {
    if (IsCancelRequested(progress)) {
      LogFailure("%s: %s", kLoadManifests, kCancelledMessage);
      return kEAbort;
    }
    Common::ReleaseManifest* manifest = nullptr;
    if (cache.Get(target.id, version, &manifest) < 0) {
      LogWarning("%s: Failure to load manifest \"%s\" %d", kLoadManifests, target.id.c_str(),
           static_cast<int>(version));
    }
  }
  return kSOk;
}

// Enumerates valid releases only and stops at the first manifest that fails to load. Manifests
// pushed before that stay in the vector, so callers must look at the returned failure first.
Common::ErrorPtr LoadSolutionManifestsExcept(
    const std::string& root, const std::string& solution, uint32_t excluded,
    std::vector<std::unique_ptr<Common::SolutionManifest>>& manifests) {
  std::vector<uint32_t> versions;
  if (HRESULT result =
          EnumerateInstalledReleases(root, solution, ProductKind::Solution, versions, false);
      result < 0) {
    return Common::MakeFailure(kLoadExcept, "Failed to enumerate installed releases.",
                               static_cast<PatchResult>(Common::ToPatchResult(result)));
  }
  for (uint32_t version : versions) {
    if (version == excluded) continue;
    auto manifest = std::make_unique<Common::SolutionManifest>();
    const std::string path = Common::GetReleasePath(root, solution, ProductKind::Solution, version) +
                             Common::kSolutionManifestName;
    if (HRESULT result = manifest->Load(path); result < 0) {
      return Common::MakeFailure(kLoadExcept,
                                 "Failed to load solution manifests for installed release.",
                                 static_cast<PatchResult>(Common::ToPatchResult(result)));
    }
    manifests.push_back(std::move(manifest));
  }
  return nullptr;
}

// Falls back step by step: the requested release if it has its OK-file, then the highest valid
// version, then the highest version of any state, and last an empty result. Asking for "installer"
// counts as no request.
InstalledRelease SelectInstalledRelease(const std::optional<std::string>& release,
                                        const std::string& root, const std::string& name,
                                        ProductKind kind) {
  if (release && *release != kInstallerName) {
    uint32_t version = 0;
    // A request that does not parse is logged, and one without an OK-file is passed over silently;
    // both go on to the automatic choice. An accepted request has only its own OK-file checked.
    if (!StringToVersion(release->c_str(), &version)) {
      LogPrintf(kLogError, kLogDbg, "Bad --release option, \"%s\".", release->c_str());
    } else if (HasOkFile(root, name, kind, version)) {
      return {version, true};
    }
  }
  std::vector<uint32_t> versions;
  if (EnumerateInstalledReleases(root, name, kind, versions, false) < 0) {
    LogPrintf(kLogError, kLogDbg, "Enumerating installed releases failed.");
    return {};
  }
  if (!versions.empty()) return {versions.back(), true};
  // The same vector can be used again because it is known to be empty here, so no version is
  // listed twice.
  if (EnumerateInstalledReleases(root, name, kind, versions, true) < 0) {
    LogPrintf(kLogError, kLogDbg, "Enumerating all installed releases failed.");
    return {};
  }
  if (versions.empty()) {
    LogPrintf(kLogOkay, kLogGen, "No installed releases found for product deploy path.");
    return {};
  }
  LogPrintf(kLogOkay, kLogGen,
            "No valid releases found, returning an invalid release, %s, to be repaired",
            VersionToString(versions.back()).c_str());
  return {versions.back(), true};
}

// A project's deploy path is returned without checking its OK-file. A solution has to be complete,
// and the path is then that of one of its projects.
MaybeType<Failure, std::string> GetReleaseExecutableDirectory(const std::string& root,
                                                              const std::string& name,
                                                              ProductKind kind,
                                                              uint32_t version) {
  if (kind == ProductKind::Project) return Common::GetDeployPath(root, name, kind, version);
  if (kind != ProductKind::Solution) FatalAssertionFailure("ALE-4A32FD81");
  if (!HasOkFile(root, name, kind, version)) {
    return Failure(0, "Cannot get executable directory of a partial installation.");
  }
  Common::SolutionManifest manifest;
  if (manifest.Load(Common::GetReleasePath(root, name, kind, version) +
                    Common::kSolutionManifestName) < 0) {
    return Failure(0, "Failed to load solution manifests for installed release.");
  }
  const SolutionProject* chosen = nullptr;
  // The lowest number is the highest priority, and the strict comparison keeps the first project
  // on a tie. With priorities 5, kNoPriority, 2 and 2 the third project is chosen. If none can be
  // run, `chosen` stays null and the call fails.
  for (const SolutionProject& project : manifest.mProjects) {
    if (project.priority == kNoPriority) continue;
    if (chosen == nullptr || project.priority < chosen->priority) chosen = &project;
  }
  if (chosen == nullptr) return Failure(0, "Unable to find highest priority project.");
  return Common::GetDeployPath(root, chosen->name, ProductKind::Project, chosen->version);
}

// Reads pairs such as "a:1,b:2" into the map. A piece that does not split into exactly two parts,
// such as "a" or "a:1:2", is dropped without a message. A repeated key takes the later value, and
// it also replaces one already in `data`.
void ParsePatcherAuxData(const std::optional<std::string>& value,
                         std::map<std::string, std::string>& data) {
  if (!value) return;
  for (const std::string& piece : SplitString(*value, ",")) {
    std::vector<std::string> parts = SplitString(piece, ":");
    if (parts.size() == 2) data[parts[0]] = parts[1];
  }
}

}  // namespace Kest::KUPS::Patching
