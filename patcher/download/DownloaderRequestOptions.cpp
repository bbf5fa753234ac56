/*
 * Copies the downloader's limits into one HTTP request, adding a socket hook only when a receive
 * buffer size is set.
 */
#include "patcher/download/DownloaderRequestOptions.h"

#include <sys/socket.h>

namespace Kest {

void ApplyRequestOptions(const DownloaderRequestOptions& options, HttpClient::Request& request) {
  request.connectTimeoutSeconds = static_cast<int32_t>(options.connectTimeout);
  request.timeoutSeconds = 0;
  request.maxReceiveBytesPerSecond = options.maxDownloadSpeed;
  request.lowSpeedBytesPerSecond = options.stallSeconds != 0 ? 1 : 0;
  request.lowSpeedTimeSeconds = options.stallSeconds;
  request.acceptEncoding = false;
  if (options.receiveBufferSize != 0) {
    const int size = static_cast<int>(options.receiveBufferSize);
    // The size is captured by value, since the hook runs after this function has returned.
    request.onSocket = [size](int socket) {
      ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      return true;
    };
  }
}

}  // namespace Kest
