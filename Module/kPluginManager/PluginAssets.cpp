// "/{plugin}/assets/{+path}": backend plugins' files, looked up in the
// region and locale folders under the plugin roots and read through the
// file providers (disk or mounted WAD archives). Runs on the plugin's queue.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "Module/kPluginManager/PluginFileSystem.h"
#include "Module/kPluginManager/PluginLog.h"
#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "foundation/FileProvider.h"
#include "foundation/JsonEscape.h"
#include "foundation/Stream.h"
#include "foundation/TextCodec.h"
#include "kClient/process/HostHelpers.h"
#include "kClient/settings/InstallSettings.h"
#include "platform/ConfinedPath.h"
#include "platform/FileSystem.h"
#include "remoting/server/MessageDispatch.h"

namespace Kest::Client {
namespace {

// A client may keep a copy but has to ask again before using it, which is what brings the
// if-none-match header to the handlers below.
constexpr char kCacheControl[] = "no-cache, private, max-age=31536000";
constexpr int32_t kNotModifiedStatus = 304;

// True when path names a file below a plugin's asset folders: not empty,
// not absolute, no drive prefix, no NUL, no "." or ".." segment.
bool IsRelativeAssetPath(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  // Refuses "C:x" and any other path with a colon as its second character.
  if (path.size() >= 2 && path[1] == ':') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // Both kinds of slash separate segments. For "a/../b" the loop sees "a" at 0 to 1, then ".." at
  // 2 to 4, and refuses it; "a..b" is one ordinary segment and passes. After the last segment end
  // is the path's size, so start moves beyond it and the loop ends.
  while (start <= path.size()) {
    const size_t end = std::min(path.find_first_of("/\\", start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// True when plugin and path stay inside one plugin's asset folders.
bool IsAssetRequest(const std::string& plugin, const std::string& path) {
  // The plugin has to be a single segment, while the path may run through several folders.
  return IsPlainPathSegment(plugin) && IsRelativeAssetPath(path);
}

// The tag is computed from the candidate string alone, so no file content is read for it, and the
// same relative path found in another region or locale folder has another tag. A SHA-1 digest of
// 20 bytes gives 28 Base64 characters, 30 with the quotes.
std::string AssetETag(const std::string& candidate) {
  std::vector<uint8_t> digest;
  Sha1Digest(digest, candidate);
  return std::string("\"").append(Base64Encode(digest)).append("\"");
}

// The regular file at path on disk, opened beneath root (both as the plugin
// roots write them) without following any link below it; null for anything
// else.
std::unique_ptr<Stream> OpenDiskAsset(const std::string& root, const std::string& path) {
  // Root and path may mix both kinds of slash; they are brought to "/" so that they are split and
  // compared as the platform does.
  std::string confining = root;
  std::replace(confining.begin(), confining.end(), '\\', '/');
  while (!confining.empty() && confining.back() == '/') confining.pop_back();
  std::string native = path;
  std::replace(native.begin(), native.end(), '\\', '/');
  Platform::ConfinedLocation location;
  if (!Platform::LocatePath({confining}, native, false, &location) || !location.IsConfined()) {
    return nullptr;
  }
  Platform::FileSystem& files = Platform::GetFileSystem();
  // Non-blocking, so a FIFO cannot hold the open; it is refused below.
  const int descriptor =
      files.OpenAt(location.Directory(), location.Name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (descriptor < 0) return nullptr;
  Platform::FileStatus status;
  FILE* file = nullptr;
  // The status is read from the open descriptor and not from the path, so it describes the very
  // file that will be read. Once fdopen succeeds the FILE owns the descriptor; in every other case
  // it still has to be closed here.
  if (files.StatHandle(descriptor, &status) && status.isRegular) file = ::fdopen(descriptor, "rb");
  if (file == nullptr) {
    files.Close(descriptor);
    return nullptr;
  }
  return std::make_unique<FileStream>(file, path);
}

// The caller's plugin and path go into the log record escaped, so they add
// no line to it and a NUL cuts nothing; the answer keeps them as given.
RemotingResult FailedAsset(const char* pattern, const std::string& plugin,
                           const std::string& path) {
  PluginLog(kLogError, pattern, EscapeControlCharacters(plugin), EscapeControlCharacters(path));
  RemotingResult result;
  result.SetError(Format(pattern, QuoteInputText(plugin), QuoteInputText(path)));
  return result;
}

}  // namespace

// Builds the folders in which an asset is looked for, in the order of GetAssetFolderOrder, which
// is the order of preference because the callers stop at the first file that opens. Each folder
// ends with its separator, so the asset path is appended directly.
std::vector<std::string> PluginManagerAppModule::AssetCandidates(const std::string& plugin) const {
  const std::string root = GetFullNameFromShortNameAndType(plugin, BackendPluginType) + "\\";
  const std::string region = settings_ != nullptr ? settings_->GetRegion() : std::string();
  const std::string locale = settings_ != nullptr ? settings_->GetLocale() : std::string();
  std::vector<std::string> folders;
  for (const AssetFolder& folder : PluginFileSystem::GetAssetFolderOrder(region, locale)) {
    folders.push_back(root + folder.first + "\\" + folder.second + "\\");
  }
  return folders;
}

void PluginManagerAppModule::SetAssetHeaders(RemotingResult& result, const std::string& candidate,
                                             const std::string& etag,
                                             const std::string& ifNoneMatch) {
  result.http.headers["ETag"] = etag;
  result.http.headers["Content-Type"] = std::string(ContentTypeForPath(candidate));
  result.http.headers["Cache-Control"] = kCacheControl;
  // The whole header value is compared, so a list of tags does not match and gets the full answer.
  // A missing header arrives as an empty string, which can't equal a tag that has its quotes.
  if (etag == ifNoneMatch) result.http.status = kNotModifiedStatus;
}

std::unique_ptr<Stream> PluginManagerAppModule::OpenAssetFile(const std::string& candidate) const {
  std::string full;
  if (!fileSystem_.FindFile(candidate, full)) return nullptr;
  // Cuts the candidate's length off the end: a full path of 50 characters and a candidate of 30
  // leave a root of 20. This relies on FindFile returning a root followed by the candidate
  // unchanged.
  const std::string root = full.substr(0, full.size() - candidate.size());
  const int access = AccessForOpenMode("rb");
  for (size_t i = 0; i < GetFileProviderCount(); ++i) {
    FileProvider* provider = GetFileProvider(i);
    if (provider->CheckAccess(full.c_str(), access) != 0) continue;
    // The default provider is replaced by OpenDiskAsset, which confines the file to the root and
    // refuses links; other providers, such as mounted archives, open the path themselves. If an
    // open fails, the next provider gets its turn.
    std::unique_ptr<Stream> stream = provider == &GetDefaultFileProvider()
                                         ? OpenDiskAsset(root, full)
                                         : provider->Open(full.c_str(), "rb");
    if (stream) return stream;
  }
  return nullptr;
}

// The file is opened before the tags are compared, so a caller with a matching tag still gets an
// error for a file that can't be opened. On a match the opened body is dropped and only the
// headers and the 304 status remain.
RemotingResult PluginManagerAppModule::OpenAsset(const std::string& candidate,
                                                 const std::string& ifNoneMatch) {
  std::unique_ptr<FileResponseStream> body =
      FileResponseStream::FromStream(OpenAssetFile(candidate));
  RemotingResult result;
  if (!body) {
    result.SetError(Format("Could not open %1", candidate));
    return result;
  }
  const std::string etag = AssetETag(candidate);
  SetAssetHeaders(result, candidate, etag, ifNoneMatch);
  if (etag != ifNoneMatch) {
    result.stream = std::move(body);
    result.SetFormat(kMessageFormatNone);
    result.http.contentEncoding = "identity";
  }
  return result;
}

RemotingResult PluginManagerAppModule::GetAsset(const std::string& plugin, const std::string& path,
                                                const std::optional<std::string>& ifNoneMatch) {
  constexpr char kFailure[] = "Failed to serve /%1/assets/%2";
  if (!IsAssetRequest(plugin, path)) return FailedAsset(kFailure, plugin, path);
  const std::string validator = ifNoneMatch.value_or(std::string());
  for (const std::string& folder : AssetCandidates(plugin)) {
    // An error for one folder is discarded, as the file may lie in the next; only when all fail is
    // a single failure logged and returned. The first file found also decides the tag, so a copy
    // cached from a later folder no longer matches once an earlier folder has the file.
    RemotingResult result = OpenAsset(folder + path, validator);
    if (result.Succeeded()) return result;
  }
  return FailedAsset(kFailure, plugin, path);
}

RemotingResult PluginManagerAppModule::HeadAsset(const std::string& plugin,
                                                 const std::string& path,
                                                 const std::optional<std::string>& ifNoneMatch) {
  constexpr char kFailure[] = "Failed to find /%1/assets/%2";
  if (!IsAssetRequest(plugin, path)) return FailedAsset(kFailure, plugin, path);
  const std::string validator = ifNoneMatch.value_or(std::string());
  for (const std::string& folder : AssetCandidates(plugin)) {
    const std::string candidate = folder + path;
    // The stream is opened just to prove that the file can be read and is closed at once. Going
    // through the same lookup as GetAsset makes both answer with the headers of the same
    // candidate.
    if (!OpenAssetFile(candidate)) continue;
    RemotingResult result;
    SetAssetHeaders(result, candidate, AssetETag(candidate), validator);
    return result;
  }
  return FailedAsset(kFailure, plugin, path);
}

void PluginManagerAppModule::RegisterAssetEndpoints(RemotingServer& server) {
  constexpr char kGroup[] = "Plugin Asset Serving";
  constexpr char kPath[] = "/{plugin}/assets/{+path}";
  // Both handlers share one signature, so a single registration serves the two methods. They are
  // bound to this module, which must stay alive as long as the server can call them.
  for (const bool head : {true, false}) {
    server
        .AddEndpoint(head ? HttpMethod::Head : HttpMethod::Get, kPath, this,
                     head ? &PluginManagerAppModule::HeadAsset : &PluginManagerAppModule::GetAsset)
        .Description(head ? "Download the header for a backend asset" : "Download a backend asset")
        .PathParameter("plugin", "Plugin name to serve from")
        .PathParameter("path", "Path to the asset to serve")
        .HeaderParameter("if-none-match", "optional ETag of the asset that the caller has cached")
        .Tags("Plugins", "Plugin Manager", kGroup);
  }
}

}  // namespace Kest::Client
