/*
 * Wraps the platform layer so that callers get plain values: address lists are copied out and
 * freed before returning, and most failures become an empty or zero result. Only the IPv4 lookup
 * and the socket start report a number. The one process-wide effect is the signal setting made by
 * StartWinsock, which has to run before the first send that could hit a closed socket. A
 * DynamicLibrary owns its handle from Load to Unload.
 */
#include "foundation/PlatformServices.h"

#include "foundation/Format.h"
#include "platform/CommandLine.h"
#include "platform/DynamicLibrary.h"
#include "platform/FileSystem.h"
#include "platform/Guid.h"
#include "platform/Network.h"
#include "platform/Win32Error.h"

#include <netdb.h>

#include <csignal>
#include <cstring>

namespace Kest {

int StartWinsock() {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

bool ShutdownWinsock() { return true; }

uint32_t ResolveIPv4Address(sockaddr_in& out, const char* host, uint16_t port) {
  addrinfo* list = nullptr;
  uint32_t error = Platform::ResolveHost(host, port, &list);
  if (error != 0) return error;
  // Holds unless the loop finds an IPv4 entry, so a host with only IPv6 addresses returns this
  // error and leaves out untouched.
  error = Platform::kWsaHostNotFound;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(&out, ai->ai_addr, sizeof(sockaddr_in));
      error = 0;
      break;
    }
  }
  freeaddrinfo(list);
  if (error != 0) Platform::SetLastError(error);
  return error;
}

std::vector<SocketAddress> ListLocalAddresses(int family, int socketType) {
  std::vector<SocketAddress> result;
  addrinfo* list = nullptr;
  if (Platform::ResolveLocalHost(family, socketType, &list) != 0) return result;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    SocketAddress address;
    std::memset(&address, 0, sizeof address);
    // The copy is capped at the union's size so a longer address cannot overrun it; the zeroing
    // above keeps the tail defined after a shorter IPv4 address.
    std::memcpy(&address, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof address));
    result.push_back(address);
  }
  freeaddrinfo(list);
  return result;
}

std::vector<SocketAddress> ListLocalIPv4Addresses(int socketType) {
  return ListLocalAddresses(AF_INET, socketType);
}

bool IsLoopbackAddress(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return reinterpret_cast<const uint8_t*>(&v4->sin_addr)[0] == 127;
  }
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  return std::memcmp(&v6->sin6_addr, kLoopback, 16) == 0;
}

bool IsPrivateAddress(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    // Masking keeps the top four bits: 172.31 gives 31 & 0xF0 = 16 and matches, 172.32 gives 32
    // and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return b[0] == 0xFD || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

std::vector<std::string> QueryDnsTxt(const char* name) {
  std::vector<std::string> strings;
  if (!Platform::QueryTxtRecord(name, &strings)) strings.clear();
  return strings;
}

void DynamicLibrary::Load(const char* path) {
  // The old library goes even if the new load fails, so symbols fetched earlier must not be used
  // after this call.
  Unload();
  handle_ = Platform::OpenLibrary(path);
}

void* DynamicLibrary::GetSymbol(const char* name) const {
  return handle_ ? Platform::FindLibrarySymbol(handle_, name) : nullptr;
}

bool DynamicLibrary::MapsFile(int descriptor) const {
  return handle_ && Platform::LibraryMapsFile(handle_, descriptor);
}

void DynamicLibrary::Unload() {
  if (handle_) Platform::CloseLibrary(handle_);
  // Clearing the handle keeps a second Unload, or the destructor, from closing it twice.
  handle_ = nullptr;
}

CommandLineArgs::CommandLineArgs(std::vector<std::string> args) : texts_(std::move(args)) {
  // Pointers are taken once texts_ holds its final strings; changing texts_ later would leave them
  // dangling. No null entry ends the list, so readers must use count().
  pointers_.reserve(texts_.size());
  for (auto& text : texts_) pointers_.push_back(text.data());
}

std::unique_ptr<CommandLineArgs> GetCommandLineArgsUtf8() {
  std::vector<std::string> args;
  if (!Platform::ReadProcessArguments(&args)) return nullptr;
  return std::make_unique<CommandLineArgs>(std::move(args));
}

std::string GetCurrentDirectoryText() {
  char buffer[kMaxPath] = {};
  if (!GetWorkingDirectory(sizeof buffer, buffer)) return std::string();
  return buffer;
}

Guid CreateGuid() {
  Guid guid{};
  // Drops any partly written bytes, so a failure always reads as the zero GUID.
  if (!Platform::CreateRandomGuid(guid.data())) guid.fill(0);
  return guid;
}

std::string GuidToString(const Guid& g) {
  // Bytes print in stored order without swapping: a GUID starting 78 56 34 12 begins "78563412-".
  auto b = [&g](size_t i) { return static_cast<unsigned>(g[i]); };
  return Format(
      "%1$02x%2$02x%3$02x%4$02x-%5$02x%6$02x-%7$02x%8$02x-%9$02x%10$02x-"
      "%11$02x%12$02x%13$02x%14$02x%15$02x%16$02x",
      b(0), b(1), b(2), b(3), b(4), b(5), b(6), b(7), b(8), b(9), b(10), b(11), b(12), b(13),
      b(14), b(15));
}

}  // namespace Kest
