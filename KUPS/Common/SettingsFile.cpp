/*
 * Loads a key and value file into a case-insensitive map and answers lookups from it. Create
 * builds the object and hands it out only after Load succeeds; Load picks a path, reads the whole
 * file into one string and passes it to Parse, which fills values_ line by line. Get then reads
 * that map and does not touch the disk, so it gives empty strings until a load or a Parse call has
 * filled the map. The chosen path is kept, so a later Load reads from the same place.
 */
#include "KUPS/Common/SettingsFile.h"

#include <fcntl.h>

#include <cerrno>

#include "KUPS/Common/LogError.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS::Common {
namespace {

constexpr const char* kLoadName = "Kest::KUPS::Common::SettingsFile::SettingsFile::Load";
constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::string_view Trim(std::string_view text) {
  // The result is a view into the caller's text, so it lives no longer than that text; " a b "
  // gives "a b", as inner blanks stay.
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool Exists(const std::string& path) {
  return FileExists(path.c_str()) || DirectoryExists(path.c_str());
}

// Opens path for reading; a folder is refused with "access denied", as the
// C runtime refuses it where these files come from. -1 on failure with the
// last error set.
int OpenForInput(Platform::FileSystem& fs, const std::string& path) {
  const int fd = fs.Open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return -1;
  Platform::FileStatus status;
  if (fs.StatHandle(fd, &status) && status.isDirectory) {
    fs.Close(fd);
    Platform::SetLastError(Platform::kErrorAccessDenied);
    return -1;
  }
  return fd;
}

// Reads the rest of fd into text; false with the last error set.
bool ReadAll(Platform::FileSystem& fs, int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = fs.Read(fd, buffer, sizeof buffer);
    // A signal can interrupt a read before data arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::unique_ptr<SettingsFile> SettingsFile::Create(const std::string& baseFolder,
                                                   const std::string& fileName) {
  auto file = std::make_unique<SettingsFile>(baseFolder, fileName);
  if (file->Load() < 0) return nullptr;
  return file;
}

HRESULT SettingsFile::Load() {
  const LogCategory kux = Log::KuxCategory();
  if (resolvedPath_.empty()) {
    if (fileName_.find(".cfg") == std::string::npos) {
      LogPrintf(kLogWarn, kux | kLogDbg,
                "%s: Did not find \".cfg\" in settings filename \"%s\". Suspicious, but "
                "attempting to continue with load.",
                kLoadName, fileName_.c_str());
    }
    resolvedPath_ = "kups/system/" + fileName_;
    if (!Exists(resolvedPath_)) resolvedPath_ = baseFolder_ + "/system/" + fileName_;
  }
  if (!Exists(resolvedPath_)) {
    LogPrintf(kLogError, kux | kLogDbg, "%s: Settings file \"%s\" does not exist, and was not opened.",
              kLoadName, resolvedPath_.c_str());
    return kEFail;
  }

  Platform::FileSystem& fs = Platform::GetFileSystem();
  const int fd = OpenForInput(fs, resolvedPath_);
  std::string text;
  bool read = false;
  if (fd >= 0) {
    read = ReadAll(fs, fd, text);
    // The errno of the read is saved before the close, which may change it.
    if (!read) Platform::SetLastErrorFromErrno();
    fs.Close(fd);
  }
  if (!read) {
    const HRESULT result = Log::Internal::LogGetLastError(kLoadName);
    if (result < 0) {
      LogPrintf(kLogError, kux | kLogDbg, "%s: Failed to open settings file \"%s\" for input.",
                kLoadName, resolvedPath_.c_str());
      return result;
    }
    return kSOk;
  }
  // Old entries go only once the new text is complete, so a failed reload keeps them; Parse itself
  // merges into what is there.
  values_.clear();
  Parse(text);
  return kSOk;
}

void SettingsFile::Parse(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a line feed, end is npos and substr takes the rest, so a last line that lacks one
    // still counts.
    const std::string_view line = Trim(text.substr(0, end));
    // Advanced before the checks below, since their continue would otherwise repeat the same line
    // forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    const char first = line.front();
    if (first == ':' || first == ';' || first == '/' || first == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      const std::string shown(line);
      LogPrintf(kLogError, Log::KuxCategory() | kLogDbg,
                "%s: Skipping invalid line in launcher config file: %s", kLoadName,
                shown.c_str());
      continue;
    }
    // Splitting at the first '=' turns "a = b = c" into key "a" and value "b = c".
    const std::string_view key = Trim(line.substr(0, equals));
    const std::string_view value = Trim(line.substr(equals + 1));
    auto found = values_.find(key);
    if (found != values_.end()) {
      found->second.assign(value);
    } else {
      values_.emplace(std::string(key), std::string(value));
    }
  }
}

std::string SettingsFile::Get(const std::string& key) const {
  auto found = values_.find(key);
  return found != values_.end() ? found->second : std::string();
}

}  // namespace Kest::KUPS::Common
