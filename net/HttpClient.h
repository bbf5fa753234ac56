// An HTTP(S) client over libcurl's multi interface. Every transfer of one
// client runs on the client's single worker thread ("HttpClient"); callers on
// any thread submit requests and receive futures or a completion callback,
// and can pause, resume and cancel a transfer by its request id.
//
// Every request callback runs on the worker thread, inside libcurl's
// processing of the transfer: a callback must not call Cancel or destroy the
// client (both wait for the worker).
// Should the worker end early (libcurl failed), every request made later
// completes at once as cancelled, on the calling thread, and Cancel returns.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Failure.h"

namespace Kest {

class HttpClient {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  // The default of Request::maxBodyBytes.
  static constexpr uint64_t kDefaultMaxBodyBytes = 64 * 1024 * 1024;

  // A client's settings; the client keeps its own copy for its whole life.
  // The OpenSSL objects are borrowed: the caller keeps them alive for as long
  // as the client exists.
  struct Options {
    std::string appName;     // with appVersion appended to the User-Agent
    std::string appVersion;
    std::string caBundlePath;  // given to libcurl when not empty
    bool verifyPeer = true;    // the server's certificate and host name
    std::vector<X509*> extraCaCertificates;  // added to every TLS context's store
    std::string defaultAccept = "application/json";
    // libcurl resolve entries ("host:port:address"), used for every transfer.
    std::vector<std::string> resolveEntries;
    int32_t maxHostConnections = 2;
    uint32_t maxActiveTransfers = 64;  // the effective limit is at most 63
    X509* clientCertificate = nullptr;
    EVP_PKEY* clientKey = nullptr;
    bool certificateInfo = false;  // collect the server's chain into responses
    bool preferHttp2 = true;       // HTTP/2 over TLS; false asks for HTTP/1.1
    int32_t minWaitMs = 10;        // floor of the worker's wait (never below 10)
  };

  struct Response;

  // One transfer. Callbacks are optional; see the table of each below.
  struct Request {
    std::string method;  // "GET" and "HEAD" exactly; any other text is sent as it is
    std::string url;
    // Sent in order as "name: value", after protocolHeaders. A redirect to
    // another scheme, host or port drops them: they may be credentials.
    HeaderList headers;
    // Sent first, with every request of the transfer, redirects anywhere
    // included: what the form of the answer depends on (range, accept).
    // Never credentials.
    HeaderList protocolHeaders;
    std::string body;    // used when there is neither an upload file nor onRead
    std::string uploadFilePath;
    std::string downloadFilePath;  // created or truncated; receives the body
    std::string userName;          // Basic credentials, sent only when both are set
    std::string password;

    // Each response header line holding a colon (name lower-cased, value
    // trimmed), instead of storing it in the response.
    std::function<void(const std::string& name, const std::string& value)> onHeader;
    // Download and upload totals and counts; false aborts the transfer.
    std::function<bool(int64_t downloadTotal, int64_t downloaded, int64_t uploadTotal,
                       int64_t uploaded)>
        onProgress;
    // Receives the body instead of the response; false aborts; setting `pause`
    // pauses the transfer and the same bytes are offered again on resumption.
    // Not called when downloadFilePath is set.
    std::function<bool(const char* data, size_t size, bool& pause)> onData;
    // Supplies the upload body: write up to `length` bytes and set `length` to
    // the count written. Leaving `more` false ends the body after these bytes;
    // `more` set with 0 bytes written pauses the upload. False aborts.
    std::function<bool(char* buffer, size_t& length, bool& more)> onRead;
    // Used only with onRead: seek the upload source; false makes the seek fail.
    std::function<bool(int64_t offset, int origin)> onSeek;
    // Each new connection socket before use; false gives the connection up.
    std::function<bool(int socket)> onSocket;
    // The status line of each response, before its headers: a followed
    // redirect or a 100 Continue gives a call of its own.
    std::function<void(int32_t status)> onResponseStart;
    // Receives the finished response (it may take its contents); the response
    // future then receives an empty response.
    std::function<void(Response& response)> onComplete;
    // Turns libcurl's verbose output on and receives its informational lines.
    std::function<void(std::string_view line)> onDebug;

    int32_t connectTimeoutSeconds = 30;
    int32_t connectTimeoutMs = -1;  // 0 or more replaces connectTimeoutSeconds
    int32_t timeoutSeconds = 30;    // the whole transfer; 0 = none
    uint32_t maxSendBytesPerSecond = 0;     // 0 = no limit
    uint32_t maxReceiveBytesPerSecond = 0;  // 0 = no limit
    // The transfer fails with curlCode 28 once it has received fewer than
    // lowSpeedBytesPerSecond for lowSpeedTimeSeconds in a row; 0 in either = off.
    uint32_t lowSpeedBytesPerSecond = 0;
    uint32_t lowSpeedTimeSeconds = 0;
    int32_t uploadBufferSize = 0;           // 0 = libcurl's default
    int32_t downloadBufferSize = 0;         // bytes per body block; 0 = libcurl's default
    bool forbidReuse = false;
    // The most body bytes, after content decoding, that `body` or the
    // download file takes; one more ends the transfer with curlCode 23 and
    // the error "Response body larger than <maxBodyBytes> bytes". onData
    // receivers bound what they keep themselves.
    uint64_t maxBodyBytes = kDefaultMaxBodyBytes;
    // Redirects lead only to http and https, at most 10 hops (then curlCode
    // 1 or 47); never from https to http (curlCode 23).
    bool followRedirects = true;
    bool tcpKeepAlive = true;
    bool acceptEncoding = true;  // offer every encoding libcurl decodes
    bool startPaused = false;    // paused in both directions until resumed
  };

  // The outcome of one transfer. A fresh response is all false, zero, empty.
  struct Response {
    bool ok = false;         // curlCode 0 and status in 200..399
    bool cancelled = false;  // by Cancel or by the client's shutdown
    int32_t curlCode = 0;    // 0 also when libcurl never completed the transfer
    int32_t status = 0;      // of the last response; 0 when none
    HeaderList headers;      // every response's header lines; empty with onHeader
    std::string body;        // unless downloadFilePath or onData takes it
    std::string primaryIp;
    std::string error;  // libcurl's error text, "Cancelled" or a file error
    // With certificateInfo: the chain of a handshake (libcurl's order), or,
    // when verifying the peer failed, the certificates the peer sent.
    std::vector<std::shared_ptr<X509>> certificates;
    uint64_t bytesUploaded = 0;
    uint64_t bytesDownloaded = 0;
    // libcurl's timings, in seconds.
    double nameLookupTime = 0;
    double connectTime = 0;
    double appConnectTime = 0;
    double preTransferTime = 0;
    double startTransferTime = 0;
    double totalTime = 0;
    double redirectTime = 0;
  };

  struct SendResult {
    uint64_t requestId = 0;
    std::future<Response> response;
  };

  using BodyResult = MaybeType<Failure, std::string>;

  // Starts the worker thread.
  explicit HttpClient(const Options& options);
  // Completes every transfer still known as cancelled, then stops the worker.
  // Not from a request callback.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Queues the request; returns its id and the future of its response at once.
  SendResult Send(Request&& request);
  SendResult Send(const Request& request);

  // Queues a GET of `url` with these headers. The future yields the body when
  // the response is ok, else a failure: with libcurl's code and
  // "HTTP request failed with error code %1: %2" (libcurl's error text) when
  // libcurl failed, or with the status and
  // "HTTP request failed with response code %1: %2" (the body) otherwise.
  std::future<BodyResult> Get(const std::string& url, const HeaderList& headers = {});

  // Queue a pause or resume of the transfer and return at once; unknown or
  // finished ids are ignored.
  void Pause(uint64_t requestId);
  void Resume(uint64_t requestId);
  // Completes the transfer as cancelled ("Cancelled") and returns once the
  // worker has done so; unknown or finished ids change nothing. Not from a
  // request callback.
  void Cancel(uint64_t requestId);

  // The worker's records.
  struct Transfer;
  struct ActiveTransfer;
  enum class CommandKind : int;
  struct Command;
  struct Impl;

 private:
  // Test seam: the worker's next multi call fails, ending it early.
  friend void ForceHttpClientMultiFailure(HttpClient& client);

  std::unique_ptr<Impl> impl_;
};

// Test seam: the worker's next curl_multi_perform counts as failed, which
// ends the worker as a libcurl failure would.
void ForceHttpClientMultiFailure(HttpClient& client);

}  // namespace Kest
