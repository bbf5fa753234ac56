// TelemetrySender: the process's one telemetry object. It assembles the
// chain collector -> HTTP batch sender -> sink -> "common" context, fills the
// common values every event carries, keeps a performance sampler for events
// with performance figures and remembers when the application started.
//
// Built, given its install settings and destroyed on the main thread; the
// event and common-data calls may come from any thread. Destruction sends
// what is still pending, for at most kShutdownSendMs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Failure.h"
#include "foundation/TelemetryEventContext.h"
#include "services/AnalyticsEventSink.h"
#include "services/EventCollectorHttpSender.h"
#include "services/TelemetrySampler.h"
#include "services/TelemetrySettings.h"

namespace Kest {

// Bounds of the common data callers set (SetCommonData). Real common data is
// an identifier or a version, and every event carries all of it: 64 keys of
// at most 128 bytes and values of at most 1 KiB keep an event's copy of them
// under about 72 KiB. The host's own keys do not count against the 64.
inline constexpr size_t kMaxCommonDataKeys = 64;
inline constexpr size_t kMaxCommonDataKeyBytes = 128;
inline constexpr size_t kMaxCommonDataValueBytes = 1024;

struct TelemetrySenderOptions {
  // The extra root certificate trusted for the endpoint (DER); the default is
  // the analytics service's public root. Empty: none.
  std::vector<uint8_t> rootCertificateDer;
  // Null: a sampler without figures.
  std::unique_ptr<IPerformanceSampler> sampler;
  // Null: the libcurl batch sender for the endpoint. Tests pass their own.
  std::unique_ptr<EventSender> eventSender;

  TelemetrySenderOptions();

  // Makes the first certificate of a PEM file the root. On failure (logged)
  // no root is kept and false is returned.
  bool ReadRootCertificateFile(const std::string& path);
};

class TelemetrySender {
 public:
  // An empty endpoint sends nothing: batches are dropped unsent.
  TelemetrySender(const std::string& applicationName, const std::string& applicationVersion,
                  const std::string& machineId, const std::string& eventTypePrefix,
                  const std::string& endpointUrl, int64_t applicationStartTime,
                  TelemetrySenderOptions options = TelemetrySenderOptions());
  virtual ~TelemetrySender();
  TelemetrySender(const TelemetrySender&) = delete;
  TelemetrySender& operator=(const TelemetrySender&) = delete;

  TelemetryEventContext& CommonData() { return *common_; }
  // Adds or replaces a common value a caller gives. Refused with code 413 and
  // a message naming the bound, changing nothing, when the key or the value
  // passes its bound, or when the key is new and kMaxCommonDataKeys keys were
  // added already; a key already held may always be replaced.
  Failure SetCommonData(const std::string& key, const std::string& value);
  // Sends through the "common" context; the result is not awaited.
  void SendEvent(const std::string& eventType, const TelemetryEventData& eventData);
  // Adds the sampler's figures of the window since the last such event (an
  // event's own value wins), restarts the window and sends.
  void SendEventWithPerfInfo(const std::string& eventType, const TelemetryEventData& eventData);
  // Region and locale providers, the installation id (made and saved on a
  // first run) and the build ids. `settings` must outlive the sender.
  void AddInstallationData(IInstallSettings& settings);

  int64_t ApplicationStartTime() const { return applicationStartTime_; }
  const std::string& EventTypePrefix() const { return eventTypePrefix_; }
  // The collector, or null when it failed to start.
  EventCollector* Collector() { return collector_.get(); }
  const EventCollectorConfig& CollectorConfig() const { return config_; }

 private:
  struct CertificateFree {
    void operator()(X509* certificate) const;
  };

  // Declared first: the collector's requests use it until the end.
  std::unique_ptr<X509, CertificateFree> rootCertificate_;
  EventCollectorConfig config_;
  std::unique_ptr<EventCollector> collector_;
  std::unique_ptr<TelvarEventSink> sink_;
  std::unique_ptr<TelemetryEventContext> common_;
  std::string eventTypePrefix_;
  std::mutex samplerMutex_;  // serializes Report and Restart
  std::unique_ptr<IPerformanceSampler> sampler_;
  int64_t applicationStartTime_;  // ms since 1970
};

// A random installation id: 4 random bytes in standard base64 (8 characters).
std::string CreateInstallationId();

}  // namespace Kest
