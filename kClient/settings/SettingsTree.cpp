#include "kClient/settings/SettingsTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include "foundation/JsonEscape.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "foundation/Stream.h"
#include "foundation/StringUtil.h"
#include "platform/FileSystem.h"
#include "remoting/binding/YamlWriter.h"

namespace Kest::Client {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Makes the rename itself durable; a failure here loses nothing already
// written, so it is not reported.
void SyncDirectoryOf(Platform::FileSystem& fs, const std::string& path) {
  const std::string folder = GetParentDirectory(path.c_str());
  const int fd = fs.Open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return;
  fs.Sync(fd);
  fs.Close(fd);
}

// Replaces the file at path with text; the reason of a failure, "" on success.
std::string ReplaceFile(const std::string& path, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  Platform::FileSystem& fs = Platform::GetFileSystem();
  const std::string temporary =
      path + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
  bool ok = WriteWholeFile(temporary.c_str(), text.data(), text.size());
  if (!ok && !PathExists(temporary.c_str())) return "Couldn't open file: " + path;
  struct stat old {};
  if (ok && ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ok = ::chmod(temporary.c_str(), old.st_mode & 07777) == 0;
  }
  ok = ok && fs.Rename(temporary.c_str(), path.c_str(), true);
  if (!ok) {
    fs.Unlink(temporary.c_str());
    return "Couldn't write file: " + path;
  }
  SyncDirectoryOf(fs, path);
  return {};
}

}  // namespace

std::string NormaliseLocale(const std::string& locale) {
  if (locale.size() != 5) {
    LogPrintf(kLogError, kLogDbg, "Invalid locale specified, '%s'",
              EscapeControlCharacters(locale).c_str());
    return locale;
  }
  std::string result = locale;
  result[0] = LowerAscii(result[0]);
  result[1] = LowerAscii(result[1]);
  result[3] = UpperAscii(result[3]);
  result[4] = UpperAscii(result[4]);
  return result;
}

BindingProperty GetValueAtPath(const BindingProperty& tree, const std::string& path) {
  const BindingProperty* node = &tree;
  for (const std::string& segment : SplitString(path, "/")) node = &node->GetMember(segment);
  return *node;
}

MaybeType<Failure, std::string> SettingsFileText(const BindingProperty& tree) {
  return WriteYamlText(tree, nullptr, "\r\n", false);
}

bool WriteSettingsFile(const BindingProperty& tree, const std::string& path) {
  return !WriteSettingsText(SettingsFileText(tree), path).HasMessage();
}

Failure WriteSettingsText(const MaybeType<Failure, std::string>& text, const std::string& path) {
  std::string reason;
  const std::string folder = GetParentDirectory(path.c_str());
  if (!folder.empty()) CreateDirectoryTree(folder);
  if (text.IsFailure()) {
    reason = text.GetFailure().GetMessage();
  } else if (text.GetValue().empty()) {
    reason = "Failed to serialize BindingProperty.";
  } else {
    reason = ReplaceFile(path, text.GetValue());
  }
  if (reason.empty()) return Failure();
  LogPrintf(kLogError, kLogDbg, "Failed to save settings file: \"%s\" - %s.", path.c_str(),
            reason.c_str());
  return Failure("{reason}", reason);
}

}  // namespace Kest::Client
