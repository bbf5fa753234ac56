/*
 * Splits remoting URLs into their parts and opens non-blocking TCP connections to IPv4 addresses.
 * ConnectSocket starts the connect, waits for it in poll and then asks the socket how it ended.
 * Its failure paths set the thread's last error before they log, since LogSocketFailure reads the
 * code back from there, and a socket already made is closed before -1 is returned.
 */
#include "remoting/client/RemotingClientTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/FatalReport.h"
#include "foundation/Logger.h"
#include "platform/Win32Error.h"

namespace Kest {

bool SplitUrl(std::string_view url, std::string& scheme, std::string& host, int& port,
              std::string& path) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return false;
  scheme.assign(url.substr(0, schemeEnd));
  const std::string_view rest = url.substr(schemeEnd + 3);
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) path.assign(rest.substr(slash + 1));
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    if (colon == 0 || colon + 1 == authority.size()) return false;
    host.assign(authority.substr(0, colon));
    // atoi needs a terminated string, which a view into the URL is not, hence the copy.
    port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
    return true;
  }
  if (authority.empty()) return false;
  if (scheme == "http" || scheme == "ws") {
    port = 80;
  } else if (scheme == "https" || scheme == "wss") {
    port = 443;
  } else {
    return false;
  }
  host.assign(authority);
  return true;
}

namespace {

void LogSocketFailure(const char* format, int result) {
  const uint32_t code = Platform::GetLastError();
  char text[256];
  LogPrintf(kLogWarn, kLogDbg | kLogNet, format, result, code,
            GetSystemErrorText(code, text, sizeof text));
}

}  // namespace

int RemotingClientTransport::ConnectSocket(const sockaddr_in& address, uint32_t timeoutMs) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    Platform::SetLastError(Platform::WsaErrorFromErrno(errno));
    LogSocketFailure(
        "RemotingClientTransport: Couldn't create socket, socket() returned: %d with errno: %d: %s",
        sock);
    return -1;
  }
  const int flags = ::fcntl(sock, F_GETFL);
  ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  const int result = ::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (result != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    // A non-blocking connect under way is the would-block case.
    if (err != EINPROGRESS && err != EWOULDBLOCK) {
      Platform::SetLastError(Platform::WsaErrorFromErrno(err));
      LogSocketFailure(
          "RemotingClientTransport: Couldn't connect to host, connect() returned: %d with errno: "
          "%d: %s",
          result);
      ::close(sock);
      return -1;
    }
    // A pending connect makes the socket writable when it ends, whether it succeeded or failed.
    pollfd entry{sock, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, timeoutMs == 0 ? -1 : static_cast<int>(timeoutMs));
    if (ready == 0) {
      // A poll that times out sets no errno, so the code is given here.
      Platform::SetLastError(Platform::kWsaTimedOut);
      LogPrintf(kLogWarn, kLogDbg | kLogNet,
                "RemotingClientTransport: Couldn't connect to host, select() timed out after %ums.",
                timeoutMs);
      ::close(sock);
      return -1;
    }
    if (ready < 0) {
      Platform::SetLastError(Platform::WsaErrorFromErrno(errno));
      LogSocketFailure(
          "RemotingClientTransport: Couldn't connect to host, select() returned: %d with errno: "
          "%d: %s",
          ready);
      ::close(sock);
      return -1;
    }
    // Being writable does not prove the connection: a refused one wakes poll too, and its error is
    // found only in SO_ERROR.
    int soError = 0;
    socklen_t length = sizeof soError;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
    if (soError != 0) {
      Platform::SetLastError(Platform::WsaErrorFromErrno(soError));
      LogSocketFailure(
          "RemotingClientTransport: Couldn't connect to host, connect() returned: %d with errno: "
          "%d: %s",
          -1);
      ::close(sock);
      return -1;
    }
  }
  // The caller now owns the descriptor and must close it.
  return sock;
}

}  // namespace Kest
