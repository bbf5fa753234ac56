// TelemetryEventContext: the values every telemetry event of the process
// repeats, kept under one section name, and the sending of events with them.
//
// The common values may be changed on one thread while others send: a mutex
// guards them while they are set and while an event merges them. Providers
// run on the sending thread, under that mutex.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "foundation/TelemetryEventSink.h"

namespace Kest {

// A fixed text or a provider asked at every send.
class CommonDataValue {
 public:
  using Provider = std::function<std::string()>;

  CommonDataValue() = default;
  explicit CommonDataValue(std::string text) : text_(std::move(text)) {}
  explicit CommonDataValue(Provider provider)
      : provider_(std::move(provider)), isProvider_(true) {}

  bool IsProvider() const { return isProvider_; }
  // The text, or the provider's answer now.
  std::string Value() const { return isProvider_ ? (provider_ ? provider_() : "") : text_; }

 private:
  std::string text_;
  Provider provider_;
  bool isProvider_ = false;
};

class TelemetryEventContext {
 public:
  // `sink` is borrowed and outlives the context.
  TelemetryEventContext(TelemetryEventSink& sink, std::string eventTypePrefix, std::string section);
  virtual ~TelemetryEventContext() = default;

  // Stores a text or a provider under the full key: the key itself with an
  // empty section, otherwise "section.key". Replaces what was there.
  void Set(const std::string& key, std::string text);
  void SetProvider(const std::string& key, CommonDataValue::Provider provider);
  // As Set, for keys callers add: a key not yet held is stored only while
  // fewer than maxAddedKeys keys were added this way (keys of Set and
  // SetProvider do not count); a key already held is replaced. False, and
  // nothing changes, when the key is new and the count is reached.
  bool SetIfRoom(const std::string& key, std::string text, size_t maxAddedKeys);

  // Merges the common values (a common value wins over the event's own, and
  // each collision is logged), prefixes the event type and hands the event
  // to the sink. Returns the sink's future.
  virtual std::future<EventCollectorResult> SendEvent(const std::string& eventType,
                                                      const TelemetryEventData& eventData);

  const std::string& EventTypePrefix() const { return eventTypePrefix_; }
  const std::string& Section() const { return section_; }
  // A copy of the common values (tests and diagnostics).
  std::map<std::string, CommonDataValue> CommonValues() const;

 private:
  std::string FullKey(const std::string& key) const;

  TelemetryEventSink& sink_;
  const std::string eventTypePrefix_;
  const std::string section_;
  mutable std::mutex mutex_;                       // guards values_
  std::map<std::string, CommonDataValue> values_;  // full key to value, byte order
  size_t addedKeys_ = 0;  // keys SetIfRoom added to values_; guarded by mutex_
};

}  // namespace Kest
