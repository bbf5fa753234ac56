// The package manifest of a release (which package file holds each file, at
// which offset) and the patch manifest of a pair of releases (which files
// can be patched from which version). Read only; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "KUPS/Common/PatchManifestEntry.h"
#include "KUPS/Common/Result.h"

namespace Kest::KUPS::Common {

class PackageManifest {
 public:
  // A file's place: its server path (the key, not a local path), the package
  // holding it, offset and size there, and a fifth number kept as read.
  struct Entry {
    std::string file;
    std::string package;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t fifth = 0;
  };
  // A package and the sum of its rows' sizes (wrapping at 2^32).
  struct Package {
    std::string name;
    uint32_t totalSize = 0;
  };
  // A row as kept: its package's spelling, stored once for every row that
  // spells it so, by its place in mNames.
  struct Row {
    std::string file;
    uint32_t package = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t fifth = 0;
  };

  // The most bytes a downloaded package manifest may hold, whatever size the
  // server gives: 128 bytes a row (a server path, a package name and three
  // numbers) for as many files as a release manifest can list (1 Mi), far
  // more than any real one. A longer answer fails.
  static constexpr uint64_t kMaxDownloadBytes = uint64_t{128} << 20;
  static constexpr size_t kAnyRows = std::numeric_limits<size_t>::max();

  // Reads "file,package,offset,size,fifth" rows after a header line; stops
  // at the first bad line with E_FAIL (logged), keeping the rows before it.
  // A row past the first `maxRows` of the file is such a line.
  HRESULT Load(const std::string& path, size_t maxRows = kAnyRows);
  // E_FAIL when the file (case ignored) has a row.
  HRESULT Add(const std::string& file, const std::string& package, uint32_t offset,
              uint32_t size, uint32_t fifth);
  // 0 with a copy, or E_FAIL when there is none (case ignored).
  HRESULT Find(const std::string& file, Entry* out) const;
  HRESULT FindPackage(const std::string& package, Package* out) const;
  // The package as the row spells it.
  const std::string& PackageOf(const Row& row) const { return mNames[row.package]; }

  std::vector<Row> mRows;          // sorted by file, LessNoCase, unique
  std::vector<Package> mPackages;  // sorted by name, LessNoCase, unique
  std::vector<std::string> mNames;  // each spelling of a package the rows use, once
};

class PatchManifest {
 public:
  using Entry = PatchManifestEntry;

  // The most bytes a downloaded patch manifest may hold: 64 bytes a row for
  // as many files as a release manifest can list (1 Mi), far more than any
  // real one. A longer answer fails.
  static constexpr uint64_t kMaxDownloadBytes = uint64_t{64} << 20;

  // Line 1 the name, line 2 "source,destination" release versions, then
  // "name,source,destination[,size[,flags]]" rows; stops at the first bad line
  // with E_FAIL (logged), keeping the rows before it.
  HRESULT Load(const std::string& path);

  std::string mName;                          // empty until line 1 is read
  uint32_t mSourceVersion = 0xFFFFFFFFu;      // until line 2 is read
  uint32_t mDestinationVersion = 0xFFFFFFFFu;
  std::vector<Entry> mRows;                   // sorted by name, LessNoCase, unique
};

}  // namespace Kest::KUPS::Common
