// The client object, its command queue and its worker thread.
#include "net/HttpClient.h"

#include <algorithm>

#include "foundation/Logger.h"
#include "net/HttpClientImpl.h"

namespace Kest {

using HttpClientInternal::kMaxActiveTransfers;

HttpClient::Impl::Impl(const Options& clientOptions) : options(clientOptions) {}

// The option can lower the limit but not raise it above kMaxActiveTransfers.
uint32_t HttpClient::Impl::ActiveLimit() const {
  return std::min(options.maxActiveTransfers, kMaxActiveTransfers);
}

HttpClient::HttpClient(const Options& options) : impl_(std::make_unique<Impl>(options)) {
  for (const std::string& entry : options.resolveEntries) {
    impl_->resolveList = curl_slist_append(impl_->resolveList, entry.c_str());
  }
  impl_->RenewWakeSocket();
  // The worker gets the bare Impl pointer, which stays valid because the destructor joins the
  // thread before impl_ is destroyed.
  Impl* impl = impl_.get();
  impl_->worker = Thread::Start([impl] { impl->RunWorker(); }, ThreadName("HttpClient"));
  if (!impl_->worker) {
    std::lock_guard<std::mutex> lock(impl_->queueMutex);
    // Without a worker nobody would empty the queue. Setting this makes Enqueue answer commands on
    // the caller's thread, so futures still complete and Cancel does not hang.
    impl_->workerEnded = true;
  }
}

HttpClient::~HttpClient() {
  // The flag is set before the wake so that the worker finds it when its poll returns. The resolve
  // list is freed after the join, when no transfer can use it any more.
  impl_->stopRequested.exchange(true);
  impl_->WakeWorker();
  if (impl_->worker) impl_->worker->Join();
  curl_slist_free_all(impl_->resolveList);
  impl_->resolveList = nullptr;
}

HttpClient::SendResult HttpClient::Send(Request&& request) {
  Transfer transfer;
  transfer.request = std::move(request);
  transfer.paused = transfer.request.startPaused;
  return impl_->QueueStart(std::move(transfer));
}

HttpClient::SendResult HttpClient::Send(const Request& request) {
  return Send(Request(request));
}

std::future<HttpClient::BodyResult> HttpClient::Get(const std::string& url,
                                                     const HeaderList& headers) {
  Transfer transfer;
  transfer.request.method = "GET";
  transfer.request.url = url;
  transfer.request.headers = headers;
  transfer.bodyPromise.emplace();
  // The future has to be taken before the transfer is moved into the queue. The SendResult is
  // dropped, so the caller gets no request id and cannot pause or cancel this request.
  std::future<BodyResult> body = transfer.bodyPromise->get_future();
  impl_->QueueStart(std::move(transfer));
  return body;
}

void HttpClient::Pause(uint64_t requestId) {
  Command command;
  command.kind = CommandKind::Pause;
  command.transfer.id = requestId;
  impl_->Enqueue(std::move(command));
}

void HttpClient::Resume(uint64_t requestId) {
  Command command;
  command.kind = CommandKind::Resume;
  command.transfer.id = requestId;
  impl_->Enqueue(std::move(command));
}

// Blocks until the command is answered, which also happens for an unknown id or after the worker
// has ended. Do not call it on the running worker thread: that thread would wait for a command
// only it can process.
void HttpClient::Cancel(uint64_t requestId) {
  Command command;
  command.kind = CommandKind::Cancel;
  command.transfer.id = requestId;
  std::future<void> done = command.cancelDone.emplace().get_future();
  impl_->Enqueue(std::move(command));
  done.wait();
}

HttpClient::SendResult HttpClient::Impl::QueueStart(Transfer&& transfer) {
  SendResult result;
  result.requestId = nextRequestId.fetch_add(1);
  transfer.id = result.requestId;
  // Taken while the promise is still here; the transfer moves into the command next, and the
  // worker may complete it before this function returns.
  result.response = transfer.responsePromise.get_future();
  Command command;
  command.kind = CommandKind::Start;
  command.transfer = std::move(transfer);
  Enqueue(std::move(command));
  return result;
}

void HttpClient::Impl::Enqueue(Command&& command) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // ShutdownWorker sets workerEnded under the same lock with which it takes the last commands. A
    // command is therefore either in that last batch or answered below, and none is left without
    // an answer.
    if (!workerEnded) {
      commandQueue.push_back(std::move(command));
      queued = true;
    }
  }
  if (queued) {
    WakeWorker();
    return;
  }
  // The worker has ended: the command is answered here, as the worker's
  // shutdown answers the commands it finds queued.
  AnswerUnprocessed(command);
}

void HttpClient::Impl::AnswerUnprocessed(Command& command) {
  if (command.kind == CommandKind::Start) {
    Response response = CancelledResponse();
    CompleteTransfer(command.transfer, response);
  }
  // Runs for each kind of command, but only Cancel fills cancelDone. Pause and Resume need no
  // answer and are dropped.
  if (command.cancelDone) command.cancelDone->set_value();
}

void HttpClient::Impl::WakeWorker() {
  std::lock_guard<std::mutex> lock(wakeMutex);
  // The flag remembers a wake that comes before the worker has published its handle. Holding the
  // mutex across the call keeps ShutdownWorker from cleaning the handle up in between.
  wakePending = true;
  if (wakeHandle != nullptr) curl_multi_wakeup(wakeHandle);
}

// Only clears the flag; no socket is touched.
void HttpClient::Impl::RenewWakeSocket() {
  std::lock_guard<std::mutex> lock(wakeMutex);
  wakePending = false;
}

void HttpClient::Impl::RunWorker() {
  const CURLcode initialized = curl_global_init(CURL_GLOBAL_ALL);
  if (initialized != CURLE_OK) {
    LogPrintf(kLogError, kLogDbg | kLogNet,
              "HttpClient: Failed to initialize libcurl. curl_global_init returned: %d",
              static_cast<int>(initialized));
    ShutdownWorker();
    return;
  }
  multi = curl_multi_init();
  if (multi == nullptr) {
    LogPrintf(kLogError, kLogDbg | kLogNet, "HttpClient: curl_multi_init failed");
    ShutdownWorker();
    // ShutdownWorker skips the global cleanup when multi is null, so the successful
    // curl_global_init is balanced here.
    curl_global_cleanup();
    return;
  }
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(options.maxHostConnections));
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    wakeHandle = multi;
    // Commands queued before the handle existed could not wake it.
    if (wakePending) curl_multi_wakeup(multi);
  }
  const long floorMs = std::max<long>(options.minWaitMs, HttpClientInternal::kMinWaitFloorMs);
  const char* failure = nullptr;
  CURLMcode code = CURLM_OK;
  for (;;) {
    int running = 0;
    // The exchange consumes the forced failure, so it applies to a single pass.
    code = failNextMultiCall.exchange(false) ? CURLM_INTERNAL_ERROR
                                             : curl_multi_perform(multi, &running);
    if (code != CURLM_OK && code != CURLM_CALL_MULTI_PERFORM) {
      failure = "HttpClient: curl_multi_perform returned %d";
      break;
    }
    DrainCompleted();
    long suggestion = -1;
    curl_multi_timeout(multi, &suggestion);
    // libcurl suggests -1 when it has no timer; that, like 0, ends up as floorMs. Long suggestions
    // are cut to kWaitCapMs, and the floor is applied last, so it wins over both.
    const long waitMs = std::max(std::min(suggestion, HttpClientInternal::kWaitCapMs), floorMs);
    code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    if (code != CURLM_OK) {
      failure = "HttpClient: curl_multi_wait returned %d";
      break;
    }
    // Tested before the commands, so those still queued at a stop are answered as cancelled
    // instead of being started.
    if (stopRequested.load()) {
      ShutdownWorker();
      return;
    }
    bool pending = false;
    {
      std::lock_guard<std::mutex> lock(wakeMutex);
      pending = wakePending;
    }
    if (pending) {
      // The flag is cleared before the queue is taken. A command arriving after the swap sets it
      // again and is seen on the next pass; clearing it afterwards could wipe out that wake and
      // leave the command waiting.
      RenewWakeSocket();
      ProcessCommands();
    }
  }
  LogPrintf(kLogError, kLogDbg | kLogNet, failure, static_cast<int>(code));
  ShutdownWorker();
}

void HttpClient::Impl::ProcessCommands() {
  std::deque<Command> batch;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // Swapping keeps the lock short and lets the commands run without it. They run in queue order,
    // so a Pause sent after its Start finds the transfer.
    batch.swap(commandQueue);
  }
  for (Command& command : batch) RunCommand(command);
}

void HttpClient::Impl::RunCommand(Command& command) {
  // Read first, because the Start case moves the transfer away.
  const uint64_t id = command.transfer.id;
  switch (command.kind) {
    case CommandKind::Start:
      if (activeTransfers.size() < ActiveLimit()) {
        StartTransfer(std::move(command.transfer));
      } else {
        pendingTransfers.emplace(id, std::move(command.transfer));
      }
      break;
    case CommandKind::Pause:
      PauseTransfer(id);
      break;
    case CommandKind::Resume:
      ResumeTransfer(id);
      break;
    case CommandKind::Cancel:
      CancelTransfer(id);
      if (command.cancelDone) command.cancelDone->set_value();
      break;
  }
}

void HttpClient::Impl::PauseTransfer(uint64_t id) {
  if (auto found = activeTransfers.find(id); found != activeTransfers.end()) {
    ActiveTransfer& active = found->second;
    active.transfer.paused = true;
    // A paused transfer stays in activeTransfers and still counts towards ActiveLimit.
    if (active.inMulti && curl_easy_pause(active.easy, CURLPAUSE_ALL) == CURLE_BAD_FUNCTION_ARGUMENT) {
      // No connection yet, so libcurl cannot pause it: it waits outside the
      // multi handle, keeping its slot, until resumed.
      curl_multi_remove_handle(multi, active.easy);
      active.inMulti = false;
    }
  } else if (auto waiting = pendingTransfers.find(id); waiting != pendingTransfers.end()) {
    waiting->second.paused = true;
  }
}

void HttpClient::Impl::ResumeTransfer(uint64_t id) {
  if (auto found = activeTransfers.find(id); found != activeTransfers.end()) {
    ActiveTransfer& active = found->second;
    active.transfer.paused = false;
    if (active.inMulti) {
      curl_easy_pause(active.easy, CURLPAUSE_CONT);
    } else if (curl_multi_add_handle(multi, active.easy) == CURLM_OK) {
      active.inMulti = true;
    } else {
      active.response.error = "curl_multi_add_handle failed";
      FinishTransfer(active);
      StartNextPending();
    }
  } else if (auto waiting = pendingTransfers.find(id); waiting != pendingTransfers.end()) {
    waiting->second.paused = false;
  }
}

void HttpClient::Impl::CancelTransfer(uint64_t id) {
  if (auto found = activeTransfers.find(id); found != activeTransfers.end()) {
    ActiveTransfer& active = found->second;
    // Filled in before FinishTransfer, which ends the transfer with this response. An id found in
    // neither container is ignored, as for a request that has already ended.
    active.response.cancelled = true;
    active.response.error = HttpClientInternal::kCancelledText;
    FinishTransfer(active);
    StartNextPending();
  } else if (auto waiting = pendingTransfers.find(id); waiting != pendingTransfers.end()) {
    Response response = CancelledResponse();
    CompleteTransfer(waiting->second, response);
    pendingTransfers.erase(waiting);
  }
}

void HttpClient::Impl::StartNextPending() {
  // A transfer started only to be cancelled would still open its files.
  if (shuttingDown) return;
  while (!pendingTransfers.empty()) {
    auto next = pendingTransfers.extract(pendingTransfers.begin());
    // A null result means this one did not start, so the next is tried; otherwise the free slot
    // would stay unused while others wait.
    if (StartTransfer(std::move(next.mapped())) != nullptr) return;
  }
}

void HttpClient::Impl::ShutdownWorker() {
  // Must come first: CancelTransfer calls StartNextPending, which would otherwise start waiting
  // transfers in the middle of the shutdown.
  shuttingDown = true;
  std::vector<uint64_t> ids;
  ids.reserve(activeTransfers.size() + pendingTransfers.size());
  for (const auto& entry : activeTransfers) ids.push_back(entry.first);
  for (const auto& entry : pendingTransfers) ids.push_back(entry.first);
  // Works on copied ids because CancelTransfer erases entries, which would invalidate an iterator
  // over the container.
  for (uint64_t id : ids) CancelTransfer(id);
  std::deque<Command> queued;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    queued.swap(commandQueue);
    workerEnded = true;
  }
  for (Command& command : queued) AnswerUnprocessed(command);
  if (multi != nullptr) {
    {
      std::lock_guard<std::mutex> lock(wakeMutex);
      // Cleared under the mutex before the cleanup, so a late WakeWorker finds null and not a
      // freed handle.
      wakeHandle = nullptr;
    }
    curl_multi_cleanup(multi);
    multi = nullptr;
    curl_global_cleanup();
  }
}

void ForceHttpClientMultiFailure(HttpClient& client) {
  // Stored before the wake, so the loop meets it at its next curl_multi_perform step. The worker
  // then shuts down, and later requests are answered as cancelled.
  client.impl_->failNextMultiCall.store(true);
  client.impl_->WakeWorker();
}

}  // namespace Kest
