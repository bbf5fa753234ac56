/*
 * Builds a plain-text crash report in fixed buffers and writes it to a .log file in the current
 * directory. PrepareCrashReportLog runs ahead of a crash and stores the operating system line,
 * since that query works with heap strings; without it the report lacks that section.
 * WriteCrashReportLog then forms the file name, lets the Format functions append their sections to
 * one CrashText, and writes the result in one pass. CrashText cuts what does not fit, so a full
 * buffer shortens the report instead of stopping it. Two of the sections can also be had as
 * strings.
 */
#include "services/CrashReportLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/MemoryStatus.h"
#include "platform/ModuleFileName.h"
#include "services/OsVersion.h"

namespace Kest {
namespace {

// The file's text: the writer runs once per process, in a signal handler.
char gFileText[256 * 1024];

// The "OS Info:" line taken by PrepareCrashReportLog; empty when the version
// query failed. Published by the flag.
char gOsLine[kCrashTextLine];
std::atomic<bool> gOsLineReady{false};

#if defined(__x86_64__)
constexpr unsigned kProcessorType = 8664;
#elif defined(__i386__)
constexpr unsigned kProcessorType = 586;
#else
constexpr unsigned kProcessorType = 0;
#endif

// The length of text cut to at most limit bytes without splitting a UTF-8
// sequence.
size_t CutToCharacter(const char* text, size_t length, size_t limit) {
  if (length <= limit) return length;
  // text[limit] is the first byte left out. If it continues a sequence, the whole sequence goes:
  // "a" followed by a two-byte character, cut to 2, gives 1.
  size_t cut = limit;
  // Back up over continuation bytes to the start of the cut sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Reads a small file whole into buffer (NUL-terminated); its length, or 0.
size_t ReadSmallFile(const char* path, char* buffer, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t length = 0;
  // One byte stays free for the terminator, so size must be at least 1. A file that is longer than
  // the buffer is cut without notice, and a read error counts as the end.
  while (length + 1 < size) {
    const ssize_t n = read(fd, buffer + length, size - 1 - length);
    if (n <= 0) break;
    length += size_t(n);
  }
  close(fd);
  buffer[length] = '\0';
  return length;
}

// The entries of a folder other than "." and "..", listed through
// getdents64 on an open descriptor; -1 when it cannot be opened.
int64_t CountEntries(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The kernel places directory records straight into this buffer and they are read in place, so
  // it needs the alignment of their 64-bit fields. Being on the stack, it needs no heap, which a
  // crash may have damaged.
  alignas(8) char buffer[4096];
  int64_t count = 0;
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      const char* name = entry->d_name;
      if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) ++count;
      // Records vary in length with the name, so the step comes from the record itself and not
      // from sizeof.
      offset += entry->d_reclen;
    }
  }
  close(fd);
  return count;
}

// Picks the process folders out of /proc, which are named by process id; entries such as "self" or
// "meminfo" fail at their first letter.
bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// The descriptors of every process whose fd folder can be listed.
uint64_t TotalDescriptors() {
  const int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  alignas(8) char buffer[8192];
  uint64_t total = 0;
  const pid_t self = getpid();
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      if (!IsNumber(entry->d_name)) continue;
      // Room for the longest name: 6 bytes of "/proc/", 255 of name, 3 of "/fd" and the terminator
      // make 265, and the array has 272.
      char path[sizeof entry->d_name + 16];
      std::snprintf(path, sizeof path, "/proc/%s/fd", entry->d_name);
      const int64_t count = CountEntries(path);
      // Processes whose folder cannot be opened return -1 and are left out, so without extra
      // rights the total covers only part of the system.
      if (count <= 0) continue;
      // Our own listing holds one descriptor open.
      total += uint64_t(count) - (atoi(entry->d_name) == self ? 1 : 0);
    }
  }
  close(fd);
  return total;
}

// The "Threads:" value of /proc/self/status; 0 when unreadable.
unsigned ThreadCount() {
  char status[8192];
  if (ReadSmallFile("/proc/self/status", status, sizeof status) == 0) return 0;
  // The leading line break ties the match to the start of a line. Together with "Threads:" it
  // makes the 9 characters skipped below, and strtoul passes over the blank before the number.
  const char* line = strstr(status, "\nThreads:");
  return line != nullptr ? unsigned(strtoul(line + 9, nullptr, 10)) : 0;
}

}  // namespace

// The buffer is borrowed and must outlive this object. It is terminated at once, so it reads as an
// empty string before the first Append.
CrashText::CrashText(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
  if (capacity_ > 0) buffer_[0] = '\0';
}

void CrashText::Append(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendV(format, args);
  va_end(args);
}

// Formats into a line buffer first and then copies what fits, so one call adds at most
// kCrashTextLine - 1 bytes. The text stays terminated and length_ stays at or below capacity_ - 1,
// which keeps the subtraction for the remaining room from wrapping.
void CrashText::AppendV(const char* format, va_list args) {
  char line[kCrashTextLine];
  const int written = vsnprintf(line, sizeof line, format, args);
  if (written <= 0 || capacity_ == 0) return;
  size_t length = size_t(written);
  if (length > sizeof line - 1) {
    // A cut line keeps its line break.
    const size_t formatLength = strlen(format);
    const bool lineBreak = formatLength > 0 && format[formatLength - 1] == '\n';
    // vsnprintf returns the length the full text would have had, so a larger value means the line
    // was cut. One byte less is kept when a line break has to be put back.
    length = CutToCharacter(line, length, sizeof line - 1 - (lineBreak ? 1 : 0));
    if (lineBreak) line[length++] = '\n';
  }
  length = CutToCharacter(line, length, capacity_ - 1 - length_);
  memcpy(buffer_ + length_, line, length);
  length_ += length;
  buffer_[length_] = '\0';
}

// The codes are Windows exception codes, and the names are those of the EXCEPTION_ constants
// without the prefix. The result is a string literal and not null, whatever the code.
const char* GetExceptionCodeName(uint32_t code) {
  switch (code) {
    case 0x80000001u: return "GUARD_PAGE";
    case 0x80000002u: return "DATATYPE_MISALIGNMENT";
    case 0x80000003u: return "BREAKPOINT";
    case 0x80000004u: return "SINGLE_STEP";
    case 0xC0000005u: return "ACCESS_VIOLATION";
    case 0xC0000006u: return "IN_PAGE_ERROR";
    case 0xC0000008u: return "INVALID_HANDLE";
    case 0xC000001Du: return "ILLEGAL_INSTRUCTION";
    case 0xC0000025u: return "NONCONTINUABLE_EXCEPTION";
    case 0xC0000026u: return "INVALID_DISPOSITION";
    case 0xC000008Cu: return "ARRAY_BOUNDS_EXCEEDED";
    case 0xC000008Du: return "FLT_DENORMAL_OPERAND";
    case 0xC000008Eu: return "FLT_DIVIDE_BY_ZERO";
    case 0xC000008Fu: return "FLT_INEXACT_RESULT";
    case 0xC0000090u: return "FLT_INVALID_OPERATION";
    case 0xC0000091u: return "FLT_OVERFLOW";
    case 0xC0000092u: return "FLT_STACK_CHECK";
    case 0xC0000093u: return "FLT_UNDERFLOW";
    case 0xC0000094u: return "INT_DIVIDE_BY_ZERO";
    case 0xC0000095u: return "INT_OVERFLOW";
    case 0xC0000096u: return "PRIV_INSTRUCTION";
    case 0xC00000FDu: return "STACK_OVERFLOW";
    default: return "UNKNOWN_ERROR";
  }
}

void BaseNameOfPath(const char* path, char* out, size_t size) {
  if (size == 0) return;
  const char* slash = strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  // The dot is searched for in the name alone, so a dot in a folder does not count:
  // "/opt/v1.2/tool.bin" gives "tool". Only the last extension goes, and a name such as ".tool"
  // gives an empty string.
  const char* dot = strrchr(name, '.');
  size_t length = dot != nullptr ? size_t(dot - name) : strlen(name);
  length = CutToCharacter(name, length, size - 1);
  memcpy(out, name, length);
  out[length] = '\0';
}

void GetExecutableBaseName(char* out, size_t size) {
  char path[4096];
  BaseNameOfPath(Platform::GetModuleFileName(path, sizeof path) != 0 ? path : "Unknown", out, size);
}

void PrepareCrashReportLog() {
  // Loads the time zone now, because localtime_r, which the report writer calls for the file name,
  // need not do so itself.
  tzset();
  std::string platform, version, servicePack, edition;
  // The flag is lowered before the line is touched and raised after it is complete. The release
  // store pairs with the acquire load in FormatOsInformation, so a reader that sees true also sees
  // the whole line.
  gOsLineReady.store(false, std::memory_order_release);
  gOsLine[0] = '\0';
  if (GetOsPlatformName(&platform, &version, &servicePack, &edition)) {
    CrashText line(gOsLine, sizeof gOsLine);
    line.Append("    %s %s %s %s\n", platform.c_str(), version.c_str(), servicePack.c_str(),
                edition.c_str());
  }
  // Raised even when the query failed; the empty line then tells the reader to leave the section
  // out.
  gOsLineReady.store(true, std::memory_order_release);
}

void FormatUserInformation(CrashText& text) {
  const char* user = getenv("USERNAME");
  if (user == nullptr) user = getenv("USER");
  const char* computer = getenv("COMPUTERNAME");
  char host[256] = {};
  if (computer == nullptr) {
    // gethostname need not terminate a name it had to cut, so the last byte of the zeroed array is
    // withheld from it. On failure the computer name is printed empty.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    computer = host;
  }
  text.Append("User Information:\n");
  text.Append("    User Name: %s\n", user != nullptr ? user : "");
  text.Append("    Computer Name: %s\n", computer);
}

void FormatOsInformation(CrashText& text) {
  if (!gOsLineReady.load(std::memory_order_acquire)) return;
  if (gOsLine[0] == '\0') return;
  text.Append("OS Info:\n");
  // The line goes through "%s" so that a percent sign in it is not taken for a conversion.
  text.Append("%s", gOsLine);
}

void FormatSystemInformation(CrashText& text) {
  Platform::MemoryStatus status{};
  // A failed query prints zeros rather than dropping lines, so the section keeps its layout.
  if (!Platform::GlobalMemoryStatus(&status)) status = Platform::MemoryStatus{};
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  text.Append("System Information:\n");
  text.Append("    %u processor(s), type %u.\n", unsigned(processors > 0 ? processors : 0),
              kProcessorType);
  text.Append("    %lu%% of memory in use.\n", static_cast<unsigned long>(status.memoryLoad));
  const struct {
    const char* format;
    uint64_t bytes;
  } lines[] = {
      {"    %lluM total physical memory.\n", status.totalPhysical},
      {"    %lluM free physical memory.\n", status.availPhysical},
      {"    %lluM total paging file.\n", status.totalPageFile},
      {"    %lluM free paging file.\n", status.availPageFile},
      {"    %lluM total virtual memory.\n", status.totalVirtual},
      {"    %lluM free virtual memory.\n", status.availVirtual},
  };
  // The shift by 20 turns bytes into whole mebibytes, rounding down: 1,572,864 bytes print as 1M.
  for (const auto& line : lines) text.Append(line.format, static_cast<unsigned long long>(line.bytes >> 20));
}

void FormatProcessMemory(CrashText& text) {
  uint64_t freeTotal = 0, largestFree = 0, reserved = 0, committed = 0;
  Platform::GetAddressSpaceTotals(&freeTotal, &largestFree, &reserved, &committed);
  text.Append("Process Memory:\n");
  text.Append("    %4lluM free.\n", static_cast<unsigned long long>(freeTotal >> 20));
  text.Append("    %4lluM reserved.\n", static_cast<unsigned long long>(reserved >> 20));
  text.Append("    %4lluM commited.\n", static_cast<unsigned long long>(committed >> 20));
  text.Append("    Largest free block is %lluM.\n", static_cast<unsigned long long>(largestFree >> 20));
  text.Append("\n");
  Platform::ProcessMemoryCounters counters{};
  // Without the counters the section ends here and keeps the address space lines above.
  if (!Platform::GetProcessMemoryInfo(0, &counters)) return;
  text.Append("    PageFaultCount: %llu\n", static_cast<unsigned long long>(counters.pageFaultCount));
  const struct {
    const char* format;
    uint64_t bytes;
  } lines[] = {
      {"    PeakWorkingSetSize: %lluM\n", counters.peakWorkingSetSize},
      {"    WorkingSetSize: %lluM\n", counters.workingSetSize},
      {"    QuotaPeakPagedPoolUsage: %lluM\n", counters.quotaPeakPagedPoolUsage},
      {"    QuotaPagedPoolUsage: %lluM\n", counters.quotaPagedPoolUsage},
      {"    QuotaPeakNonPagedPoolUsage: %lluM\n", counters.quotaPeakNonPagedPoolUsage},
      {"    QuotaNonPagedPoolUsage: %lluM\n", counters.quotaNonPagedPoolUsage},
      {"    PagefileUsage: %lluM\n", counters.pagefileUsage},
      {"    PeakPagefileUsage: %lluM\n", counters.peakPagefileUsage},
      {"    PrivateUsage: %lluM\n", counters.privateUsage},
  };
  for (const auto& line : lines) text.Append(line.format, static_cast<unsigned long long>(line.bytes >> 20));
}

// Unlike the memory sections, a value that could not be read is left out here instead of being
// printed as 0.
void FormatProcessInfo(CrashText& text) {
  text.Append("Process Info:\n");
  const int64_t descriptors = CountEntries("/proc/self/fd");
  // Less the descriptor of the listing itself.
  if (descriptors > 1) text.Append("    HandleCount: %llu\n", static_cast<unsigned long long>(descriptors - 1));
  const unsigned threads = ThreadCount();
  if (threads != 0) text.Append("    ThreadCount: %u\n", threads);
  const uint64_t total = TotalDescriptors();
  if (total != 0) text.Append("    TotalHandleCount: %llu\n", static_cast<unsigned long long>(total));
}

// Gives the same section as the crash report. The returned string may allocate, which the report
// writer avoids by passing its own CrashText to the formatter.
std::string ProcessMemoryText() {
  char buffer[4096];
  CrashText text(buffer, sizeof buffer);
  FormatProcessMemory(text);
  return std::string(text.c_str(), text.size());
}

std::string ProcessInfoText() {
  char buffer[1024];
  CrashText text(buffer, sizeof buffer);
  FormatProcessInfo(text);
  return std::string(text.c_str(), text.size());
}

// On return path holds the log's name, even if the file could not be created or was written only
// in part. It is empty when record is null, and nothing at all happens when pathSize is 0.
void WriteCrashReportLog(const Platform::ExceptionRecord* record, char* path, size_t pathSize) {
  if (pathSize == 0) return;
  path[0] = '\0';
  if (record == nullptr) return;

  char baseName[256];
  GetExecutableBaseName(baseName, sizeof baseName);
  char fileName[320];
  const time_t now = time(nullptr);
  struct tm local {};
  size_t stamp = 0;
  if (localtime_r(&now, &local) != nullptr)
    stamp = strftime(fileName, sizeof fileName, "%Y-%m-%d_%H-%M-%S_", &local);
  // The stamp takes 20 bytes, so the base name starts at offset 20. If the local time is not
  // available the offset stays 0 and the file is named after the program alone.
  std::snprintf(fileName + stamp, sizeof fileName - stamp, "%s.log", baseName);

  char directory[4096];
  CrashText full(path, pathSize);
  // If the current directory cannot be read, path stays a bare file name, which open resolves
  // against that same directory. The separator is left out when the directory already ends in one,
  // as "/" does.
  if (getcwd(directory, sizeof directory) != nullptr) {
    const size_t length = strlen(directory);
    full.Append("%s%s", directory, length > 0 && directory[length - 1] == '/' ? "" : "/");
  }
  full.Append("%s", fileName);

  CrashText text(gFileText, sizeof gFileText);
  const char* name = GetExceptionCodeName(record->code);
  text.Append("%s caused %s in module %s\n\n", baseName, name, baseName);
  // Parameter 0 tells a write (not 0) from a read and parameter 1 is the address, so both must be
  // present before they are used.
  if (record->code == Platform::kExceptionAccessViolation && record->parameterCount >= 2)
    text.Append("%s location %08llx caused an access violation.\n\n",
                record->parameters[0] != 0 ? "Write to" : "Read from",
                static_cast<unsigned long long>(record->parameters[1]));
  FormatUserInformation(text);
  text.Append("\n");
  FormatOsInformation(text);
  text.Append("\n");
  FormatSystemInformation(text);
  text.Append("\n");
  FormatProcessMemory(text);
  text.Append("\n");
  FormatProcessInfo(text);
  text.Append("\n");

  // The report names the user and the computer, so only the owner may read a newly created file.
  // O_NOFOLLOW makes open fail if the name is a symbolic link, and a log of the same second is
  // replaced.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from where it stopped. An error
  // ends it and leaves the part already written.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.c_str() + done, text.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
}

}  // namespace Kest
