// What the downloader sends with every request and how it retries: its own
// copy of the settings' request options, fixed for the downloader's life.
#pragma once

#include <cstdint>

#include "net/HttpClient.h"

namespace Kest {

// A transfer that receives nothing for this long ends (curl code 28) and is
// retried; otherwise a silent server would hold a connection for ever.
inline constexpr uint32_t kDownloadStallSeconds = 60;

// A whole-file download (a release manifest: at most 64 MiB, a few MiB as
// a rule) that has not ended after this long ends (curl code 28) and is
// retried: the stall check alone lets a server that sends a byte a second
// hold it for about a year.
inline constexpr uint32_t kDownloadFileTimeoutSeconds = 300;

struct DownloaderRequestOptions {
  HttpClient::HeaderList headers;   // appended to every request
  uint32_t connectTimeout = 10;     // seconds
  uint32_t maxDownloadSpeed = 0;    // bytes per second; 0 = unlimited
  uint32_t receiveBufferSize = 0;   // SO_RCVBUF of each new socket; 0 = system default
  int32_t retries = -1;             // retries of one request; negative = unlimited
  double minRetryDelay = 1.0;       // seconds, the first retry's delay
  double maxRetryDelay = 30.0;      // seconds, the longest delay
  uint32_t stallSeconds = kDownloadStallSeconds;  // seconds without a byte
  // Seconds a whole-file download may take in all; 0 = no limit. Range
  // downloads have none: their size is bounded and the stall check holds.
  uint32_t fileTimeoutSeconds = kDownloadFileTimeoutSeconds;
};

// Puts the options' time-outs, speed limits and socket buffer size into a
// request: no total time-out (a whole-file download sets its own), no
// content decoding.
void ApplyRequestOptions(const DownloaderRequestOptions& options, HttpClient::Request& request);

}  // namespace Kest
