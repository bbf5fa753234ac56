// A solution release's "solutionmanifest" and "configurationmanifest" as the
// runtime reader reads them at every start (the input's part before its
// first NUL, and the part after it): each loads or fails cleanly; what loads
// holds safe, sorted, unique project names, configurations that name only
// listed projects, and gathers into listings. The release folder lies below
// a root that does not exist, so no project listing is found.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/ManifestNames.h"
#include "KUPS/reader/RuntimeEnvironment.h"
#include "KUPS/reader/RuntimeManifests.h"
#include "foundation/Logger.h"

namespace {

using Kest::KUPS::LessNoCase;

bool Write(const std::string& path, std::string_view bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

// The release folder, made at the first input and removed at exit.
struct TempFolder {
  TempFolder() {
    // The logger, once made, would set its own level.
    Kest::AcquireLogger();
    Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
    char made[] = "/tmp/kest-runtime-manifests-XXXXXX";
    if (mkdtemp(made) != nullptr) path = made;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

template <typename Names>
bool SortedAndUnique(const Names& names) {
  for (size_t i = 1; i < names.size(); ++i) {
    if (!LessNoCase{}(names[i - 1], names[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kest::KUPS::Reader;
  static const TempFolder temp;
  const std::string& folder = temp.path;
  if (folder.empty()) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), data != nullptr ? size : 0);
  const size_t cut = input.find('\0');
  const std::string_view solutionBytes = input.substr(0, cut);
  const std::string_view configurationBytes =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  if (!Write(folder + "/solutionmanifest", solutionBytes) ||
      !Write(folder + "/configurationmanifest", configurationBytes)) {
    return 0;
  }

  SolutionManifest solution;
  const bool solutionLoaded = solution.Load((folder + "/solutionmanifest").c_str()) >= 0;
  if (solutionLoaded) {
    std::vector<std::string> names;
    for (const Kest::KUPS::SolutionProject& project : solution.mProjects) {
      if (!Kest::KUPS::Common::IsSafeManifestName(project.name)) std::abort();
      names.push_back(project.name);
    }
    if (!SortedAndUnique(names)) std::abort();
    std::vector<std::string> configurations;
    for (const Kest::KUPS::SolutionConfiguration& configuration : solution.mConfigurations) {
      configurations.push_back(configuration.name);
      if (!SortedAndUnique(configuration.projects)) std::abort();
      for (const std::string& project : configuration.projects) {
        if (!std::binary_search(names.begin(), names.end(), project, LessNoCase{})) std::abort();
      }
    }
    if (!SortedAndUnique(configurations)) std::abort();
  }
  ConfigurationManifest configuration;
  const bool configurationLoaded =
      configuration.Load((folder + "/configurationmanifest").c_str()) >= 0;

  std::vector<std::unique_ptr<ProjectListing>> listings;
  const bool gathered = LoadSolution("/nonexistent-kest-root/KUPS", folder, listings);
  // Every project named needs a listing, and none can be built here.
  if (gathered && (!solutionLoaded || !configurationLoaded || !configuration.mProjects.empty() ||
                   !listings.empty())) {
    std::abort();
  }
  return 0;
}
