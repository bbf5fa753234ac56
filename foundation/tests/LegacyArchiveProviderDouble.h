// A stand-in for the legacy archive reader's file provider: serves entries
// held in memory, contributes no directory entries when flags has bit 3, and
// answers true to the fifth operation.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/FileProvider.h"
#include "foundation/Memory.h"
#include "foundation/Stream.h"

namespace Kest::TestSupport {

class LegacyArchiveProviderDouble final : public FileProvider {
 public:
  // Entries by full path ("dir/name"); content of directories is ignored.
  std::map<std::string, std::string> files;
  std::vector<std::string> calls;  // "Open path mode", "Access path n"

  std::unique_ptr<Stream> Open(const char* path, const char* mode) override {
    calls.push_back(std::string("Open ") + path + " " + mode);
    auto it = files.find(path);
    if (it == files.end()) return nullptr;
    void* copy = AllocateMemory(it->second.size() + 1);
    std::memcpy(copy, it->second.data(), it->second.size());
    return std::make_unique<RawStreamAdapter>(
        path, std::make_unique<MemoryStream>(copy, it->second.size(), true));
  }

  int CheckAccess(const char* path, int access) override {
    calls.push_back(std::string("Access ") + path + " " + std::to_string(access));
    return files.count(path) && (access & 2) == 0 ? 0 : -1;
  }

  std::unique_ptr<EntrySource> OpenDirectory(const char* pathWithPattern,
                                             uint32_t flags) override {
    if (flags & kListLegacyArchivesOff) return nullptr;
    std::string text(pathWithPattern);
    size_t slash = text.rfind('/');
    std::string directory = slash == std::string::npos ? "" : text.substr(0, slash);
    std::string pattern = text.substr(slash == std::string::npos ? 0 : slash + 1);
    std::vector<Platform::DirectoryEntry> entries;
    for (const auto& [path, content] : files) {
      size_t cut = path.rfind('/');
      if (cut == std::string::npos || path.substr(0, cut) != directory) continue;
      std::string name = path.substr(cut + 1);
      if (Platform::MatchesSearchPattern(name.c_str(), pattern.c_str())) {
        Platform::DirectoryEntry entry;
        entry.name = name;
        entry.readOnly = true;
        entries.push_back(std::move(entry));
      }
    }
    return std::make_unique<FileFind>(std::move(entries), (flags & kListDirectoriesOnly) != 0);
  }

  bool ServesArchives() const override { return true; }
};

}  // namespace Kest::TestSupport
