// The text manifests of a solution release: "solutionmanifest" (the
// solution's projects with their versions, grouped into configurations) and
// "configurationmanifest" (the one configuration installed). Each object is
// loaded, filled and saved by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/Result.h"

namespace Kest::KUPS {

// A project of a solution; the priority orders the projects for the runtime
// reader, the flags carry no meaning here.
struct SolutionProject {
  std::string name;
  uint32_t version = 0;
  uint32_t priority = 0;
  uint32_t flags = 0;
};

// A configuration: its name, flags and project names (sorted with
// LessNoCase, unique).
struct SolutionConfiguration {
  std::string name;
  uint32_t flags = 0;
  std::vector<std::string> projects;
};

namespace Common {

class SolutionManifest {
 public:
  // The most bytes a downloaded solution manifest may hold: 4,096 full lines,
  // far more than the projects and configurations of any real solution. A
  // longer answer fails.
  static constexpr uint64_t kMaxDownloadBytes = uint64_t{4} << 20;

  // Reads the file; a failure (logged) leaves the object partly filled.
  HRESULT Load(const std::string& path);
  // The three parts of a load, in order.
  HRESULT LoadHeader(FILE* file);
  HRESULT LoadProjects(FILE* file);
  HRESULT LoadConfigurations(FILE* file);
  // Adds a configuration whose projects must all be known; E_FAIL for an
  // unknown project (logged) or a configuration already there.
  HRESULT AddConfiguration(const std::string& name, const std::vector<std::string>& projects,
                           uint32_t flags);

  std::string mName;
  uint32_t mVersion = 0xFFFFFFFFu;                    // until a header is read
  std::vector<SolutionProject> mProjects;             // sorted by name, LessNoCase
  std::vector<SolutionConfiguration> mConfigurations; // sorted by name, LessNoCase
};

class ConfigurationManifest {
 public:
  // Reads the file; every failure carries PatchResult 4.
  ErrorPtr Load(const std::string& path);
  // Writes the file (replacing it) with CR LF line ends.
  HRESULT Save(const std::string& path);
  // Inserts a name in byte order; E_FAIL (logged) when it is there already.
  HRESULT AddProject(const std::string& name);

  std::string mName;
  std::vector<std::string> mProjects;  // file order when loaded
};

namespace SolutionManifestHelper {

// The projects of the named configuration, sorted with LessNoCase; E_FAIL
// (logged) when the configuration or one of its projects is missing.
HRESULT GatherProjects(const std::string& configuration, const SolutionManifest& manifest,
                       std::vector<SolutionProject>& projects);
// The projects named in a list; E_FAIL (logged) for a name that is missing.
HRESULT GatherProjects(const std::vector<std::string>& names, const SolutionManifest& manifest,
                       std::vector<SolutionProject>& projects);

}  // namespace SolutionManifestHelper
}  // namespace Common
}  // namespace Kest::KUPS
