/*
 * Opens system files below a replaceable root and turns their text into values. Paths pass through
 * ComposePath, which prefixes the root in a fixed stack buffer; the readers then collect text with
 * repeated reads and hand it to parsers that work on text alone. The root and the uname override
 * are published through atomics, so readers take no lock, while the setters for new values
 * serialize on a mutex and append to lists that are never emptied.
 */
#include "platform/SystemSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

namespace Kest::Platform {
namespace {

// Longest path composed below the root.
constexpr size_t kPathLimit = 4096;

// Replaced roots and uname values are kept until exit, so a reader holding
// the pointer never sees it freed; the atomics publish the latest one.
std::mutex& SeamMutex() {
  static std::mutex mutex;
  return mutex;
}
// A deque, because push_back leaves existing elements where they are; gRoot points into one of
// these strings.
std::deque<std::string>& KeptRoots() {
  static std::deque<std::string> roots;
  return roots;
}
std::deque<UnameValues>& KeptUnames() {
  static std::deque<UnameValues> values;
  return values;
}
std::atomic<const char*> gRoot{""};
std::atomic<const UnameValues*> gUname{nullptr};

// root + path into out; false when it does not fit.
bool ComposePath(std::string_view path, char* out, size_t size) {
  const char* root = gRoot.load(std::memory_order_acquire);
  const size_t rootLength = std::strlen(root);
  if (rootLength + path.size() + 1 > size) return false;
  std::memcpy(out, root, rootLength);
  std::memcpy(out + rootLength, path.data(), path.size());
  out[rootLength + path.size()] = '\0';
  // A NUL inside the path would name another file.
  return std::memchr(path.data(), '\0', path.size()) == nullptr;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Drops a backslash that stands before another backslash, a dollar sign, a quote or a backquote,
// so "\$5" becomes "$5"; before other characters, or at the end, it stays.
std::string Unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // strchr also finds the string's own terminator, so a NUL after the backslash is ruled out
    // separately.
    if (value[i] == '\\' && i + 1 < value.size() &&
        std::strchr("\\$\"'`", value[i + 1]) != nullptr && value[i + 1] != '\0') {
      ++i;
    }
    out.push_back(value[i]);
  }
  return out;
}

bool IsKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// The caller owns the descriptor. -1 also stands for a path that cannot be composed, and errno
// then says nothing about it.
int SystemSource::Open(std::string_view path) {
  char full[kPathLimit];
  if (!ComposePath(path, full, sizeof full)) return -1;
  return ::open(full, O_RDONLY | O_CLOEXEC);
}

bool SystemSource::ReadInto(std::string_view path, char* buffer, size_t size, size_t* length) {
  *length = 0;
  if (size == 0) return false;
  // Terminated early, so a failed open leaves an empty C string.
  buffer[0] = '\0';
  const int fd = Open(path);
  if (fd < 0) return false;
  size_t used = 0;
  bool ok = true;
  // One read may return less than the file holds, so it goes on to end of file or a full buffer;
  // one byte stays free for the NUL. A longer file is cut and still counts as success.
  while (used + 1 < size) {
    const ssize_t n = ::read(fd, buffer + used, size - 1 - used);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    used += size_t(n);
  }
  ::close(fd);
  buffer[used] = '\0';
  *length = ok ? used : 0;
  return ok;
}

bool SystemSource::ReadText(std::string_view path, std::string* out, size_t limit) {
  out->clear();
  const int fd = Open(path);
  if (fd < 0) return false;
  char chunk[8192];
  bool ok = true;
  while (out->size() < limit) {
    // Asks for no more than the limit still allows, so *out never exceeds it; a longer file is cut
    // without an error.
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - out->size()));
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(chunk, size_t(n));
  }
  ::close(fd);
  if (!ok) out->clear();
  return ok;
}

bool SystemSource::Exists(std::string_view path) {
  char full[kPathLimit];
  struct stat info;
  return ComposePath(path, full, sizeof full) && ::stat(full, &info) == 0;
}

std::vector<std::string> SystemSource::ListFolder(std::string_view path) {
  std::vector<std::string> names;
  char full[kPathLimit];
  if (!ComposePath(path, full, sizeof full)) return names;
  DIR* folder = ::opendir(full);
  if (folder == nullptr) return names;
  while (const dirent* entry = ::readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  ::closedir(folder);
  // readdir gives no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool SystemSource::Uname(UnameValues* out) {
  // A published override wins over the kernel's values; the object is not changed after
  // publication, so copying it needs no lock.
  if (const UnameValues* replaced = gUname.load(std::memory_order_acquire)) {
    *out = *replaced;
    return true;
  }
  struct utsname uts;
  if (::uname(&uts) != 0) return false;
  out->release = uts.release;
  out->machine = uts.machine;
  return true;
}

OsRelease SystemSource::ReadOsRelease() {
  std::string text;
  // The second path is tried when the first cannot be read; an empty first file still counts as
  // read.
  if (ReadText("/etc/os-release", &text) || ReadText("/usr/lib/os-release", &text))
    return ParseOsRelease(text);
  return OsRelease{};
}

std::vector<uint32_t> SystemSource::OnlineCpus() {
  char text[1024];
  size_t length = 0;
  if (!ReadInto("/sys/devices/system/cpu/online", text, sizeof text, &length)) return {};
  return ParseCpuList(std::string_view(text, length), kMaxListedCpus);
}

bool SystemSource::HasCpuTopology() {
  // Usually the first online CPU answers; the listing covers the rest.
  const std::vector<uint32_t> online = OnlineCpus();
  if (!online.empty()) {
    char path[64];
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/topology", online.front());
    if (Exists(path)) return true;
  }
  for (const std::string& name : ListFolder("/sys/devices/system/cpu")) {
    // The length test keeps out plain "cpu", for which all_of over nothing would be true; the
    // digits keep out names such as "cpufreq".
    if (name.size() > 3 && name.compare(0, 3, "cpu") == 0 &&
        std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        Exists("/sys/devices/system/cpu/" + name + "/topology")) {
      return true;
    }
  }
  return false;
}

uint32_t SystemSource::CountCores() {
  // Threads of one core read the same sibling list, so the set holds one text per core: CPUs 0 and
  // 4 that both read "0,4" add one entry. A CPU whose list cannot be read is left out, and a
  // result of 0 means none gave a list.
  std::set<std::string> cores;
  for (uint32_t cpu : OnlineCpus()) {
    char path[96];
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/topology/thread_siblings_list",
                  cpu);
    char text[1024];
    size_t length = 0;
    if (!ReadInto(path, text, sizeof text, &length)) continue;
    const std::string_view siblings = Trim(std::string_view(text, length));
    if (!siblings.empty()) cores.emplace(siblings);
  }
  return uint32_t(cores.size());
}

CpuInfo SystemSource::ReadCpuInfo() {
  std::string text;
  if (!ReadText("/proc/cpuinfo", &text)) return CpuInfo{};
  return ParseCpuInfo(text);
}

void SystemSource::SetRootForTesting(const std::string& root) {
  std::lock_guard<std::mutex> lock(SeamMutex());
  if (root.empty() || root == "/") {
    gRoot.store("", std::memory_order_release);
    return;
  }
  KeptRoots().push_back(root);
  // Stored after the string is in place: a reader's acquire load that sees this pointer also sees
  // the text.
  gRoot.store(KeptRoots().back().c_str(), std::memory_order_release);
}

void SystemSource::SetUnameForTesting(const UnameValues& values) {
  std::lock_guard<std::mutex> lock(SeamMutex());
  KeptUnames().push_back(values);
  gUname.store(&KeptUnames().back(), std::memory_order_release);
}

// The override stays in its list, so a reader still copying it is not disturbed.
void SystemSource::UseRealUnameForTesting() { gUname.store(nullptr, std::memory_order_release); }

OsRelease ParseOsRelease(std::string_view text) {
  OsRelease result;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    size_t keyLength = 0;
    while (keyLength < line.size() && IsKeyCharacter(line[keyLength])) ++keyLength;
    // Comments, blank lines and keys with other characters fall out here.
    if (keyLength == 0 || keyLength >= line.size() || line[keyLength] != '=') continue;
    const std::string_view key = line.substr(0, keyLength);
    std::string_view value = line.substr(keyLength + 1);
    // Two characters are needed, or a lone quote would count as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string* target = key == "NAME"               ? &result.name
                          : key == "VERSION_ID"       ? &result.versionId
                          : key == "VERSION_CODENAME" ? &result.versionCodename
                          : key == "PRETTY_NAME"      ? &result.prettyName
                                                      : nullptr;
    if (target != nullptr) *target = Unescape(value);
  }
  return result;
}

// Expands "0-2,5" to 0, 1, 2, 5. Malformed text ends the parse but keeps the numbers before it:
// "0,3-1" gives 0.
std::vector<uint32_t> ParseCpuList(std::string_view text, uint32_t limit) {
  std::vector<uint32_t> cpus;
  text = Trim(text);
  auto number = [&text](uint32_t* out) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    uint64_t value = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      value = value * 10 + uint64_t(text.front() - '0');
      // Tested after each digit, so value stays far below the 64-bit limit.
      if (value > 0xFFFFFFFFu) return false;
      text.remove_prefix(1);
    }
    *out = uint32_t(value);
    return true;
  };
  while (!text.empty()) {
    uint32_t first = 0;
    if (!number(&first)) break;
    uint32_t last = first;
    if (!text.empty() && text.front() == '-') {
      text.remove_prefix(1);
      if (!number(&last) || last < first) break;
    }
    // limit caps what a wide range can add: "0-4294967295" with limit 8 gives 0 to 7.
    for (uint64_t cpu = first; cpu <= last && cpu < limit; ++cpu) cpus.push_back(uint32_t(cpu));
    if (text.empty()) break;
    if (text.front() != ',') break;
    text.remove_prefix(1);
  }
  std::sort(cpus.begin(), cpus.end());
  // unique removes neighbours alone, hence the sort before it.
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

CpuInfo ParseCpuInfo(std::string_view text) {
  CpuInfo info;
  bool seenProcessor = false;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (Trim(line).empty()) {
      // A blank line ends an entry; only the first one counts.
      if (seenProcessor) break;
      continue;
    }
    seenProcessor = true;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Tabs may pad the key before its colon, so both sides are trimmed. Keys are compared whole:
    // "model" does not take "model name".
    const std::string_view key = Trim(line.substr(0, colon));
    const std::string value(Trim(line.substr(colon + 1)));
    if (key == "model name") {
      info.modelName = value;
    } else if (key == "cpu MHz") {
      info.mhz = value;
    } else if (key == "flags") {
      info.flags = value;
    } else if (key == "vendor_id") {
      info.vendorId = value;
    } else if (key == "cpu family") {
      info.family = value;
    } else if (key == "model") {
      info.model = value;
    } else if (key == "stepping") {
      info.stepping = value;
    }
  }
  return info;
}

}  // namespace Kest::Platform
