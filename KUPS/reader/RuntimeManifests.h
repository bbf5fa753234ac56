// The runtime reader's readers of a solution release's "solutionmanifest"
// and "configurationmanifest". They only read; each object is filled by one
// Load on one thread and discarded once the listings are built.
//
// Their line readers differ from the patcher's: a plain end of file reads as
// an empty line (ReadString instead keeps its target as it was).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "KUPS/Common/Result.h"
#include "KUPS/Common/SolutionManifest.h"

namespace Kest::KUPS::Reader {

// One line of at most size - 1 characters without its line end; at a plain
// end of file `target` keeps its contents. E_FAIL (logged) on a stream error.
HRESULT ReadString(FILE* file, std::string& target, unsigned size);
// One line of at most 255 characters converted by strtoul base 0; E_FAIL
// (logged) on a stream error or when nothing converts.
HRESULT ReadUint32(FILE* file, uint32_t& result);

class SolutionManifest {
 public:
  HRESULT Load(const char* path);
  HRESULT AddConfiguration(const std::string& name, const std::vector<std::string>& projects,
                           uint32_t flags);

  std::string mName;
  uint32_t mVersion = 0;
  std::vector<SolutionProject> mProjects;              // LessNoCase order
  std::vector<SolutionConfiguration> mConfigurations;  // LessNoCase order

 private:
  HRESULT LoadHeader(FILE* file);
  HRESULT LoadProjects(FILE* file);
  HRESULT LoadConfigurations(FILE* file);
};

class ConfigurationManifest {
 public:
  HRESULT Load(const char* path);

  std::string mName;
  std::vector<std::string> mProjects;  // file order, duplicates kept
};

}  // namespace Kest::KUPS::Reader
