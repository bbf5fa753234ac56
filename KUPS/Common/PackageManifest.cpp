#include "KUPS/Common/PackageManifest.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string_view>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Common/ManifestNames.h"
#include "KUPS/Common/TextFileHelper.h"
#include "KUPS/Common/Version.h"

namespace Kest::KUPS::Common {
namespace {

constexpr const char* kPackageLoad = "Kest::KUPS::Common::PackageManifest::Load";
constexpr const char* kPatchLoad = "Kest::KUPS::Common::PatchManifest::Load";

template <typename T, typename Key>
auto LowerBound(std::vector<T>& items, std::string_view key, Key T::*field) {
  return std::lower_bound(items.begin(), items.end(), key, [field](const T& item, std::string_view k) {
    return LessNoCase{}(item.*field, k);
  });
}

template <typename T, typename Key>
const T* FindRow(const std::vector<T>& items, const std::string& key, Key T::*field) {
  auto at = std::lower_bound(items.begin(), items.end(), key, [field](const T& item, const std::string& k) {
    return LessNoCase{}(item.*field, k);
  });
  return at != items.end() && !LessNoCase{}(key, (*at).*field) ? &*at : nullptr;
}

// Positions of up to `count` commas; npos for the missing ones.
void FindCommas(std::string_view line, size_t* commas, int count) {
  size_t from = 0;
  for (int i = 0; i < count; ++i) {
    commas[i] = from == std::string_view::npos ? std::string_view::npos : line.find(',', from);
    from = commas[i] == std::string_view::npos ? std::string_view::npos : commas[i] + 1;
  }
}

std::string Field(std::string_view line, size_t begin, size_t end) {
  if (begin == std::string_view::npos) return {};
  return std::string(line.substr(begin, end == std::string_view::npos ? end : end - begin));
}

uint32_t ToNumber(const std::string& text) { return static_cast<uint32_t>(std::atoi(text.c_str())); }

using TextFileHelper::CloseManifest;
using TextFileHelper::OpenManifest;

HRESULT LineFailure(const char* function, const char* what, const std::string& path, int line) {
  LogPrintf(kLogError, Log::FailureCategories(), "%s: %s \"%s\" line %d.", function, what,
            path.c_str(), line);
  return kEFail;
}

HRESULT FieldFailure(const char* what, const std::string& field, const std::string& path, int line) {
  LogPrintf(kLogError, Log::FailureCategories(), "%s: %s \"%s\" while parsing \"%s\" line %d.",
            kPatchLoad, what, field.c_str(), path.c_str(), line);
  return kEFail;
}

// Calls `handle` with each line and its number until the end or a failure;
// a line that cannot be read ends the loop with `unreadable(number)`.
template <typename Handle, typename Unreadable>
HRESULT ForEachLine(FILE* file, Handle handle, Unreadable unreadable) {
  std::string line;
  for (int number = 1;; ++number) {
    bool atEnd = false;
    if (TextFileHelper::ReadLine(file, &line, TextFileHelper::kTextRoom, &atEnd) < 0)
      return unreadable(number);
    if (atEnd) return kSOk;
    if (line.empty()) continue;
    if (const HRESULT result = handle(line, number); result < 0) return result;
  }
}

// A package manifest row as read, with its line number.
struct ReadRow {
  PackageManifest::Entry entry;
  int line = 0;
};

// The first line whose file already has a row, in `rows` or on an earlier
// line of `read` (sorted by file, then line); 0 when there is none.
int FirstDuplicateLine(const std::vector<PackageManifest::Entry>& rows,
                       const std::vector<ReadRow>& read) {
  int first = 0;
  const auto earlier = [&first](int line) {
    if (first == 0 || line < first) first = line;
  };
  for (size_t i = 0; i < read.size(); ++i) {
    const std::string& file = read[i].entry.file;
    if (i > 0 && !LessNoCase{}(read[i - 1].entry.file, file)) {
      // Only the group's second line can be the first of its duplicates.
      if (i < 2 || LessNoCase{}(read[i - 2].entry.file, file)) earlier(read[i].line);
    } else if (FindRow(rows, file, &PackageManifest::Entry::file) != nullptr) {
      earlier(read[i].line);
    }
  }
  return first;
}

// Adds the sizes of `read` (unique files) to `packages`; a new package keeps
// the spelling of its first line, as adding the rows in line order would.
void AddPackageSizes(std::vector<PackageManifest::Package>& packages,
                     const std::vector<ReadRow>& read) {
  struct Sum {
    std::string_view name;  // the spelling of the first line
    int line = 0;
    uint32_t total = 0;
  };
  std::map<std::string_view, Sum, LessNoCase> sums;
  for (const ReadRow& row : read) {
    const std::string_view name = row.entry.package;
    auto [at, added] = sums.try_emplace(name, Sum{name, row.line, 0});
    if (!added && row.line < at->second.line) at->second = Sum{name, row.line, at->second.total};
    at->second.total += row.entry.size;
  }
  std::vector<PackageManifest::Package> added;
  for (const auto& [key, sum] : sums) {
    auto at = LowerBound(packages, key, &PackageManifest::Package::name);
    if (at != packages.end() && !LessNoCase{}(key, at->name))
      at->totalSize += sum.total;
    else
      added.push_back(PackageManifest::Package{std::string(sum.name), sum.total});
  }
  const auto middle = static_cast<std::ptrdiff_t>(packages.size());
  std::move(added.begin(), added.end(), std::back_inserter(packages));
  std::inplace_merge(packages.begin(), packages.begin() + middle, packages.end(),
                     [](const PackageManifest::Package& a, const PackageManifest::Package& b) {
                       return LessNoCase{}(a.name, b.name);
                     });
}

// Adds the rows read to the manifest's, sorting them once (inserting them one
// by one moves every row at each line of a manifest in descending order).
// What is kept is what adding them in line order would keep: the rows before
// the first line whose file already has a row. Returns that line, or 0.
int MergeRows(PackageManifest& manifest, std::vector<ReadRow> read) {
  const auto less = [](const ReadRow& a, const ReadRow& b) {
    if (LessNoCase{}(a.entry.file, b.entry.file)) return true;
    if (LessNoCase{}(b.entry.file, a.entry.file)) return false;
    return a.line < b.line;
  };
  // Servers list the rows in order, or in reverse: no sort needed then.
  if (std::is_sorted(read.rbegin(), read.rend(), less)) {
    std::reverse(read.begin(), read.end());
  } else if (!std::is_sorted(read.begin(), read.end(), less)) {
    std::sort(read.begin(), read.end(), less);
  }
  const int duplicate = FirstDuplicateLine(manifest.mRows, read);
  if (duplicate != 0) {
    read.erase(std::remove_if(read.begin(), read.end(),
                              [duplicate](const ReadRow& row) { return row.line >= duplicate; }),
               read.end());
  }
  AddPackageSizes(manifest.mPackages, read);
  std::vector<PackageManifest::Entry>& rows = manifest.mRows;
  const auto middle = static_cast<std::ptrdiff_t>(rows.size());
  rows.reserve(rows.size() + read.size());
  for (ReadRow& row : read) rows.push_back(std::move(row.entry));
  std::inplace_merge(rows.begin(), rows.begin() + middle, rows.end(),
                     [](const PackageManifest::Entry& a, const PackageManifest::Entry& b) {
                       return LessNoCase{}(a.file, b.file);
                     });
  return duplicate;
}

}  // namespace

HRESULT PackageManifest::Load(const std::string& path) {
  HRESULT result = kSOk;
  FILE* file = OpenManifest(kPackageLoad, path, result);
  if (file == nullptr) return result;
  std::vector<ReadRow> read;
  // The bad line that ended the reading, logged unless a duplicate came first.
  const char* failure = nullptr;
  int failedLine = 0;
  const auto fail = [&](const char* what, int number) {
    failure = what;
    failedLine = number;
    return kEFail;
  };
  result = ForEachLine(
      file,
      [&](const std::string& line, int number) {
        if (number == 1) return kSOk;
        size_t c[4];
        FindCommas(line, c, 4);
        std::string package = Field(line, c[0] + 1, c[1]);
        if (c[3] == std::string::npos || !IsSafeManifestName(package))
          return fail("Failure while parsing", number);
        read.push_back(ReadRow{Entry{Field(line, 0, c[0]), std::move(package),
                                     ToNumber(Field(line, c[1] + 1, c[2])),
                                     ToNumber(Field(line, c[2] + 1, c[3])),
                                     ToNumber(Field(line, c[3] + 1, std::string::npos))},
                               number});
        return kSOk;
      },
      [&](int number) { return fail("Failure while reading from", number); });
  if (MergeRows(*this, std::move(read)) != 0) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to add a file.", kPackageLoad);
    result = kEFail;
  } else if (failure != nullptr) {
    LineFailure(kPackageLoad, failure, path, failedLine);
  }
  return CloseManifest(file, kPackageLoad, result);
}

HRESULT PackageManifest::Add(const std::string& file, const std::string& package, uint32_t offset,
                             uint32_t size, uint32_t fifth) {
  auto row = LowerBound(mRows, file, &Entry::file);
  if (row != mRows.end() && !LessNoCase{}(file, row->file)) return kEFail;
  mRows.insert(row, Entry{file, package, offset, size, fifth});
  auto at = LowerBound(mPackages, package, &Package::name);
  if (at == mPackages.end() || LessNoCase{}(package, at->name)) at = mPackages.insert(at, Package{package, 0});
  at->totalSize += size;
  return kSOk;
}

HRESULT PackageManifest::Find(const std::string& file, Entry* out) const {
  const Entry* row = FindRow(mRows, file, &Entry::file);
  if (row == nullptr) return kEFail;
  *out = *row;
  return kSOk;
}

HRESULT PackageManifest::FindPackage(const std::string& package, Package* out) const {
  const Package* found = FindRow(mPackages, package, &Package::name);
  if (found == nullptr) return kEFail;
  *out = *found;
  return kSOk;
}

HRESULT PatchManifest::Load(const std::string& path) {
  mRows.clear();
  HRESULT result = kSOk;
  FILE* file = OpenManifest(kPatchLoad, path, result);
  if (file == nullptr) return result;
  const auto unreadable = [&path](int number) {
    return LineFailure(kPatchLoad, "Failure while reading from", path, number);
  };
  result = ForEachLine(file, [&](const std::string& line, int number) {
    if (number == 1) {
      mName = line;
      return kSOk;
    }
    size_t c[4];
    FindCommas(line, c, 4);
    if (number == 2) {
      if (c[0] == std::string::npos) return LineFailure(kPatchLoad, "Failure while parsing", path, 2);
      const std::string source = Field(line, 0, c[0]);
      const std::string destination = Field(line, c[0] + 1, std::string::npos);
      if (!StringToVersion(source.c_str(), &mSourceVersion))
        return FieldFailure("Invalid src release version", source, path, 2);
      if (!StringToVersion(destination.c_str(), &mDestinationVersion))
        return FieldFailure("Invalid dest release version", destination, path, 2);
      return kSOk;
    }
    if (c[1] == std::string::npos) return LineFailure(kPatchLoad, "Failure while parsing", path, number);
    Entry entry;
    entry.name = Field(line, 0, c[0]);
    const std::string source = Field(line, c[0] + 1, c[1]);
    const std::string destination = Field(line, c[1] + 1, c[2]);
    const std::string size = c[2] == std::string::npos ? "1" : Field(line, c[2] + 1, c[3]);
    const std::string flags = c[3] == std::string::npos ? "0" : Field(line, c[3] + 1, std::string::npos);
    if (entry.name.empty() || !IsSafeManifestPath(entry.name))
      return FieldFailure("Invalid name", entry.name, path, number);
    if (!StringToVersion(source.c_str(), &entry.sourceVersion))
      return FieldFailure("Invalid src version", source, path, number);
    if (!StringToVersion(destination.c_str(), &entry.destinationVersion))
      return FieldFailure("Invalid dest version", destination, path, number);
    entry.size = ToNumber(size);
    entry.flags = ToNumber(flags);
    auto at = LowerBound(mRows, entry.name, &Entry::name);
    if (at != mRows.end() && !LessNoCase{}(entry.name, at->name))
      return FieldFailure("Duplicate entry for", entry.name, path, number);
    mRows.insert(at, std::move(entry));
    return kSOk;
  }, unreadable);
  return CloseManifest(file, kPatchLoad, result);
}

}  // namespace Kest::KUPS::Common
