// The legacy patcher's download connection: one libcurl easy handle bound to
// one server (host, base path, optional request headers, optional trusted
// certificates), asked whether a remote file exists, how large it is, or to
// fetch it into a local file; it keeps download metrics per CDN.
//
// A connection is used by one thread at a time; only HTTPHeaders locks (its
// owner may change it from another thread). libcurl's global state is set up
// once by the start-up code (GlobalInit) before any connection exists.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/Result.h"

typedef struct x509_st X509;

namespace Kest {
class TelemetryEventContext;
}

namespace Kest::KUPS::Common {

// Extra request headers of a server, set by their owner, read by the
// connection before every request.
class HTTPHeaders {
 public:
  // Replaces the value of a name already there, else appends the pair.
  void Set(const std::string& name, const std::string& value);
  void Clear();

  // Frees `*list`, builds one "name: value" line per pair in order and, when
  // there is at least one, sets it as the handle's request headers.
  HRESULT RefreshHeaders(CURL* curl, curl_slist** list);

 private:
  std::mutex mMutex;
  std::vector<std::pair<std::string, std::string>> mHeaders;  // insertion order
};

// The trust of TLS connections: a PEM bundle and the host suffixes (each
// beginning with ".") a server's certificate must name. Set once by the
// start-up code before any connection; an empty bundle path means the
// system's bundle.
struct TrustSettings {
  std::string bundlePath;
  std::vector<std::string> hostSuffixes;
};
void SetTrustSettings(TrustSettings settings);
TrustSettings GetTrustSettings();

// The trusted certificates of TLS connections and the host suffixes, read
// from the trust settings when made. An unreadable or empty bundle leaves
// the list empty (logged), so every TLS connection fails.
class SSLCertificates {
 public:
  // From GetTrustSettings().
  SSLCertificates();
  explicit SSLCertificates(const TrustSettings& settings);
  ~SSLCertificates();
  SSLCertificates(const SSLCertificates&) = delete;
  SSLCertificates& operator=(const SSLCertificates&) = delete;

  const std::vector<X509*>& Certificates() const { return mCertificates; }
  const std::vector<std::string>& HostSuffixes() const { return mHostSuffixes; }

 private:
  std::vector<X509*> mCertificates;  // owned
  std::vector<std::string> mHostSuffixes;
};

// Download metrics of one CDN.
struct CdnData {
  std::string name;
  uint64_t fileCount = 0;
  uint64_t bytesDownloaded = 0;
  uint64_t durationMs = 0;
  uint64_t minimumFileSize = std::numeric_limits<uint64_t>::max();
  uint64_t maximumFileSize = 0;
  uint32_t retries = 0;
  uint32_t failures = 0;
};
using CdnDataMap = std::unordered_map<std::string, CdnData>;

// The caller's view of one download's progress.
class IGetFileProgress {
 public:
  virtual ~IGetFileProgress() = default;
  // Bytes received since the last call; a negative result aborts the transfer.
  virtual HRESULT GetFileProgressCallback(uint32_t bytes) = 0;
  // Forget the bytes reported for the attempt that just failed.
  virtual void ResetProgress() = 0;
};

class HTTPConnection {
 public:
  static constexpr uint64_t kNoByteLimit = UINT64_MAX;
  // Seconds each attempt of GetDocument may take in all: the stall check
  // alone lets a server that sends 2 bytes a second hold a listing or a
  // manifest for weeks.
  static constexpr long kDocumentTimeoutSeconds = 300;

  // curl_global_init / curl_global_cleanup, by the start-up code.
  static void GlobalInit();
  static void GlobalCleanup();

  // Connects; `failure` receives the failure when that does not work.
  // `headers` and `certificates` are borrowed and may be null; a certificate
  // list makes the connection use TLS.
  HTTPConnection(ErrorPtr& failure, const std::string& host, const std::string& basePath,
                 HTTPHeaders* headers, const SSLCertificates* certificates);
  ~HTTPConnection();
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  HRESULT Connect();
  void Disconnect();

  // Remote paths begin with the base path and with "/".
  HRESULT FileExists(const std::string& remotePath, bool* exists);
  HRESULT GetFileSize(const std::string& remotePath, bool* exists, uint32_t* size);
  // Up to three attempts; the partial file is deleted after every failure.
  // An answer that decodes to more than `maxBytes` is ended there and fails
  // (Failed) without writing the bytes past the limit. Every caller names
  // its bound (kNoByteLimit only where something else bounds the file).
  ErrorPtr GetFile(const std::string& remotePath, const std::string& localPath,
                   IGetFileProgress* progress, uint64_t maxBytes);
  // GetFile of a listing or a manifest: each attempt also ends (TimedOut)
  // once it has taken the document time-out in all.
  ErrorPtr GetDocument(const std::string& remotePath, const std::string& localPath,
                       IGetFileProgress* progress, uint64_t maxBytes);
  // One attempt of GetFile; an HTTP status is no failure here.
  ErrorPtr TryGetFile(const std::string& remotePath, const std::string& localPath,
                      IGetFileProgress* progress, uint64_t maxBytes);
  // Whether the last response's status says the file exists (2xx, 304).
  HRESULT DoesFileExistFromLastHeader(bool* exists, long* status);
  HRESULT GetPrimaryIp(std::string& address);

  CdnDataMap& GetCdnData() { return mCdnData; }
  const std::string& GetServerRoot() const { return mServerRoot; }
  const std::string& GetBasePath() const { return mBasePath; }
  const std::string& GetCurrentCdnName() const { return mCurrentCdnName; }
  // True when the connection has a certificate list (TLS).
  bool UsesVerifiedTls() const { return mCertificates != nullptr; }

  // A transfer slower than 1 byte per second for this long fails (30 s).
  void SetLowSpeedTime(long seconds);
  // The time-out of GetDocument's attempts (kDocumentTimeoutSeconds); 0:
  // none.
  void SetDocumentTimeout(long seconds) { mDocumentTimeout = seconds; }

  // libcurl's header callback of the connection's requests (`data` is the
  // connection); public so it can be driven without a transfer.
  static size_t CollectResponseHeader(char* bytes, size_t size, size_t count, void* data);

 private:
  HRESULT SetURL(const std::string& path);
  // Bodies go to `target` (null: the handle forgets the last one).
  struct WriteTarget {
    FILE* file = nullptr;
    uint64_t written = 0;
    uint64_t limit = kNoByteLimit;
    bool tooLong = false;
  };
  HRESULT SetWriteFile(WriteTarget* target);
  static size_t WriteBody(char* bytes, size_t size, size_t count, void* data);
  ErrorPtr SetHeaderProcessor(curl_write_callback function, void* data);
  HRESULT SwitchToHead();
  HRESULT SwitchToGet();
  void SetProgressTracker(void* record);
  HRESULT RefreshRequestHeaders();
  // HEAD of the path with the caller's entry line; shared by FileExists and
  // GetFileSize.
  HRESULT PerformHead(const char* function, const std::string& remotePath, bool* exists);
  void UpdateCdnData();
  void ResetGetFileProgress(const std::string& localPath, IGetFileProgress* progress);
  CdnData& CurrentCdnRecord();

  std::string mServerRoot;
  std::string mBasePath;
  CURL* mCurl = nullptr;
  curl_slist* mHeaderList = nullptr;
  HTTPHeaders* mHeaders;                   // borrowed, may be null
  const SSLCertificates* mCertificates;  // borrowed, may be null
  CdnDataMap mCdnData;
  std::string mCurrentCdnName;
  // Response headers by lower-case name; never cleared.
  std::unordered_map<std::string, std::string> mResponseHeaders;
  long mLowSpeedTime = 30;
  long mDocumentTimeout = kDocumentTimeoutSeconds;
  long mTransferTimeout = 0;  // seconds, of the GetFile under way; 0: none
};

// False when `defaultValue` is false, or when the host part of `host` (the
// text before ":") is a literal private or loopback IP address (a local
// cache server, logged); names are never resolved.
bool UseSSL(bool defaultValue, const std::string& host);

// Letters, digits and "-._~/" kept; every other byte as "%XX".
std::string EscapeUrlPath(const std::string& path);

// One "patcher_cdn" event per record, all with one new uuid.
void ReportCdnMetrics(const CdnDataMap& metrics, TelemetryEventContext* context,
                      const std::string& operationType);

namespace Internal {
// Makes curl_easy_init fail in Connect while set.
void SetFailEasyInitForTesting(bool fail);
}  // namespace Internal

}  // namespace Kest::KUPS::Common

namespace Kest::KUPS::Patching {

// A new connection owned by the caller, or the failure of its constructor.
struct HttpConnectionResult {
  std::unique_ptr<Common::HTTPConnection> connection;
  Common::ErrorPtr failure;
};
HttpConnectionResult CreateHttpConnection(const std::string& host, const std::string& basePath,
                                          Common::HTTPHeaders* headers,
                                          const Common::SSLCertificates* certificates);

}  // namespace Kest::KUPS::Patching
