/*
 * Reads and writes the text manifests and picks project records out of a loaded solution.
 * SolutionManifest::Load opens the file and runs LoadHeader, LoadProjects and LoadConfigurations
 * on one stream, so each starts where the one before stopped, and configurations can be checked
 * against projects already read. Both of its lists are kept sorted by name without regard to case,
 * which the binary searches here depend on. ConfigurationManifest has its own Load and Save, which
 * share one order of fields, and keeps plain names. Project and configuration names read from a
 * file must pass CheckName, or the load fails.
 */
#include "KUPS/Common/SolutionManifest.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Common/ManifestNames.h"
#include "KUPS/Common/SharedFile.h"
#include "KUPS/Common/TextFileHelper.h"
#include "KUPS/Common/Version.h"
#include "foundation/Format.h"

namespace Kest::KUPS::Common {
namespace {

namespace Text = TextFileHelper;

constexpr const char* kSolutionLoad = "Kest::KUPS::Common::SolutionManifest::Load";
constexpr const char* kLoadHeader = "Kest::KUPS::Common::SolutionManifest::LoadHeader";
constexpr const char* kLoadProjects = "Kest::KUPS::Common::SolutionManifest::LoadProjects";
constexpr const char* kLoadConfigurations =
    "Kest::KUPS::Common::SolutionManifest::LoadConfigurations";
constexpr const char* kAddConfiguration =
    "Kest::KUPS::Common::SolutionManifest::AddConfiguration";
constexpr const char* kConfigurationLoad = "Kest::KUPS::Common::ConfigurationManifest::Load";
constexpr const char* kConfigurationSave = "Kest::KUPS::Common::ConfigurationManifest::Save";
constexpr const char* kAddProject = "Kest::KUPS::Common::ConfigurationManifest::AddProject";
constexpr const char* kGather = "Kest::KUPS::Common::SolutionManifestHelper::GatherProjects";
constexpr const char* kSolutionMagic = "KUPS Solution Manifest";
constexpr const char* kConfigurationMagic = "KUPS Configuration Manifest";
constexpr uint32_t kFileVersion = 0x01000000;  // 1.0.0.0

void LogFailure(const char* function, const char* text) {
  LogPrintf(kLogError, Log::FailureCategories(), "%s: %s", function, text);
}

HRESULT Fail(const char* function, const char* text) {
  LogFailure(function, text);
  return kEFail;
}

// A manifest name that would reach outside its folder is refused.
bool CheckName(const char* function, const std::string& name) {
  if (IsSafeManifestName(name)) return true;
  LogPrintf(kLogError, Log::FailureCategories(), "%s: Unsafe name \"%s\"", function, name.c_str());
  return false;
}

// Turns a last error that maps to success into E_FAIL, so the caller's test for a negative result
// still sees the failure: 0 becomes kEFail, kEDiskFull stays.
HRESULT OrFail(HRESULT result) { return result < 0 ? result : kEFail; }

// A count line read with atoi; false (logged) when nothing can be read.
bool ReadCount(FILE* file, const char* function, int& count, HRESULT& failure) {
  std::string line;
  bool atEnd = false;
  // Reaching the end of the file is a failure too: a count must be there, even if it is 0. The end
  // of a file need not set a last error, which is why OrFail is applied.
  if (Text::ReadLine(file, &line, Text::kTextRoom, &atEnd) < 0 || atEnd) {
    failure = OrFail(Log::Internal::LogGetLastError(function));
    LogFailure(function, "fgets failed while reading project count");
    return false;
  }
  // Text that does not start with a number gives 0; zero and negative counts make the callers'
  // loops run no times, so the section is read as empty.
  count = std::atoi(line.c_str());
  return true;
}

template <typename T>
auto FindByName(std::vector<T>& items, const std::string& name) {
  // Gives the first item whose name is not below the wanted one, which may be a different name or
  // the end; callers must test both. The items must already be sorted with LessNoCase.
  return std::lower_bound(items.begin(), items.end(), name,
                          [](const T& item, const std::string& n) { return LessNoCase{}(item.name, n); });
}

// Inserts at its place by name; false when the name is there.
template <typename T>
bool InsertByName(std::vector<T>& items, T item) {
  auto at = FindByName(items, item.name);
  // The item at this place is not below the new one, so if the new one is not below it either, the
  // names are equal: "core" is refused when "Core" is there.
  if (at != items.end() && !LessNoCase{}(item.name, at->name)) return false;
  items.insert(at, std::move(item));
  return true;
}

// Adds the named projects to the output at their places; a name given twice
// gives its record twice.
HRESULT GatherNames(const std::vector<std::string>& names, const SolutionManifest& manifest,
                    std::vector<SolutionProject>& out) {
  // Records are copied into out as they are found, without clearing it first. It must come in
  // empty or sorted by name, and a missing name leaves the records added before it.
  for (const std::string& name : names) {
    auto found = std::lower_bound(
        manifest.mProjects.begin(), manifest.mProjects.end(), name,
        [](const SolutionProject& p, const std::string& n) { return LessNoCase{}(p.name, n); });
    if (found == manifest.mProjects.end() || LessNoCase{}(name, found->name)) {
      LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to find project %s", kGather,
                name.c_str());
      return kEFail;
    }
    // Looking for the place after equal names keeps out sorted and puts a repeated record behind
    // the first: adding "b" to a, b, c inserts at index 2.
    auto at = std::upper_bound(
        out.begin(), out.end(), name,
        [](const std::string& n, const SolutionProject& p) { return LessNoCase{}(n, p.name); });
    out.insert(at, *found);
  }
  return kSOk;
}

}  // namespace

HRESULT SolutionManifest::LoadHeader(FILE* file) {
  std::string line;
  // The header is four strings in fixed order: magic, file version, solution name, solution
  // version. mName is already replaced when the last one fails.
  if (Text::ReadString(file, &line, Text::kTextRoom) < 0)
    return Fail(kLoadHeader, "Failure while getting magic string");
  if (strcasecmp(line.c_str(), kSolutionMagic) != 0) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Magic string \"%s\" does not match expected",
              kLoadHeader, line.c_str());
    return kEFail;
  }
  if (Text::ReadString(file, &line, Text::kTextRoom) < 0)
    return Fail(kLoadHeader, "Failure while getting file version string");
  uint32_t version = 0;
  if (!StringToVersion(line.c_str(), &version)) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Invalid format for file version string \"%s\".",
              kLoadHeader, line.c_str());
    return kEFail;
  }
  if (version != kFileVersion) return Fail(kLoadHeader, "File version mismatch");
  if (Text::ReadString(file, &mName, Text::kTextRoom) < 0)
    return Fail(kLoadHeader, "Failed to read solution name");
  if (Text::ReadString(file, &line, Text::kTextRoom) < 0)
    return Fail(kLoadHeader, "Failure while getting solution version string");
  if (!StringToVersion(line.c_str(), &mVersion)) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Invalid format for solution version string \"%s\".", kLoadHeader, line.c_str());
    return kEFail;
  }
  return kSOk;
}

HRESULT SolutionManifest::LoadProjects(FILE* file) {
  int count = 0;
  HRESULT failure = kEFail;
  if (!ReadCount(file, kLoadProjects, count, failure)) return failure;
  std::string name;
  for (int i = 0; i < count; ++i) {
    SolutionProject project;
    if (Text::ReadString(file, &name, Text::kTextRoom) < 0 || !CheckName(kLoadProjects, name))
      return Fail(kLoadProjects, "Failed to read project name");
    project.name = name;
    if (Text::ReadKupsVersion(file, &project.version) < 0)
      return Fail(kLoadProjects, "Failed to read project version");
    if (Text::ReadUint32(file, &project.priority) < 0)
      return Fail(kLoadProjects, "Failed to read priority");
    if (Text::ReadUint32(file, &project.flags) < 0) return Fail(kLoadProjects, "Failed to read flags");
    // A name that differs from an earlier one only in case counts as a duplicate and fails the
    // whole load.
    if (!InsertByName(mProjects, std::move(project))) return Fail(kLoadProjects, "Failed to add project");
  }
  return kSOk;
}

HRESULT SolutionManifest::LoadConfigurations(FILE* file) {
  int count = 0;
  HRESULT failure = kEFail;
  if (!ReadCount(file, kLoadConfigurations, count, failure)) return failure;
  std::string name;
  std::string projectName;
  for (int i = 0; i < count; ++i) {
    if (Text::ReadString(file, &name, Text::kTextRoom) < 0 || !CheckName(kLoadConfigurations, name))
      return Fail(kLoadConfigurations, "Failed to read name");
    uint32_t flags = 0;
    uint32_t projects = 0;
    if (Text::ReadUint32(file, &flags) < 0) return Fail(kLoadConfigurations, "Failed to read flags");
    if (Text::ReadUint32(file, &projects) < 0)
      return Fail(kLoadConfigurations, "Failed to read project count");
    // Built sorted whatever the order in the file, because AddConfiguration stores the list as it
    // gets it: b, a, c in the file become a, b, c.
    std::vector<std::string> list;
    for (uint32_t p = 0; p < projects; ++p) {
      if (Text::ReadString(file, &projectName, Text::kTextRoom) < 0 ||
          !CheckName(kLoadConfigurations, projectName))
        return Fail(kLoadConfigurations, "Failed to read name of project in configuration");
      auto at = std::lower_bound(list.begin(), list.end(), projectName, LessNoCase{});
      if (at != list.end() && !LessNoCase{}(projectName, *at))
        return Fail(kLoadConfigurations, "Duplicate project in configuration");
      list.insert(at, projectName);
    }
    if (AddConfiguration(name, list, flags) < 0)
      return Fail(kLoadConfigurations, "Failed to add configuration");
  }
  return kSOk;
}

HRESULT SolutionManifest::Load(const std::string& path) {
  // Emptied first because InsertByName would refuse the same names on a second load. mName and
  // mVersion keep their old values until LoadHeader replaces them.
  mProjects.clear();
  mConfigurations.clear();
  HRESULT result = kSOk;
  FILE* file = Text::OpenManifest(kSolutionLoad, path, result);
  if (file == nullptr) return result;
  result = LoadHeader(file);
  // The chain stops at the first negative result, and the assignments inside the conditions keep
  // it in result; success and failure both leave through CloseManifest, so the stream is not
  // dropped on an early return.
  if (result < 0) {
    LogFailure(kSolutionLoad, "Failed to load header");
  } else if ((result = LoadProjects(file)) < 0) {
    LogFailure(kSolutionLoad, "Failed to load projects");
  } else if ((result = LoadConfigurations(file)) < 0) {
    LogFailure(kSolutionLoad, "Failed to load configurations");
  } else {
    LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: Succeeded", kSolutionLoad);
  }
  return Text::CloseManifest(file, kSolutionLoad, result);
}

HRESULT SolutionManifest::AddConfiguration(const std::string& name,
                                           const std::vector<std::string>& projects,
                                           uint32_t flags) {
  // All names are checked before anything is inserted, so an unknown project leaves
  // mConfigurations unchanged.
  for (const std::string& project : projects) {
    auto found = FindByName(mProjects, project);
    if (found == mProjects.end() || LessNoCase{}(project, found->name)) {
      return Fail(kAddConfiguration,
                  "Configuration references unknown project.  Add projects before configurations.");
    }
  }
  return InsertByName(mConfigurations, SolutionConfiguration{name, flags, projects}) ? kSOk : kEFail;
}

ErrorPtr ConfigurationManifest::Load(const std::string& path) {
  constexpr PatchResult kCode = PatchResult::ConfigurationReadFailed;
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (\"%s\")", kConfigurationLoad, path.c_str());
  mProjects.clear();
  FILE* file = nullptr;
  // The return value is ignored because it can be 0 with no stream; the pointer decides.
  Reader::kups_fopen_s(&file, path.c_str(), "rt");
  if (file == nullptr) {
    Log::Internal::LogLastError(kConfigurationLoad);
    return MakeFailure(kConfigurationLoad,
                       Format("Failed to open configuration file \"%s\".", path), kCode);
  }
  // Closes the stream on each return below. It is declared after the null test because fclose must
  // not be given null.
  struct Closer {
    FILE* file;
    ~Closer() { std::fclose(file); }
  } closer{file};
  std::string line;
  if (Text::ReadString(file, &line, Text::kTextRoom) < 0)
    return MakeFailure(kConfigurationLoad, "Failure while getting magic string", kCode);
  if (strcasecmp(line.c_str(), kConfigurationMagic) != 0)
    return MakeFailure(kConfigurationLoad, "Magic string does not match", kCode);
  uint32_t version = 0;
  if (Text::ReadVersion(file, &version) < 0)
    return MakeFailure(kConfigurationLoad, "Failed to read version", kCode);
  if (version != kFileVersion) return MakeFailure(kConfigurationLoad, "File version mismatch", kCode);
  if (Text::ReadString(file, &mName, Text::kTextRoom) < 0 || !CheckName(kConfigurationLoad, mName))
    return MakeFailure(kConfigurationLoad, "Failed to read configuration name", kCode);
  uint32_t count = 0;
  if (Text::ReadUint32(file, &count) < 0)
    return MakeFailure(kConfigurationLoad, "Failed to read project count", kCode);
  // Nothing is reserved from the count: the file's end bounds the names.
  for (uint32_t i = 0; i < count; ++i) {
    bool atEnd = false;
    // The tests run left to right, so CheckName sees just lines that were read. The index in the
    // message starts at 0: a count of 3 with two names fails as "2 of 3".
    if (Text::ReadLine(file, &line, Text::kTextRoom, &atEnd) < 0 || atEnd ||
        !CheckName(kConfigurationLoad, line)) {
      return MakeFailure(kConfigurationLoad,
                         Format("Failed to read project name %u of %u", i, count), kCode);
    }
    mProjects.push_back(line);
  }
  return nullptr;
}

HRESULT ConfigurationManifest::Save(const std::string& path) {
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (\"%s\")", kConfigurationSave, path.c_str());
  FILE* file = nullptr;
  // Mode "w" empties an existing file at the open, so a write that fails later leaves an
  // incomplete manifest, not the old one.
  Reader::kups_fopen_s(&file, path.c_str(), "wt");
  if (file == nullptr) {
    const HRESULT result = Log::Internal::LogGetLastError(kConfigurationSave);
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to open configuration file \"%s\".",
              kConfigurationSave, path.c_str());
    return OrFail(result);
  }
  HRESULT result = kSOk;
  // These fields must come in the order Load reads them. The count is taken from mProjects itself,
  // so it agrees with the names written after it.
  if ((result = Text::WriteString(file, kConfigurationMagic)) < 0) {
    LogFailure(kConfigurationSave, "Failure while writing magic string");
  } else if ((result = Text::WriteVersion(file, kFileVersion)) < 0) {
    LogFailure(kConfigurationSave, "Failed to write file version");
  } else if ((result = Text::WriteString(file, mName)) < 0) {
    LogFailure(kConfigurationSave, "Failed to write configuration name");
  } else if ((result = Text::WriteUint32(file, static_cast<uint32_t>(mProjects.size()))) < 0) {
    LogFailure(kConfigurationSave, "Failed to write project count");
  } else {
    for (const std::string& project : mProjects) {
      if ((result = Text::WriteString(file, project)) < 0) {
        LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to write project name %s",
                  kConfigurationSave, project.c_str());
        break;
      }
    }
  }
  return Text::CloseManifest(file, kConfigurationSave, result);
}

HRESULT ConfigurationManifest::AddProject(const std::string& name) {
  // The search needs mProjects in byte order, which repeated calls from an empty list keep. Unlike
  // in the solution's lists, case matters here: "Core" and "core" are two entries, and "Zed" sorts
  // before "alpha".
  auto at = std::lower_bound(mProjects.begin(), mProjects.end(), name);
  if (at != mProjects.end() && *at == name) return Fail(kAddProject, "Duplicate entry");
  mProjects.insert(at, name);
  return kSOk;
}

namespace SolutionManifestHelper {

HRESULT GatherProjects(const std::string& configuration, const SolutionManifest& manifest,
                       std::vector<SolutionProject>& projects) {
  // The same lower bound search as FindByName, written out because the manifest is const here and
  // FindByName takes a vector it may change.
  auto found = std::lower_bound(manifest.mConfigurations.begin(), manifest.mConfigurations.end(),
                                configuration,
                                [](const SolutionConfiguration& c, const std::string& n) {
                                  return LessNoCase{}(c.name, n);
                                });
  if (found == manifest.mConfigurations.end() || LessNoCase{}(configuration, found->name))
    return Fail(kGather, "Failed to find configuration");
  // The records come from the manifest's project list, so versions, priorities and flags are those
  // of the solution. On failure, projects may hold part of the set.
  if (GatherNames(found->projects, manifest, projects) < 0) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to gather projects for configuration %s",
              kGather, configuration.c_str());
    return kEFail;
  }
  return kSOk;
}

HRESULT GatherProjects(const std::vector<std::string>& names, const SolutionManifest& manifest,
                       std::vector<SolutionProject>& projects) {
  // No configuration is involved: the names may come in any order and may cross configurations. An
  // empty list succeeds and adds nothing.
  if (GatherNames(names, manifest, projects) < 0)
    return Fail(kGather, "Failed to gather projects for user supplied project list");
  return kSOk;
}

}  // namespace SolutionManifestHelper
}  // namespace Kest::KUPS::Common
