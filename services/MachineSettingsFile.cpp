#include "services/MachineSettingsFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "platform/FileSystem.h"
#include "platform/PathSync.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

unsigned char Lower(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + 32) : byte;
}

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Writes all of data; false, the last error set, on the first failed write.
bool WriteAll(Platform::FileSystem& fs, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = fs.Write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) Platform::SetLastErrorFromErrno(ENOSPC);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Runs a clean-up step without losing the reason of the failure before it.
template <typename Step>
void KeepingLastError(Step step) {
  const int error = errno;
  const uint32_t code = Platform::GetLastError();
  const int codeErrno = Platform::GetLastErrno();
  step();
  Platform::SetLastError(code, codeErrno);
  errno = error;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    const unsigned char x = Lower(a[i]);
    const unsigned char y = Lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

void MachineSettingsFile::Set(const std::string& key, const std::string& value) {
  auto found = values_.find(key);
  if (found != values_.end()) {
    found->second = value;
  } else {
    values_.emplace(key, value);
  }
}

const std::string* MachineSettingsFile::Find(std::string_view key) const {
  auto found = values_.find(key);
  return found != values_.end() ? &found->second : nullptr;
}

void MachineSettingsFile::Parse(std::string_view content) {
  std::string_view rest = content;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (line.front() == ':' || line.front() == ';' || line.front() == '/' || line.front() == '#') {
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      const std::string text(line);
      LogPrintf(kLogError, kLogDbg, "Skipping invalid line in launcher config file: %s",
                text.c_str());
      continue;
    }
    Set(std::string(Trim(line.substr(0, equals))), std::string(Trim(line.substr(equals + 1))));
  }
}

bool MachineSettingsFile::Load() {
  if (!FileExists(path_.c_str())) {
    LogPrintf(kLogError, kLogDbg, "Settings file \"%s\" does not exist, and was not opened.",
              path_.c_str());
    return false;
  }
  Platform::FileSystem& fs = Platform::GetFileSystem();
  // Non-blocking, so that a FIFO in the file's place cannot hold start-up.
  const int fd = fs.Open(path_.c_str(), O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) {
    LogPrintf(kLogError, kLogDbg, "Failed to open settings file \"%s\" for input because %d.",
              path_.c_str(), static_cast<int>(Platform::GetLastError()));
    return false;
  }
  // Only a regular file's bytes, up to the size it had when opened: a device
  // in its place (/dev/zero) reads as empty instead of without end.
  std::string content;
  Platform::FileStatus status;
  if (fs.StatHandle(fd, &status) && status.isRegular && status.size > 0) {
    content.resize(static_cast<size_t>(status.size));
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = fs.Read(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    content.resize(done);
  }
  fs.Close(fd);

  Parse(content);
  return true;
}

bool MachineSettingsFile::Save() const {
  if (path_.empty()) {
    LogPrintf(kLogError, kLogDbg, "Trying to save a file without a path.");
    return false;
  }
  Platform::FileSystem& fs = Platform::GetFileSystem();
  // The new text goes under a name no reader opens, and replaces the file
  // only once it is on the disk: a failure at any step keeps the old file.
  const std::string temporary = path_ + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = fs.Open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0644);
  if (fd < 0) {
    LogPrintf(kLogError, kLogDbg, "Failed to open settings file \"%s\" for output because %d.",
              path_.c_str(), static_cast<int>(Platform::GetLastError()));
    return false;
  }
  std::string text;
  for (const auto& [key, value] : values_) {
    text.append(key).append(" = ").append(value).push_back('\n');
  }
  bool written = WriteAll(fs, fd, text) && fs.Sync(fd);
  if (written) {
    written = fs.Close(fd) == 0 && fs.Rename(temporary.c_str(), path_.c_str(), true);
  } else {
    KeepingLastError([&] { fs.Close(fd); });
  }
  if (!written) {
    KeepingLastError([&] { fs.Unlink(temporary.c_str()); });
    return false;
  }
  // The rename is on the disk only once the folder is synced.
  std::string folder = GetParentDirectory(path_.c_str());
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return Platform::SyncFolder(fs, folder.empty() ? "." : folder.c_str());
}

}  // namespace Kest
