/*
 * Routes each log report by its event name through one mutex-guarded map of subscriptions. A
 * report whose name is subscribed reaches its handler first, and what still has text and is within
 * the verbosity goes on to the caller's callback. A typed handler comes back into
 * ApplyEventFieldBindings while Log is calling it, which is why Log gives up the mutex before the
 * call.
 */
#include "patcher/base/EventRouter.h"

#include <utility>

namespace Kest {

namespace {
// Subscriptions of a new router: 8 buckets, load factor 1.
constexpr size_t kSubscriptionBuckets = 8;
}  // namespace

EventRouter::EventRouter(PatchLogCallback callback, int maxVerbosity)
    : callback_(std::move(callback)),
      maxVerbosity_(maxVerbosity),
      subscriptions_(kSubscriptionBuckets) {
  subscriptions_.max_load_factor(1.0f);
}

void EventRouter::Subscribe(const std::string& name, std::vector<EventFieldBinding> bindings,
                            EventHandler handler) {
  // Replacing the pointer leaves a handler that Log is running on another thread alive until that
  // call returns.
  auto shared = std::make_shared<const EventHandler>(std::move(handler));
  std::lock_guard<std::mutex> lock(mutex_);
  Subscription& subscription = subscriptions_[name];
  subscription.handler = std::move(shared);
  for (EventFieldBinding& binding : bindings) {
    // The key needs its own copy, because the whole binding, its fieldName included, moves into
    // the map's value.
    std::string fieldName = binding.fieldName;
    subscription.bindings.try_emplace(std::move(fieldName), std::move(binding));
  }
}

bool EventRouter::ApplyEventFieldBindings(const std::string& name, void* event,
                                          const LogFields& fields) {
  // Held while the extractors run, so an extractor must not call back into the router: the mutex
  // is not recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = subscriptions_.find(name);
  if (found == subscriptions_.end()) return false;
  const auto& bindings = found->second.bindings;
  for (const auto& [fieldName, field] : fields) {
    const auto binding = bindings.find(fieldName);
    if (binding == bindings.end() || !binding->second.extractor) continue;
    // Members stored before the rejected field stay changed, so the caller must discard `event` on
    // false.
    if (!binding->second.extractor(event, field)) return false;
  }
  return true;
}

void EventRouter::Log(int level, LogFields& fields, std::string& message) {
  const auto name = fields.find(kEventNameField);
  if (name != fields.end() && name->second.kind == StructuredLogging::kFieldText) {
    std::shared_ptr<const EventHandler> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = subscriptions_.find(name->second.text);
      if (found != subscriptions_.end()) handler = found->second.handler;
    }
    if (handler && *handler) (*handler)(fields, message);
    // Applies to any event with a text name, subscribed or not.
    if (message.empty()) return;
  }
  // A report without a signed verbosity field counts as 0, so it passes any limit of 0 or more.
  int64_t verbosity = 0;
  const auto detail = fields.find(kVerbosityField);
  if (detail != fields.end() && detail->second.kind == StructuredLogging::kFieldSigned) {
    verbosity = detail->second.AsSigned();
  }
  if (static_cast<int32_t>(verbosity) > maxVerbosity_) return;
  if (callback_) callback_(level, fields, message);
}

PatchLogSink MakePatchLogSink(PatchLogCallback callback, int verbosity) {
  PatchLogSink sink;
  sink.router = std::make_unique<EventRouter>(std::move(callback), verbosity);
  // The router lives on the heap, so this pointer stays valid when the sink, or the unique_ptr in
  // it, is moved.
  EventRouter* router = sink.router.get();
  sink.logger.callback = [router](int level, LogFields& fields, std::string& message) {
    router->Log(level, fields, message);
  };
  // Independent of the caller's `verbosity`, which Log applies only after the handler has had the
  // event.
  sink.logger.verbosity = 2;
  return sink;
}

}  // namespace Kest
