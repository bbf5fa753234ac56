// The plugin roots and every lookup of a plugin file under them. Plugin
// files are never opened by an absolute path: a relative path is tried under
// each root in order, through the process's file providers, so a file may
// come from the disk or from an archive mounted as a provider.
//
// Roots keep their texts ending in "\" (the file layer reads it as "/");
// "Plugins\" resolves against the current directory at lookup time. The
// roots are fixed at construction; lookups may run on any thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Failure.h"
#include "foundation/Stream.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/ValueConversion.h"

namespace Kest::Client {

// The last root, always present.
inline constexpr char kDefaultPluginRoot[] = "Plugins\\";

// The path name conversions of a loaded file report in messages.
inline constexpr char kJsonFileValueName[] = "<value>";

// The largest plugin JSON file read: manifests and descriptions take a few
// KiB, a description file of every plugin a few hundred.
inline constexpr int64_t kMaxPluginJsonFileBytes = int64_t{8} << 20;
// The largest tree one is read into: real files make under ten times their
// bytes; kMaxPluginJsonFileBytes of empty objects would make 280 MiB.
inline constexpr size_t kMaxPluginJsonTreeBytes = size_t{64} << 20;

// True when a JSON file's failure is one of its bounds (its bytes or its
// tree), which LoadJsonFile passes on.
bool IsPluginJsonBoundFailure(std::string_view message);

// True when text can name one folder or file under a root: not empty, not
// "." or "..", and without "/", "\\", ":" or NUL. Names read from plugin
// files are checked with it before they become part of a path.
bool IsPlainPathSegment(std::string_view text);

// A (folder, subfolder) pair of localized assets.
using AssetFolder = std::pair<std::string, std::string>;

class PluginFileSystem {
 public:
  // pluginsPath: the "plugins-path" option, ";"-separated (empty segments are
  // skipped); pluginsDataPath: the "plugins-data-path" option. Each root gets
  // a final "\" unless it has one; kDefaultPluginRoot comes last.
  PluginFileSystem(const std::optional<std::string>& pluginsPath,
                   const std::optional<std::string>& pluginsDataPath);

  const std::vector<std::string>& Roots() const { return roots_; }

  // The first root under which a provider reports relativePath present:
  // true with fullPath = root + relativePath; false leaves fullPath alone.
  bool FindFile(std::string_view relativePath, std::string& fullPath) const;
  // FindFile, then an open with "rb" through the providers; null when not
  // found or not opened. The caller owns the stream.
  std::unique_ptr<Stream> OpenFile(std::string_view relativePath) const;
  // Root + fullName + "\" + fileName for each root, in root order.
  std::vector<std::string> GetArchivePathCandidates(std::string_view fullName,
                                                    std::string_view fileName) const;
  // (region, locale), (region, "default"), ("global", locale),
  // ("global", "default").
  static std::array<AssetFolder, 4> GetAssetFolderOrder(std::string_view region,
                                                        std::string_view locale);

  // The file parsed as JSON up to its first NUL byte. Fails with "Could not
  // open json file <path>.", "The json file <path> passes its bound of
  // <kMaxPluginJsonFileBytes> bytes." (it is not read) or the parser's
  // message (the tree's bound, kMaxPluginJsonTreeBytes, among them).
  BindingResult OpenJsonFile(std::string_view relativePath) const;

  // The file parsed as JSON and converted into a T through registry (a
  // registered structure, or a text-keyed map of them). Fails with "Could
  // not open json file", a bound's message as OpenJsonFile gives it, or
  // "Could not parse json file" (the parser's other messages and the
  // converter's are dropped).
  template <typename T>
  MaybeType<Failure, T> LoadJsonFile(std::string_view relativePath,
                                     const BindingRegistry& registry) const {
    BindingResult parsed;
    if (!ReadJsonFile(relativePath, parsed)) return Failure("Could not open json file");
    if (!parsed.Succeeded()) {
      if (IsPluginJsonBoundFailure(parsed.GetErrorMessage())) {
        return Failure("{reason}", parsed.GetErrorMessage());
      }
      return Failure("Could not parse json file");
    }
    T value{};
    BindingResult status;
    ValueToNative(status, value, parsed.value, kJsonFileValueName, nullptr, &registry, 0);
    if (!status.Succeeded()) return Failure("Could not parse json file");
    return value;
  }

 private:
  // False when the file could not be opened; otherwise parsed holds the
  // parser's result.
  bool ReadJsonFile(std::string_view relativePath, BindingResult& parsed) const;

  std::vector<std::string> roots_;
};

}  // namespace Kest::Client
