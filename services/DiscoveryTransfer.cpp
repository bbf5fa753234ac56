// The discovery client's registry requests: building them, setting up the
// libcurl handle, the back-off before a start, collecting the answer and
// taking a finished transfer apart.
#include <cstdio>
#include <string_view>

#include "foundation/Logger.h"
#include "foundation/StringUtil.h"
#include "net/RedirectRules.h"
#include "services/DiscoveryClient.h"

namespace Kest {
namespace {

constexpr const char* kUserAgentVersion = "0.4.1";
constexpr long kTimeoutSeconds = 30;       // connect and whole transfer
constexpr long kKeepAliveIdleSeconds = 60;
constexpr long kKeepAliveIntervalSeconds = 1;
constexpr int64_t kNanosecondsPerSecond = 1000000000;
// The registry's documents are small JSON; a decoded answer past this ends
// the transfer as a failed attempt.
constexpr size_t kMaxResponseBytes = 1 << 20;

// Blank, tab, newline, carriage return, form feed, vertical tab.
constexpr std::string_view kHeaderSpace = " \t\n\r\f\v";

}  // namespace

// Takes ownership of list and returns the owner of the extended one. If the append fails, libcurl
// leaves the old list intact and it is returned without the new header.
CurlHeaderList AppendCurlHeader(CurlHeaderList list, const std::string& header) {
  curl_slist* grown = curl_slist_append(list.get(), header.c_str());
  if (grown == nullptr) return list;
  // Appending to a non-empty list returns the same head pointer, so the old owner must let go or
  // the list would be freed twice.
  list.release();
  return CurlHeaderList(grown);
}

std::string DiscoveryClient::EscapeUrlComponent(const std::string& text) const {
  // Length 0 makes libcurl measure the text itself. The result is libcurl's allocation, hence
  // curl_free after the copy.
  char* escaped = curl_easy_escape(escapeHandle_, text.c_str(), 0);
  if (escaped == nullptr) return {};
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

void DiscoveryClient::SendRegister(const InstanceRegistration& registration) {
  const std::string base = CurrentServer();
  if (base.empty()) return;
  const DiscoveryInstance& instance = registration.instance;
  LogPrintf(kLogOkay, kLogGen | kLogNet, "DiscoveryClient: Registering application %s instance %s on %s",
            instance.app.c_str(), instance.hostName.c_str(), base.c_str());
  // Kept in transfer_ because the request finishes in a later ProgressTransfer call, when
  // registration is no longer at hand.
  transfer_.application = instance.app;
  transfer_.instanceId = instance.hostName;
  SendRequest(DiscoveryRequestKind::kRegister, base + "/apps/" + instance.app, "POST",
              BuildInstanceJson(instance),
              AppendCurlHeader(nullptr, "Content-Type: application/json"));
}

void DiscoveryClient::SendHeartbeat(const InstanceRegistration& registration) {
  const std::string base = CurrentServer();
  if (base.empty()) return;
  const DiscoveryInstance& instance = registration.instance;
  transfer_.application = instance.app;
  transfer_.instanceId = instance.hostName;
  // The status travels in the query and the PUT has no body, as in
  // ".../apps/shop/host1/status?value=UP". It is statusToReport that is sent, not the status
  // inside the instance.
  SendRequest(DiscoveryRequestKind::kHeartbeat,
              base + "/apps/" + instance.app + "/" + EscapeUrlComponent(instance.hostName) +
                  "/status?value=" + InstanceStatusName(registration.statusToReport),
              "PUT", {}, nullptr);
}

void DiscoveryClient::SendUnregister(const std::string& application,
                                     const std::string& instanceId) {
  const std::string base = CurrentServer();
  if (base.empty()) return;
  LogPrintf(kLogOkay, kLogGen | kLogNet, "DiscoveryClient: Unregistering application %s instance %s from %s",
            application.c_str(), instanceId.c_str(), base.c_str());
  SendRequest(DiscoveryRequestKind::kUnregister,
              base + "/apps/" + application + "/" + EscapeUrlComponent(instanceId), "DELETE", {},
              nullptr);
}

// Prepares the single transfer held in transfer_ and starts it, or leaves it waiting for its
// back-off. The previous handle must have been released, since t.easy is overwritten. libcurl
// receives pointers to transfer_ and its error buffer, so that object has to stay in place until
// the handle is gone.
void DiscoveryClient::SendRequest(DiscoveryRequestKind kind, const std::string& url,
                                  const char* method, std::string body, CurlHeaderList headers) {
  DiscoveryTransfer& t = transfer_;
  t.easy = curl_easy_init();
  t.errorBuffer[0] = '\0';
  CURL* easy = t.easy;
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorBuffer);
  // Redirects as the HTTP client follows them: http and https only, a bound
  // on hops, never from https to http (HeaderCallback, ProgressCallback).
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kRedirectProtocols);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // libcurl calls the progress function only when this is switched off, and refusing a redirect
  // depends on that call.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &DiscoveryClient::ProgressCallback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (!caFile_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_.c_str());
  // Makes a status of 400 or above a failed transfer, so ProgressTransfer takes the failure path
  // without checking the code itself.
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DiscoveryClient::BodyCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &DiscoveryClient::HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  // The asterisk matches every host, so proxies set in the environment are bypassed as well.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  t.kind = kind;
  t.url = url;

  const std::string_view verb = method;
  if (verb == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once; otherwise
    // libcurl would measure the body up to its first NUL.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (verb == "PUT") {
    // UPLOAD selects PUT, and the declared size of zero means there is no body to supply.
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (verb == "DELETE") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  t.method = method;
  t.body = std::move(body);

  const bool named = !options_.clientName.empty() && !options_.clientVersion.empty();
  // The client's part is added only when both name and version are set: "Game" and "1.2" give
  // "KestServiceDiscovery/0.4.1 Game/1.2".
  const std::string userAgent =
      named ? std::string("User-Agent: KestServiceDiscovery/") + kUserAgentVersion + " " +
                  options_.clientName + "/" + options_.clientVersion
            : std::string("User-Agent: KestServiceDiscovery/") + kUserAgentVersion;
  // libcurl does not copy this list, so t.headers owns it until ReleaseTransferHandle.
  t.headers = AppendCurlHeader(std::move(headers), userAgent);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers.get());

  // The callbacks append to these fields and TryStartTransfer reads started, so they are reset
  // before the transfer can begin.
  t.responseCode = 0;
  t.responseBody.clear();
  t.responseHeaders.clear();
  t.active = true;
  t.started = false;
  t.locationSeen = false;
  t.downgraded = false;

  // After three failures the wait is drawn from 0 to 8 whole seconds. A draw of 0, or no failures,
  // makes the request due at once, and the call below starts it.
  const int64_t delay = random_.BackoffSeconds(failureCount_);
  t.dueTime = Now() + delay * kNanosecondsPerSecond;
  if (!TryStartTransfer()) {
    // The division truncates, so a 4-second delay measured a moment later is logged as 3.
    LogPrintf(kLogOkay, kLogDbg | kLogXtr | kLogNet,
              "DiscoveryClient: Delaying %s request for %d seconds.", RequestKindName(kind),
              static_cast<int>((t.dueTime - Now()) / kNanosecondsPerSecond));
  }
}

bool DiscoveryClient::TryStartTransfer() {
  DiscoveryTransfer& t = transfer_;
  // Until the due time the handle stays outside the multi handle, so libcurl's 30-second limits do
  // not run during the back-off.
  if (Now() < t.dueTime) return t.started;
  curl_multi_add_handle(multi_, t.easy);
  t.started = true;
  LogPrintf(kLogOkay, kLogDbg | kLogXtr | kLogNet, "DiscoveryClient: Sending %s request: %s %s",
            RequestKindName(t.kind), t.method.c_str(), t.url.c_str());
  return true;
}

// The order matters: the handle leaves the multi handle before its cleanup, and the header list is
// freed last because the handle refers to it. A request still waiting for its back-off was never
// added, so there is nothing to remove.
void DiscoveryClient::ReleaseTransferHandle() {
  if (multi_ != nullptr && transfer_.started) curl_multi_remove_handle(multi_, transfer_.easy);
  curl_easy_cleanup(transfer_.easy);
  transfer_.easy = nullptr;
  transfer_.headers.reset();
}

// Never blocks on the network; it has to be called repeatedly, first to start a delayed request
// once due and then to move it along until no transfer is running.
void DiscoveryClient::ProgressTransfer() {
  DiscoveryTransfer& t = transfer_;
  if (!t.started && !TryStartTransfer()) return;
  int running = 0;
  curl_multi_perform(multi_, &running);
  t.active = running != 0;
  if (t.active) return;

  // Stands as the result if no completion message for this handle turns up, so a transfer without
  // a known outcome counts as failed.
  CURLcode code = CURLE_HTTP_RETURNED_ERROR;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == t.easy)
      code = message->data.result;
  }
  long responseCode = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &responseCode);
  t.responseCode = static_cast<int32_t>(responseCode);
  // A refused redirect ends as a callback abort, so libcurl's generic text is replaced by the
  // actual reason.
  if (t.downgraded) {
    std::snprintf(t.errorBuffer, sizeof t.errorBuffer, "%s", kRefusedDowngrade);
  }
  // Comes after the response code is read, because that needs the handle. The outcome handlers
  // then find easy null and work from what transfer_ has stored.
  ReleaseTransferHandle();
  if (code == CURLE_OK)
    OnTransferSucceeded();
  else
    OnTransferFailed(code);
}

size_t DiscoveryClient::BodyCallback(char* data, size_t size, size_t count, void* transfer) {
  const size_t length = size * count;
  DiscoveryTransfer& t = *static_cast<DiscoveryTransfer*>(transfer);
  // The stored body never exceeds the limit, so the subtraction cannot wrap as adding length to
  // the size might. With 1048000 bytes held, 576 more fit and 577 end the transfer.
  if (length > kMaxResponseBytes - t.responseBody.size()) {
    LogPrintf(kLogWarn, kLogDbg | kLogNet,
              "DiscoveryClient: The answer to the %s request %s %s is larger than %u bytes; "
              "ending the transfer.",
              RequestKindName(t.kind), t.method.c_str(), t.url.c_str(),
              static_cast<unsigned>(kMaxResponseBytes));
    return 0;  // CURLE_WRITE_ERROR: the request fails and is retried as any failure
  }
  t.responseBody.append(data, length);
  return length;
}

// Called after each read, before libcurl follows a redirect: a refused one
// ends the transfer (CURLE_ABORTED_BY_CALLBACK) before its target is
// connected.
int DiscoveryClient::ProgressCallback(void* transfer, curl_off_t, curl_off_t, curl_off_t,
                                      curl_off_t) {
  return static_cast<DiscoveryTransfer*>(transfer)->downgraded ? 1 : 0;
}

size_t DiscoveryClient::HeaderCallback(char* data, size_t size, size_t count, void* transfer) {
  const size_t length = size * count;
  DiscoveryTransfer& t = *static_cast<DiscoveryTransfer*>(transfer);
  // libcurl passes the line without a terminating NUL, so it is copied by length.
  const std::string line(data, length);
  if (line.starts_with("HTTP/")) t.locationSeen = false;  // the status line of a hop
  const size_t colon = line.find(':');
  // Status lines and the blank line closing the headers have no colon. They still return the full
  // length, as any other value would make libcurl abort.
  if (colon == std::string::npos) return length;
  std::string name;
  std::string value;
  TrimString(line.substr(0, colon), name, kHeaderSpace);
  ToLowerInPlace(name);
  TrimString(line.substr(colon + 1), value, kHeaderSpace);
  // libcurl follows the first Location of a redirect.
  if (name == "location" && !t.locationSeen) {
    t.locationSeen = true;
    long status = 0;
    char* current = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
    // At this point the handle still describes the hop that sent the header, so current is the
    // address being redirected from. The flag is only recorded here; ProgressCallback acts on it.
    t.downgraded = status >= 300 && status <= 399 && IsRedirectDowngrade(current, value.c_str());
  }
  auto& headers = t.responseHeaders;
  auto [it, inserted] = headers.try_emplace(std::move(name), value);
  // Names are lower-cased, so "A: 1" followed by "a: 2" is stored as "1, 2" under "a". Headers of
  // successive hops meet in the same map.
  if (!inserted) it->second += ", " + value;
  return length;
}

}  // namespace Kest
