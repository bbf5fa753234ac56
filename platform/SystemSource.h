// The Linux facts behind the system survey: files under /proc, /sys, /etc
// and /usr, and the kernel's uname values.
//
// Every path is absolute ("/proc/cpuinfo") and is read below the source's
// root folder, "/" unless a test replaced it with a recorded tree. The
// readers that fill a caller's buffer take no lock and allocate nothing, so
// they may run in a fatal-signal handler. The parsers are pure functions over
// text. Thread-safe; the test setters must not race the readers' use of what
// they replace (a replaced root stays valid until process exit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Kest::Platform {

// The kernel's uname texts that the survey uses.
struct UnameValues {
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64"
};

// The os-release(5) values the survey reads; absent keys are empty.
struct OsRelease {
  std::string name;            // NAME
  std::string versionId;       // VERSION_ID
  std::string versionCodename; // VERSION_CODENAME
  std::string prettyName;      // PRETTY_NAME
};

// The first processor's entry of /proc/cpuinfo; absent keys are empty.
struct CpuInfo {
  std::string modelName;  // "model name"
  std::string mhz;        // "cpu MHz", as written
  std::string flags;      // "flags", blank-separated
  std::string vendorId;   // "vendor_id"
  std::string family;     // "cpu family"
  std::string model;      // "model"
  std::string stepping;   // "stepping"
};

// Longest file any reader here loads whole; longer files are cut.
inline constexpr size_t kSystemFileLimit = 1u << 20;
// CPUs walked in the processor lists (one machine word of mask bits).
inline constexpr uint32_t kMaxListedCpus = 64;

class SystemSource {
 public:
  // Reads the file at `path` below the root into buffer, NUL-terminated,
  // at most size - 1 bytes; *length gets the bytes read. False when the
  // file cannot be opened or read, or size is 0. No lock, no allocation.
  static bool ReadInto(std::string_view path, char* buffer, size_t size, size_t* length);

  // Opens the file below the root for reading (O_CLOEXEC); the descriptor,
  // which the caller closes, or -1. No lock, no allocation.
  static int Open(std::string_view path);

  // Reads the whole file (cut at `limit` bytes); false when it cannot be
  // opened or read.
  static bool ReadText(std::string_view path, std::string* out, size_t limit = kSystemFileLimit);

  // Whether the path exists below the root.
  static bool Exists(std::string_view path);

  // The names in a folder below the root, sorted; empty when unreadable.
  static std::vector<std::string> ListFolder(std::string_view path);

  // The kernel's values (or the test's); false when uname fails.
  static bool Uname(UnameValues* out);

  // /etc/os-release, else /usr/lib/os-release; all empty when neither can
  // be read.
  static OsRelease ReadOsRelease();

  // The online CPUs in ascending order, at most kMaxListedCpus, from
  // /sys/devices/system/cpu/online; empty when it cannot be read.
  static std::vector<uint32_t> OnlineCpus();

  // Whether the kernel describes the processor topology
  // (/sys/devices/system/cpu/cpu*/topology exists).
  static bool HasCpuTopology();

  // The processor cores: the distinct topology/thread_siblings_list texts of
  // the online CPUs (one per core). CPUs without a readable, non-empty list
  // are left out; 0 when none has one.
  static uint32_t CountCores();

  // The first processor's entry of /proc/cpuinfo.
  static CpuInfo ReadCpuInfo();

  // Test seams. An empty root restores "/"; a root is a folder path without
  // a trailing "/". UseRealUname drops the replaced values.
  static void SetRootForTesting(const std::string& root);
  static void SetUnameForTesting(const UnameValues& values);
  static void UseRealUnameForTesting();
};

// Parses os-release text: KEY=value lines (KEY of letters, digits and "_"),
// values optionally in matching single or double quotes, backslash escapes
// of \ $ " ' and ` undone; other lines are ignored.
OsRelease ParseOsRelease(std::string_view text);

// Parses a kernel CPU list ("0-3,8,10-11\n") into ascending ids below
// `limit`; malformed parts end the list.
std::vector<uint32_t> ParseCpuList(std::string_view text, uint32_t limit);

// Parses the first processor's entry of /proc/cpuinfo text.
CpuInfo ParseCpuInfo(std::string_view text);

}  // namespace Kest::Platform
