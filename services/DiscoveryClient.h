// The service registry client: keeps this process's instances registered
// (registration, heartbeats, unregistration), caches other applications'
// instances and answers fetches of them.
//
// One mutex guards all state once Start returned. The public operations that
// queue requests may be called from any thread; each runs one update step on
// the calling thread, so libcurl work and a blocking DNS query may run there.
// The other public members are the client's building blocks: they must be
// called with the lock held, which from outside means before Start or on a
// client that was never started (tests, the fuzz target).
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>

#include "services/DiscoveryInstance.h"
#include "services/DiscoveryRandom.h"

namespace Kest {

struct DiscoveryClientOptions {
  bool runWorker = true;                     // Start starts the worker thread
  int64_t heartbeatIntervalSeconds = 30;     // before jitter
  int64_t refreshIntervalSeconds = 60;       // cache refreshes, before jitter
  int64_t dnsRefreshIntervalSeconds = 1800;  // DNS TXT look-ups, before jitter
  std::string location;                      // "?location=" of one-application fetches
  bool fetchAllApplications = false;         // full-registry fetches instead
  std::string clientName;                    // User-Agent product
  std::string clientVersion;                 // User-Agent version
};

enum class DiscoveryRequestKind : int32_t {
  kNone = 0,
  kRegister = 1,
  kUnregister = 2,
  kHeartbeat = 3,
  kFetchApp = 4,
  kFetchAll = 5,
};

// "Register", "Unregister", "Heartbeat", "FetchApp", "FetchAll"; empty for
// anything else.
const char* RequestKindName(DiscoveryRequestKind kind);

using DiscoveryInstanceList = std::vector<DiscoveryInstance>;
using DiscoveryResult = std::promise<DiscoveryInstanceList>;

// Frees a libcurl header list.
struct CurlHeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaderList = std::unique_ptr<curl_slist, CurlHeaderListDeleter>;

// The list with one more header; unchanged when libcurl cannot add it.
CurlHeaderList AppendCurlHeader(CurlHeaderList list, const std::string& header);

// The one transfer the client runs at a time, reused for every request.
struct DiscoveryTransfer {
  DiscoveryRequestKind kind = DiscoveryRequestKind::kNone;
  CURL* easy = nullptr;  // null when no request is set up
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string method;
  std::string url;
  std::string body;
  CurlHeaderList headers;
  int32_t responseCode = 0;  // 0 until known
  std::string responseBody;  // decoded; at most kMaxResponseBytes (1 MiB)
  std::unordered_map<std::string, std::string> responseHeaders;  // lower-cased names
  std::string application;  // of a registration, heartbeat or one-application fetch
  std::string instanceId;   // hostName of a registration or heartbeat
  std::unique_ptr<DiscoveryResult> result;  // waiting caller of a fetch; may be null
  int64_t dueTime = 0;      // monotonic ns: earliest start
  bool active = false;      // set up and not finished
  bool started = false;     // added to the multi handle
  bool locationSeen = false;  // the current answer's Location was checked
  bool downgraded = false;    // a redirect from https to http ended it
};

// The most an answer's document may hold: its values (16 bytes each, a
// member's key as one) and copied texts. Answers of real instances make
// under 3 times their bytes; one of kMaxResponseBytes of zeros would hold
// 8 MiB, and about twice that while its array is on the parser's stack.
inline constexpr size_t kMaxDiscoveryAnswerTreeBytes = size_t{4} << 20;

// One of the client's own instances.
struct InstanceRegistration {
  DiscoveryInstance instance;
  InstanceStatus statusToReport = InstanceStatus::kUp;  // sent with every heartbeat
  int64_t nextHeartbeatTime = 0;                        // monotonic ns
};

struct ApplicationCacheEntry {
  std::unordered_map<std::string, DiscoveryInstance> instances;  // by hostName
  int64_t refreshTime = 0;  // monotonic ns: next per-application refresh
  std::string etag;
};

using ApplicationCache = std::unordered_map<std::string, ApplicationCacheEntry>;

struct DiscoveryCache {
  // Lower-cased application name to hostName to registration.
  std::unordered_map<std::string, std::unordered_map<std::string, InstanceRegistration>>
      registrations;
  ApplicationCache applications;  // keys lower-cased when they come from answers
  std::string fullFetchEtag;
};

// A queued request; each kind uses its own fields.
struct DiscoveryRequest {
  DiscoveryRequestKind kind = DiscoveryRequestKind::kNone;
  DiscoveryInstance instance;                      // Register
  std::string application;                         // Unregister, Heartbeat, FetchApp
  std::string instanceId;                          // Unregister, Heartbeat
  InstanceStatus status = InstanceStatus::kNone;   // Heartbeat (a status change)
  std::unique_ptr<DiscoveryResult> result;         // FetchApp, FetchAll
};

// Test seams: the monotonic clock in nanoseconds and the generator's seed.
struct DiscoveryClientHooks {
  std::function<int64_t()> clock;  // empty: CLOCK_MONOTONIC
  std::optional<uint32_t> seed;    // empty: from std::random_device
  std::string caFile;              // authorities trusted over https; empty: the system's
};

class DiscoveryClient {
 public:
  explicit DiscoveryClient(const DiscoveryClientOptions& options,
                           DiscoveryClientHooks hooks = {});
  ~DiscoveryClient();
  DiscoveryClient(const DiscoveryClient&) = delete;
  DiscoveryClient& operator=(const DiscoveryClient&) = delete;

  // Sets the servers (when any are given) and the DNS TXT name (empty: no
  // DNS refresh), initialises libcurl and starts the worker when the options
  // say so. False when libcurl could not be initialised; the client must
  // then only be destroyed. Call once, before the client is shared.
  bool Start(const std::vector<std::string>& servers, const std::string& dnsTxtName);

  // Queue a registration or an unregistration (application names are
  // lower-cased); a pending request for the same instance is merged.
  void RegisterInstance(const DiscoveryInstance& instance);
  void UnregisterInstance(const std::string& application, const std::string& instanceId);
  // Queues a new status for a registered instance; the next heartbeat
  // reports it.
  void ChangeInstanceStatus(const std::string& application, const std::string& instanceId,
                            InstanceStatus status);
  // Queue fetches of one application (its name lower-cased) or of the whole
  // registry. The future gets the instances: fresh, cached or none. It is
  // broken when the client is destroyed with the fetch in flight, or before
  // Start.
  std::future<DiscoveryInstanceList> FetchApp(const std::string& application);
  std::future<DiscoveryInstanceList> FetchAll();

  // Server list: each entry becomes a base URL ending in "/v2", in random
  // order; logs when an entry is new.
  void SetServers(const std::vector<std::string>& servers);
  // The first base URL; empty when there is none.
  std::string CurrentServer() const;
  // Moves the first base URL to the end.
  void RotateServers();
  // Replaces the list from the DNS TXT record when a look-up is due.
  void RefreshServersFromDns();

  // Readers of the registry's answers into the application cache.
  static void ParseInstance(std::unordered_map<std::string, DiscoveryInstance>& instances,
                            const rapidjson::Value& value, const std::string& applicationName);
  void ParseApplication(const rapidjson::Value& value);
  void ParseApplications(const rapidjson::Value& value, const ApplicationCache& previous);
  // The entry under exactly that key, created empty when missing.
  ApplicationCacheEntry& GetOrCreateCacheEntry(const std::string& application);
  const DiscoveryCache& cache() const { return cache_; }

 private:
  int64_t Now() const;
  int64_t JitteredDeadline(int64_t periodSeconds);

  void Stop();
  void WorkerMain();
  void WaitForActivity(std::unique_lock<std::mutex>& lock);
  void Update();
  void ProcessQueue();
  void ProcessRequest(DiscoveryRequest& request);
  void SendDueHeartbeats();
  void SendPeriodicFetch();

  // Requests (the transfer and its set-up).
  void SendRegister(const InstanceRegistration& registration);
  void SendHeartbeat(const InstanceRegistration& registration);
  void SendUnregister(const std::string& application, const std::string& instanceId);
  void SendFetchApp(const std::string& application, std::unique_ptr<DiscoveryResult> result);
  void SendFetchAll(std::unique_ptr<DiscoveryResult> result);
  void SendRequest(DiscoveryRequestKind kind, const std::string& url, const char* method,
                   std::string body, CurlHeaderList headers);
  bool TryStartTransfer();
  void ProgressTransfer();
  void ReleaseTransferHandle();
  std::string EscapeUrlComponent(const std::string& text) const;
  static size_t BodyCallback(char* data, size_t size, size_t count, void* transfer);
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* transfer);
  static int ProgressCallback(void* transfer, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  // Outcomes.
  void OnTransferSucceeded();
  void OnTransferFailed(CURLcode code);
  void OnRegisterFailed(CURLcode code);
  void OnHeartbeatFailed(CURLcode code);
  void OnFetchAppResult();
  void OnFetchAllResult();
  void OnFetchAppFailed(CURLcode code);
  void OnFetchAllFailed(CURLcode code);
  // The registration of (application, instanceId), or null.
  InstanceRegistration* FindRegistration(const std::string& application,
                                         const std::string& instanceId);
  void DeliverApplicationInstances(std::unique_ptr<DiscoveryResult>& result,
                                   const ApplicationCacheEntry& entry);
  void DeliverAllInstances(std::unique_ptr<DiscoveryResult>& result);

  void QueueAndUpdate(DiscoveryRequest request);

  const DiscoveryClientOptions options_;
  const std::function<int64_t()> clock_;
  const std::string caFile_;           // empty: the system's authorities
  std::thread worker_;                 // joinable while the worker runs
  std::string dnsTxtName_;             // empty: no DNS refresh
  int64_t nextDnsLookupTime_ = 0;      // monotonic ns
  int64_t nextFullFetchTime_ = 0;      // monotonic ns
  std::vector<std::string> servers_;   // base URLs; the first is current
  DiscoveryCache cache_;
  DiscoveryRandom random_;
  CURLM* multi_ = nullptr;             // null until Start
  CURL* escapeHandle_ = nullptr;       // used only for URL escaping
  bool curlInitialised_ = false;       // curl_global_init succeeded
  DiscoveryTransfer transfer_;
  std::deque<DiscoveryRequest> queue_;
  uint32_t failureCount_ = 0;  // 0 after a success, +1 per failure
  mutable std::mutex mutex_;   // guards every member above after Start
  bool stopping_ = false;      // written and read under mutex_
  std::condition_variable wake_;
};

}  // namespace Kest
