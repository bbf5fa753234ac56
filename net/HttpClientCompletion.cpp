// Transfer completion on the worker thread: libcurl's results into the
// response, release of a transfer's resources, and the hand-over to the
// futures or the completion callback.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "net/HttpClientImpl.h"

namespace Kest {

namespace {

// Turns finished libcurl transfers into responses and hands them to whoever waits for them.
// DrainCompleted reads the multi handle's queue; for each finished transfer FillResponse copies
// the results out of the easy handle, FinishTransfer releases the handle, lists and files, and
// CompleteTransfer fulfils the promises. That order matters: libcurl's results go with the easy
// handle, and the record in activeTransfers goes at the end of FinishTransfer. A transfer that
// fails during set-up enters at FinishTransfer, with its error text already in the response.
constexpr std::string_view kCertificatePrefix = "Cert:";

// The first parsable "Cert:" line of one certificate's info list; null when
// none parses.
X509* ReadCertificate(const curl_slist* lines) {
  for (; lines != nullptr; lines = lines->next) {
    const std::string_view line(lines->data);
    if (!line.starts_with(kCertificatePrefix)) continue;
    const std::string_view pem = line.substr(kCertificatePrefix.size());
    // The BIO reads the bytes in place without copying them, so it must be freed before the curl
    // list is.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) continue;
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Ownership passes to the caller; FillResponse puts the certificate into a shared_ptr that
    // releases it with X509_free.
    if (certificate != nullptr) return certificate;
  }
  return nullptr;
}

double TimeInfo(CURL* easy, CURLINFO info) {
  double seconds = 0;
  curl_easy_getinfo(easy, info, &seconds);
  return seconds;
}

uint64_t SizeInfo(CURL* easy, CURLINFO info) {
  curl_off_t bytes = 0;
  curl_easy_getinfo(easy, info, &bytes);
  // libcurl's count is signed: a negative one such as -1 becomes 0 here instead of a huge unsigned
  // number.
  return bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
}

}  // namespace

void HttpClient::Impl::DrainCompleted() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    ActiveTransfer* active = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &active);
    if (active == nullptr) continue;
    // The result is taken from the message first, because removing the easy handle from the multi
    // handle invalidates the message. FinishTransfer also destroys the record, so `active` must
    // not be used after it, and the place in activeTransfers is free when StartNextPending runs.
    FillResponse(*active, message->data.result);
    FinishTransfer(*active);
    StartNextPending();
  }
}

void HttpClient::Impl::FillResponse(ActiveTransfer& active, CURLcode result) {
  CURL* easy = active.easy;
  Response& response = active.response;
  response.curlCode = static_cast<int32_t>(result);
  // A failure text is set when one of the client's own checks ended the transfer; libcurl itself
  // would report just a general write error.
  if (active.failure.empty()) {
    response.error.assign(active.errorBuffer,
                          strnlen(active.errorBuffer, sizeof active.errorBuffer));
  } else {
    response.error = active.failure;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int32_t>(status);
  response.bytesUploaded = SizeInfo(easy, CURLINFO_SIZE_UPLOAD_T);
  response.bytesDownloaded = SizeInfo(easy, CURLINFO_SIZE_DOWNLOAD_T);
  response.nameLookupTime = TimeInfo(easy, CURLINFO_NAMELOOKUP_TIME);
  response.connectTime = TimeInfo(easy, CURLINFO_CONNECT_TIME);
  response.appConnectTime = TimeInfo(easy, CURLINFO_APPCONNECT_TIME);
  response.preTransferTime = TimeInfo(easy, CURLINFO_PRETRANSFER_TIME);
  response.startTransferTime = TimeInfo(easy, CURLINFO_STARTTRANSFER_TIME);
  response.totalTime = TimeInfo(easy, CURLINFO_TOTAL_TIME);
  response.redirectTime = TimeInfo(easy, CURLINFO_REDIRECT_TIME);
  // With followRedirects off, a 302 counts as ok; a 404 does not, although curlCode is 0 for both.
  // A connection that failed leaves the status at 0.
  response.ok = response.curlCode == 0 && response.status >= 200 && response.status <= 399;
  char* primaryIp = nullptr;
  // The string belongs to the easy handle and is gone after its cleanup, hence the copy.
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &primaryIp) == CURLE_OK && primaryIp != nullptr) {
    response.primaryIp = primaryIp;
  }
  curl_certinfo* chain = nullptr;
  if (options.certificateInfo && curl_easy_getinfo(easy, CURLINFO_CERTINFO, &chain) == CURLE_OK &&
      chain != nullptr && chain->num_of_certs > 0) {
    response.certificates.reserve(static_cast<size_t>(chain->num_of_certs));
    for (int i = 0; i < chain->num_of_certs; ++i) {
      if (X509* certificate = ReadCertificate(chain->certinfo[i])) {
        response.certificates.emplace_back(certificate, X509_free);
      }
    }
  }
}

void HttpClient::Impl::FinishTransfer(ActiveTransfer& active) {
  if (active.easy != nullptr) {
    // A handle must leave the multi handle before it is cleaned up. Paused transfers that never
    // started, and those that failed in set-up, were not added.
    if (active.inMulti) curl_multi_remove_handle(multi, active.easy);
    curl_easy_cleanup(active.easy);
    active.easy = nullptr;
    active.inMulti = false;
  }
  // The lists are freed after the easy handle, which refers to them without a copy of its own.
  curl_slist_free_all(active.headerList);
  curl_slist_free_all(active.foreignHeaderList);
  active.headerList = nullptr;
  active.foreignHeaderList = nullptr;
  if (active.uploadFile != nullptr) std::fclose(active.uploadFile);
  // Closing flushes the download, so the file is closed before the receiver learns that the
  // transfer is done.
  if (active.downloadFile != nullptr) std::fclose(active.downloadFile);
  active.uploadFile = nullptr;
  active.downloadFile = nullptr;
  // The erase destroys `active` together with its transfer, so the id is copied beforehand.
  const uint64_t id = active.transfer.id;
  CompleteTransfer(active.transfer, active.response);
  activeTransfers.erase(id);
}

void HttpClient::Impl::CompleteTransfer(Transfer& transfer, Response& response) {
  if (transfer.bodyPromise) {
    if (response.ok) {
      // The body is copied, not moved: onComplete or the response future still receives the whole
      // response below.
      transfer.bodyPromise->set_value(BodyResult(std::string(response.body)));
    } else if (response.curlCode != 0) {
      transfer.bodyPromise->set_value(
          BodyResult(Failure(response.curlCode,
                             "HTTP request failed with error code {#errorCode}: {error}",
                             response.curlCode, response.error)));
    } else {
      transfer.bodyPromise->set_value(
          BodyResult(Failure(response.status,
                             "HTTP request failed with response code {#responseCode}: {response}",
                             response.status, response.body)));
    }
  }
  if (transfer.request.onComplete) {
    transfer.request.onComplete(response);
    // The future becomes ready only after the callback has returned.
    transfer.responsePromise.set_value(Response());
  } else {
    transfer.responsePromise.set_value(std::move(response));
  }
}

// curlCode and status stay 0, so `cancelled` is what tells this outcome from a failed transfer.
HttpClient::Response HttpClient::Impl::CancelledResponse() {
  Response response;
  response.cancelled = true;
  response.error = HttpClientInternal::kCancelledText;
  return response;
}

}  // namespace Kest
