// Transfer set-up on the worker thread: the easy handle's options, where the
// bodies come from and go to, the header list, and the adapters through
// which libcurl reaches a request's callbacks.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "foundation/FatalReport.h"
#include "foundation/Format.h"
#include "foundation/StringUtil.h"
#include "net/HttpClientImpl.h"
#include "net/RedirectRules.h"
#include "net/TlsTrust.h"
#include "platform/Win32Error.h"

namespace Kest {

namespace {

using Active = HttpClient::ActiveTransfer;
using HttpClientInternal::kMaxBodyReservation;

// Prepares an easy handle for one request and serves libcurl's callbacks while it runs.
// StartTransfer creates the record in activeTransfers, then sets the options, opens the files,
// chooses the body source, the method and the header list, and adds the handle to the multi handle
// unless the transfer starts paused. The record's address is the user pointer of the callbacks,
// which use it to reach the request, the response and the counters. A callback that ends the
// transfer for a reason of the client's own leaves the text in `failure`, which later replaces
// libcurl's error. Set-up errors go straight into the response and through FinishTransfer.
constexpr const char* kUserAgent = "User-Agent: KestNetwork/1.0.0";
// With keep-alive on, an idle connection is probed after 60 seconds, then every second while no
// answer comes.
constexpr long kKeepIdleSeconds = 60;
constexpr long kKeepIntervalSeconds = 1;

bool IsHeaderSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The status of a status line ("HTTP/1.1 206 Partial Content"), or -1
// when the line is none.
int32_t StatusOfLine(std::string_view line) {
  // In "HTTP/1.1 206 Partial Content" the blank is at index 8, so the digits are at 9 to 11 and
  // the line needs at least 12 characters. "HTTP/2 200" has its blank at 6 and just reaches the 10
  // it needs. Working from the blank keeps the version's length out of it.
  if (line.substr(0, 5) != "HTTP/") return -1;
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return -1;
  int32_t status = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// A redirect's target, seen before libcurl follows it: never from https to
// http; once it leaves the origin of the request's URL, the rest of the
// transfer goes without the request's own headers. False ends the transfer.
bool CheckRedirect(Active& active, const std::string& location) {
  // The effective URL is that of the response now arriving, the base a relative Location is
  // resolved against.
  char* current = nullptr;
  curl_easy_getinfo(active.easy, CURLINFO_EFFECTIVE_URL, &current);
  if (IsRedirectDowngrade(current, location.c_str())) {
    active.failure = kRefusedDowngrade;
    return false;
  }
  // The comparison is with the request's own URL, not with the previous hop. Once the foreign list
  // exists it stays in force: after a redirect from one host to another, a redirect back to the
  // first does not bring the request's own headers back.
  if (active.foreignHeaderList != nullptr ||
      OriginOf(current, location.c_str()) ==
          OriginOf(active.transfer.request.url.c_str(), nullptr)) {
    return true;
  }
  // The full list is not freed here; FinishTransfer releases both once the easy handle is gone.
  active.foreignHeaderList = active.owner->MakeHeaderList(active.transfer.request, false);
  curl_easy_setopt(active.easy, CURLOPT_HTTPHEADER, active.foreignHeaderList);
  return true;
}

// libcurl calls this once for each header line, and a return value other than the line's length
// ends the transfer with curlCode 23. `atStatusLine` carries the position between calls, since one
// transfer can bring several responses: a 302 and the 200 after it each start with a status line
// and end with an empty one.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& active = *static_cast<Active*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (active.atStatusLine) {
    active.atStatusLine = false;
    active.locationSeen = false;
    const int32_t status = StatusOfLine(line);
    // A line that is no status line goes on as an ordinary header. This happens to trailers, which
    // arrive after the empty line that ended the headers.
    if (status >= 0) {
      active.currentStatus = status;
      if (active.transfer.request.onResponseStart) active.transfer.request.onResponseStart(status);
      return length;
    }
  }
  // The empty line ends a response's headers; the next line starts another.
  if (line == "\r\n" || line == "\n") {
    active.atStatusLine = true;
    return length;
  }
  // Only the first colon separates: "Date: 10:15:00" gives the name "date" and the value
  // "10:15:00".
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && IsHeaderSpace(value.back())) value.remove_suffix(1);
  while (!value.empty() && IsHeaderSpace(value.front())) value.remove_prefix(1);
  std::string name = ToLowerCopy(line.substr(0, colon));
  auto& request = active.transfer.request;
  // libcurl follows the first Location of a redirect.
  if (name == "location" && !active.locationSeen && request.followRedirects &&
      active.currentStatus >= 300 && active.currentStatus <= 399) {
    active.locationSeen = true;
    // Returning 0 differs from the line's length, so libcurl stops before it requests the refused
    // target.
    if (!CheckRedirect(active, std::string(value))) return 0;
  }
  if (request.onHeader) {
    request.onHeader(name, std::string(value));
  } else {
    active.response.headers.emplace_back(std::move(name), std::string(value));
  }
  return length;
}

// Receives body blocks after libcurl has decoded them. A download file takes precedence over
// onData, and the response body is the last choice. Returning fewer bytes than were offered ends
// the transfer with curlCode 23.
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto& active = *static_cast<Active*>(user);
  const size_t length = size * count;
  auto& request = active.transfer.request;
  if (active.downloadFile == nullptr && request.onData) {
    bool pause = false;
    if (!request.onData(data, length, pause)) return 0;
    if (pause) {
      // libcurl keeps the block and delivers it again after the resume, so nothing of it may count
      // as taken. The flag keeps the client's own record in step with libcurl's pause.
      active.transfer.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    return length;
  }
  // Counted after decoding: a small compressed answer may unpack to any size.
  if (length > request.maxBodyBytes - active.bodyBytes) {
    active.failure = Format("Response body larger than %1 bytes", request.maxBodyBytes);
    return 0;
  }
  // Only blocks that fit are added, so bodyBytes never passes maxBodyBytes and the subtraction
  // above cannot wrap. With a limit of 10 and 8 bytes taken, a block of 2 is accepted and a block
  // of 3 ends the transfer.
  active.bodyBytes += length;
  // A short write, as on a full disk, returns a smaller count, which libcurl treats as a write
  // error.
  if (active.downloadFile != nullptr) return std::fwrite(data, 1, length, active.downloadFile);
  std::string& body = active.response.body;
  // Memory is reserved once, before the first bytes. The announced length is just a hint: it is -1
  // when unknown and counts the encoded bytes. If 200 MiB are announced and maxBodyBytes is 1 MiB,
  // 1 MiB is reserved.
  if (body.empty()) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(active.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
            CURLE_OK &&
        announced > 0) {
      // A peer's announcement is not trusted with more than the cap.
      const auto cap = static_cast<uint64_t>(kMaxBodyReservation);
      body.reserve(std::min({static_cast<uint64_t>(announced), cap, request.maxBodyBytes}));
    }
  }
  body.append(data, length);
  return length;
}

// Maps the callback's `length` and `more` to libcurl's return values. 100 bytes with `more` set
// returns 100 and libcurl asks again; 0 bytes with `more` set pauses; with `more` false the bytes
// are the last ones. Returning 0 is libcurl's sign for the end of the body, so a wait for data
// must never be reported that way.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto& active = *static_cast<Active*>(user);
  auto& request = active.transfer.request;
  if (!request.onRead) return 0;
  size_t length = size * count;
  bool more = false;
  if (!request.onRead(buffer, length, more)) return CURL_READFUNC_ABORT;
  if (!more) {
    // The next read finds no callback and ends the upload.
    request.onRead = nullptr;
    return length;
  }
  if (length != 0) return length;
  active.transfer.paused = true;
  return CURL_READFUNC_PAUSE;
}

// No test for an empty callback is needed: SetBodies installs this adapter only when onSeek is
// set.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto& active = *static_cast<Active*>(user);
  return active.transfer.request.onSeek(static_cast<int64_t>(offset), origin)
             ? CURL_SEEKFUNC_OK
             : CURL_SEEKFUNC_FAIL;
}

int OnProgress(void* user, curl_off_t downloadTotal, curl_off_t downloaded,
               curl_off_t uploadTotal, curl_off_t uploaded) {
  auto& active = *static_cast<Active*>(user);
  // libcurl reads 0 as "go on" and another value as a request to abort, the reverse of the
  // callback's bool. SetOptions installs this only with onProgress set.
  return active.transfer.request.onProgress(downloadTotal, downloaded, uploadTotal, uploaded) ? 0
                                                                                              : 1;
}

int OnSocketOption(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  auto& active = *static_cast<Active*>(user);
  return active.transfer.request.onSocket(socket) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // Headers and transferred data come through the same libcurl callback and are dropped here. The
  // text has no terminating null, so its size goes along, and it is valid only during the call.
  if (type != CURLINFO_TEXT) return 0;
  auto& active = *static_cast<Active*>(user);
  active.transfer.request.onDebug(std::string_view(data, size));
  return 0;
}

// Verifies the peer's chain as OpenSSL would; when that fails, keeps the
// certificates the peer sent, which libcurl records only for a handshake
// that succeeds.
int VerifyAndRecordFailedChain(X509_STORE_CTX* context, void* user) {
  // This callback takes the place of OpenSSL's own chain check, so it must run that check itself
  // and return its result; otherwise nothing would verify the chain.
  const int verified = X509_verify_cert(context);
  if (verified > 0) return verified;
  auto& active = *static_cast<Active*>(user);
  // A transfer can make several handshakes, for instance across redirects; only the chain of the
  // latest failed one is kept.
  active.response.certificates.clear();
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(context);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* certificate = sk_X509_value(sent, i);
    // The stack and its certificates belong to the verification context. The added reference lets
    // them outlive it, and the shared_ptr gives that reference back.
    if (certificate != nullptr && X509_up_ref(certificate) == 1) {
      active.response.certificates.emplace_back(certificate, X509_free);
    }
  }
  return verified;
}

// What the client's options trust.
TlsTrust TrustOf(const HttpClient::Options& options) {
  // Both the easy handle's options and the TLS context callback take their settings from here, so
  // the two cannot disagree.
  TlsTrust trust;
  trust.verifyPeer = options.verifyPeer;
  trust.bundlePath = options.caBundlePath.c_str();
  trust.certificates = options.extraCaCertificates;
  return trust;
}

// libcurl calls this for a new TLS context, before the handshake, with the chance to add what its
// options do not cover. An error returned here makes the connection fail.
CURLcode OnSslContext(CURL*, void* context, void* user) {
  auto& active = *static_cast<Active*>(user);
  const HttpClient::Options& options = active.owner->options;
  auto* sslContext = static_cast<SSL_CTX*>(context);
  if (options.certificateInfo && options.verifyPeer) {
    SSL_CTX_set_cert_verify_callback(sslContext, &VerifyAndRecordFailedChain, &active);
  }
  if (options.clientKey != nullptr) SSL_CTX_use_PrivateKey(sslContext, options.clientKey);
  if (options.clientCertificate != nullptr) {
    SSL_CTX_use_certificate(sslContext, options.clientCertificate);
  }
  return AddTlsTrust(sslContext, TrustOf(options)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

bool SameName(std::string_view name, std::string_view wanted) {
  // Only `name` is lower-cased, so `wanted` must be given in lower case: "Accept" matches
  // "accept", but nothing matches "Accept" as the wanted name.
  return name.size() == wanted.size() &&
         std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
           return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(a))) ==
                  static_cast<unsigned char>(b);
         });
}

}  // namespace

size_t HttpClientInternal::OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  return OnHeader(data, size, count, user);
}

HttpClient::ActiveTransfer* HttpClient::Impl::StartTransfer(Transfer&& transfer) {
  const uint64_t id = transfer.id;
  // Elements of an unordered_map keep their address when the table grows, so the pointers given to
  // libcurl stay valid until the erase in FinishTransfer.
  ActiveTransfer& active = activeTransfers.try_emplace(id).first->second;
  active.owner = this;
  // The request is moved to its final place before set-up starts, because libcurl is given
  // pointers into it.
  active.transfer = std::move(transfer);
  active.easy = curl_easy_init();
  if (active.easy == nullptr) {
    active.response.error = "curl_easy_init failed";
    FinishTransfer(active);
    return nullptr;
  }
  SetOptions(active);
  if (!OpenFiles(active)) {
    FinishTransfer(active);
    return nullptr;
  }
  SetBodies(active);
  const Request& request = active.transfer.request;
  if (request.onSocket) {
    curl_easy_setopt(active.easy, CURLOPT_SOCKOPTFUNCTION, OnSocketOption);
    curl_easy_setopt(active.easy, CURLOPT_SOCKOPTDATA, &active);
  }
  // The method comes after SetBodies, since the body options select one of their own: POSTFIELDS
  // implies POST and UPLOAD implies PUT. CUSTOMREQUEST then replaces just the method's text and
  // leaves the body handling alone, so a "PATCH" with a body is sent as POST data under the name
  // PATCH.
  if (request.method == "GET") {
    curl_easy_setopt(active.easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(active.easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(active.easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  BuildHeaderList(active);
  // libcurl cannot pause a handle before it has a connection: a transfer
  // that starts paused waits outside the multi handle until resumed.
  if (active.transfer.paused) return &active;
  if (curl_multi_add_handle(multi, active.easy) != CURLM_OK) {
    active.response.error = "curl_multi_add_handle failed";
    FinishTransfer(active);
    return nullptr;
  }
  // Set only once the add has succeeded, so that FinishTransfer does not remove a handle the multi
  // handle never held.
  active.inMulti = true;
  return &active;
}

void HttpClient::Impl::SetOptions(ActiveTransfer& active) {
  CURL* easy = active.easy;
  const Request& request = active.transfer.request;
  // DrainCompleted gets from a finished easy handle back to its record through this pointer.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &active);
  // libcurl writes into this buffer during the whole transfer; it is part of the record and so
  // lives as long as the handle.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, active.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  // What this client fetches may be code: a redirect may not lead to another
  // scheme (file://, ...), nor on forever.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kRedirectProtocols);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // An HTTP error status is not a libcurl failure here: the body of a 404 is still received, and
  // Get puts it into its failure text.
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &active);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &active);
  if (request.onProgress) {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &active);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.onDebug) {
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &active);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, request.tcpKeepAlive ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepIdleSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepIntervalSeconds);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectTimeoutSeconds));
  // Both options set the same libcurl value and the later call wins, so the order counts: 30
  // seconds followed by 250 ms gives 250 ms, while -1 leaves the 30 seconds.
  if (request.connectTimeoutMs >= 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(request.timeoutSeconds));
  // The asterisk matches every host, so proxies named by environment variables are not used
  // either.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  SetTlsTrustOptions(easy, TrustOf(options));
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, request.forbidReuse ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   options.preferHttp2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                       : static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_TCP_FASTOPEN, 0L);
  // The list is shared by the client's transfers and belongs to Impl, so FinishTransfer leaves it
  // alone.
  if (resolveList != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolveList);
  if (request.acceptEncoding) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (options.certificateInfo) curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
  if (request.maxReceiveBytesPerSecond != 0) {
    curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(request.maxReceiveBytesPerSecond));
  }
  // libcurl needs both the rate and the duration; with either at 0 the check stays off.
  if (request.lowSpeedBytesPerSecond != 0 && request.lowSpeedTimeSeconds != 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.lowSpeedBytesPerSecond));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.lowSpeedTimeSeconds));
  }
  if (request.maxSendBytesPerSecond != 0) {
    curl_easy_setopt(easy, CURLOPT_MAX_SEND_SPEED_LARGE,
                     static_cast<curl_off_t>(request.maxSendBytesPerSecond));
  }
  if (request.uploadBufferSize != 0) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(request.uploadBufferSize));
  }
  if (request.downloadBufferSize != 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(request.downloadBufferSize));
  }
  if (!request.userName.empty() && !request.password.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.userName.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.password.c_str());
  }
}

bool HttpClient::Impl::OpenFiles(ActiveTransfer& active) {
  const Request& request = active.transfer.request;
  // errno is converted first, before another call can change it. libcurl has not run yet, so its
  // error buffer serves as scratch space, and the text goes directly into the response because
  // FillResponse is skipped for set-up failures.
  auto fail = [&active](const char* pattern) {
    Platform::SetLastErrorFromErrno();
    GetLastErrorText(active.errorBuffer, sizeof active.errorBuffer);
    FormatInto(active.response.error, pattern, active.errorBuffer);
    return false;
  };
  if (!request.downloadFilePath.empty()) {
    active.downloadFile = std::fopen(request.downloadFilePath.c_str(), "wbe");
    if (active.downloadFile == nullptr) return fail("Error opening download file: %1");
  }
  // The file too is written here, so that its size is bounded.
  curl_easy_setopt(active.easy, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(active.easy, CURLOPT_WRITEDATA, &active);
  // onRead takes precedence over an upload file, which is then not even opened.
  if (!request.onRead && !request.uploadFilePath.empty()) {
    active.uploadFile = std::fopen(request.uploadFilePath.c_str(), "rbe");
    if (active.uploadFile == nullptr) return fail("Error opening upload file: %1");
  }
  return true;
}

// Chooses a single body source, in the order onRead, upload file, `body`. With onRead no size is
// announced, because it is not known in advance.
void HttpClient::Impl::SetBodies(ActiveTransfer& active) {
  CURL* easy = active.easy;
  const Request& request = active.transfer.request;
  if (request.onRead) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &active);
    if (request.onSeek) {
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, OnSeek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &active);
    }
  } else if (active.uploadFile != nullptr) {
    // The size is found by seeking to the end; without the rewind the upload would start there and
    // send nothing.
    std::fseek(active.uploadFile, 0, SEEK_END);
    const curl_off_t size = ftello(active.uploadFile);
    std::rewind(active.uploadFile);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
    // With no read function set, libcurl reads from this FILE itself with fread.
    curl_easy_setopt(easy, CURLOPT_READDATA, active.uploadFile);
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // The explicit size lets a body contain null bytes. An empty POST or PUT comes here too and
    // announces a length of 0.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // libcurl does not copy the body; the string stays unchanged in the record until the handle is
    // cleaned up.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
  }
}

curl_slist* HttpClient::Impl::MakeHeaderList(const Request& request, bool withOwnHeaders) const {
  curl_slist* list = nullptr;
  bool hasAccept = false;
  bool hasExpect = false;
  bool hasUserAgent = false;
  std::string line;
  auto append = [&](const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
      // The flags cover only headers that are really added. If Accept is among the request's own
      // headers, the list built without those gets the client's default Accept instead.
      hasAccept = hasAccept || SameName(name, "accept");
      hasExpect = hasExpect || SameName(name, "expect");
      hasUserAgent = hasUserAgent || SameName(name, "user-agent");
      line.assign(name).append(": ").append(value);
      // libcurl copies the text, so `line` can be reused for the next header.
      list = curl_slist_append(list, line.c_str());
    }
  };
  append(request.protocolHeaders);
  if (withOwnHeaders) append(request.headers);
  if (!hasAccept) {
    line.assign("Accept: ").append(options.defaultAccept);
    list = curl_slist_append(list, line.c_str());
  }
  if (!hasExpect && (request.method == "PUT" || request.method == "POST")) {
    // A header without a value tells libcurl to leave out its own, so a large body is sent without
    // waiting for a 100 Continue.
    list = curl_slist_append(list, "Expect: ");
  }
  if (!hasUserAgent) {
    if (!options.appName.empty() && !options.appVersion.empty()) {
      // An appName of "App" and an appVersion of "2.1" give "User-Agent: KestNetwork/1.0.0
      // App/2.1"; if either is empty, the base text is sent alone.
      line = Format("%1 %2/%3", kUserAgent, options.appName, options.appVersion);
      list = curl_slist_append(list, line.c_str());
    } else {
      list = curl_slist_append(list, kUserAgent);
    }
  }
  return list;
}

void HttpClient::Impl::BuildHeaderList(ActiveTransfer& active) {
  active.headerList = MakeHeaderList(active.transfer.request, true);
  // The option stores only the pointer, so the record keeps the list until FinishTransfer.
  curl_easy_setopt(active.easy, CURLOPT_HTTPHEADER, active.headerList);
}

}  // namespace Kest
