/*
 * Resolves host names through getaddrinfo and reads TXT records through the resolver library. Both
 * resolve functions pass getaddrinfo's result through one error table and leave a null list on
 * failure. A TXT query builds its own resolver state, then hands the raw answer to ParseTxtAnswer,
 * which finds the first TXT record and has ParseTxtRecordData split it into strings.
 */
#include "platform/Network.h"

#include "platform/Win32Error.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Kest::Platform {
namespace {

// The TXT answer buffer: the largest UDP answer the resolver accepts.
constexpr int kMaxDnsAnswer = 65536;

// Read on every query, written only by the test hook.
std::atomic<uint16_t> g_testDnsPort{0};

}  // namespace

// For EAI_SYSTEM the real reason is in errno, so call this straight after getaddrinfo, before
// another call can overwrite it.
uint32_t WsaErrorFromAddrInfoError(int error) {
  switch (error) {
    case 0: return kErrorSuccess;
    case EAI_NONAME: return kWsaHostNotFound;
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_FAIL: return kWsaNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA: return kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return kWsaHostNotFound;
#endif
    case EAI_MEMORY: return kErrorNotEnoughMemory;
    case EAI_FAMILY: return 10047;    // WSAEAFNOSUPPORT
    case EAI_SOCKTYPE: return 10044;  // WSAESOCKTNOSUPPORT
    case EAI_SERVICE: return 10109;   // WSATYPE_NOT_FOUND
    case EAI_BADFLAGS: return kWsaInvalidArgument;
    case EAI_SYSTEM: return WsaErrorFromErrno(errno);
    default: return kWsaNoRecovery;
  }
}

uint32_t ResolveHost(const char* host, uint16_t port, addrinfo** out) {
  *out = nullptr;
  addrinfo hints;
  // With the socket type left at 0, the list may repeat an address once for each socket type.
  std::memset(&hints, 0, sizeof hints);
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host, service.c_str(), &hints, out);
  uint32_t code = WsaErrorFromAddrInfoError(rc);
  if (code != 0) {
    *out = nullptr;
    SetLastError(code);
  }
  return code;
}

uint32_t ResolveLocalHost(int family, int socketType, addrinfo** out) {
  *out = nullptr;
  char name[256] = {};
  // The last byte is held back from gethostname and stays zero, so a name that was cut still ends
  // in a terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return SetLastErrorFromErrno();
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = family;
  hints.ai_socktype = socketType;
  int rc = ::getaddrinfo(name, nullptr, &hints, out);
  uint32_t code = WsaErrorFromAddrInfoError(rc);
  if (code != 0) {
    *out = nullptr;
    SetLastError(code);
  }
  return code;
}

bool ParseTxtRecordData(const uint8_t* data, size_t size, std::vector<std::string>* out) {
  out->clear();
  size_t at = 0;
  while (at < size) {
    // Each string is a length byte and that many bytes: 3 'a' 'b' 'c' 1 'x' gives "abc" and "x". A
    // zero length adds an empty string, and empty data succeeds with no strings.
    size_t length = data[at++];
    // A length of 3 with 2 bytes left is refused, and the strings already read are dropped.
    if (length > size - at) {
      out->clear();
      return false;
    }
    out->emplace_back(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  return true;
}

bool ParseTxtAnswer(const uint8_t* answer, size_t size, std::vector<std::string>* out) {
  out->clear();
  if (size > static_cast<size_t>(kMaxDnsAnswer)) return false;
  ns_msg message;
  if (ns_initparse(answer, static_cast<int>(size), &message) != 0) return false;
  int count = ns_msg_count(message, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr record;
    if (ns_parserr(&message, ns_s_an, i, &record) != 0) return false;
    // Other records, such as a CNAME, can stand before the TXT record in the answer.
    if (ns_rr_type(record) != ns_t_txt) continue;
    return ParseTxtRecordData(ns_rr_rdata(record), ns_rr_rdlen(record), out);
  }
  return false;
}

bool QueryTxtRecord(const char* name, std::vector<std::string>* out) {
  out->clear();
  if (!name) return false;
  struct __res_state state;
  // A state of its own, not the process-wide one, confines the test server and retry settings to
  // this query.
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) return false;
  uint16_t port = g_testDnsPort.load();
  if (port != 0) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    state.nsaddr_list[0] = server;
    state.nscount = 1;
    // An IPv6 server from the system's configuration would take precedence.
    std::free(state._u._ext.nsaddrs[0]);
    state._u._ext.nsaddrs[0] = nullptr;
    state.retry = 1;
    state.retrans = 1;
  }
  std::vector<uint8_t> answer(kMaxDnsAnswer);
  // Looks up the name as given, without trying the configured search domains.
  int length = res_nquery(&state, name, ns_c_in, ns_t_txt, answer.data(), kMaxDnsAnswer);
  res_nclose(&state);
  if (length <= 0) {
    SetLastError(kWsaHostNotFound);
    return false;
  }
  return ParseTxtAnswer(answer.data(), static_cast<size_t>(length), out);
}

void SetDnsServerPortForTesting(uint16_t port) { g_testDnsPort.store(port); }

}  // namespace Kest::Platform
