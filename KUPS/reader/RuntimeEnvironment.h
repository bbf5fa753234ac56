// What the runtime reader serves: the project or solution release that its
// working directory (a release's deploy folder) names, as one listing per
// project, highest priority first. Built once on the start-up thread, then
// only read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KUPS/reader/ProjectListing.h"

namespace Kest::KUPS::Reader {

using SoftRepairCallback = void (*)();

// Steps 1-5 of the creation: what the working directory names.
struct ReleaseLocation {
  std::string root;  // the normalized path cut after its last "KUPS/"
  bool isSolution = false;
  std::string name;
  uint32_t version = 0;
};

// False (logged) when the directory does not fit 260 characters or names no
// release ("KUPS/projects/<name>/releases/<a.b.c.d>" or
// "solutions/<name>/releases/<a.b.c.d>").
bool GetReleaseLocation(const char* workingDirectory, ReleaseLocation& location);

class RuntimeEnvironment {
 public:
  // The environment of the release the working directory names; null
  // (logged) when it names none or a listing cannot be built.
  static std::unique_ptr<RuntimeEnvironment> Create(const char* workingDirectory,
                                                    SoftRepairCallback* callback);

  // The first listing's record of a path already normalized ("/" only).
  const ListingEntry* Find(const char* path, ProjectListing** listing) const;

  std::string mRoot;
  std::string mDeployFolder;
  bool mIsSolution = false;
  std::string mName;
  uint32_t mVersion = 0;
  std::vector<std::unique_ptr<ProjectListing>> mListings;
  std::function<void()> mSoftRepairCallback;
};

// The listings of a solution release's configured projects, highest
// priority first (equal priorities keep their name order); false (logged,
// no listing kept) on any failure.
bool LoadSolution(const std::string& root, const std::string& releaseFolder,
                  std::vector<std::unique_ptr<ProjectListing>>& listings);

}  // namespace Kest::KUPS::Reader
