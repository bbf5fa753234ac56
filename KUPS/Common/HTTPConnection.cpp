/*
 * Runs HEAD queries and file downloads over one reusable curl handle, with optional TLS trust
 * built from a certificate bundle, and keeps transfer figures per CDN. Connect creates the handle
 * and its lasting options; each request then sets headers, method and URL on it, performs, and
 * reads the status before the next request replaces it. Downloads go from GetDocument or GetFile
 * to TryGetFile, whose callbacks write the body, report progress and collect response headers,
 * while guards take stack pointers out of the handle afterwards. Low-level failures are negative
 * HRESULTs, which downloads turn into ErrorPtr chains.
 */
#include "KUPS/Common/HTTPConnection.h"

#include <netdb.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <map>

#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Common/ScopedFileClose.h"
#include "KUPS/Common/SharedFile.h"
#include "foundation/Crypto.h"
#include "foundation/Path.h"
#include "foundation/PlatformServices.h"
#include "foundation/TelemetryEventContext.h"
#include "net/TlsTrust.h"
#include "platform/RootCertificates.h"

namespace Kest::KUPS::Common {
namespace {

constexpr const char* kConstructor = "Kest::KUPS::Common::HTTPConnection::HTTPConnection";
constexpr const char* kDestructor = "Kest::KUPS::Common::HTTPConnection::~HTTPConnection";
constexpr const char* kConnect = "Kest::KUPS::Common::HTTPConnection::Connect";
constexpr const char* kDisconnect = "Kest::KUPS::Common::HTTPConnection::Disconnect";
constexpr const char* kSetUrl = "Kest::KUPS::Common::HTTPConnection::SetURL";
constexpr const char* kSetWriteFile = "Kest::KUPS::Common::HTTPConnection::SetWriteFile";
constexpr const char* kSetHeaderProcessor =
    "Kest::KUPS::Common::HTTPConnection::SetHeaderProcessor";
constexpr const char* kSwitchToHead = "Kest::KUPS::Common::HTTPConnection::SwitchToHead";
constexpr const char* kSwitchToGet = "Kest::KUPS::Common::HTTPConnection::SwitchToGet";
constexpr const char* kSetProgressTracker =
    "Kest::KUPS::Common::HTTPConnection::SetProgressTracker";
constexpr const char* kRefreshHeaders = "Kest::KUPS::Common::HTTPHeaders::RefreshHeaders";
constexpr const char* kFileExists = "Kest::KUPS::Common::HTTPConnection::FileExists";
constexpr const char* kGetFileSize = "Kest::KUPS::Common::HTTPConnection::GetFileSize";
constexpr const char* kGetFile = "Kest::KUPS::Common::HTTPConnection::GetFile";
constexpr const char* kTryGetFile = "Kest::KUPS::Common::HTTPConnection::TryGetFile";
constexpr const char* kDoesFileExist =
    "Kest::KUPS::Common::HTTPConnection::DoesFileExistFromLastHeader";
constexpr const char* kResetGetFileProgress =
    "Kest::KUPS::Common::HTTPConnection::ResetGetFileProgress";
constexpr const char* kUpdateCdnData = "Kest::KUPS::Common::UpdateCdnData";
constexpr const char* kProgressCallback = "Kest::KUPS::Common::ProgressCallback";
constexpr const char* kIsLocalCacheServer = "Kest::KUPS::Common::IsLocalCacheServer";
constexpr const char* kSslCertificates = "Kest::KUPS::Common::SSLCertificates::SSLCertificates";

// Has to stay lower case: CollectResponseHeader lowers the names it stores, and UpdateCdnData
// looks this one up exactly.
constexpr const char* kCdnHeader = "x-kestworks-cdn";  // looked up ignoring case

// When set, Connect behaves as if curl_easy_init had returned null.
std::atomic<bool> g_failEasyInit{false};

// Function-local statics are built on first use, so the lock and the settings are ready even when
// another static initializer asks for them.
std::mutex& TrustLock() {
  static std::mutex lock;
  return lock;
}
TrustSettings& Trust() {
  static TrustSettings settings;
  return settings;
}

// `format` has to hold exactly one %s, which receives the function name.
void LogFailure(const char* format, const char* function) {
  LogPrintf(kLogError, Log::FailureCategories(), format, function);
}

// Progress of one transfer, on the stack of TryGetFile.
struct ProgressRecord {
  IGetFileProgress* progress = nullptr;
  // Bytes received as of the previous callback. TryGetFile makes a new record for each attempt, so
  // a retry counts from 0 again.
  double lastTotal = 0;
};

// curl reports running totals while the tracker wants increments: totals of 1000 and then 1500 are
// passed on as 1000 and 500. A negative answer from the tracker returns 1, which makes curl stop
// with CURLE_ABORTED_BY_CALLBACK; TryGetFile reports that as Cancelled. With no tracker set the
// callback does nothing.
int ProgressCallback(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* record = static_cast<ProgressRecord*>(data);
  if (record == nullptr || record->progress == nullptr) return 0;
  const double total = static_cast<double>(received);
  const double delta = total - record->lastTotal;
  record->lastTotal = total;
  if (delta < 0) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: HTTPConnection negative number in ProgressCallback %f", kProgressCallback,
              delta);
    return 0;
  }
  return record->progress->GetFileProgressCallback(static_cast<uint32_t>(delta)) < 0 ? 1 : 0;
}

// Claims the whole chunk as consumed, since curl ends a transfer when the callback returns any
// other count.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// The configured bundle is the whole trust: no default authorities. The
// peer is checked against the URL's host and, when given, the suffixes.
TlsTrust TrustOf(const SSLCertificates& certificates) {
  TlsTrust trust;
  trust.verifyPeer = true;
  trust.defaultAuthorities = false;
  trust.certificates = certificates.Certificates();
  trust.hostNames = certificates.HostSuffixes();
  return trust;
}

// curl calls this during a transfer, when it prepares the SSL_CTX of a new TLS connection. `data`
// is the pointer Connect stored, so the SSLCertificates object has to live as long as the handle
// can still connect.
CURLcode SslContextCallback(CURL*, void* context, void* data) {
  // Without default authorities nothing is read from disk: this cannot fail.
  AddTlsTrust(static_cast<SSL_CTX*>(context), TrustOf(*static_cast<const SSLCertificates*>(data)));
  return CURLE_OK;
}

std::string CurlErrorText(CURLcode code) {
  const char* text = curl_easy_strerror(code);
  return text != nullptr ? text : "";
}

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// above 127 can be.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

namespace Internal {
void SetFailEasyInitForTesting(bool fail) { g_failEasyInit = fail; }
}  // namespace Internal

// --- headers and trust ---

void HTTPHeaders::Set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Names are compared exactly, case included. Replacing the value in place keeps one entry per
  // name and the order of first insertion.
  for (auto& pair : mHeaders) {
    if (pair.first == name) {
      pair.second = value;
      return;
    }
  }
  mHeaders.emplace_back(name, value);
}

void HTTPHeaders::Clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mHeaders.clear();
}

// Rebuilds the curl list from the current headers and hands it to the handle. curl keeps the
// pointer instead of copying the list, so the caller has to keep `*list` alive for the transfers
// that use it. The mutex lets other threads call Set or Clear meanwhile; their changes show up at
// the next refresh.
HRESULT HTTPHeaders::RefreshHeaders(CURL* curl, curl_slist** list) {
  std::lock_guard<std::mutex> lock(mMutex);
  curl_slist_free_all(*list);
  *list = nullptr;
  for (const auto& [name, value] : mHeaders) {
    const std::string line = name + ": " + value;
    curl_slist* longer = curl_slist_append(*list, line.c_str());
    // curl_slist_append returns null on failure and leaves the old list intact, so assigning only
    // on success keeps the headers gathered so far from leaking.
    if (longer != nullptr) *list = longer;
  }
  if (*list != nullptr && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, *list) != CURLE_OK) {
    LogFailure("%s: setting headers failed", kRefreshHeaders);
    return kEFail;
  }
  return kSOk;
}

// Affects only SSLCertificates objects default-constructed afterwards; existing ones keep the
// certificates and suffixes they were built with.
void SetTrustSettings(TrustSettings settings) {
  std::lock_guard<std::mutex> lock(TrustLock());
  Trust() = std::move(settings);
}

TrustSettings GetTrustSettings() {
  std::lock_guard<std::mutex> lock(TrustLock());
  TrustSettings settings = Trust();
  // Fills in the platform's bundle on the returned copy only. The stored path stays empty, so each
  // call asks the platform again.
  if (settings.bundlePath.empty()) settings.bundlePath = Platform::RootCertificateBundlePath();
  return settings;
}

SSLCertificates::SSLCertificates() : SSLCertificates(GetTrustSettings()) {}

// Reads the bundle once, at construction. A bundle that cannot be read is logged and not reported
// to the caller; the connections then fail at the TLS handshake, because TrustOf turns the default
// authorities off.
SSLCertificates::SSLCertificates(const TrustSettings& settings)
    : mHostSuffixes(settings.hostSuffixes) {
  const std::string& bundlePath = settings.bundlePath;
  if (!ReadPemCertificateFile(bundlePath, mCertificates) || mCertificates.empty()) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: No trusted certificate could be read from \"%s\"; TLS connections will fail.",
              kSslCertificates, bundlePath.c_str());
  }
}

// The certificates are owned here, while connections only borrow this object, so it has to be
// destroyed after the connections that use it.
SSLCertificates::~SSLCertificates() {
  for (X509* certificate : mCertificates) FreeX509(certificate);
}

// --- the connection ---

void HTTPConnection::GlobalInit() { curl_global_init(CURL_GLOBAL_ALL); }
void HTTPConnection::GlobalCleanup() { curl_global_cleanup(); }

// The scheme follows from `certificates`: null gives http, anything else https. `headers` and
// `certificates` are kept as raw pointers and have to outlive the connection. `failure` is written
// only when Connect fails; the object can still be destroyed then.
HTTPConnection::HTTPConnection(ErrorPtr& failure, const std::string& host,
                               const std::string& basePath, HTTPHeaders* headers,
                               const SSLCertificates* certificates)
    : mServerRoot((certificates != nullptr ? "https://" : "http://") + host),
      mBasePath(basePath),
      mHeaders(headers),
      mCertificates(certificates) {
  mCdnData.max_load_factor(1.0f);
  mCdnData.reserve(8);
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (%s)", kConstructor, mServerRoot.c_str());
  if (Connect() < 0) {
    failure = MakeFailure(kConstructor,
                          "HTTPConnection failed to connect to server at \"" + mServerRoot + "\"");
  }
}

HTTPConnection::~HTTPConnection() {
  // curl may still run the progress callback while it closes connections in curl_easy_cleanup, so
  // the callback is switched off first. The handle is null when curl_easy_init failed in Connect.
  if (mCurl != nullptr) {
    if (curl_easy_setopt(mCurl, CURLOPT_NOPROGRESS, 1L) != CURLE_OK)
      LogFailure("%s: Failed to turn off progress callback when deleting", kDestructor);
    if (curl_easy_setopt(mCurl, CURLOPT_XFERINFOFUNCTION, nullptr) != CURLE_OK)
      LogFailure("%s: Failed to remove progress callback when deleting", kDestructor);
  }
  Disconnect();
  // Freed after Disconnect because the handle refers to this list until it is cleaned up.
  curl_slist_free_all(mHeaderList);
}

// Creates a handle with the options that hold for every request; method, URL, write target and
// header callback are set per request. Calling it again drops the old handle first, and with it
// curl's open connections and the options set on it.
HRESULT HTTPConnection::Connect() {
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (%s)", kConnect, mServerRoot.c_str());
  if (mCurl != nullptr) Disconnect();
  mCurl = g_failEasyInit ? nullptr : curl_easy_init();
  if (mCurl == nullptr) {
    LogFailure("%s: init failed", kConnect);
    return kEFail;
  }
  // An option that is refused here is logged and Connect goes on. Only a failed curl_easy_init or
  // a refused CURLOPT_HEADER makes it return failure.
  auto set = [&](CURLoption option, auto value, const char* message) {
    if (curl_easy_setopt(mCurl, option, value) != CURLE_OK) LogFailure(message, kConnect);
  };
  set(CURLOPT_NOPROGRESS, 0L, "%s: failed to turn on progress");
  set(CURLOPT_XFERINFOFUNCTION, &ProgressCallback, "%s: failed to set progress callback");
  set(CURLOPT_NOSIGNAL, 1L, "%s: Failed to set CURLOPT_NOSIGNAL");
  set(CURLOPT_LOW_SPEED_LIMIT, 1L, "%s: Failed to set CURLOPT_LOW_SPEED_LIMIT");
  set(CURLOPT_LOW_SPEED_TIME, mLowSpeedTime, "%s: Failed to set CURLOPT_LOW_SPEED_TIME");
  set(CURLOPT_ACCEPT_ENCODING, "*", "%s: Failed to set CURLOPT_ACCEPT_ENCODING");
  if (mCertificates != nullptr) {
    SetTlsTrustOptions(mCurl, TrustOf(*mCertificates), [](const char* option) {
      LogPrintf(kLogError, Log::FailureCategories(), "%s: failed to set %s", kConnect, option);
    });
    set(CURLOPT_SSL_CTX_FUNCTION, &SslContextCallback,
        "%s: failed to set CURLOPT_SSL_CTX_FUNCTION");
    set(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(mCertificates),
        "%s: failed to set CURLOPT_SSL_CTX_DATA");
  }
  // No download is running yet, so ProgressCallback gets a null record and returns at once. HEAD
  // requests run in this state too.
  SetProgressTracker(nullptr);
  // Response headers have to stay out of the body stream, or WriteBody would store them at the
  // front of the downloaded file.
  if (curl_easy_setopt(mCurl, CURLOPT_HEADER, 0L) != CURLE_OK) {
    LogFailure("%s: set no header failed", kConnect);
    return kEFail;
  }
  return kSOk;
}

// May be called repeatedly: the null handle marks the disconnected state, which PerformHead,
// TryGetFile and the getinfo readers check before they touch curl.
void HTTPConnection::Disconnect() {
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: ()", kDisconnect);
  if (mCurl != nullptr) {
    curl_easy_cleanup(mCurl);
    mCurl = nullptr;
  }
}

// The value is stored for the next Connect and also applied to a live handle. Together with the
// limit of 1 byte per second set in Connect, a transfer that stays slower than that for `seconds`
// ends as timed out.
void HTTPConnection::SetLowSpeedTime(long seconds) {
  mLowSpeedTime = seconds;
  if (mCurl != nullptr) curl_easy_setopt(mCurl, CURLOPT_LOW_SPEED_TIME, seconds);
}

// Joins server root and path without adding a slash, so `path` has to begin with one. It has to be
// unescaped, because EscapeUrlPath would turn an existing % into %25. curl copies the string, so
// the local `url` may go away on return.
HRESULT HTTPConnection::SetURL(const std::string& path) {
  const std::string url = mServerRoot + EscapeUrlPath(path);
  if (curl_easy_setopt(mCurl, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to set URL to %s", kSetUrl,
              url.c_str());
    return kEFail;
  }
  return kSOk;
}

// Appends one chunk of the body to the file and enforces the byte limit. A return value other than
// the chunk's size makes curl stop with CURLE_WRITE_ERROR, which covers both a short fwrite and
// the limit; `tooLong` tells the two apart for TryGetFile.
size_t HTTPConnection::WriteBody(char* bytes, size_t size, size_t count, void* data) {
  auto* target = static_cast<WriteTarget*>(data);
  const size_t n = size * count;
  // `written` never passes `limit`, so the subtraction cannot wrap, whereas written + n could.
  // With limit 100 and 90 written, a chunk of 10 is taken and one of 11 is refused whole.
  if (n > target->limit - target->written) {
    target->tooLong = true;
    return 0;  // ends the transfer
  }
  target->written += n;
  return std::fwrite(bytes, 1, n, target->file);
}

// Null removes WriteBody and its target from the handle. The target belongs to the caller and has
// to stay valid until that is done.
HRESULT HTTPConnection::SetWriteFile(WriteTarget* target) {
  if (curl_easy_setopt(mCurl, CURLOPT_WRITEFUNCTION,
                       target != nullptr ? &WriteBody : nullptr) != CURLE_OK) {
    LogFailure("%s: failed to set write callback", kSetWriteFile);
    return kEFail;
  }
  if (curl_easy_setopt(mCurl, CURLOPT_WRITEDATA, target) != CURLE_OK) {
    LogFailure("%s: failed to set write file", kSetWriteFile);
    return kEFail;
  }
  return kSOk;
}

// Installs the function before its data. Both stay on the handle until they are replaced, so the
// caller has to remove them once `data` is no longer valid.
ErrorPtr HTTPConnection::SetHeaderProcessor(curl_write_callback function, void* data) {
  if (curl_easy_setopt(mCurl, CURLOPT_HEADERFUNCTION, function) != CURLE_OK) {
    LogFailure("%s: failed to set header processor", kSetHeaderProcessor);
    return MakeFailure(kSetHeaderProcessor, "Failed to set the header processor");
  }
  if (curl_easy_setopt(mCurl, CURLOPT_HEADERDATA, data) != CURLE_OK) {
    LogFailure("%s: failed to set user data for header processor", kSetHeaderProcessor);
    // Takes the new function out again, so that a later transfer cannot run it with data that was
    // not meant for it.
    curl_easy_setopt(mCurl, CURLOPT_HEADERFUNCTION, nullptr);
    return MakeFailure(kSetHeaderProcessor, "Failed to set the user data for the header processor");
  }
  return nullptr;
}

// Sticks to the handle until SwitchToGet. It also replaces the write function, so a download has
// to call SetWriteFile after a HEAD request.
HRESULT HTTPConnection::SwitchToHead() {
  if (curl_easy_setopt(mCurl, CURLOPT_NOBODY, 1L) != CURLE_OK) {
    LogFailure("%s: Failed to change to header mode", kSwitchToHead);
    return kEFail;
  }
  if (curl_easy_setopt(mCurl, CURLOPT_WRITEFUNCTION, &DiscardBody) != CURLE_OK) {
    LogFailure("%s: Failed to set the write function to ignore file data.", kSwitchToHead);
    return kEFail;
  }
  return kSOk;
}

// CURLOPT_HTTPGET also clears the CURLOPT_NOBODY that SwitchToHead set, so the body is delivered
// again. The write function is not restored here.
HRESULT HTTPConnection::SwitchToGet() {
  if (curl_easy_setopt(mCurl, CURLOPT_HTTPGET, 1L) != CURLE_OK) {
    LogFailure("%s: Failed to change to get mode", kSwitchToGet);
    return kEFail;
  }
  return kSOk;
}

// `record` has to point to a ProgressRecord or be null, since ProgressCallback casts it without a
// check.
void HTTPConnection::SetProgressTracker(void* record) {
  if (mCurl == nullptr || curl_easy_setopt(mCurl, CURLOPT_XFERINFODATA, record) != CURLE_OK)
    LogFailure("%s: failed to set progress callback data", kSetProgressTracker);
}

// Without a header set the request goes out with curl's own headers, and that counts as success.
HRESULT HTTPConnection::RefreshRequestHeaders() {
  return mHeaders != nullptr ? mHeaders->RefreshHeaders(mCurl, &mHeaderList) : kSOk;
}

// Shared first half of FileExists and GetFileSize. Success only means that the server answered: a
// 404 returns kSOk as well, and the caller reads the status with DoesFileExistFromLastHeader.
// `function` is the public caller's name, so the log lines point there.
HRESULT HTTPConnection::PerformHead(const char* function, const std::string& remotePath,
                                    bool* exists) {
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (\"%s\")", function, remotePath.c_str());
  if (mCurl == nullptr) return kEFail;
  HRESULT result = RefreshRequestHeaders();
  if (result < 0) {
    LogFailure("%s: Failed to set http headers", function);
    return result;
  }
  if ((result = SwitchToHead()) < 0) {
    LogFailure("%s: Failed to switch to header mode", function);
    return result;
  }
  if ((result = SetURL(remotePath)) < 0) {
    LogFailure("%s: SetURL failed", function);
    return result;
  }
  if (curl_easy_perform(mCurl) != CURLE_OK) {
    *exists = false;
    LogFailure("%s: perform request failed", function);
    return kEFail;
  }
  return kSOk;
}

// A missing file is a success with `*exists` false; a negative result means the question could not
// be answered.
HRESULT HTTPConnection::FileExists(const std::string& remotePath, bool* exists) {
  HRESULT result = PerformHead(kFileExists, remotePath, exists);
  if (result >= 0) result = DoesFileExistFromLastHeader(exists, nullptr);
  if (result < 0)
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed on %s", kFileExists,
              remotePath.c_str());
  return result;
}

// Sends a HEAD request and takes the size from the announced content length. A missing file gives
// success with size 0. A file whose length the server does not announce also gives size 0, but
// with `*exists` true.
HRESULT HTTPConnection::GetFileSize(const std::string& remotePath, bool* exists,
                                    uint32_t* size) {
  HRESULT result = PerformHead(kGetFileSize, remotePath, exists);
  if (result >= 0) {
    result = DoesFileExistFromLastHeader(exists, nullptr);
    if (result < 0 || !*exists) {
      *size = 0;
    } else {
      // curl reports -1 for an unknown length. 4294967295 is the largest length accepted;
      // 5000000000, for example, returns kEFail instead of a truncated size.
      curl_off_t length = -1;
      if (curl_easy_getinfo(mCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
        *exists = false;
        *size = 0;
        LogFailure("%s: get content length failed", kGetFileSize);
        result = kEFail;
      } else if (length > static_cast<curl_off_t>(UINT32_MAX)) {
        // Sizes are 32 bits here: a larger file is refused, never cut.
        *size = 0;
        LogPrintf(kLogError, Log::FailureCategories(), "%s: file size %lld is too large",
                  kGetFileSize, static_cast<long long>(length));
        result = kEFail;
      } else {
        *size = length > 0 ? static_cast<uint32_t>(length) : 0;
        *exists = true;
        LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: file size: %u", kGetFileSize, *size);
      }
    }
  }
  if (result < 0)
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed on %s", kGetFileSize,
              remotePath.c_str());
  return result;
}

// Reads the status of the last transfer on the handle, so it has to run before another request.
// 200 to 299 and 304 count as existing; 302, 404 and 500 do not. `status` may be null; `exists`
// may not.
HRESULT HTTPConnection::DoesFileExistFromLastHeader(bool* exists, long* status) {
  long code = 0;
  if (mCurl == nullptr || curl_easy_getinfo(mCurl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
    *exists = false;
    if (status != nullptr) *status = 0;
    LogFailure("%s: get response code failed", kDoesFileExist);
    return kEFail;
  }
  if (status != nullptr) *status = code;
  *exists = (code >= 200 && code <= 299) || code == 304;
  LogPrintf(kLogOkay, Log::DetailCategories(),
            *exists ? "%s: HTTP Query returned status %d. File exists."
                    : "%s: HTTP Query returned status %d. File does not exist.",
            kDoesFileExist, static_cast<int>(code));
  return kSOk;
}

// Gives the remote address of the most recent connection. `address` is left as it was on failure,
// which includes the case where no connection has been made yet.
HRESULT HTTPConnection::GetPrimaryIp(std::string& address) {
  char* ip = nullptr;
  if (mCurl == nullptr || curl_easy_getinfo(mCurl, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK ||
      ip == nullptr || *ip == '\0')
    return kEFail;
  // Copied because the string belongs to the curl handle.
  address = ip;
  return kSOk;
}

// curl calls this once per complete header line. It returns the full length even for lines it
// ignores, because any other value would end the transfer. "Content-Type: text/plain" is stored as
// "content-type" with the value "text/plain"; a repeated header keeps its last value.
size_t HTTPConnection::CollectResponseHeader(char* bytes, size_t size, size_t count, void* data) {
  const size_t length = size * count;
  if (length < 2) return length;
  auto* connection = static_cast<HTTPConnection*>(data);
  // Drops the two line-ending characters; the length check above keeps the subtraction from
  // wrapping.
  const std::string_view line(bytes, length - 2);
  const size_t colon = line.find(':');
  // The status line and the blank line that ends the headers have no colon and are skipped.
  if (colon == std::string_view::npos) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  connection->mResponseHeaders[Lower(std::string(line.substr(0, colon)))] = value;
  return length;
}

// Creates the record on first use, so callers can count without a lookup of their own. Retries and
// failures go to the CDN name taken from the latest transfer.
CdnData& HTTPConnection::CurrentCdnRecord() {
  CdnData& record = mCdnData[mCurrentCdnName];
  record.name = mCurrentCdnName;
  return record;
}

// Adds the transfer that just ended to its CDN's record. It has to run after curl_easy_perform and
// before the next one, since both the figures and the response headers describe the last transfer.
void HTTPConnection::UpdateCdnData() {
  mCurrentCdnName = mResponseHeaders[kCdnHeader];
  curl_off_t length = -1;
  curl_off_t downloaded = 0;
  curl_off_t microseconds = 0;
  if (curl_easy_getinfo(mCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    LogFailure("%s: failed to to get content length CDN metric", kUpdateCdnData);
    return;
  }
  if (curl_easy_getinfo(mCurl, CURLINFO_SIZE_DOWNLOAD_T, &downloaded) != CURLE_OK) {
    LogFailure("%s: failed to to get downloaded bytes CDN metric", kUpdateCdnData);
    return;
  }
  if (curl_easy_getinfo(mCurl, CURLINFO_TOTAL_TIME_T, &microseconds) != CURLE_OK) {
    LogFailure("%s: failed to to get download time CDN metric", kUpdateCdnData);
    return;
  }
  // Fetched only after all three figures were read, so a failed read leaves the totals untouched
  // instead of half updated.
  CdnData& record = CurrentCdnRecord();
  if (length > 0) {
    const auto value = static_cast<uint64_t>(length);
    if (value > record.maximumFileSize) record.maximumFileSize = value;
    if (value < record.minimumFileSize) record.minimumFileSize = value;
  }
  if (downloaded > 0) record.bytesDownloaded += static_cast<uint64_t>(downloaded);
  // Each transfer is rounded down on its own: 2500999 microseconds add 2500 ms, and anything under
  // 1000 adds nothing.
  if (microseconds > 0) record.durationMs += static_cast<uint64_t>(microseconds / 1000);
  // Counts performed transfers, failed ones included, so a file that needs three attempts adds 3.
  ++record.fileCount;
}

// Makes one download attempt and returns null when curl finished without error. The HTTP status is
// not judged here: a 404 also returns null, with the error page in the local file, and GetFile
// sorts that out. A failed attempt can leave a partial file, which GetFile deletes.
ErrorPtr HTTPConnection::TryGetFile(const std::string& remotePath, const std::string& localPath,
                                    IGetFileProgress* progress, uint64_t maxBytes) {
  if (mCurl == nullptr) return MakeFailure(kTryGetFile, "Not connected, for file:'" + remotePath + "'");
  ProgressRecord record{progress, 0};
  SetProgressTracker(&record);
  // `record` lives on this stack frame, so its address has to leave the handle on every way out,
  // early returns included.
  struct TrackerGuard {
    HTTPConnection* connection;
    ~TrackerGuard() { connection->SetProgressTracker(nullptr); }
  } trackerGuard{this};

  if (RefreshRequestHeaders() < 0)
    return MakeFailure(kTryGetFile, "Failed to set http headers, for file:'" + remotePath + "'");
  if (SwitchToGet() < 0)
    return MakeFailure(kTryGetFile, "Failed to switch to get mode, for file:'" + remotePath + "'");
  if (SetURL(remotePath) < 0)
    return MakeFailure(kTryGetFile, "SetURL failed, for file:'" + remotePath + "'");
  // Seconds for the whole transfer, where 0 means no limit. Set for each attempt because
  // GetDocument changes the value between calls.
  curl_easy_setopt(mCurl, CURLOPT_TIMEOUT, mTransferTimeout);
  char parent[260];
  if (!GetParentDirectory(localPath.c_str(), parent, sizeof parent))
    return MakeFailure(kTryGetFile, "Failed to calculate parent path of \"" + localPath + "\"");
  if (ErrorPtr made = LocalFileSystem::MakeDir(parent))
    return WrapFailure(kTryGetFile, "Failed to make parent dir", std::move(made));
  FILE* file = nullptr;
  // Mode "wb" empties an existing file, so every attempt starts at byte 0 and nothing is resumed.
  Reader::kups_fopen_s(&file, localPath.c_str(), "wb");
  if (file == nullptr) return MakeFailure(kTryGetFile, "Failed to open \"" + localPath + "\"");
  WriteTarget target{file, 0, maxBytes, false};
  if (SetWriteFile(&target) < 0) {
    std::fclose(file);
    return MakeFailure(kTryGetFile, "Failed to SetWriteFile");
  }
  // Closes the file and takes it out of the handle when the attempt ends.
  ScopedFileClose fileCloser(&file);
  // Declared after the file closer and therefore destroyed before it: the handle lets go of the
  // target first, and then the file is closed.
  struct WriteFileGuard {
    HTTPConnection* connection;
    ~WriteFileGuard() { connection->SetWriteFile(nullptr); }
  } writeFileGuard{this};
  if (ErrorPtr failure = SetHeaderProcessor(&CollectResponseHeader, this)) return failure;
  // The callback's data is this connection, and later HEAD requests use the same handle; without
  // the removal they would add their headers to mResponseHeaders too.
  struct HeaderGuard {
    CURL* curl;
    ~HeaderGuard() {
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    }
  } headerGuard{mCurl};

  // Blocks until the transfer ends. The write, header and progress callbacks run inside this call,
  // on this thread.
  CURLcode code = curl_easy_perform(mCurl);
  // Runs before the result is examined, so failed attempts are part of the CDN figures as well.
  UpdateCdnData();
  // A failed close loses the last bytes: a write failure like any other.
  SetWriteFile(nullptr);
  // Buffered bytes may reach the disk only at the close, so its result counts. An earlier curl
  // error is kept, as it is the actual cause.
  if (fileCloser.Close() != 0 && code == CURLE_OK) code = CURLE_WRITE_ERROR;
  // Has to come before the switch: the refused chunk also yields CURLE_WRITE_ERROR, which would be
  // reported as DiskFull and stop GetFile from retrying.
  if (target.tooLong) {
    return MakeFailure(kTryGetFile, "The answer for '" + remotePath + "' passes its expected " +
                                        std::to_string(maxBytes) + " bytes");
  }
  PatchResult result;
  switch (code) {
    case CURLE_OK:
      return nullptr;
    // Raised when ProgressCallback returned 1, meaning that the tracker asked to stop.
    case CURLE_ABORTED_BY_CALLBACK:
      return MakeFailure(kTryGetFile, kCancelledMessage, PatchResult::Cancelled);
    // Any failed write is reported as DiskFull, a code that GetFile does not retry.
    case CURLE_WRITE_ERROR:
      return MakeFailure(kTryGetFile, "Failed to write \"" + remotePath + "\" while downloading",
                         PatchResult::DiskFull);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      result = PatchResult::HostNotResolved;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      result = PatchResult::ConnectFailed;
      break;
    case CURLE_SEND_ERROR:
      result = PatchResult::SendFailed;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
      result = PatchResult::ReceiveFailed;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      result = PatchResult::TimedOut;
      break;
    default:
      result = PatchResult::Failed;
      break;
  }
  return MakeFailure(kTryGetFile,
                     "Perform request failed: \"" + CurlErrorText(code) + "\" (curl code " +
                         std::to_string(static_cast<int>(code)) + "), for file:'" + remotePath +
                         "'.",
                     result);
}

// Undoes a failed attempt: the partial file goes, and the tracker is told to reset, since the next
// attempt reports its bytes from 0 again.
void HTTPConnection::ResetGetFileProgress(const std::string& localPath,
                                          IGetFileProgress* progress) {
  if (!DeleteFileIfExists(localPath.c_str()))
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to delete output file \"%s\"",
              kResetGetFileProgress, localPath.c_str());
  if (progress != nullptr) progress->ResetProgress();
}

// GetFile with a limit on the total time of a transfer. The limit holds per attempt: at 30
// seconds, three attempts that all time out take 90.
ErrorPtr HTTPConnection::GetDocument(const std::string& remotePath, const std::string& localPath,
                                     IGetFileProgress* progress, uint64_t maxBytes) {
  mTransferTimeout = mDocumentTimeout;
  ErrorPtr failure = GetFile(remotePath, localPath, progress, maxBytes);
  mTransferTimeout = 0;
  // The option stays on the handle, so it is cleared here; otherwise later HEAD requests would run
  // under the document limit.
  if (mCurl != nullptr) curl_easy_setopt(mCurl, CURLOPT_TIMEOUT, 0L);
  return failure;
}

// Downloads with up to three attempts and then judges the HTTP status once. Only transfer errors
// are retried; an answer such as 404 completes the transfer and fails without another try. On
// every failure path the local file is deleted and the tracker reset, so a null return is the only
// case in which the file is meant to be used.
ErrorPtr HTTPConnection::GetFile(const std::string& remotePath, const std::string& localPath,
                                 IGetFileProgress* progress, uint64_t maxBytes) {
  // The pointer as the Windows "%p" writes it (hexadecimal digits only).
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (\"%s\", \"%s\", 0x%08" PRIXPTR ")",
            kGetFile, remotePath.c_str(), localPath.c_str(), reinterpret_cast<uintptr_t>(progress));
  constexpr int kAttempts = 3;
  ErrorPtr failure;
  int attempt = 1;
  for (; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      LogPrintf(kLogOkay, Log::DetailCategories(), "%s: Retrying after failed attempt %d",
                kGetFile, attempt - 1);
      // Counted before the new attempt, so it lands on the CDN that served the previous one.
      ++CurrentCdnRecord().retries;
      failure.reset();
    }
    failure = TryGetFile(remotePath, localPath, progress, maxBytes);
    if (!failure) break;
    ResetGetFileProgress(localPath, progress);
    // Another attempt would not help after a cancel or a failed write. These two return without
    // adding to the CDN's failure count.
    if (failure->code == ToCode(PatchResult::Cancelled) ||
        failure->code == ToCode(PatchResult::DiskFull))
      return failure;
  }
  if (failure) {
    // Prints kAttempts because `attempt` is already 4 once the loop has run out.
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed retrieving '%s' after %d attempts.",
              kGetFile, remotePath.c_str(), kAttempts);
    ++CurrentCdnRecord().failures;
    return failure;
  }
  // Reached only after a completed transfer, whose status the handle still holds. Every status
  // that does not count as existing becomes FileNotFound, with the number in the message.
  bool exists = false;
  long status = 0;
  if (DoesFileExistFromLastHeader(&exists, &status) < 0) {
    failure = MakeFailure(kGetFile,
                          "checking if file exists failed, while retrieving file:'" + remotePath + "'");
  } else if (!exists) {
    failure = MakeFailure(kGetFile,
                          "File not found, HTTP response code " + std::to_string(status) +
                              ", while retrieving file:'" + remotePath + "'.",
                          PatchResult::FileNotFound);
  } else {
    return nullptr;
  }
  LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed retrieving '%s' after %d attempts.",
            kGetFile, remotePath.c_str(), attempt);
  ++CurrentCdnRecord().failures;
  // The body of an error answer was written to the local file like any other, so it has to be
  // removed.
  ResetGetFileProgress(localPath, progress);
  return failure;
}

// --- free functions ---

bool UseSSL(bool defaultValue, const std::string& host) {
  // Reduces `host` to the bare name or address: "name:8080" becomes "name", and a bracketed IPv6
  // address loses its brackets and whatever follows them. An IPv6 address without brackets is cut
  // at its first colon, so it falls back to the default.
  std::string name;
  if (!host.empty() && host.front() == '[') {
    const size_t end = host.find(']');
    name = host.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else {
    name = host.substr(0, host.find(':'));
  }
  addrinfo hints{};
  // Makes getaddrinfo accept numeric addresses only; a host name fails at once, without a DNS
  // query, and gets the default.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  // Only a literal address counts: a DNS answer never switches TLS off.
  if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return defaultValue;
  const bool local = found != nullptr && (IsPrivateAddress(found->ai_addr) ||
                                          IsLoopbackAddress(found->ai_addr));
  // The address checks come first because ai_addr points into this list.
  freeaddrinfo(found);
  if (!local) return defaultValue;
  LogPrintf(kLogAlways, Log::KuxCategory() | kLogDbg,
            "%s: Local cache server discovered, disabling TLS: %s", kIsLocalCacheServer,
            host.c_str());
  return false;
}

// Percent-encodes every byte except letters, digits and - . / _ ~. The slash stays so that the
// path keeps its parts, while ? and # are encoded and cannot start a query or fragment. Text in
// UTF-8 is encoded byte by byte.
std::string EscapeUrlPath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '/' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first, then the low half: a space is 0x20, which gives digits 2 and 0 and so
      // %20.
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

// Sends one event per CDN record, with the numbers as text. Does nothing without records or
// without a context.
void ReportCdnMetrics(const CdnDataMap& metrics, TelemetryEventContext* context,
                      const std::string& operationType) {
  if (metrics.empty() || context == nullptr) return;
  // Made once per call, so the events of one operation carry the same id and can be matched up.
  const std::string uuid = FormatGuidBytes(CreateGuid());
  for (const auto& [key, record] : metrics) {
    TelemetryEventData fields;
    fields["name"] = record.name;
    fields["file_count"] = std::to_string(record.fileCount);
    fields["bytes_downloaded"] = std::to_string(record.bytesDownloaded);
    fields["downloaded_duration.milliseconds"] = std::to_string(record.durationMs);
    fields["file_size.minimum"] = std::to_string(record.minimumFileSize);
    fields["file_size.maximum"] = std::to_string(record.maximumFileSize);
    fields["retries"] = std::to_string(record.retries);
    fields["failures"] = std::to_string(record.failures);
    fields["uuid"] = uuid;
    fields["operation_type"] = operationType;
    context->SendEvent("patcher_cdn", fields);
  }
}

}  // namespace Kest::KUPS::Common

namespace Kest::KUPS::Patching {

// Gives back either a connection or a failure, not both. The connection borrows `headers` and
// `certificates`, so both have to outlive it.
HttpConnectionResult CreateHttpConnection(const std::string& host, const std::string& basePath,
                                          Common::HTTPHeaders* headers,
                                          const Common::SSLCertificates* certificates) {
  HttpConnectionResult result;
  auto connection =
      std::make_unique<Common::HTTPConnection>(result.failure, host, basePath, headers, certificates);
  // After a failure the half-made connection is destroyed on return, and the caller sees a null
  // pointer next to the cause.
  if (!result.failure) result.connection = std::move(connection);
  return result;
}

}  // namespace Kest::KUPS::Patching
