/*
 * Finds plugin files under an ordered list of roots and reads the JSON ones. The constructor fixes
 * the list, and FindFile lets the first root that has the file win. OpenFile builds on that
 * lookup, ReadJsonFile on OpenFile, and both OpenJsonFile and LoadJsonFile on ReadJsonFile, which
 * keeps "could not open" apart from a failed parse.
 */
#include "Module/kPluginManager/PluginFileSystem.h"

#include <cstring>

#include "foundation/FileProvider.h"
#include "foundation/Format.h"
#include "remoting/binding/JsonReader.h"

namespace Kest::Client {
namespace {

void AddRoot(std::vector<std::string>& roots, std::string_view root) {
  if (root.empty()) return;
  std::string& added = roots.emplace_back(root);
  if (added.back() != '\\') added += '\\';
}

}  // namespace

bool IsPlainPathSegment(std::string_view text) {
  // The explicit length of 4 makes the NUL part of the searched set; without it the view would end
  // before the NUL.
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

PluginFileSystem::PluginFileSystem(const std::optional<std::string>& pluginsPath,
                                   const std::optional<std::string>& pluginsDataPath) {
  if (pluginsPath) {
    std::string_view rest = *pluginsPath;
    // Cuts one segment per pass: "a;;b" adds "a\", skips the empty middle and adds "b\". A
    // trailing ";" leaves nothing and ends the loop.
    while (!rest.empty()) {
      const size_t cut = rest.find(';');
      AddRoot(roots_, rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  if (pluginsDataPath) AddRoot(roots_, *pluginsDataPath);
  // Being last, the default root is used only for files that no configured root has.
  roots_.emplace_back(kDefaultPluginRoot);
}

bool PluginFileSystem::FindFile(std::string_view relativePath, std::string& fullPath) const {
  std::string candidate;
  for (const std::string& root : roots_) {
    candidate.assign(root);
    candidate.append(relativePath);
    if (CheckAccessThroughProviders(candidate.c_str(), kAccessExistence) == 0) {
      fullPath = std::move(candidate);
      return true;
    }
  }
  return false;
}

std::unique_ptr<Stream> PluginFileSystem::OpenFile(std::string_view relativePath) const {
  std::string fullPath;
  // The root is settled before the open, so if the file found there fails to open, later roots are
  // not tried.
  if (!FindFile(relativePath, fullPath)) return nullptr;
  return OpenFileThroughProviders(fullPath.c_str(), "rb");
}

// Only builds the paths; whether an archive exists at any of them is left to the caller.
std::vector<std::string> PluginFileSystem::GetArchivePathCandidates(
    std::string_view fullName, std::string_view fileName) const {
  std::vector<std::string> candidates;
  candidates.reserve(roots_.size());
  for (const std::string& root : roots_) {
    std::string& candidate = candidates.emplace_back(root);
    candidate.append(fullName);
    candidate += '\\';
    candidate.append(fileName);
  }
  return candidates;
}

std::array<AssetFolder, 4> PluginFileSystem::GetAssetFolderOrder(std::string_view region,
                                                                 std::string_view locale) {
  // Runs from the most specific folder to the most general, with region weighing more than locale.
  // If locale is itself "default", the pairs repeat.
  return {AssetFolder{std::string(region), std::string(locale)},
          AssetFolder{std::string(region), "default"}, AssetFolder{"global", std::string(locale)},
          AssetFolder{"global", "default"}};
}

bool IsPluginJsonBoundFailure(std::string_view message) {
  // The refusal of the file's bytes and the reader's of its tree.
  return message.find(" passes its bound of ") != std::string_view::npos;
}

bool PluginFileSystem::ReadJsonFile(std::string_view relativePath, BindingResult& parsed) const {
  std::vector<uint8_t> bytes;
  {
    std::unique_ptr<Stream> stream = OpenFile(relativePath);
    if (!stream) return false;
    // Checked before reading, so an oversized file costs no memory. The result is still true
    // because the file did open; the error travels in parsed.
    if (stream->GetSize() > kMaxPluginJsonFileBytes) {
      parsed.SetError(Format("The json file %1 passes its bound of %2 bytes.", relativePath,
                             kMaxPluginJsonFileBytes));
      return true;
    }
    ReadStreamToVector(stream.get(), bytes);
  }
  // The text ends at the first NUL, as a C text would.
  const char* text = reinterpret_cast<const char*>(bytes.data());
  // An empty vector may have a null data pointer, which must not reach memchr. For the bytes "{}",
  // NUL, "x" the length becomes 2.
  const void* nul = bytes.empty() ? nullptr : std::memchr(text, 0, bytes.size());
  const size_t length = nul ? static_cast<const char*>(nul) - text : bytes.size();
  parsed = ParseJson(std::string_view(text, length), kMaxPluginJsonTreeBytes);
  return true;
}

BindingResult PluginFileSystem::OpenJsonFile(std::string_view relativePath) const {
  BindingResult parsed;
  if (!ReadJsonFile(relativePath, parsed)) {
    parsed.SetError(Format("Could not open json file %1.", relativePath));
  }
  return parsed;
}

}  // namespace Kest::Client
