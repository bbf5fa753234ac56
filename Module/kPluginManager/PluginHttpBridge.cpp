/*
 * Carries out the outbound HTTP requests of plugins. The slot function either queues a job and
 * waits until it has filled the plugin's record, or, given a completion callback and plugin API
 * 17.1.0 or later, copies the request, returns, and has a second job on the plugin's queue call
 * the completion. Both ways go through SendPluginHttpRequest, which checks the scheme, hands the
 * transfer to the HTTP client and waits for the reply. A response record owns its body and headers
 * until ReleasePluginHttpResponse frees them. A request the scheduler does not take or complete is
 * answered as refused.
 */
#include "Module/kPluginManager/PluginHttpBridge.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Module/kPluginManager/PluginBinding.h"
#include "Module/kPluginManager/PluginHostCallbacks.h"
#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "kClient/core/Dispatcher.h"
#include "kClient/core/ModuleHost.h"
#include "remoting/binding/PluginValues.h"
#include "remoting/server/RestRequestTarget.h"
#include "remoting/server/RestRoutes.h"
#include "services/TraceRecords.h"
#include "services/Tracing.h"

namespace Kest::Client {

// One asynchronous request between the slot, its job on the "internet"
// queue and the hand-back job on the plugin's queue.
struct PluginAsyncHttpRequest {
  // Runs when the last job holding the exchange lets go, at whatever stage the request ended.
  // After a hand-back the answer is all zero, so releasing it frees nothing the plugin now owns.
  ~PluginAsyncHttpRequest() {
    FreePluginHttpRequestCopy(copy);
    ReleasePluginHttpResponse(&answer);
  }

  PluginHttpRequest* copy = nullptr;  // host-owned; freed when the request ends
  PluginHttpResponse answer{};        // filled by the request job; handed over once
  // The plugin must keep this record valid until its completion is called. Between the slot's
  // return and the hand-back the host does not write to it.
  PluginHttpResponse* out = nullptr;  // the plugin's record, written by the hand-back
  std::shared_ptr<CallGuard> guard;   // the plugin's
};

namespace {

// Answers a blocking request whose job did not complete; the next text answers an asynchronous one
// that was never queued.
constexpr char kShuttingDown[] = "Shutting down";
constexpr char kSchedulerShuttingDown[] = "Scheduler shutting down";
// CURLcodes of TLS failures whose certificates are logged.
constexpr int32_t kSslConnectError = 35;
constexpr int32_t kPeerFailedVerification = 60;
constexpr int32_t kSslIssuerError = 83;
constexpr int32_t kSslInvalidCertStatus = 91;
// Not a TLS failure: it logs no certificates and only selects kPluginHttpTimedOut as the result.
constexpr int32_t kOperationTimedOut = 28;
// Longest texts of the certificate lines, as the log lines were first cut.
constexpr size_t kMaxNameText = 4095;
constexpr size_t kMaxTimeText = 63;
constexpr size_t kMaxPemText = 16383;
constexpr uint64_t kSslLogCategories = kLogGen | kLogNet;
// How long a waiter that is no dispatcher sleeps between looks.
constexpr auto kPlainThreadWaitStep = std::chrono::milliseconds(10);

std::string_view Text(const char* text) { return text != nullptr ? text : std::string_view(); }

std::string_view MethodName(int32_t method) {
  return HttpMethodName(static_cast<HttpMethod>(HttpMethodFromCode(static_cast<uint32_t>(method))));
}

// Replaces the body. The old one is freed first, so it must be null or host memory, and text must
// not point into it. If the copy fails, the length is 0, so it never describes a missing body.
void SetBody(PluginHttpResponse& out, std::string_view text) {
  FreeMemory(out.body);
  out.body = CopyPluginText(text);
  out.bodyLength = out.body != nullptr ? static_cast<uint32_t>(text.size()) : 0;
}

// Releasing zeroes the whole record, so release has to be set again before the refusal text is
// stored. Anything a job had already written is freed.
void Refuse(PluginHttpResponse& out, const char* text) {
  ReleasePluginHttpResponse(&out);
  out.release = &ReleasePluginHttpResponse;
  out.result = kPluginHttpRefused;
  SetBody(out, text);
}

void TraceResponse(Tracing& tracing, uint64_t id, const PluginHttpResponse& out) {
  tracing.AddExternalResponse(ExternalResponseRecord{
      Tracing::NowMicroseconds(), id, out.result, out.httpStatus, out.headerCount, out.bodyLength});
}

// The headers of a request record that are there to read.
uint32_t HeaderCount(const PluginHttpRequest& request) {
  // A count that comes with a null array is read as zero, so the loops over headers never touch a
  // null pointer.
  return request.headers != nullptr ? request.headerCount : 0;
}

// Makes a request that shares no url, header or body memory with the plugin's, since the plugin
// may drop its own once the slot returns. Only a failure to allocate the record itself gives null.
// A count or length is set only after its memory exists, so a partly filled copy can still be
// freed.
PluginHttpRequest* CopyRequest(const PluginHttpRequest& request) {
  auto* copy = static_cast<PluginHttpRequest*>(AllocateMemory(sizeof(PluginHttpRequest)));
  if (copy == nullptr) return nullptr;
  // Brings over the plain values, the completion and its context. The pointers copied along with
  // them still belong to the plugin and are each replaced below.
  std::memcpy(copy, &request, sizeof *copy);
  copy->url = request.url != nullptr ? CopyPluginText(request.url) : nullptr;
  copy->headers = nullptr;
  copy->headerCount = 0;
  if (const uint32_t count = HeaderCount(request); count != 0) {
    auto* headers = static_cast<PluginHeader*>(AllocateMemory(sizeof(PluginHeader) * count));
    if (headers != nullptr) {
      for (uint32_t i = 0; i < count; ++i) {
        headers[i].name = CopyPluginText(Text(request.headers[i].name));
        headers[i].value = CopyPluginText(Text(request.headers[i].value));
      }
      copy->headers = headers;
      copy->headerCount = count;
    }
  }
  copy->body = nullptr;
  copy->bodyLength = 0;
  // Copied by length and not as a C string, because a body may contain zero bytes.
  if (request.body != nullptr && request.bodyLength != 0) {
    copy->body = reinterpret_cast<const uint8_t*>(CopyPluginText(
        std::string_view(reinterpret_cast<const char*>(request.body), request.bodyLength)));
    if (copy->body != nullptr) copy->bodyLength = request.bodyLength;
  }
  return copy;
}

// What write puts into a memory BIO, cut to limit bytes.
template <typename Write>
std::string BioText(Write write, size_t limit) {
  // The data pointer leads into the BIO, so the text is copied out before BIO_free. If write does
  // not return 1, the size stays 0 and the result is empty. With a limit of 16383, a text of 20000
  // bytes keeps its first 16383.
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  char* data = nullptr;
  long size = 0;
  if (write(bio) == 1) size = BIO_get_mem_data(bio, &data);
  std::string text(data, size > 0 ? std::min(static_cast<size_t>(size), limit) : 0);
  BIO_free(bio);
  return text;
}

// The ASN.1 time as ASN1_TIME_print writes it.
std::string TimeText(const ASN1_TIME* time) {
  return BioText([time](BIO* bio) { return ASN1_TIME_print(bio, time); }, kMaxTimeText);
}

std::string PemText(X509* certificate) {
  return BioText([certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); },
                 kMaxPemText);
}

void LogName(const char* label, const X509_NAME* name) {
  if (name == nullptr) return;
  // With a buffer given, X509_NAME_oneline cuts the name to fit, including the final zero, and
  // leaves nothing to free.
  char buffer[kMaxNameText + 1];
  if (X509_NAME_oneline(name, buffer, sizeof buffer) == nullptr) return;
  LogPrintf(kLogOkay, kSslLogCategories, "  %s: %s", label, buffer);
}

void LogCertificate(X509* certificate) {
  LogName("Subject", X509_get_subject_name(certificate));
  LogName("Issuer", X509_get_issuer_name(certificate));
  // The get0 results belong to the certificate and are not freed. The BIGNUM and its hex text are
  // new objects, and each is freed in the block that made it.
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate)) {
    if (BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr)) {
      if (char* hex = BN_bn2hex(number)) {
        LogPrintf(kLogOkay, kSslLogCategories, "  Serial number: %s", hex);
        OPENSSL_free(hex);
      }
      BN_free(number);
    }
  }
  if (const ASN1_TIME* since = X509_get0_notBefore(certificate)) {
    LogPrintf(kLogOkay, kSslLogCategories, "  Valid since: %s", TimeText(since).c_str());
  }
  if (const ASN1_TIME* until = X509_get0_notAfter(certificate)) {
    LogPrintf(kLogOkay, kSslLogCategories, "  Valid until: %s", TimeText(until).c_str());
  }
  const std::string pem = PemText(certificate);
  if (!pem.empty()) LogPrintf(kLogOkay, kSslLogCategories, "%s", pem.c_str());
}

// A transfer between the bridge and the client's worker: the worker stores
// the response and wakes the waiting dispatcher.
struct Transfer {
  // Held by shared_ptr on both sides. The worker may still be in notify_all when the waiter has
  // seen finished and left, and a waiter unwound by a stop may leave before the worker is done.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;  // guarded by mutex
  // Written by the worker before finished becomes true and not touched by it afterwards.
  HttpClient::Response response;
};

// Taking the mutex for each look also makes the worker's writes to the response visible to the
// waiter.
bool Finished(Transfer& transfer) {
  std::lock_guard<std::mutex> lock(transfer.mutex);
  return transfer.finished;
}

// Ends the job's pause on every exit, a stop's unwinding included.
struct PauseScope {
  AppScheduler* scheduler = nullptr;  // null: no job was paused
  ~PauseScope() {
    if (scheduler != nullptr) scheduler->TraceJobResume();
  }
};

}  // namespace

// Frees the body and headers and then zeroes the record, so a second release finds only null
// pointers and does nothing. release is cleared too, and a record that is used again needs it set
// anew.
void ReleasePluginHttpResponse(PluginHttpResponse* response) {
  if (response == nullptr) return;
  FreeMemory(response->body);
  if (response->headers != nullptr) {
    for (uint32_t i = 0; i < response->headerCount; ++i) {
      FreeMemory(const_cast<char*>(response->headers[i].name));
      FreeMemory(const_cast<char*>(response->headers[i].value));
    }
    FreeMemory(response->headers);
  }
  std::memset(response, 0, sizeof *response);
}

// Only for records made by CopyRequest. The fields are const in the ABI, but in a copy they are
// host allocations, which is why the casts are valid here.
void FreePluginHttpRequestCopy(PluginHttpRequest* copy) {
  if (copy == nullptr) return;
  FreeMemory(const_cast<char*>(copy->url));
  FreeMemory(const_cast<uint8_t*>(copy->body));
  if (copy->headers != nullptr) {
    for (uint32_t i = 0; i < copy->headerCount; ++i) {
      FreeMemory(const_cast<char*>(copy->headers[i].name));
      FreeMemory(const_cast<char*>(copy->headers[i].value));
    }
    FreeMemory(const_cast<PluginHeader*>(copy->headers));
  }
  FreeMemory(copy);
}

// Writes to the log only for the four TLS codes above and returns for any other. Of the request it
// reads just the url, so the caller can pass a record with nothing else filled in.
void LogSslFailureCertificates(const HttpClient::Request& request,
                               const HttpClient::Response& response) {
  switch (response.curlCode) {
    case kSslConnectError:
    case kPeerFailedVerification:
    case kSslIssuerError:
    case kSslInvalidCertStatus:
      break;
    default:
      return;
  }
  if (response.certificates.empty()) {
    LogPrintf(kLogOkay, kSslLogCategories,
              "SSL failure in HTTP request %s: Zero certificates recorded", request.url.c_str());
    return;
  }
  LogPrintf(kLogOkay, kSslLogCategories, "SSL failure in HTTP request %s: %d certificates received",
            request.url.c_str(), static_cast<int>(response.certificates.size()));
  for (const std::shared_ptr<X509>& certificate : response.certificates) {
    // Null entries are skipped, although the count in the line above includes them.
    if (certificate != nullptr) LogCertificate(certificate.get());
  }
}

// count becomes nonzero only together with a valid array, so a failed allocation yields null and
// 0. The caller owns the array and each text in it.
PluginHeader* CopyPluginHeaders(const HttpClient::HeaderList& headers, uint32_t& count) {
  count = 0;
  if (headers.empty()) return nullptr;
  const auto size = static_cast<uint32_t>(headers.size());
  auto* copies = static_cast<PluginHeader*>(AllocateMemory(sizeof(PluginHeader) * size));
  if (copies == nullptr) return nullptr;
  for (uint32_t i = 0; i < size; ++i) {
    copies[i].name = CopyPluginText(headers[i].first);
    copies[i].value = CopyPluginText(headers[i].second);
  }
  count = size;
  return copies;
}

// Blocks the caller until the client has answered. A dispatcher waits by yielding to the scheduler
// and any other thread on the condition variable, looking again at least every 10 milliseconds.
HttpClient::Response PluginManagerAppModule::SendAndWaitForReply(HttpClient::Request send) {
  AppScheduler& scheduler = Host().Scheduler();
  const Dispatcher* dispatcher = scheduler.CurrentDispatcher();
  PauseScope pause;
  // Only a running job has a pause to trace. PauseScope gets its scheduler after the pause was
  // written, so the destructor resumes only what was really paused.
  if (scheduler.CurrentJob() != 0) {
    scheduler.TraceJobPause(Format("HTTP: %1 %2", send.method, send.url), 0);
    pause.scheduler = &scheduler;
  }
  // The worker hands the response over and wakes this dispatcher, so the
  // wait below ends as soon as the transfer does.
  auto transfer = std::make_shared<Transfer>();
  // Zero stands for a thread that is no dispatcher and needs no wake-up beyond the condition
  // variable.
  const int32_t waiter = dispatcher != nullptr ? dispatcher->id : 0;
  // Runs when the transfer completes. It stores the response and sets finished under the mutex,
  // and wakes the waiter only after that, so a woken dispatcher finds the flag set.
  send.onComplete = [transfer, &scheduler, waiter](HttpClient::Response& response) {
    {
      std::lock_guard<std::mutex> lock(transfer->mutex);
      transfer->response = std::move(response);
      transfer->finished = true;
    }
    transfer->done.notify_all();
    if (waiter != 0) scheduler.WakeDispatcher(waiter);
  };
  pluginHttpClient_->Send(std::move(send));
  if (dispatcher != nullptr) {
    while (!Finished(*transfer)) scheduler.Yield();
  } else {
    std::unique_lock<std::mutex> lock(transfer->mutex);
    while (!transfer->finished) transfer->done.wait_for(lock, kPlainThreadWaitStep);
  }
  // Read without the lock, because the worker is done with the response once finished is true.
  return std::move(transfer->response);
}

// Performs one request and writes the outcome to out, which the caller must have cleared and given
// its release function. On success out.result keeps its cleared value. Called from the request
// jobs of both the blocking and the asynchronous way.
void PluginManagerAppModule::SendPluginHttpRequest(const PluginHostCallbacks& callbacks,
                                                   PluginHttpResponse& out,
                                                   const PluginHttpRequest& request) {
  const PluginName& plugin = HostBindingOf(callbacks).Name();
  const std::string_view url = Text(request.url);
  if (request.url == nullptr || !(url.starts_with("http://") || url.starts_with("https://"))) {
    SetBody(out,
            Format("Plugin \"%1\" is trying to talk to a Uri with a non-HTTP(s) scheme: \"%2\".",
                   plugin.shortName, std::string(url)));
    out.result = kPluginHttpRefused;
    return;
  }
  HttpClient::Request send;
  send.method = MethodName(request.method);
  send.url = url;
  if (request.body != nullptr && request.bodyLength != 0) {
    send.body.assign(reinterpret_cast<const char*>(request.body), request.bodyLength);
  }
  const uint32_t headerCount = HeaderCount(request);
  send.headers.reserve(headerCount);
  for (uint32_t i = 0; i < headerCount; ++i) {
    send.headers.emplace_back(Text(request.headers[i].name), Text(request.headers[i].value));
  }
  send.timeoutSeconds = request.timeout;
  send.followRedirects = request.followRedirects != 0;

  // Kept for the certificate log, without its callbacks.
  HttpClient::Request logged;
  logged.url = send.url;
  HttpClient::Response response = SendAndWaitForReply(std::move(send));
  // Any HTTP status counts as an answer, even when ok is false: a 500 with a body reaches the
  // plugin as httpStatus 500 with that body. Only a transfer that brought no status goes on to the
  // failure part.
  if (response.ok || response.status != 0) {
    out.httpStatus = response.status;
    SetBody(out, response.body);
    uint32_t count = 0;
    out.headers = CopyPluginHeaders(response.headers, count);
    out.headerCount = count;
    return;
  }
  LogSslFailureCertificates(logged, response);
  // Code 28 becomes kPluginHttpTimedOut and any other, such as 35, kPluginHttpTransportFailure. In
  // both cases httpStatus stays 0 and the body holds the explanation.
  out.result =
      response.curlCode == kOperationTimedOut ? kPluginHttpTimedOut : kPluginHttpTransportFailure;
  SetBody(out, Format("Plugin \"%1\" couldn't talk to \"%2\" because: %3 - \"%4\".",
                      plugin.fullName, logged.url, response.curlCode, response.error));
}

// Queues the job that gives the finished answer to the plugin, on the plugin's own queue. The
// lambda holds a share of the exchange, which keeps the request copy and the answer alive until it
// has run.
void PluginManagerAppModule::DispatchHttpCompletion(
    const PluginHostCallbacks& callbacks, const std::shared_ptr<PluginAsyncHttpRequest>& exchange) {
  const std::string& plugin = HostBindingOf(callbacks).Name().shortName;
  const int32_t id = Host().Scheduler().QueueJob(
      plugin, WebQueueName, "Web async completion: " + plugin,
      [exchange] {
        // Open until the completion has returned. If the guard is already disabled, out is not
        // written and the answer is freed with the exchange.
        CallGuard::Scope scope(*exchange->guard);
        if (!scope.Active()) return;
        const PluginHttpCompletion completion = exchange->copy->completion;
        void* context = exchange->copy->completionContext;
        // Moves the answer: the plugin's record takes over the body and headers, and zeroing the
        // source leaves them a single owner. Without the memset the exchange's destructor would
        // free memory the plugin still uses.
        std::memcpy(exchange->out, &exchange->answer, sizeof exchange->answer);
        std::memset(&exchange->answer, 0, sizeof exchange->answer);
        completion(context, exchange->out);
      },
      AppScheduler::Now(), false, true);
  // Refused: the answer is released with the exchange, no completion.
  static_cast<void>(id);
}

void PluginHttpRequestCallback(PluginHostCallbacks* self, PluginHttpResponse* out,
                               const PluginHttpRequest* request) {
  if (self == nullptr || out == nullptr) return;
  // Overwrites the record without releasing it, so it may come in uninitialised. A plugin that
  // uses a record again must have released the earlier answer itself.
  std::memset(out, 0, sizeof *out);
  out->release = &ReleasePluginHttpResponse;
  // A null request is treated as an empty one. It has no completion, so it takes the blocking way,
  // and its null url is then refused by the scheme check.
  static const PluginHttpRequest kNoRequest{};
  const PluginHttpRequest& given = request != nullptr ? *request : kNoRequest;
  PluginManagerAppModule& module = HostModuleOf(*self);
  PluginBinding& binding = HostBindingOf(*self);
  Tracing& tracing = module.Host().GetTracing();
  AppScheduler& scheduler = module.Host().Scheduler();
  const std::string& plugin = binding.Name().shortName;
  // Both conditions are needed. A plugin with API version 17.0.5 gets the blocking way even if it
  // sets a completion, and the completion is then not called.
  const bool async =
      given.completion != nullptr && !binding.apiVersion.IsLessThan(SemanticVersion(17, 1, 0));
  // The same id goes into the request record and the response record, which ties the two together
  // in the trace.
  const uint64_t id = module.NextHttpRequestId();
  tracing.AddRequestRecord(ExternalRequestRecord{
      Tracing::NowMicroseconds(), id, binding.description.schedulerQueueId, given.method,
      std::string(Text(given.url)), HeaderCount(given), given.bodyLength,
      static_cast<uint32_t>(given.timeout), static_cast<uint8_t>(async ? 1 : 0)});

  if (!async) {
    const std::string jobName =
        Format("%1 %2", MethodName(given.method), std::string(Text(given.url)));
    // The job uses out and given directly, without copies, because this thread stays in the slot
    // and waits for it.
    const JobWaitResult result = QueueJobAndWait(
        scheduler, WebQueueName, plugin, jobName,
        [&module, self, out, &given] { module.SendPluginHttpRequest(*self, *out, given); }, false,
        true);
    if (result != JobWaitResult::kCompleted) Refuse(*out, kShuttingDown);
    TraceResponse(tracing, id, *out);
    return;
  }

  // Shared by the request job and then the hand-back job; whichever lets go last frees it.
  auto exchange = std::make_shared<PluginAsyncHttpRequest>();
  exchange->copy = CopyRequest(given);
  exchange->out = out;
  exchange->guard = binding.callGuard;
  const std::string jobName =
      Format("Async for %1: %2 %3", plugin, MethodName(given.method), std::string(Text(given.url)));
  int32_t queued = 0;
  if (exchange->copy != nullptr) {
    queued = scheduler.QueueJob(
        WebQueueName, plugin, jobName,
        [&module, self, exchange, &tracing, id] {
          // A plugin already unloaded gets nothing; its binding and table
          // outlive every job, so the transfer itself calls no plugin code.
          if (!exchange->guard->Enabled()) return;
          // Set on the answer itself, because the hand-back copies the whole record over out and
          // the plugin frees it through this pointer.
          exchange->answer.release = &ReleasePluginHttpResponse;
          module.SendPluginHttpRequest(*self, exchange->answer, *exchange->copy);
          // Has to come before the dispatch: the hand-back may run at once on another thread, and
          // it empties the answer.
          TraceResponse(tracing, id, exchange->answer);
          module.DispatchHttpCompletion(*self, exchange);
        },
        AppScheduler::Now(), false, false);
  }
  // From here on the jobs own the request. The hand-back may already have filled out and called
  // the completion, so nothing below may touch them.
  if (queued != 0) return;
  // Reached when the request could not be copied or its job was not queued. The response record
  // gets the result -1 and no status, headers or body, so the request does not stay open in the
  // trace.
  tracing.AddExternalResponse(ExternalResponseRecord{Tracing::NowMicroseconds(), id, -1, 0, 0, 0});
  exchange.reset();
  Refuse(*out, kSchedulerShuttingDown);
  // Called on the plugin's own thread before the slot returns, so a plugin must be ready for its
  // completion to run inside its call.
  given.completion(given.completionContext, out);
}

}  // namespace Kest::Client
