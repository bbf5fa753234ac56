#include "KUPS/Common/PackageManifest.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string_view>
#include <unordered_map>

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

// A row as read, with its line.
template <typename Row>
struct Numbered {
  Row row;
  int line = 0;
};

// The first bad line of a manifest. It is logged only when no duplicate
// came before it: reading stops there, and rows are checked once all are
// read.
struct BadLine {
  const char* what = nullptr;  // null while every line read is good
  std::string field;           // quoted before the path when `named`
  bool named = false;
  int line = 0;

  HRESULT Set(const char* text, int number) {
    what = text;
    line = number;
    return kEFail;
  }
  HRESULT Set(const char* text, std::string value, int number) {
    field = std::move(value);
    named = true;
    return Set(text, number);
  }
  void Log(const char* function, const std::string& path) const {
    if (named) {
      LogPrintf(kLogError, Log::FailureCategories(), "%s: %s \"%s\" while parsing \"%s\" line %d.",
                function, what, field.c_str(), path.c_str(), line);
    } else {
      LogPrintf(kLogError, Log::FailureCategories(), "%s: %s \"%s\" line %d.", function, what,
                path.c_str(), line);
    }
  }
};

// Calls `handle` with each line and its number until the end or a failure;
// a line that cannot be read ends the loop there.
template <typename Handle>
HRESULT ForEachLine(FILE* file, BadLine& bad, Handle handle) {
  std::string line;
  for (int number = 1;; ++number) {
    bool atEnd = false;
    if (TextFileHelper::ReadLine(file, &line, TextFileHelper::kTextRoom, &atEnd) < 0)
      return bad.Set("Failure while reading from", number);
    if (atEnd) return kSOk;
    if (line.empty()) continue;
    if (const HRESULT result = handle(line, number); result < 0) return result;
  }
}

// Sorts the rows read by key, then line, and drops those a load adding them
// one by one in line order would not add: every row from the first line
// whose key already has a row, in `rows` (sorted by key) or on an earlier
// line. Returns that line's row, with its line; line 0 when there is none.
// Rows are sorted once: inserting them one by one would move every row at
// each line of a manifest in descending order.
template <typename Row, typename KeyOf>
Numbered<Row> SortDroppingDuplicates(const std::vector<Row>& rows,
                                     std::vector<Numbered<Row>>& read, KeyOf key) {
  const auto less = [&key](const Numbered<Row>& a, const Numbered<Row>& b) {
    if (LessNoCase{}(key(a.row), key(b.row))) return true;
    if (LessNoCase{}(key(b.row), key(a.row))) return false;
    return a.line < b.line;
  };
  // Servers list the rows in order, or in reverse: no sort needed then.
  if (std::is_sorted(read.rbegin(), read.rend(), less)) {
    std::reverse(read.begin(), read.end());
  } else if (!std::is_sorted(read.begin(), read.end(), less)) {
    std::sort(read.begin(), read.end(), less);
  }
  const auto byKey = [&key](const Row& a, const Row& b) { return LessNoCase{}(key(a), key(b)); };
  size_t duplicate = read.size();
  const auto earlier = [&](size_t i) {
    if (duplicate == read.size() || read[i].line < read[duplicate].line) duplicate = i;
  };
  for (size_t i = 0; i < read.size(); ++i) {
    if (i > 0 && !byKey(read[i - 1].row, read[i].row)) {
      // Only the group's second line can be the first of its duplicates.
      if (i < 2 || byKey(read[i - 2].row, read[i].row)) earlier(i);
    } else if (std::binary_search(rows.begin(), rows.end(), read[i].row, byKey)) {
      earlier(i);
    }
  }
  Numbered<Row> first;
  if (duplicate == read.size()) return first;
  first = std::move(read[duplicate]);
  read.erase(std::remove_if(read.begin(), read.end(),
                            [&first](const Numbered<Row>& row) { return row.line >= first.line; }),
             read.end());
  return first;
}

// Moves the rows read (sorted by key, keys not in `rows`) into `rows`.
template <typename Row, typename KeyOf>
void MergeSorted(std::vector<Row>& rows, std::vector<Numbered<Row>>& read, KeyOf key) {
  const auto middle = static_cast<std::ptrdiff_t>(rows.size());
  rows.reserve(rows.size() + read.size());
  for (Numbered<Row>& row : read) rows.push_back(std::move(row.row));
  read.clear();
  read.shrink_to_fit();
  std::inplace_merge(rows.begin(), rows.begin() + middle, rows.end(),
                     [&key](const Row& a, const Row& b) { return LessNoCase{}(key(a), key(b)); });
}

const std::string& FileOf(const PackageManifest::Row& row) { return row.file; }
const std::string& NameOf(const PatchManifestEntry& row) { return row.name; }

// Adds the sizes of the rows kept (unique files) to `packages`; a new
// package keeps the spelling of its first line, as adding the rows in line
// order would.
void AddPackageSizes(std::vector<PackageManifest::Package>& packages,
                     const std::vector<std::string>& names,
                     const std::vector<Numbered<PackageManifest::Row>>& kept) {
  struct Sum {
    std::string_view name;  // the spelling of the first line
    int line = 0;
    uint32_t total = 0;
  };
  std::map<std::string_view, Sum, LessNoCase> sums;
  for (const auto& [row, line] : kept) {
    const std::string_view name = names[row.package];
    auto [at, added] = sums.try_emplace(name, Sum{name, line, 0});
    if (!added && line < at->second.line) at->second = Sum{name, line, at->second.total};
    at->second.total += row.size;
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

}  // namespace

HRESULT PackageManifest::Load(const std::string& path, size_t maxRows) {
  HRESULT result = kSOk;
  FILE* file = OpenManifest(kPackageLoad, path, result);
  if (file == nullptr) return result;
  std::vector<Numbered<Row>> read;
  // Each package spelling's place in mNames; a spelling new to this load
  // is added with the line that first reads it.
  std::unordered_map<std::string, uint32_t> places;
  for (size_t i = 0; i < mNames.size(); ++i) places.emplace(mNames[i], static_cast<uint32_t>(i));
  const size_t oldNames = mNames.size();
  std::vector<int> firstLines;  // of the names new to this load
  BadLine bad;
  result = ForEachLine(file, bad, [&](const std::string& line, int number) {
    if (number == 1) return kSOk;
    if (read.size() >= maxRows) return bad.Set("Failure: more rows than allowed in", number);
    size_t c[4];
    FindCommas(line, c, 4);
    if (c[3] == std::string::npos) return bad.Set("Failure while parsing", number);
    std::string package = Field(line, c[0] + 1, c[1]);
    if (!IsSafeManifestName(package)) return bad.Set("Failure while parsing", number);
    auto [place, added] = places.try_emplace(std::move(package), static_cast<uint32_t>(mNames.size()));
    if (added) {
      mNames.push_back(place->first);
      firstLines.push_back(number);
    }
    read.push_back(Numbered<Row>{Row{Field(line, 0, c[0]), place->second,
                                     ToNumber(Field(line, c[1] + 1, c[2])),
                                     ToNumber(Field(line, c[2] + 1, c[3])),
                                     ToNumber(Field(line, c[3] + 1, std::string::npos))},
                                 number});
    return kSOk;
  });
  places = {};
  const Numbered<Row> duplicate = SortDroppingDuplicates(mRows, read, FileOf);
  if (duplicate.line != 0) {
    // Names first read on the dropped lines are no row's.
    while (mNames.size() > oldNames && firstLines[mNames.size() - oldNames - 1] >= duplicate.line)
      mNames.pop_back();
  }
  AddPackageSizes(mPackages, mNames, read);
  MergeSorted(mRows, read, FileOf);
  if (duplicate.line != 0) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to add a file.", kPackageLoad);
    result = kEFail;
  } else if (bad.what != nullptr) {
    bad.Log(kPackageLoad, path);
  }
  return CloseManifest(file, kPackageLoad, result);
}

HRESULT PackageManifest::Add(const std::string& file, const std::string& package, uint32_t offset,
                             uint32_t size, uint32_t fifth) {
  auto row = LowerBound(mRows, file, &Row::file);
  if (row != mRows.end() && !LessNoCase{}(file, row->file)) return kEFail;
  const auto name = std::find(mNames.begin(), mNames.end(), package);
  const auto place = static_cast<uint32_t>(name - mNames.begin());
  if (name == mNames.end()) mNames.push_back(package);
  mRows.insert(row, Row{file, place, offset, size, fifth});
  auto at = LowerBound(mPackages, package, &Package::name);
  if (at == mPackages.end() || LessNoCase{}(package, at->name)) at = mPackages.insert(at, Package{package, 0});
  at->totalSize += size;
  return kSOk;
}

HRESULT PackageManifest::Find(const std::string& file, Entry* out) const {
  const Row* row = FindRow(mRows, file, &Row::file);
  if (row == nullptr) return kEFail;
  *out = Entry{row->file, PackageOf(*row), row->offset, row->size, row->fifth};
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
  std::vector<Numbered<Entry>> read;
  BadLine bad;
  result = ForEachLine(file, bad, [&](const std::string& line, int number) {
    if (number == 1) {
      mName = line;
      return kSOk;
    }
    size_t c[4];
    FindCommas(line, c, 4);
    if (number == 2) {
      if (c[0] == std::string::npos) return bad.Set("Failure while parsing", 2);
      const std::string source = Field(line, 0, c[0]);
      const std::string destination = Field(line, c[0] + 1, std::string::npos);
      if (!StringToVersion(source.c_str(), &mSourceVersion))
        return bad.Set("Invalid src release version", source, 2);
      if (!StringToVersion(destination.c_str(), &mDestinationVersion))
        return bad.Set("Invalid dest release version", destination, 2);
      return kSOk;
    }
    if (c[1] == std::string::npos) return bad.Set("Failure while parsing", number);
    Entry entry;
    entry.name = Field(line, 0, c[0]);
    const std::string source = Field(line, c[0] + 1, c[1]);
    const std::string destination = Field(line, c[1] + 1, c[2]);
    const std::string size = c[2] == std::string::npos ? "1" : Field(line, c[2] + 1, c[3]);
    const std::string flags = c[3] == std::string::npos ? "0" : Field(line, c[3] + 1, std::string::npos);
    if (entry.name.empty() || !IsSafeManifestPath(entry.name))
      return bad.Set("Invalid name", entry.name, number);
    if (!StringToVersion(source.c_str(), &entry.sourceVersion))
      return bad.Set("Invalid src version", source, number);
    if (!StringToVersion(destination.c_str(), &entry.destinationVersion))
      return bad.Set("Invalid dest version", destination, number);
    entry.size = ToNumber(size);
    entry.flags = ToNumber(flags);
    read.push_back(Numbered<Entry>{std::move(entry), number});
    return kSOk;
  });
  const Numbered<Entry> duplicate = SortDroppingDuplicates(mRows, read, NameOf);
  MergeSorted(mRows, read, NameOf);
  if (duplicate.line != 0) {
    bad.what = nullptr;
    bad.Set("Duplicate entry for", duplicate.row.name, duplicate.line);
    result = kEFail;
  }
  if (bad.what != nullptr) bad.Log(kPatchLoad, path);
  return CloseManifest(file, kPatchLoad, result);
}

}  // namespace Kest::KUPS::Common
