// Platform services shared by several subsystems: socket start-up, name
// resolution and address classification, DNS TXT lookups, dynamic
// libraries, the UTF-8 command line, the current directory, GUIDs and their
// text, byte-order swaps and name patterns. Path joining lives in Path.h.
// Thread-safe unless a function says otherwise.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NamePattern.h"
#include "foundation/Path.h"

namespace Kest {

// Socket library start-up: 0 on success. Ignores SIGPIPE process-wide, as
// sends on closed sockets must fail instead of ending the process.
int StartWinsock();
// True when the socket library was shut down.
bool ShutdownWinsock();

// Resolves host (port given as its decimal text, zeroed hints) and copies
// the first IPv4 result. 0 on success, the WSA number of the resolver's error
// on failure, 11001 when no IPv4 address came back.
uint32_t ResolveIPv4Address(sockaddr_in& out, const char* host, uint16_t port);

// A socket address of either family (IPv4 addresses fill the first 16
// bytes).
union SocketAddress {
  sockaddr generic;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// The local machine's addresses of a family and socket type; empty on
// failure.
std::vector<SocketAddress> ListLocalAddresses(int family, int socketType);
std::vector<SocketAddress> ListLocalIPv4Addresses(int socketType);

// IPv4: the first byte is 127. Other families: the address is ::1.
bool IsLoopbackAddress(const sockaddr* address);
// IPv4: 10/8, 172.16/12, 192.168/16 or 169.254/16. Other families: fd00::/8
// or fe80::/10.
bool IsPrivateAddress(const sockaddr* address);

// The strings of the first TXT record for name, in order; empty when the
// query fails.
std::vector<std::string> QueryDnsTxt(const char* name);

// One loaded shared library; empty when nothing is loaded. Not copyable.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary() { Unload(); }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Unloads what is loaded, then loads the library at an absolute path; the
  // handle stays empty on failure.
  void Load(const char* path);
  // The symbol's address; null when nothing is loaded or it is missing.
  void* GetSymbol(const char* name) const;
  void Unload();
  bool IsLoaded() const { return handle_ != nullptr; }
  // Whether the loaded library was mapped from the file open at descriptor
  // (same device and inode); false when nothing is loaded.
  bool MapsFile(int descriptor) const;

 private:
  void* handle_ = nullptr;  // from dlopen; null when empty
};

// The process's arguments as UTF-8, each NUL-terminated.
class CommandLineArgs {
 public:
  explicit CommandLineArgs(std::vector<std::string> args);
  int count() const { return static_cast<int>(pointers_.size()); }
  char* const* values() const { return pointers_.data(); }
  const char* operator[](int index) const { return pointers_[static_cast<size_t>(index)]; }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;  // into texts_
};

// The arguments the process was started with; null when they cannot be read.
std::unique_ptr<CommandLineArgs> GetCommandLineArgsUtf8();

// The working directory (at most kMaxPath - 1 characters; empty otherwise).
std::string GetCurrentDirectoryText();

// 16 bytes as stored: the first three fields little-endian.
using Guid = std::array<uint8_t, 16>;
// A random GUID (zero when no randomness could be read).
Guid CreateGuid();
// "%02x" of the sixteen bytes in stored order, grouped 8-4-4-4-12.
std::string GuidToString(const Guid& guid);
// The legacy patcher's name for GuidToString (bytes grouped 4-2-2-2-6).
inline std::string FormatGuidBytes(const Guid& guid) { return GuidToString(guid); }

constexpr uint16_t ByteSwap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
constexpr uint32_t ByteSwap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
constexpr uint64_t ByteSwap64(uint64_t v) {
  return (static_cast<uint64_t>(ByteSwap32(static_cast<uint32_t>(v))) << 32) |
         ByteSwap32(static_cast<uint32_t>(v >> 32));
}

}  // namespace Kest
