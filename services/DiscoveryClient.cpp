/*
 * Drives the registry client by small update steps, run by the worker thread and by each public
 * call that queues a request. A step advances the running transfer, refreshes the servers, then
 * gives the single transfer to queued requests, due heartbeats and periodic fetches, in that
 * order. Registrations, cache, queue and transfer are shared under one mutex, which the worker
 * releases only while it waits. Start must succeed before anything is sent; until then requests
 * stay in the queue. Stop joins the worker before it frees the libcurl handles.
 */
#include "services/DiscoveryClient.h"

#include <poll.h>
#include <sys/select.h>

#include <chrono>

#include "foundation/Logger.h"
#include "foundation/StringUtil.h"
#include "foundation/Thread.h"

namespace Kest {
namespace {

// The idle worker waits at least this long and at most this long (ms).
constexpr long kMinWaitMs = 20;
// Also bounds how late the worker notices a heartbeat or refresh that has come due, as nothing
// wakes it for those.
constexpr long kMaxWaitMs = 50;

// The default clock. It is steady, so setting the system time neither delays deadlines nor makes
// them all due at once.
int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t RandomSeed() { return std::random_device{}(); }

}  // namespace

const char* RequestKindName(DiscoveryRequestKind kind) {
  switch (kind) {
    case DiscoveryRequestKind::kRegister: return "Register";
    case DiscoveryRequestKind::kUnregister: return "Unregister";
    case DiscoveryRequestKind::kHeartbeat: return "Heartbeat";
    case DiscoveryRequestKind::kFetchApp: return "FetchApp";
    case DiscoveryRequestKind::kFetchAll: return "FetchAll";
    default: return "";
  }
}

// Only stores settings; libcurl, the servers and the thread wait for Start. A given seed makes the
// jitter repeatable.
DiscoveryClient::DiscoveryClient(const DiscoveryClientOptions& options, DiscoveryClientHooks hooks)
    : options_(options),
      clock_(hooks.clock ? std::move(hooks.clock) : std::function<int64_t()>(MonotonicNanoseconds)),
      caFile_(std::move(hooks.caFile)),
      random_(hooks.seed ? *hooks.seed : RandomSeed()) {}

DiscoveryClient::~DiscoveryClient() { Stop(); }

int64_t DiscoveryClient::Now() const { return clock_(); }

int64_t DiscoveryClient::JitteredDeadline(int64_t periodSeconds) {
  return random_.JitteredDeadline(Now(), periodSeconds);
}

bool DiscoveryClient::Start(const std::vector<std::string>& servers,
                            const std::string& dnsTxtName) {
  dnsTxtName_ = dnsTxtName;
  if (!servers.empty()) SetServers(servers);
  // Balanced by curl_global_cleanup in Stop, which is why success is recorded below.
  const CURLcode init = curl_global_init(CURL_GLOBAL_ALL);
  if (init != CURLE_OK) {
    LogPrintf(kLogError, kLogDbg | kLogNet,
              "DiscoveryClient: Failed to initialize libcurl. curl_global_init returned: %d",
              static_cast<int>(init));
    return false;
  }
  curlInitialised_ = true;
  // A non-null multi handle is what lets Update do any work.
  multi_ = curl_multi_init();
  escapeHandle_ = curl_easy_init();
  // Started last, because the worker uses the handles and the server list from its first step.
  if (options_.runWorker) worker_ = std::thread([this] { WorkerMain(); });
  return true;
}

void DiscoveryClient::Stop() {
  if (worker_.joinable()) {
    {
      // Set under the mutex, so the worker cannot test the flag, miss the change and then sleep
      // through the notification.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The notification does not interrupt a worker inside poll; it sees the flag when that wait of
    // at most 50 ms ends. After the join no lock is needed for the queue and the handles.
    worker_.join();
    for (auto& request : queue_) {
      // Fetches still queued get an empty list, so their callers do not meet a broken promise.
      if (request.result) request.result->set_value({});
    }
  }
  // The transfer's easy handle goes before the multi handle, the order libcurl asks for.
  if (transfer_.easy != nullptr) ReleaseTransferHandle();
  if (escapeHandle_ != nullptr) curl_easy_cleanup(escapeHandle_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  escapeHandle_ = nullptr;
  multi_ = nullptr;
  // Only a successful init may be undone: the count is shared by every user
  // of libcurl in the process.
  if (curlInitialised_) curl_global_cleanup();
  curlInitialised_ = false;
}

// Queues and steps under one lock. The request may already be under way, or even answered, when
// this returns.
void DiscoveryClient::QueueAndUpdate(DiscoveryRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(request));
  Update();
}

void DiscoveryClient::RegisterInstance(const DiscoveryInstance& instance) {
  DiscoveryInstance copy = instance;
  ToLowerInPlace(copy.app);
  std::lock_guard<std::mutex> lock(mutex_);
  bool merged = false;
  // Searches from the newest request back, so the latest pending one for this instance decides. A
  // merged request keeps its place in the queue.
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (it->kind == DiscoveryRequestKind::kRegister && it->instance.app == copy.app &&
        it->instance.hostName == copy.hostName) {
      it->instance = std::move(copy);
      merged = true;
      // The loop must end here: copy has been moved from, and the next comparison would read it.
      break;
    }
    if (it->kind == DiscoveryRequestKind::kUnregister && it->application == copy.app &&
        it->instanceId == copy.hostName) {
      // The pending unregistration is turned into this registration, so the queue does not hold
      // both.
      it->kind = DiscoveryRequestKind::kRegister;
      it->instance = std::move(copy);
      merged = true;
      break;
    }
  }
  if (!merged) {
    LogPrintf(kLogOkay, kLogDbg | kLogXtr | kLogNet,
              "DiscoveryClient: Queueing RegisterInstance request for application %s instance %s",
              copy.app.c_str(), copy.hostName.c_str());
    DiscoveryRequest request;
    request.kind = DiscoveryRequestKind::kRegister;
    request.instance = std::move(copy);
    queue_.push_back(std::move(request));
  }
  Update();
}

void DiscoveryClient::UnregisterInstance(const std::string& application,
                                         const std::string& instanceId) {
  const std::string app = ToLowerCopy(application);
  std::lock_guard<std::mutex> lock(mutex_);
  bool merged = false;
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (it->kind == DiscoveryRequestKind::kRegister && it->instance.app == app &&
        it->instance.hostName == instanceId) {
      // The mirror case of RegisterInstance: a registration that has not been processed yet
      // becomes the unregistration.
      it->kind = DiscoveryRequestKind::kUnregister;
      it->application = app;
      it->instanceId = instanceId;
      merged = true;
      break;
    }
    if (it->kind == DiscoveryRequestKind::kUnregister && it->application == app &&
        it->instanceId == instanceId) {
      // The same unregistration is already pending, so nothing is added.
      merged = true;
      break;
    }
  }
  if (!merged) {
    LogPrintf(kLogOkay, kLogDbg | kLogXtr | kLogNet,
              "DiscoveryClient: Queueing UnregisterInstance request for application %s instance %s",
              app.c_str(), instanceId.c_str());
    DiscoveryRequest request;
    request.kind = DiscoveryRequestKind::kUnregister;
    request.application = app;
    request.instanceId = instanceId;
    queue_.push_back(std::move(request));
  }
  Update();
}

void DiscoveryClient::ChangeInstanceStatus(const std::string& application,
                                           const std::string& instanceId, InstanceStatus status) {
  DiscoveryRequest request;
  // In the queue this kind does not send a heartbeat. ProcessRequest only stores the status, and
  // of several queued changes the last one wins.
  request.kind = DiscoveryRequestKind::kHeartbeat;
  request.application = ToLowerCopy(application);
  request.instanceId = instanceId;
  request.status = status;
  QueueAndUpdate(std::move(request));
}

std::future<DiscoveryInstanceList> DiscoveryClient::FetchApp(const std::string& application) {
  DiscoveryRequest request;
  request.kind = DiscoveryRequestKind::kFetchApp;
  request.application = ToLowerCopy(application);
  request.result = std::make_unique<DiscoveryResult>();
  // The future has to be taken before the request is moved into the queue. For a cached
  // application it can be ready on return.
  auto future = request.result->get_future();
  QueueAndUpdate(std::move(request));
  return future;
}

std::future<DiscoveryInstanceList> DiscoveryClient::FetchAll() {
  DiscoveryRequest request;
  request.kind = DiscoveryRequestKind::kFetchAll;
  request.result = std::make_unique<DiscoveryResult>();
  auto future = request.result->get_future();
  QueueAndUpdate(std::move(request));
  return future;
}

// Must be called with the mutex held. The running transfer comes first, since finishing it frees
// the slot for the steps below; the periodic fetch comes last and gets the slot only if nobody
// else took it.
void DiscoveryClient::Update() {
  // Before Start (or after a failed one) there is no libcurl to drive;
  // requests stay queued.
  if (multi_ == nullptr) return;
  if (transfer_.active) ProgressTransfer();
  RefreshServersFromDns();
  ProcessQueue();
  SendDueHeartbeats();
  if (!transfer_.active) SendPeriodicFetch();
}

void DiscoveryClient::ProcessQueue() {
  // Requests that need no transfer are worked off in the same pass. With a status change, a cached
  // fetch and a new registration queued, all three are processed, and the loop then stops if the
  // registration's transfer is active.
  while (!transfer_.active && !queue_.empty()) {
    DiscoveryRequest request = std::move(queue_.front());
    queue_.pop_front();
    ProcessRequest(request);
  }
}

void DiscoveryClient::ProcessRequest(DiscoveryRequest& request) {
  switch (request.kind) {
    case DiscoveryRequestKind::kRegister: {
      auto& instances = cache_.registrations[request.instance.app];
      if (instances.count(request.instance.hostName) != 0) {
        LogPrintf(kLogWarn, kLogDbg | kLogNet,
                  "DiscoveryClient: Ignoring registration request for application %s instance "
                  "%s. The instance is already registered.",
                  request.instance.app.c_str(), request.instance.hostName.c_str());
        return;
      }
      // The registration is stored before it is sent, because OnRegisterFailed looks it up for the
      // retry.
      InstanceRegistration& registration = instances[request.instance.hostName];
      registration.nextHeartbeatTime = JitteredDeadline(options_.heartbeatIntervalSeconds);
      // Read before the instance is moved away on the next line. The stored registration, not the
      // emptied request, is then sent.
      registration.statusToReport = request.instance.status;
      registration.instance = std::move(request.instance);
      SendRegister(registration);
      return;
    }
    case DiscoveryRequestKind::kUnregister: {
      if (FindRegistration(request.application, request.instanceId) == nullptr) {
        LogPrintf(kLogWarn, kLogDbg | kLogNet,
                  "DiscoveryClient: Ignoring unregistration request for application %s instance "
                  "%s. The instance is not registered.",
                  request.application.c_str(), request.instanceId.c_str());
        return;
      }
      SendUnregister(request.application, request.instanceId);
      // Erased without waiting for the outcome: heartbeats stop now, and a failed unregistration
      // is not repeated.
      cache_.registrations[request.application].erase(request.instanceId);
      return;
    }
    case DiscoveryRequestKind::kHeartbeat: {
      InstanceRegistration* registration =
          FindRegistration(request.application, request.instanceId);
      if (registration == nullptr) {
        LogPrintf(kLogWarn, kLogDbg | kLogNet,
                  "DiscoveryClient: Ignoring instance status change request for application %s "
                  "instance %s. The instance is not registered.",
                  request.application.c_str(), request.instanceId.c_str());
        return;
      }
      registration->statusToReport = request.status;
      return;
    }
    case DiscoveryRequestKind::kFetchApp: {
      auto entry = cache_.applications.find(request.application);
      if (entry != cache_.applications.end()) {
        // Any cached entry answers at once, even an empty one; the periodic refresh keeps it
        // current.
        DeliverApplicationInstances(request.result, entry->second);
        return;
      }
      SendFetchApp(request.application, std::move(request.result));
      return;
    }
    case DiscoveryRequestKind::kFetchAll:
      // Unlike a single application, the whole registry is requested each time, and the cache is
      // only the fallback.
      SendFetchAll(std::move(request.result));
      return;
    default:
      return;
  }
}

void DiscoveryClient::SendDueHeartbeats() {
  for (auto& [app, instances] : cache_.registrations) {
    for (auto& [hostName, registration] : instances) {
      // Checked for every registration, as the heartbeat just sent may occupy the transfer. Those
      // left over stay due for a later update.
      if (transfer_.active) return;
      if (Now() < registration.nextHeartbeatTime) continue;
      SendHeartbeat(registration);
      // Counts from now, not from the missed time, so delays are not made up. Before jitter, with
      // 30 s, a heartbeat sent at 35 s is followed by one at 65 s.
      registration.nextHeartbeatTime = JitteredDeadline(options_.heartbeatIntervalSeconds);
    }
  }
}

void DiscoveryClient::WorkerMain() {
  SetCurrentThreadName(ThreadName("DiscoveryClient"));
  // The lock is held through every step and given up only inside WaitForActivity, so the flag is
  // read under it as well.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Update();
    WaitForActivity(lock);
  }
}

// Waits for libcurl's sockets with poll, never holding the lock meanwhile:
// a caller's update step may use the multi handle in that time, and libcurl
// allows no other call across threads. Descriptors of 1024 and above are left
// out by curl_multi_fdset; the 50 ms bound serves them.
void DiscoveryClient::WaitForActivity(std::unique_lock<std::mutex>& lock) {
  fd_set readSet, writeSet, exceptSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_ZERO(&exceptSet);
  int maxFd = -1;
  // Stays -1 when libcurl has no timer running or there is no multi handle.
  long timeoutMs = -1;
  if (multi_ != nullptr) {
    curl_multi_fdset(multi_, &readSet, &writeSet, &exceptSet, &maxFd);
    curl_multi_timeout(multi_, &timeoutMs);
  }
  // Zero means libcurl wants to be driven at once, so the worker goes straight back to Update.
  if (timeoutMs == 0) return;
  // A timeout of 5 ms becomes 20, 30 stays 30, 400 becomes 50, and none at all gives 50.
  const long waitMs = timeoutMs < 0 ? kMaxWaitMs : std::clamp(timeoutMs, kMinWaitMs, kMaxWaitMs);
  // With no socket to watch, maxFd is still -1 and the wait below is used.
  if (maxFd >= 0) {
    std::vector<pollfd> descriptors;
    for (int fd = 0; fd <= maxFd; ++fd) {
      short events = 0;
      if (FD_ISSET(fd, &readSet)) events |= POLLIN;
      if (FD_ISSET(fd, &writeSet)) events |= POLLOUT;
      if (FD_ISSET(fd, &exceptSet)) events |= POLLPRI;
      if (events != 0) descriptors.push_back({fd, events, 0});
    }
    lock.unlock();
    // Which descriptors became ready is not looked at; any return just leads to the next update.
    const int polled = poll(descriptors.data(), descriptors.size(), static_cast<int>(waitMs));
    lock.lock();
    // A failed poll, for instance one interrupted by a signal, falls through to the timed wait, so
    // repeated failures cannot make the worker spin.
    if (polled != -1) return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // Releases the mutex while it sleeps. Only stopping_ ends the wait early; a spurious wake-up
  // goes back to sleep until the deadline.
  wake_.wait_until(lock, deadline, [this] { return stopping_; });
}

}  // namespace Kest
