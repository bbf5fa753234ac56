/*
 * Reads the two text manifests of a solution release, one value per line in a fixed order, into
 * checked tables. Small helpers read a string, number, count or version and are shared by both
 * loaders. SolutionManifest::Load takes the header, then the projects, then the configurations;
 * the last two cannot be swapped, because configurations are checked against the projects already
 * held. Projects and configurations stay sorted by name without regard to case, which the binary
 * searches need, while ConfigurationManifest keeps its names in file order. A negative HRESULT
 * means failure, and the tables may then be partly filled.
 */
#include "KUPS/reader/RuntimeManifests.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Common/ManifestNames.h"
#include "KUPS/Common/SharedFile.h"
#include "KUPS/Common/TextFileHelper.h"
#include "KUPS/Common/Version.h"

namespace Kest::KUPS::Reader {
namespace {

namespace Text = Common::TextFileHelper;

constexpr const char* kReadString = "Kest::KUPS::Reader::ReadString";
constexpr const char* kReadUint32 = "Kest::KUPS::Reader::ReadUint32";
constexpr const char* kReadKupsVersion = "Kest::KUPS::Reader::ReadKupsVersion";
constexpr const char* kReadVersion = "Kest::KUPS::Reader::ReadVersion";
constexpr const char* kSolutionLoad = "Kest::KUPS::Reader::SolutionManifest::Load";
constexpr const char* kLoadHeader = "Kest::KUPS::Reader::SolutionManifest::LoadHeader";
constexpr const char* kLoadProjects = "Kest::KUPS::Reader::SolutionManifest::LoadProjects";
constexpr const char* kLoadConfigurations =
    "Kest::KUPS::Reader::SolutionManifest::LoadConfigurations";
constexpr const char* kAddConfiguration =
    "Kest::KUPS::Reader::SolutionManifest::AddConfiguration";
constexpr const char* kConfigurationLoad = "Kest::KUPS::Reader::ConfigurationManifest::Load";
// Both manifests must carry exactly this version; the first of the four parts sits in the top
// byte.
constexpr uint32_t kFileVersion = 0x01000000;  // 1.0.0.0

// Logs and returns the failure code, so a caller can do both in one return statement.
HRESULT Fail(const char* function, const char* text) {
  LogPrintf(kLogError, Log::FailureCategories(), "%s: %s", function, text);
  return kEFail;
}

// One line; a plain end of file gives an empty line. False (logged under
// `function` with `failed`) on a stream error.
bool ReadLineOrEmpty(FILE* file, unsigned size, std::string& line, const char* function,
                     const char* failed) {
  bool atEnd = false;
  // Cleared first, so text left from an earlier read cannot pass for a line at the end of the
  // file.
  line.clear();
  if (Text::ReadLine(file, &line, size, &atEnd) < 0) {
    Log::Internal::LogLastError(function);
    Fail(function, failed);
    return false;
  }
  return true;
}

// The caller passes the name to log under, since project versions and the configuration's file
// version share this code.
HRESULT ReadVersionLine(FILE* file, uint32_t& version, const char* function) {
  std::string line;
  if (!ReadLineOrEmpty(file, Text::kNumberRoom, line, function, "fgets failed")) return kEFail;
  if (!StringToVersion(line.c_str(), &version)) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to convert version string \"%s\".",
              function, line.c_str());
    return kEFail;
  }
  return kSOk;
}

// A count line read with atoi: an empty line (or one without a number)
// counts 0.
bool ReadCount(FILE* file, const char* function, int& count) {
  std::string line;
  if (!ReadLineOrEmpty(file, Text::kTextRoom, line, function,
                       "fgets failed while reading project count")) {
    return false;
  }
  // atoi stops at the first character that is not a digit, so "3 projects" counts 3. The count is
  // signed, and a negative one makes the callers' loops run zero times.
  count = std::atoi(line.c_str());
  return true;
}

// Gives the first item whose name is not less than the one sought, or the end. The items must
// already be sorted by LessNoCase.
template <typename T>
typename std::vector<T>::iterator FindByName(std::vector<T>& items, const std::string& name) {
  return std::lower_bound(items.begin(), items.end(), name, [](const T& item, const std::string& n) {
    return LessNoCase{}(item.name, n);
  });
}

// Sets the position either way: on the match when true, or where the name belongs when false, so
// callers can insert there without a second search. The position holds only until the vector
// changes.
template <typename T>
bool HoldsName(std::vector<T>& items, const std::string& name, typename std::vector<T>::iterator& at) {
  at = FindByName(items, name);
  return at != items.end() && !LessNoCase{}(name, at->name);
}

}  // namespace

HRESULT ReadString(FILE* file, std::string& target, unsigned size) {
  std::string line;
  bool atEnd = false;
  if (Text::ReadLine(file, &line, size, &atEnd) < 0) {
    Log::Internal::LogLastError(kReadString);
    return Fail(kReadString, "fgets failed");
  }
  // At the end of the file the target keeps its old value and the call still succeeds. A caller
  // that reuses a string must clear it first, or the previous line is taken for this one.
  if (!atEnd) target = std::move(line);
  return kSOk;
}

// Stricter than ReadCount: a line that does not convert is a failure, not 0. The end of the file
// reaches the conversion as an empty line.
HRESULT ReadUint32(FILE* file, uint32_t& result) {
  std::string line;
  if (!ReadLineOrEmpty(file, Text::kNumberRoom, line, kReadUint32, "fgets failed")) return kEFail;
  if (!Text::ConvertUint32(line.c_str(), &result))
    return Fail(kReadUint32, "Could not convert string to number");
  return kSOk;
}

HRESULT SolutionManifest::Load(const char* path) {
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (\"%s\")", kSolutionLoad, path);
  // Emptied so that loading again does not mix two files. The name and version are not reset here;
  // LoadHeader replaces them only when the whole header is good.
  mProjects.clear();
  mConfigurations.clear();
  FILE* file = nullptr;
  kups_fopen_s(&file, path, "rt");
  if (file == nullptr) {
    Log::Internal::LogLastError(kSolutionLoad);
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to open \"%s\".", kSolutionLoad,
              path);
    return kEFail;
  }
  HRESULT result = kSOk;
  // Each part starts at the line where the one before it stopped, so the first failure skips the
  // rest. All outcomes then reach the single fclose.
  if (LoadHeader(file) < 0) {
    result = Fail(kSolutionLoad, "Failed to load header");
  } else if (LoadProjects(file) < 0) {
    result = Fail(kSolutionLoad, "Failed to load projects");
  } else if (LoadConfigurations(file) < 0) {
    result = Fail(kSolutionLoad, "Failed to load configurations");
  }
  std::fclose(file);
  return result;
}

// Four lines: the magic string, the file version, the solution's name and its version. They are
// read into locals and stored at the end, so a bad header leaves the members untouched.
HRESULT SolutionManifest::LoadHeader(FILE* file) {
  std::string line;
  if (ReadString(file, line, Text::kTextRoom) < 0)
    return Fail(kLoadHeader, "Failure while getting magic string");
  if (strcasecmp(line.c_str(), "KUPS Solution Manifest") != 0)
    return Fail(kLoadHeader, "Magic string does not match");
  // Without this, a file ending after the magic string would have that string checked as its
  // version.
  line.clear();
  if (ReadString(file, line, Text::kTextRoom) < 0)
    return Fail(kLoadHeader, "Failure while getting file version string");
  uint32_t version = 0;
  if (!StringToVersion(line.c_str(), &version) || version != kFileVersion)
    return Fail(kLoadHeader, "File version mismatch");
  std::string name;
  if (ReadString(file, name, Text::kTextRoom) < 0)
    return Fail(kLoadHeader, "Failed to read solution name");
  line.clear();
  if (ReadString(file, line, Text::kTextRoom) < 0)
    return Fail(kLoadHeader, "Failure while getting solution version string");
  if (!StringToVersion(line.c_str(), &version)) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Invalid format for solution version string \"%s\".", kLoadHeader, line.c_str());
    return kEFail;
  }
  mName = std::move(name);
  mVersion = version;
  return kSOk;
}

// Each project takes four lines: name, version, priority and flags.
HRESULT SolutionManifest::LoadProjects(FILE* file) {
  int count = 0;
  if (!ReadCount(file, kLoadProjects, count)) return kEFail;
  for (int i = 0; i < count; ++i) {
    SolutionProject project;
    if (ReadString(file, project.name, Text::kTextRoom) < 0)
      return Fail(kLoadProjects, "Failed to read project name");
    if (ReadVersionLine(file, project.version, kReadKupsVersion) < 0)
      return Fail(kLoadProjects, "Failed to read project version");
    if (ReadUint32(file, project.priority) < 0) return Fail(kLoadProjects, "Failed to read priority");
    if (ReadUint32(file, project.flags) < 0) return Fail(kLoadProjects, "Failed to read flags");
    // The name becomes a folder of the repository: one plain component.
    if (!Common::IsSafeManifestName(project.name))
      return Fail(kLoadProjects, "Failed to read project name");
    // Inserting at the position found keeps the table sorted: with "Alpha" and "Gamma" held,
    // "beta" lands between them. A name differing only in case, such as "ALPHA", is a duplicate
    // and fails the load.
    std::vector<SolutionProject>::iterator at;
    if (HoldsName(mProjects, project.name, at)) return Fail(kLoadProjects, "Failed to add project");
    mProjects.insert(at, std::move(project));
  }
  return kSOk;
}

// Each configuration is a name, its flags, a project count and that many project names.
HRESULT SolutionManifest::LoadConfigurations(FILE* file) {
  int count = 0;
  if (!ReadCount(file, kLoadConfigurations, count)) return kEFail;
  for (int i = 0; i < count; ++i) {
    std::string name;
    if (ReadString(file, name, Text::kTextRoom) < 0)
      return Fail(kLoadConfigurations, "Failed to read name");
    uint32_t flags = 0;
    if (ReadUint32(file, flags) < 0) return Fail(kLoadConfigurations, "Failed to read flags");
    uint32_t projectCount = 0;
    if (ReadUint32(file, projectCount) < 0)
      return Fail(kLoadConfigurations, "Failed to read project count");
    std::vector<std::string> projects;
    for (uint32_t p = 0; p < projectCount; ++p) {
      std::string project;
      if (ReadString(file, project, Text::kTextRoom) < 0)
        return Fail(kLoadConfigurations, "Failed to read name of project in configuration");
      // The names are sorted here too, so their file order is lost and duplicates show up as
      // neighbours. This also ends the loop on a cut-off file: with a count of 5 and two names
      // present, the third read gives "" and inserts it, and the fourth "" is a duplicate.
      auto at = std::lower_bound(projects.begin(), projects.end(), project, LessNoCase{});
      if (at != projects.end() && !LessNoCase{}(project, *at))
        return Fail(kLoadConfigurations, "Duplicate project in configuration");
      projects.insert(at, std::move(project));
    }
    if (AddConfiguration(name, projects, flags) < 0)
      return Fail(kLoadConfigurations, "Failed to add configuration");
  }
  return kSOk;
}

HRESULT SolutionManifest::AddConfiguration(const std::string& name,
                                           const std::vector<std::string>& projects,
                                           uint32_t flags) {
  // Every project must already be in the solution's table. An empty list passes.
  for (const std::string& project : projects) {
    std::vector<SolutionProject>::iterator at;
    if (!HoldsName(mProjects, project, at)) {
      return Fail(kAddConfiguration,
                  "Configuration references unknown project.  Add projects before "
                  "configurations.");
    }
  }
  std::vector<SolutionConfiguration>::iterator at;
  // A repeated configuration name returns without a message of its own; LoadConfigurations logs
  // the failure.
  if (HoldsName(mConfigurations, name, at)) return kEFail;
  mConfigurations.insert(at, SolutionConfiguration{name, flags, projects});
  return kSOk;
}

HRESULT ConfigurationManifest::Load(const char* path) {
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (\"%s\")", kConfigurationLoad, path);
  mProjects.clear();
  FILE* file = nullptr;
  kups_fopen_s(&file, path, "rt");
  if (file == nullptr) {
    Log::Internal::LogLastError(kConfigurationLoad);
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Failed to open configuration file \"%s\".", kConfigurationLoad, path);
    return kEFail;
  }
  HRESULT result = kSOk;
  std::string line;
  uint32_t version = 0;
  uint32_t count = 0;
  // The checks form one chain instead of returning early, so each outcome passes through the
  // fclose below.
  if (ReadString(file, line, Text::kTextRoom) < 0) {
    result = Fail(kConfigurationLoad, "Failure while getting magic string");
  } else if (strcasecmp(line.c_str(), "KUPS Configuration Manifest") != 0) {
    result = Fail(kConfigurationLoad, "Magic string does not match");
  } else if (ReadVersionLine(file, version, kReadVersion) < 0) {
    result = Fail(kConfigurationLoad, "Failed to read version");
  } else if (version != kFileVersion) {
    result = Fail(kConfigurationLoad, "File version mismatch");
  } else if (ReadString(file, mName, Text::kTextRoom) < 0) {
    result = Fail(kConfigurationLoad, "Failed to read configuration name");
  } else if (ReadUint32(file, count) < 0) {
    result = Fail(kConfigurationLoad, "Failed to read project count");
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      // A plain end of file before the last name fails too: nothing is
      // appended for lines that are not there.
      bool atEnd = false;
      std::string name;
      // Reads the line directly because ReadString reports success at the end of the file, which
      // would hide a missing name.
      if (Text::ReadLine(file, &name, Text::kTextRoom, &atEnd) < 0 || atEnd) {
        LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to read project name %d of %d",
                  kConfigurationLoad, static_cast<int>(i), static_cast<int>(count));
        result = kEFail;
        break;
      }
      mProjects.push_back(std::move(name));
    }
  }
  // A failed close turns a good load into a failure; an earlier failure keeps its own code.
  if (std::fclose(file) != 0) {
    Log::Internal::LogLastError(kConfigurationLoad);
    if (result >= 0) result = kEFail;
  }
  return result;
}

}  // namespace Kest::KUPS::Reader
