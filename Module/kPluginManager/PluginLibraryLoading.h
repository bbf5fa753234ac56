// The checked load of a plugin library. The file is opened once, copied into
// sealed memory and the copy checked against the file's ".p7s"; so is every
// library the copy finds through "$ORIGIN" in its run path, and every one
// those find through theirs, each against its own ".p7s" with the same
// trust. The copies are then loaded, the dependencies first, and each loaded
// library must map its own copy: the bytes checked are the bytes that run,
// for the plugin and for the libraries it brings along.
//
// Main thread (the plugin manager's loads); the functions share nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/PlatformServices.h"
#include "foundation/Stream.h"
#include "platform/DynamicLibrary.h"

namespace Kest::Client {

class CodeSigningTrust;

// The deepest chain of "$ORIGIN" dependencies followed below a plugin
// library (plugin -> library -> library ...): far more than a plugin ships,
// and a bound on the walk of files the plugin folder names.
inline constexpr int kMaxOriginDependencyDepth = 8;

// Seams of the check and load that tests replace; each gets the absolute
// path of the file it concerns.
struct PluginLibrarySeams {
  // Runs between a file's sealed copy and the check of that copy.
  std::function<void(const std::string& path)> afterLibraryCopied;
  // Runs after a library file passed the signature check and before it is
  // loaded, with the absolute path that was checked.
  std::function<void(const std::string& path)> afterLibraryVerified;
  // Runs right before a checked library (a dependency or the plugin) is
  // loaded, with the path it is loaded from (its sealed copy), which it may
  // change.
  std::function<void(std::string& loadPath)> beforeLibraryLoad;
};

// The checked, sealed copies a plugin library loads from. Each descriptor
// stays open while its library is loaded, so no other copy takes its path
// ("/proc/self/fd/<n>", by which the loader knows a loaded library).
struct SealedPluginLibrary {
  // The libraries found through "$ORIGIN", each after those it needs.
  std::vector<std::unique_ptr<FileHandle>> dependencies;
  std::unique_ptr<FileHandle> library;
  // Each copy's path with the path of the file it is a copy of, by which
  // the loader's messages name it.
  std::vector<Platform::ShownLibraryName> fileNames;
};

// Why SealPluginLibrary refused a library: a signature, or how a library
// is built, which signing again cannot change.
struct SealRefusal {
  enum class Kind {
    kSignature,  // not properly signed, unreadable, or changed after its check
    kSoname,     // a dependency's SONAME is not the name it is needed as
    kTwoNames,   // one file is needed under two names
    kTooDeep,    // "$ORIGIN" dependencies nest deeper than the bound
  };
  Kind kind = Kind::kSignature;
  std::string library;   // the file refused (not for kSignature)
  std::string neededAs;  // kSoname: the name its SONAME must be
};

// Checks the library file at path (absolute) and its "$ORIGIN" dependencies
// as the file comment says. A dependency met twice is checked once. Null
// when any file is not properly signed, cannot be opened or copied, is no
// longer the file its path names after the check, is a dependency that does
// not name itself as it is needed or is needed under two names, or the
// dependencies nest deeper than kMaxOriginDependencyDepth; each refusal but
// the one of a changed path logs an ERROR line naming the file ("Code
// signing (<path>): ..." from the check). refusal, when given, receives why.
std::unique_ptr<SealedPluginLibrary> SealPluginLibrary(const std::string& path,
                                                       const CodeSigningTrust& trust,
                                                       const PluginLibrarySeams& seams,
                                                       SealRefusal* refusal = nullptr);

enum class SealedLoadResult {
  kLoaded,
  kNotLoaded,   // the plugin library did not load
  kNotTheCopy,  // a library loaded is not its checked copy; nothing stays loaded
};

// Loads sealed into library: the dependencies' copies first (a dependency
// that does not load is left to the plugin's own load), then the plugin's
// copy. The dependencies stay loaded only through the plugin's references.
SealedLoadResult LoadSealedLibrary(const SealedPluginLibrary& sealed,
                                   const PluginLibrarySeams& seams, DynamicLibrary& library);

}  // namespace Kest::Client
