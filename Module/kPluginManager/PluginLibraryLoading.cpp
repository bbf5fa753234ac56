#include "Module/kPluginManager/PluginLibraryLoading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "Module/kPluginManager/CodeSigning.h"
#include "Module/kPluginManager/PluginLog.h"
#include "platform/DynamicLibrary.h"
#include "platform/FileDetails.h"
#include "platform/FileSystem.h"
#include "platform/SealedLibrary.h"

namespace Kest::Client {
namespace {

using FileId = std::pair<uint64_t, uint64_t>;  // device, inode

// One check: the files of a plugin library, each sealed and checked once.
class LibrarySealer {
 public:
  LibrarySealer(const CodeSigningTrust& trust, const PluginLibrarySeams& seams,
                SealedPluginLibrary& sealed)
      : trust_(trust), seams_(seams), sealed_(sealed) {}

  // Seals and checks the file at path, then its dependencies (into
  // sealed_.dependencies, before it); copy receives the file's copy, and
  // stays empty for a file already sealed. A dependency (depth above 0) must
  // name itself (DT_SONAME) as it is needed, the last part of its path: the
  // loader binds its copy to its users by that name alone, and a user whose
  // need is left unbound would find the name by the loader's own search.
  // False on any refusal.
  bool Seal(const std::string& path, int depth, std::unique_ptr<FileHandle>& copy) {
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
      // Checked by path, which reports why it cannot be opened.
      VerifyCodeSignature(path.c_str(), trust_);
      return false;
    }
    const FileHandle file(opened);
    Platform::FileStatus status;
    if (!Platform::GetFileSystem().StatHandle(opened, &status)) return false;
    // The plugin itself is needed by no name: "/" is none.
    const std::string neededAs = depth == 0 ? "/" : path.substr(path.find_last_of('/') + 1);
    const auto [seen, first] = seen_.emplace(FileId{status.device, status.inode}, neededAs);
    if (!first) {
      if (seen->second == neededAs) return true;
      PluginLog(kLogError, "Library %1 is needed as %2 and as %3: it is bound by one name.", path,
                seen->second, neededAs);
      refusal_ = {SealRefusal::Kind::kTwoNames, path, {}};
      return false;
    }
    int sealed = -1;
    const bool checked = VerifySealedCopy(opened, path.c_str(), trust_, &sealed, [&] {
      if (seams_.afterLibraryCopied) seams_.afterLibraryCopied(path);
    });
    if (sealed >= 0) {
      copy = std::make_unique<FileHandle>(sealed);
      sealed_.fileNames.push_back({Platform::SealedCopyPath(sealed), path});
    }
    if (!checked) return false;
    if (seams_.afterLibraryVerified) seams_.afterLibraryVerified(path);
    if (!Platform::DescriptorMatchesPath(opened, path)) return false;

    // The copy's neighbours are those of the file.
    std::string soname;
    const std::vector<std::string> dependencies =
        Platform::OriginDependencies(copy->fd(), path.substr(0, path.find_last_of('/')), &soname);
    if (depth > 0 && soname != neededAs) {
      PluginLog(kLogError, "Library %1 is needed as %2 but names itself '%3' (its SONAME).", path,
                neededAs, soname);
      refusal_ = {SealRefusal::Kind::kSoname, path, neededAs};
      return false;
    }
    if (!dependencies.empty() && depth == kMaxOriginDependencyDepth) {
      PluginLog(kLogError, "Library %1 nests its $ORIGIN dependencies deeper than %2.", path,
                kMaxOriginDependencyDepth);
      refusal_ = {SealRefusal::Kind::kTooDeep, path, {}};
      return false;
    }
    for (const std::string& dependency : dependencies) {
      std::unique_ptr<FileHandle> dependencyCopy;
      if (!Seal(dependency, depth + 1, dependencyCopy)) return false;
      if (dependencyCopy) sealed_.dependencies.push_back(std::move(dependencyCopy));
    }
    return true;
  }

  // Why the last Seal refused; kSignature unless how a library is built was.
  const SealRefusal& refusal() const { return refusal_; }

 private:
  const CodeSigningTrust& trust_;
  const PluginLibrarySeams& seams_;
  SealedPluginLibrary& sealed_;
  // The files sealed so far, each with the name it is needed as.
  std::map<FileId, std::string> seen_;
  SealRefusal refusal_;
};

}  // namespace

std::unique_ptr<SealedPluginLibrary> SealPluginLibrary(const std::string& path,
                                                       const CodeSigningTrust& trust,
                                                       const PluginLibrarySeams& seams,
                                                       SealRefusal* refusal) {
  auto sealed = std::make_unique<SealedPluginLibrary>();
  LibrarySealer sealer(trust, seams, *sealed);
  if (!sealer.Seal(path, 0, sealed->library) || !sealed->library) {
    if (refusal != nullptr) *refusal = sealer.refusal();
    return nullptr;
  }
  return sealed;
}

SealedLoadResult LoadSealedLibrary(const SealedPluginLibrary& sealed,
                                   const PluginLibrarySeams& seams, DynamicLibrary& library) {
  // The plugin holds its own references to what it needs; these go after
  // its load, whether it worked or not.
  struct Handles {
    std::vector<void*> opened;
    ~Handles() {
      for (void* handle : opened) Platform::CloseLibrary(handle);
    }
  } dependencies;
  for (const std::unique_ptr<FileHandle>& copy : sealed.dependencies) {
    std::string loadPath = Platform::SealedCopyPath(copy->fd());
    if (seams.beforeLibraryLoad) seams.beforeLibraryLoad(loadPath);
    void* handle = Platform::OpenLibrary(loadPath.c_str());
    if (handle == nullptr) continue;
    dependencies.opened.push_back(handle);
    if (!Platform::LibraryMapsFile(handle, copy->fd())) return SealedLoadResult::kNotTheCopy;
  }
  std::string loadPath = Platform::SealedCopyPath(sealed.library->fd());
  if (seams.beforeLibraryLoad) seams.beforeLibraryLoad(loadPath);
  library.Load(loadPath.c_str());
  if (!library.IsLoaded()) return SealedLoadResult::kNotLoaded;
  if (!library.MapsFile(sealed.library->fd())) {
    library.Unload();
    return SealedLoadResult::kNotTheCopy;
  }
  return SealedLoadResult::kLoaded;
}

}  // namespace Kest::Client
