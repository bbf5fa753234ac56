// Directory listings through the runtime reader's provider, merged over two
// installed projects. Input: text lines; the first is the path and pattern
// asked for, the next ones the paths of the first project's release (a
// final "/" makes a folder), then a line "|" and the second project's. Each
// release is written as its manifest and deploy files (names that are not
// safe, a second spelling of a name in a folder, or a path through a file
// are left out) and loaded as the reader loads it. The listing must be, in
// order: the matching subfolders of the folder in both projects, then its
// matching files, each sorted ignoring case, a name both hold once, as the
// first project spells it; no listing when neither holds the folder.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KUPS/Common/ManifestNames.h"
#include "KUPS/Common/ReleaseManifestFormat.h"
#include "KUPS/reader/KupsFileProvider.h"
#include "KUPS/reader/ProjectListing.h"
#include "KUPS/reader/RuntimeEnvironment.h"
#include "foundation/CString.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"

namespace {

using namespace Kest::KUPS;

constexpr uint32_t kVersion = 1;  // "0.0.0.1"
constexpr size_t kMaxEntries = 48;
// Deploy paths stay far below the reader's bound on paths.
constexpr size_t kMaxRelativePath = 120;
constexpr const char* kProjects[] = {"p", "q"};

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct Folder {
  std::string name;
  std::vector<std::unique_ptr<Folder>> folders;
  std::vector<std::string> files;

  // The subfolder of that name (case ignored), or null.
  Folder* FindFolder(std::string_view wanted) const {
    for (auto& folder : folders)
      if (SameNoCase(folder->name, wanted)) return folder.get();
    return nullptr;
  }
  bool HasFile(std::string_view wanted) const {
    return std::any_of(files.begin(), files.end(),
                       [&](const std::string& file) { return SameNoCase(file, wanted); });
  }
};

// Adds a path of the input; false when it is left out.
bool AddPath(Folder& root, std::string_view path) {
  if (path.size() > kMaxRelativePath) return false;
  const bool isFolder = !path.empty() && path.back() == '/';
  if (isFolder) path.remove_suffix(1);
  std::vector<std::string_view> names;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    names.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::string_view name : names) {
    if (!Common::IsSafeManifestName(name)) return false;
  }
  Folder* at = &root;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    if (at->HasFile(names[i])) return false;
    Folder* next = at->FindFolder(names[i]);
    if (last && !isFolder) {
      if (next != nullptr) return false;
      at->files.emplace_back(names[i]);
      return true;
    }
    if (next == nullptr) {
      at->folders.push_back(std::make_unique<Folder>());
      next = at->folders.back().get();
      next->name = std::string(names[i]);
    }
    at = next;
  }
  return true;
}

void Le32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

bool Write(const std::string& path, std::string_view bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

// The release manifest of the tree (folders numbered breadth first, each
// folder's subfolders and files in a row), and its deploy files under
// `deploy`.
bool WriteRelease(const Folder& root, const char* project, const std::string& release) {
  const std::string deploy = release + "/deploy";
  std::error_code error;
  std::filesystem::remove_all(deploy, error);
  std::filesystem::create_directories(deploy, error);
  if (error) return false;
  std::vector<std::string> strings{project};
  std::string folderRows;
  std::string fileRows;
  uint32_t folderCount = 1;
  uint32_t fileCount = 0;
  std::deque<std::pair<const Folder*, std::string>> queue{{&root, deploy}};
  while (!queue.empty()) {
    const auto [folder, where] = queue.front();
    queue.pop_front();
    Le32(folderRows,
         folder == &root ? Common::Rlsm::kNoName : static_cast<uint32_t>(strings.size()));
    if (folder != &root) strings.push_back(folder->name);
    Le32(folderRows, folderCount);
    Le32(folderRows, static_cast<uint32_t>(folder->folders.size()));
    Le32(folderRows, fileCount);
    Le32(folderRows, static_cast<uint32_t>(folder->files.size()));
    folderCount += static_cast<uint32_t>(folder->folders.size());
    fileCount += static_cast<uint32_t>(folder->files.size());
    for (const std::string& file : folder->files) {
      if (!Write(where + "/" + file, "")) return false;
      Le32(fileRows, static_cast<uint32_t>(strings.size()));
      strings.push_back(file);
      Le32(fileRows, kVersion);
      fileRows.append(16, '\0');  // MD5
      for (uint32_t value : {0u, 0u, 0u, 0u, 0u}) Le32(fileRows, value);  // a deploy file
    }
    for (const auto& child : folder->folders) {
      const std::string path = where + "/" + child->name;
      std::filesystem::create_directory(path, error);
      if (error) return false;
      queue.emplace_back(child.get(), path);
    }
  }
  std::string text;
  for (const std::string& s : strings) text.append(s).push_back('\0');
  std::string out = "RLSM";
  for (uint32_t value : {Common::Rlsm::kFormatVersion, 0u, kVersion, folderCount}) Le32(out, value);
  out += folderRows;
  Le32(out, fileCount);
  out += fileRows;
  Le32(out, static_cast<uint32_t>(strings.size()));
  Le32(out, static_cast<uint32_t>(text.size()));
  out += text;
  return Write(release + "/releasemanifest", out);
}

// The folder of a relative path as the reader finds it: one leading "/"
// skipped, names between single "/", case ignored; "" is the root.
const Folder* FindFolder(const Folder& root, std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return &root;
  const Folder* at = &root;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const std::string_view name =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    at = at->FindFolder(name);
    if (at == nullptr || slash == std::string_view::npos) return at;
    start = slash + 1;
  }
}

// Names of the listed folders' subfolders (or files), merged: sorted
// ignoring case, each name once as the first folder spells it, matched
// against the pattern.
void AddMerged(std::vector<std::string>& out, const std::vector<const Folder*>& folders,
               bool subfolders, const std::string& pattern) {
  std::vector<std::string> names;
  for (const Folder* folder : folders) {
    std::vector<std::string> own;
    if (subfolders) {
      for (const auto& child : folder->folders) own.push_back(child->name);
    } else {
      own = folder->files;
    }
    for (std::string& name : own) {
      const bool known = std::any_of(names.begin(), names.end(),
                                     [&](const std::string& n) { return SameNoCase(n, name); });
      if (!known) names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  for (const std::string& name : names) {
    if (Kest::MatchWildcard(name.c_str(), pattern.c_str())) {
      out.push_back(name + (subfolders ? "/" : ""));
    }
  }
}

struct Installation {
  Installation() {
    Kest::AcquireLogger();
    Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
    char made[] = "/tmp/kest-kups-directory-XXXXXX";
    if (mkdtemp(made) == nullptr) return;
    folder = made;
    root = folder + "/KUPS";
    for (const char* project : kProjects) {
      releases.push_back(root + "/projects/" + project + "/releases/0.0.0.1");
      std::error_code error;
      std::filesystem::create_directories(releases.back(), error);
      if (error) folder.clear();
    }
  }
  ~Installation() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
  std::string folder;
  std::string root;
  std::vector<std::string> releases;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kest::KUPS::Reader;
  static const Installation installation;
  if (installation.folder.empty()) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t firstEnd = std::min(input.find('\n'), input.size());
  // Read as the C text it is handed on as.
  const std::string asked(std::string(input.substr(0, firstEnd)).c_str());

  Folder trees[2];
  size_t tree = 0;
  size_t entries = 0;
  for (size_t at = firstEnd + 1; at < input.size();) {
    const size_t end = std::min(input.find('\n', at), input.size());
    const std::string_view line = input.substr(at, end - at);
    at = end + 1;
    if (line == "|") {
      if (++tree == 2) break;
      entries = 0;
    } else if (entries < kMaxEntries && AddPath(trees[tree], line)) {
      ++entries;
    }
  }
  RuntimeEnvironment environment;
  for (size_t i = 0; i < 2; ++i) {
    if (!WriteRelease(trees[i], kProjects[i], installation.releases[i])) return 0;
    auto listing = CreateListing(installation.root, installation.releases[i]);
    if (listing == nullptr) std::abort();  // the release is whole
    environment.mListings.push_back(std::move(listing));
  }

  auto source = KupsFileProvider::OpenDirectoryIn(environment, asked.c_str(), 0);
  std::string path = asked;
  Kest::NormalizePath(path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<const Folder*> holding;
  for (const Folder& root : trees) {
    if (const Folder* folder = FindFolder(root, folderPath)) holding.push_back(folder);
  }
  if (path.size() >= Kest::kMaxPath || holding.empty()) {
    if (source != nullptr) std::abort();
    return 0;
  }
  if (source == nullptr) std::abort();
  std::vector<std::string> expected;
  AddMerged(expected, holding, true, pattern);
  AddMerged(expected, holding, false, pattern);
  std::vector<std::string> listed;
  for (; source->IsValid() && listed.size() <= expected.size(); source->Next()) {
    if (!source->IsReadOnly()) std::abort();
    listed.push_back(std::string(source->GetName()) + (source->IsDirectory() ? "/" : ""));
  }
  if (listed != expected) std::abort();
  if (KupsFileProvider::OpenDirectoryIn(environment, asked.c_str(), Kest::kListLegacyArchivesOff) !=
      nullptr) {
    std::abort();
  }
  return 0;
}
