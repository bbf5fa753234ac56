/*
 * Loads, saves and tidies YAML settings files and offers small helpers over their trees. A save
 * turns the tree into text, writes that to a uniquely named temporary file, renames it over the
 * target and then syncs the folder. A load reads a bounded number of bytes, parses them and sorts
 * the result into read, missing, damaged or unreadable. The counter g_saves links saving and
 * tidying: it numbers the temporary files, and it tells RemoveDeadSaveFiles whether a file bearing
 * this process's id can be its own.
 */
#include "kClient/settings/SettingsTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "foundation/JsonEscape.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "foundation/Stream.h"
#include "foundation/StringUtil.h"
#include "platform/FileSystem.h"
#include "platform/MemoryStatus.h"
#include "platform/PathSync.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/YamlReader.h"
#include "remoting/binding/YamlWriter.h"

namespace Kest::Client {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Makes the rename itself durable; the reason when it cannot be, "" when it
// is.
std::string SyncDirectoryOf(Platform::FileSystem& fs, const std::string& path) {
  // Trailing slashes are cut down to a single "/" at the root, and a bare file name, which has no
  // parent, means the current folder.
  std::string folder = GetParentDirectory(path.c_str());
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) folder = ".";
  if (Platform::SyncFolder(fs, folder.c_str())) return {};
  const int error = errno;
  return "Couldn't sync folder: " + folder + ": " + std::strerror(error != 0 ? error : EIO);
}

// Saves made by this process so far; the number in each temporary name.
std::atomic<unsigned> g_saves{0};

// "<what> file: <path>: <the system's reason>".
std::string Refusal(const char* what, const std::string& path, int error) {
  // An errno of 0 means the failed call left no reason, so EIO stands in to avoid a message ending
  // in "Success".
  return std::string("Couldn't ") + what + " file: " + path + ": " +
         std::strerror(error != 0 ? error : EIO);
}

// Replaces the file at path with text. The failure says why the file was
// not replaced, or (kSettingsSaveNotDurable) why the folder was not synced
// after the rename.
Failure ReplaceFile(const std::string& path, std::string_view text) {
  Platform::FileSystem& fs = Platform::GetFileSystem();
  // Process id plus counter keeps concurrent saves apart, between processes and between threads:
  // "system.yaml.123.0.tmp", then "system.yaml.123.1.tmp". SaveOwner parses this same form, so the
  // two must change together.
  const std::string temporary =
      path + "." + std::to_string(::getpid()) + "." + std::to_string(g_saves++) + ".tmp";
  // Cleared so that an old errno is not reported as the reason for this write.
  errno = 0;
  bool ok = WriteWholeFile(temporary.c_str(), text.data(), text.size());
  int error = errno;
  // When no temporary file exists after the failure, it could not even be created, which is
  // reported as "open"; a file left behind means that the writing failed, and the branch further
  // down removes it.
  if (!ok && !PathExists(temporary.c_str())) {
    return Failure("{reason}", Refusal("open", path, error));
  }
  struct stat old {};
  // The rename puts a new file in place, so the old file's permission bits are copied first. With
  // no regular file at path, the mode the new file was created with stays.
  if (ok && ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ok = ::chmod(temporary.c_str(), old.st_mode & 07777) == 0;
    error = errno;
  }
  if (ok) {
    ok = fs.Rename(temporary.c_str(), path.c_str(), true);
    error = errno;
  }
  if (!ok) {
    // Reached for a failed write, chmod or rename; the target still has its old content and only
    // the temporary file has to go. The error was saved earlier, so this call cannot change the
    // reason.
    fs.Unlink(temporary.c_str());
    return Failure("{reason}", Refusal("write", path, error));
  }
  const std::string unsynced = SyncDirectoryOf(fs, path);
  if (unsynced.empty()) return Failure();
  return Failure(kSettingsSaveNotDurable, "{reason}", unsynced);
}

// The process id in the name of a save's temporary file of path
// ("<name>.<pid>.<n>.tmp"), 0 when name is not one.
uint32_t SaveOwner(const std::string& fileName, const std::string& name) {
  constexpr std::string_view kSuffix = ".tmp";
  // The length test asks for at least one character between "<name>." and ".tmp", which also keeps
  // the substr length below from wrapping around.
  if (name.size() <= fileName.size() + 1 + kSuffix.size() || !name.starts_with(fileName + ".") ||
      !name.ends_with(kSuffix)) {
    return 0;
  }
  // For fileName "a.yaml" and name "a.yaml.123.0.tmp" this is "123.0", of which the part before
  // the dot, 123, is returned.
  const std::string middle =
      name.substr(fileName.size() + 1, name.size() - fileName.size() - 1 - kSuffix.size());
  const size_t dot = middle.find('.');
  // Accepts exactly digits, one dot, digits. At most nine digits of process id keep the value
  // within 999999999, so stoul cannot throw and the cast to 32 bits loses nothing.
  if (dot == 0 || dot == std::string::npos || dot > 9 || dot + 1 == middle.size() ||
      middle.find_first_not_of("0123456789.") != std::string::npos ||
      middle.find('.', dot + 1) != std::string::npos) {
    return 0;
  }
  return static_cast<uint32_t>(std::stoul(middle.substr(0, dot)));
}

}  // namespace

void RemoveDeadSaveFiles(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  const std::string fileName = file.filename().string();
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code error;
  // The error_code overloads keep a missing or unreadable folder from throwing; the first error
  // just ends the sweep.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const uint32_t owner = SaveOwner(fileName, name);
    if (owner == 0) continue;
    // Before this process's first save, a file with its own id is one of an
    // earlier process that had the same id.
    const bool ours = owner == static_cast<uint32_t>(::getpid()) && g_saves.load() > 0;
    if (ours || (owner != static_cast<uint32_t>(::getpid()) && Platform::ProcessExists(owner))) {
      continue;
    }
    // A separate error code, so that one file that cannot be removed does not end the loop over
    // the folder.
    std::error_code removed;
    if (fs::remove(it->path(), removed)) {
      LogPrintf(kLogWarn, kLogDbg, "Removed a settings file left by an ended save: \"%s\"",
                it->path().c_str());
    }
  }
}

SettingsFileRead ReadSettingsFile(const std::string& path) {
  Platform::FileSystem& fs = Platform::GetFileSystem();
  SettingsFileRead read;
  const auto failed = [&](const char* what, int error) {
    read.outcome = SettingsFileRead::Outcome::kUnreadable;
    read.reason = Refusal(what, path, error);
    return read;
  };
  const int fd = fs.Open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    // The default outcome is kMissing, so an absent file returns with no value and no reason.
    if (errno == ENOENT) return read;
    return failed("open", errno);
  }
  std::string text;
  Platform::FileStatus status;
  int error = 0;
  if (!fs.StatHandle(fd, &status)) {
    error = errno;
  } else if (status.isDirectory) {
    error = EISDIR;
  } else {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = fs.Read(fd, buffer, sizeof buffer);
      if (got < 0) error = errno != 0 ? errno : EIO;
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
      // Stops after the chunk that passes the bound, so at most 64 KiB beyond the 4 MiB limit is
      // held in memory, however large the file. A file of exactly the limit is still accepted.
      if (text.size() > kMaxSettingsFileBytes) break;
    }
  }
  // Errors are collected in a local instead of returned from the loop, so that each path after the
  // open closes the descriptor, and the close cannot overwrite the reason.
  fs.Close(fd);
  if (error != 0) return failed("read", error);
  if (text.size() > kMaxSettingsFileBytes) {
    read.outcome = SettingsFileRead::Outcome::kDamaged;
    read.reason = "The file " + path + " passes its bound of " +
                  std::to_string(kMaxSettingsFileBytes) + " bytes.";
    return read;
  }
  BindingResult parsed = ParseYaml(text, kMaxSettingsTreeBytes);
  if (!parsed.Succeeded()) {
    read.outcome = SettingsFileRead::Outcome::kDamaged;
    read.reason = parsed.GetErrorMessage();
    return read;
  }
  read.outcome = SettingsFileRead::Outcome::kRead;
  read.value = std::move(parsed.value);
  return read;
}

bool SetAsideUnreadableSettings(const std::string& path, const std::string& reason,
                                std::string& why) {
  const std::string aside = path + ".unreadable";
  if (!Platform::GetFileSystem().Rename(path.c_str(), aside.c_str(), true)) {
    why = "Couldn't move " + path + " to " + aside + ": " + std::strerror(errno);
    return false;
  }
  LogPrintf(kLogWarn, kLogDbg,
            "The settings file \"%s\" does not parse (%s); it was moved to \"%s\" and the "
            "defaults are used",
            path.c_str(), EscapeControlCharacters(reason).c_str(), aside.c_str());
  return true;
}

std::string NormaliseLocale(const std::string& locale) {
  if (locale.size() != 5) {
    LogPrintf(kLogError, kLogDbg, "Invalid locale specified, '%s'",
              EscapeControlCharacters(locale).c_str());
    return locale;
  }
  std::string result = locale;
  result[0] = LowerAscii(result[0]);
  // Index 2, the separator, is left alone: "EN-us" becomes "en-US".
  result[1] = LowerAscii(result[1]);
  result[3] = UpperAscii(result[3]);
  result[4] = UpperAscii(result[4]);
  return result;
}

BindingProperty GetValueAtPath(const BindingProperty& tree, const std::string& path) {
  const BindingProperty* node = &tree;
  // Walks by pointer, so only the value finally reached is copied and not each subtree on the way.
  for (const std::string& segment : SplitString(path, "/")) node = &node->GetMember(segment);
  return *node;
}

MaybeType<Failure, std::string> SettingsFileText(const BindingProperty& tree) {
  return WriteYamlText(tree, nullptr, "\r\n", false);
}

bool WriteSettingsFile(const BindingProperty& tree, const std::string& path) {
  // The save that could not be made durable carries a message too, so it gives false although the
  // new text is in place.
  return !WriteSettingsText(SettingsFileText(tree), path).HasMessage();
}

Failure WriteSettingsText(const MaybeType<Failure, std::string>& text, const std::string& path) {
  const std::string folder = GetParentDirectory(path.c_str());
  // The result is not looked at: if the folder could not be made, creating the temporary file in
  // it fails and supplies the reason.
  if (!folder.empty()) CreateDirectoryTree(folder);
  Failure failure;
  if (text.IsFailure()) {
    // An empty text counts as a failure as well, so it cannot replace a good file with an empty
    // one.
    failure = Failure("{reason}", std::string(text.GetFailure().GetMessage()));
  } else if (text.GetValue().empty()) {
    failure = Failure("{reason}", std::string("Failed to serialize BindingProperty."));
  } else {
    failure = ReplaceFile(path, text.GetValue());
  }
  // Tested before HasMessage, because this failure has a message too and would otherwise be logged
  // as a save that did not happen.
  if (failure.code == kSettingsSaveNotDurable) {
    LogPrintf(kLogError, kLogDbg,
              "The settings file \"%s\" was saved, but may not survive a power cut - %s.",
              path.c_str(), failure.GetMessage());
  } else if (failure.HasMessage()) {
    LogPrintf(kLogError, kLogDbg, "Failed to save settings file: \"%s\" - %s.", path.c_str(),
              failure.GetMessage());
  }
  return failure;
}

}  // namespace Kest::Client
