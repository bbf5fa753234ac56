/*
 * Keeps common values in a map under section-qualified keys and merges them into every event
 * before it goes to the sink. The setters and the merge take the same mutex; the event's own data
 * is added, and the sink called, after it is released.
 */
#include "foundation/TelemetryEventContext.h"

#include "foundation/JsonEscape.h"
#include "foundation/Logger.h"

namespace Kest {

TelemetryEventContext::TelemetryEventContext(TelemetryEventSink& sink, std::string eventTypePrefix,
                                             std::string section)
    : sink_(sink), eventTypePrefix_(std::move(eventTypePrefix)), section_(std::move(section)) {}

std::string TelemetryEventContext::FullKey(const std::string& key) const {
  return section_.empty() ? key : section_ + "." + key;
}

void TelemetryEventContext::Set(const std::string& key, std::string text) {
  // section_ is const, so the key can be built before locking: section "host" and key "os" give
  // "host.os".
  std::string fullKey = FullKey(key);
  std::lock_guard<std::mutex> lock(mutex_);
  values_[std::move(fullKey)] = CommonDataValue(std::move(text));
}

bool TelemetryEventContext::SetIfRoom(const std::string& key, std::string text,
                                      size_t maxAddedKeys) {
  std::string fullKey = FullKey(key);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = values_.find(fullKey);
  if (found != values_.end()) {
    found->second = CommonDataValue(std::move(text));
    return true;
  }
  // Test and increment share one lock, so concurrent callers cannot pass the limit together. With
  // a limit of 2 and two keys added, a third new key is refused, while the branch above still
  // replaces held ones.
  if (addedKeys_ >= maxAddedKeys) return false;
  values_.emplace(std::move(fullKey), CommonDataValue(std::move(text)));
  ++addedKeys_;
  return true;
}

void TelemetryEventContext::SetProvider(const std::string& key,
                                        CommonDataValue::Provider provider) {
  std::string fullKey = FullKey(key);
  std::lock_guard<std::mutex> lock(mutex_);
  values_[std::move(fullKey)] = CommonDataValue(std::move(provider));
}

std::map<std::string, CommonDataValue> TelemetryEventContext::CommonValues() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

std::future<EventCollectorResult> TelemetryEventContext::SendEvent(
    const std::string& eventType, const TelemetryEventData& eventData) {
  TelemetryEventData merged;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    merged.reserve(values_.size() + eventData.size());
    // Providers run here with mutex_ held. The mutex is not recursive, so a provider must not call
    // back into this context's setters or SendEvent.
    for (const auto& [key, value] : values_) merged.emplace(key, value.Value());
  }
  for (const auto& [key, value] : eventData) {
    // Event keys are compared as given, without the section: under section "host", "host.os" can
    // collide with a common value set as "os", but a plain "os" does not.
    if (merged.contains(key)) {
      LogPrintf(kLogError, kLogDbg, "eventData key collision, eventName=\"%s\" key=\"%s\"",
                EscapeControlCharacters(eventType).c_str(), EscapeControlCharacters(key).c_str());
      continue;
    }
    merged.emplace(key, value);
  }
  // merged is a local passed by reference, so a sink that delivers later needs its own copy.
  return sink_.Send(eventTypePrefix_ + eventType, merged);
}

}  // namespace Kest
