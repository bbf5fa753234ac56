/*
 * Keeps the tables of functions, types and events, delivers events, and follows asynchronous
 * operations from start to expiry. Registration builds a description outside the lock, enters it
 * under registryLock_ and hands back a borrowed pointer or a builder; lookups return the same
 * pointers. A fired event is converted once, then goes to the sinks and after them to the local
 * handlers. An operation sits in one table that owns it and in another that retains it through a
 * counted handle. While the registry lives, only ExpireAsyncOperations frees operations, so it has
 * to be called repeatedly.
 */
#include "remoting/binding/Registry.h"

#include <algorithm>
#include <chrono>

#include "foundation/Format.h"
#include "remoting/binding/BuiltinTypes.h"

namespace Kest {

namespace {

// The default clock_. A steady clock keeps retention unaffected by changes of the system time; its
// epoch is arbitrary, so only differences between two readings mean anything.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The entries of a table, by name, without taking them over.
template <typename T>
BindingNameMap<T*> Entries(const BindingNameMap<std::unique_ptr<T>>& table) {
  // Keys are copied but the descriptions stay owned by table, so the caller must hold the lock
  // that guards it, and the pointers are good only until their entry is removed.
  BindingNameMap<T*> entries;
  for (const auto& [name, entry] : table) entries.emplace(name, entry.get());
  return entries;
}

}  // namespace

// Shifting the bytes out of the value makes the result independent of the machine's byte order:
// 0x01020304 feeds 04, 03, 02, 01. The unsigned multiplication wraps modulo 2^32 by design of the
// hash.
size_t BindingIdHash::operator()(uint32_t id) const {
  uint32_t hash = 0x811C9DC5u;
  for (int i = 0; i < 4; ++i) {
    hash ^= (id >> (8 * i)) & 0xFFu;
    hash *= 16777619u;
  }
  return hash;
}

// The map is keyed by name, so finding a value takes a scan of all enumerators.
bool TypeDescription::HasEnumValue(int32_t value) const {
  return std::any_of(values.begin(), values.end(),
                     [value](const auto& entry) { return entry.second.value == value; });
}

// --- Async operation handles ------------------------------------------------

AsyncOperationRef::AsyncOperationRef(AsyncOperation* operation) : operation_(operation) {
  // The operation must not be freed before the count is raised: the caller either holds
  // asyncLock_, under which expiry tests the count, or already has another handle.
  if (operation_ != nullptr) operation_->useCount.fetch_add(1);
}

// Only lowers the count and never frees, even at zero, so a handle can be dropped while asyncLock_
// is held. Clearing the pointer makes a second call, or the destructor after it, do nothing.
void AsyncOperationRef::Release() {
  if (operation_ != nullptr) {
    operation_->useCount.fetch_sub(1);
    operation_ = nullptr;
  }
}

// --- Builders ---------------------------------------------------------------

TypeBuilder& TypeBuilder::AddField(const std::string& name, const std::string& description,
                                   uint32_t offset, const StaticType& staticType,
                                   const TypeIdentifier& type, const TypeIdentifier& elementType,
                                   uint32_t flags, std::unique_ptr<FieldBinder> binder,
                                   bool optional) {
  FieldDescription field;
  field.name = name;
  field.nameHash = BindingTextHash(name);
  field.description = description;
  // Only the address is kept, so the StaticType must outlive the description.
  field.staticType = &staticType;
  field.offset = offset;
  field.type = type;
  field.elementType = elementType;
  field.flags = flags;
  field.binder = std::move(binder);
  field.owner = description_;
  field.optional = optional;
  // Growth of the vector can move the fields, so a pointer to an earlier field must not be kept
  // while fields are still being added.
  description_->fields.push_back(std::move(field));
  currentOffset_ = offset;
  return *this;
}

TypeBuilder& TypeBuilder::AddEnumValue(const std::string& name, int32_t value,
                                       const std::string& description) {
  EnumValueDescription& entry = description_->values[name];
  entry.value = value;
  entry.name = name;
  entry.description = description;
  entry.owner = description_;
  return *this;
}

// --- Registry: life cycle ---------------------------------------------------

BindingRegistry::BindingRegistry() : clock_(SteadyNowNs) {}

// Clear does nothing on a registry that was never populated; the member destructors then free the
// tables. Operations are freed here as well, whatever their count, so no AsyncOperationRef may
// outlive the registry.
BindingRegistry::~BindingRegistry() { Clear(); }

void BindingRegistry::NotifyChanged() {
  std::lock_guard lock(registryLock_);
  ++version_;
}

void BindingRegistry::RegisterBuiltins() {
  // On a repeated call this empties the tables first. On the first call populated_ is still false,
  // so entries registered earlier stay.
  Clear();
  RegisterBuiltinTypes(*this);
  // Has to follow RegisterBuiltinTypes, since the lookup gives null for a type that is not yet
  // registered.
  const TypeDescription* callbackType = FindType(StaticType::Get<BindingCallbackEvent>());
  if (FindEvent("OnCallback") == nullptr) {
    AddEvent("OnCallback", callbackType)
        .SetDescription("Fired when a callback is invoked.")
        .AddTag("$builtin");
  }
  populated_ = true;
}

void BindingRegistry::Clear() {
  if (!populated_) return;
  {
    std::lock_guard lock(handlerLock_);
    handlers_.clear();
  }
  // Names are collected first because RemoveEvent takes registryLock_ itself, and locking a
  // std::mutex twice on one thread is undefined. Events go before types because an event points to
  // its payload type.
  std::vector<std::string> eventNames;
  {
    std::lock_guard lock(registryLock_);
    for (const auto& [name, event] : events_) eventNames.push_back(name);
  }
  for (const std::string& name : eventNames) RemoveEvent(name);
  RemoveAllTypes();
  // Takes whichever function is first until none is left, releasing the lock each round because
  // RemoveFunction locks it again.
  for (;;) {
    FunctionDescription* function = nullptr;
    {
      std::lock_guard lock(registryLock_);
      if (functions_.empty()) break;
      function = functions_.begin()->second.get();
    }
    RemoveFunction(function);
  }
  populated_ = false;
}

void BindingRegistry::RemoveAllTypes() {
  BindingNameMap<std::unique_ptr<TypeDescription>> removed;
  {
    // typesById_ holds bare pointers into typesByName_, so both are emptied under one lock and no
    // lookup can find a type by id after its owner has left.
    std::lock_guard lock(registryLock_);
    typesById_.clear();
    removed.swap(typesByName_);
  }
  // Descriptions (with their field binders) are freed outside the lock.
}

// --- Lookups ----------------------------------------------------------------

FunctionDescription* BindingRegistry::FindFunction(std::string_view name) const {
  std::lock_guard lock(registryLock_);
  auto it = functions_.find(name);
  return it != functions_.end() ? it->second.get() : nullptr;
}

EventDescription* BindingRegistry::FindEvent(std::string_view name) const {
  std::lock_guard lock(registryLock_);
  auto it = events_.find(name);
  return it != events_.end() ? it->second.get() : nullptr;
}

TypeDescription* BindingRegistry::FindTypeByName(std::string_view name) const {
  std::lock_guard lock(registryLock_);
  auto it = typesByName_.find(name);
  return it != typesByName_.end() ? it->second.get() : nullptr;
}

TypeDescription* BindingRegistry::FindType(const StaticType& type) const {
  std::lock_guard lock(registryLock_);
  auto it = typesById_.find(type.id);
  return it != typesById_.end() ? it->second : nullptr;
}

const TypeDescription* LookupTypeDescription(const StaticType& type,
                                             const BindingRegistry* registry) {
  return registry != nullptr ? registry->FindType(type) : nullptr;
}

// Searches typesById_ itself instead of calling FindType, so that one lock covers both the lookup
// and the walk. With None = 0 and Off = 0, value 0 gives "None". The text belongs to the registry
// and is not a copy.
const char* BindingRegistry::EnumValueName(const StaticType& type, int32_t value) const {
  std::lock_guard lock(registryLock_);
  auto it = typesById_.find(type.id);
  if (it == typesById_.end()) return nullptr;
  for (const auto& [name, entry] : it->second->values) {
    if (entry.value == value) return entry.name.c_str();
  }
  return nullptr;
}

FunctionTable BindingRegistry::GetFunctions() const {
  std::lock_guard lock(registryLock_);
  return Entries(functions_);
}

EventTable BindingRegistry::GetEvents() const {
  std::lock_guard lock(registryLock_);
  return Entries(events_);
}

TypeTable BindingRegistry::GetTypes() const {
  std::lock_guard lock(registryLock_);
  return Entries(typesByName_);
}

uint32_t BindingRegistry::GetFunctionsIfChanged(uint32_t knownVersion,
                                                FunctionTable& functions) const {
  std::lock_guard lock(registryLock_);
  // Comparison and copy share one lock, so the returned version is exactly that of the copy. A
  // holder at version 4 gets a new table at 5 and none while it is still 4. Testing for inequality
  // also works after the counter wraps.
  if (knownVersion != version_) functions = Entries(functions_);
  return version_;
}

uint32_t BindingRegistry::Version() const {
  std::lock_guard lock(registryLock_);
  return version_;
}

// --- Functions --------------------------------------------------------------

FunctionDescription* BindingRegistry::AddFunction(const std::string& name, size_t argumentCount,
                                                  bool detached) {
  auto description = std::make_unique<FunctionDescription>();
  description->name = name;
  description->arguments.resize(argumentCount);
  // Set after resize, when the arguments no longer move; the description itself keeps its heap
  // address when its unique_ptr moves into the table.
  for (ArgumentDescription& argument : description->arguments) argument.owner = description.get();
  description->registry = this;
  // A detached description skips the name check and leaves the version alone. The caller can free
  // it through RemoveFunction.
  if (detached) return description.release();
  std::lock_guard lock(registryLock_);
  auto [it, inserted] = functions_.try_emplace(name, std::move(description));
  if (!inserted) return nullptr;  // the first registration of a name wins
  ++version_;
  return it->second.get();
}

void BindingRegistry::RemoveFunction(FunctionDescription* description) {
  if (description == nullptr) return;
  std::unique_ptr<FunctionDescription> removed;
  {
    std::lock_guard lock(registryLock_);
    auto it = functions_.find(description->name);
    // The pointer decides, not the name alone: a detached description that shares its name with a
    // registered function is freed and the table entry stays. The argument must be alive, as its
    // name is read for the lookup.
    if (it != functions_.end() && it->second.get() == description) {
      removed = std::move(it->second);
      functions_.erase(it);
    } else {
      removed.reset(description);  // a detached description
    }
    ++version_;
  }
}

// Runs the binding on the calling thread with no registry lock held, so the called function may
// use the registry itself.
BindingResult BindingRegistry::Call(const FunctionDescription& function, void* tuple,
                                    void* callContext) const {
  BindingResult result;
  if (function.binding == nullptr) {
    result.SetError(Format("Function '%1' has no binding.", function.name));
    return result;
  }
  function.binding->Invoke(result, tuple, callContext);
  return result;
}

// --- Types and events -------------------------------------------------------

TypeBuilder BindingRegistry::AddType(int32_t size, const std::string& name,
                                     const StaticType& type, bool isEnum) {
  // Saves building a description for a known name. The lock is dropped after this check, so
  // another thread may still enter the name first; try_emplace below decides.
  if (TypeDescription* existing = FindTypeByName(name)) return TypeBuilder(this, existing, true);
  auto description = std::make_unique<TypeDescription>();
  description->size = size;
  description->isEnum = isEnum;
  description->name = name;
  description->typeId = type.id;
  description->staticType = &type;
  description->registry = this;
  std::lock_guard lock(registryLock_);
  auto [it, inserted] = typesByName_.try_emplace(name, std::move(description));
  if (!inserted) return TypeBuilder(this, it->second.get(), true);
  // Types with the void id can be found by name only. When two names share an id, emplace keeps
  // the first, and FindType goes on returning that one.
  if (type.id != kVoidStaticTypeId) typesById_.emplace(type.id, it->second.get());
  return TypeBuilder(this, it->second.get(), false);
}

EventBuilder BindingRegistry::AddEvent(const std::string& name,
                                       const TypeDescription* payloadType) {
  if (EventDescription* existing = FindEvent(name)) return EventBuilder(existing, true);
  auto description = std::make_unique<EventDescription>();
  description->name = name;
  // Borrowed: the type must stay registered as long as the event.
  description->type = payloadType;
  std::lock_guard lock(registryLock_);
  auto [it, inserted] = events_.try_emplace(name, std::move(description));
  return EventBuilder(it->second.get(), !inserted);
}

void BindingRegistry::RemoveEvent(const std::string& name) {
  // Declared before the lock so that it is destroyed after it, and the description is freed with
  // registryLock_ released.
  std::unique_ptr<EventDescription> removed;
  std::lock_guard lock(registryLock_);
  auto it = events_.find(name);
  if (it == events_.end()) return;
  removed = std::move(it->second);
  events_.erase(it);
}

// --- Events -----------------------------------------------------------------

void BindingRegistry::AddEventSink(BindingEventSink* sink) { sinks_.push_back(sink); }

// Removes every entry equal to sink, so one that was added twice is gone after a single call.
void BindingRegistry::RemoveEventSink(BindingEventSink* sink) { std::erase(sinks_, sink); }

void BindingRegistry::FireEvent(const EventDescription& event, const void* payload,
                                uint32_t subscriber) {
  BindingResult converted;
  StructToValue(converted, payload, event.type);
  if (!converted.Succeeded()) return;
  DispatchEvent(event, converted.value, subscriber);
}

void BindingRegistry::DispatchEvent(const EventDescription& event, const BindingProperty& payload,
                                    uint32_t subscriber) {
  for (BindingEventSink* sink : sinks_) sink->OnEvent(event, payload, subscriber);
  // Handlers run from a copy, without the lock, so they may set or remove handlers themselves. One
  // that is removed during the dispatch can therefore still be called by it.
  std::unordered_map<uint32_t, EventHandler, BindingIdHash> handlers;
  {
    std::lock_guard lock(handlerLock_);
    auto it = handlers_.find(event.name);
    if (it != handlers_.end()) handlers = it->second;
  }
  for (const auto& [id, handler] : handlers) {
    // With handlers for 3 and 7, subscriber 7 reaches only the second and 0 reaches both. Empty
    // functions are skipped because calling one would throw.
    if ((subscriber == 0 || id == subscriber) && handler) handler(payload);
  }
}

void BindingRegistry::SetEventHandler(const std::string& eventName, uint32_t subscriber,
                                      EventHandler handler) {
  std::lock_guard lock(handlerLock_);
  // Replaces an earlier handler of the same subscriber. Handlers are filed by event name alone, so
  // the event need not exist yet, and they survive its removal by RemoveEvent.
  handlers_[eventName][subscriber] = std::move(handler);
}

void BindingRegistry::RemoveEventHandler(const std::string& eventName, uint32_t subscriber) {
  EventHandler removed;  // destroyed after the lock is released
  std::lock_guard lock(handlerLock_);
  auto it = handlers_.find(eventName);
  if (it == handlers_.end()) return;
  auto entry = it->second.find(subscriber);
  if (entry == it->second.end()) return;
  removed = std::move(entry->second);
  it->second.erase(entry);
  if (it->second.empty()) handlers_.erase(it);
}

// --- Asynchronous operations ------------------------------------------------

AsyncOperationRef BindingRegistry::AddAsyncOperation(uint32_t subscriber,
                                                     const EventDescription* cancelEvent,
                                                     std::function<void(uint32_t)> cancelHandler) {
  auto operation = std::make_unique<AsyncOperation>();
  operation->subscriber = subscriber;
  operation->state.store(static_cast<int32_t>(BindingAsyncState::Running));
  // Borrowed, and read again when the operation expires, so the event must stay registered until
  // then.
  operation->cancelEvent = cancelEvent;
  operation->cancelHandler = std::move(cancelHandler);
  operation->timestamp = clock_();
  AsyncOperation* raw = operation.get();
  std::lock_guard lock(asyncLock_);
  // Tokens wrap around; one that is still in use is skipped.
  while (nextAsyncToken_ == 0 || asyncOperations_.contains(nextAsyncToken_)) ++nextAsyncToken_;
  // After 0xFFFFFFFF the counter becomes 0, which the loop above passes over on the next call.
  raw->token = nextAsyncToken_++;
  asyncOperations_.emplace(raw->token, std::move(operation));
  // This handle makes the count 1 and the returned one makes it 2; the operation can be freed only
  // after both are gone.
  asyncRetained_.emplace(raw->token, AsyncOperationRef(raw));
  return AsyncOperationRef(raw);
}

bool BindingRegistry::FinishAsyncOperation(uint32_t token, BindingAsyncState state,
                                           BindingProperty result) {
  if (state != BindingAsyncState::Succeeded && state != BindingAsyncState::Failed &&
      state != BindingAsyncState::Cancelled) {
    return false;
  }
  AsyncOperationRef operation;
  {
    std::lock_guard lock(asyncLock_);
    auto it = asyncOperations_.find(token);
    if (it == asyncOperations_.end()) return false;
    // Counted while asyncLock_ is held, so expiry cannot free the operation between the lookup and
    // its use below.
    operation = AsyncOperationRef(it->second.get());
  }
  {
    // The result is in place before a reader that sees the final state can
    // take the mutex to copy it.
    std::lock_guard lock(operation->mutex);
    int32_t current = operation->state.load();
    // CancelAsyncOperation changes the state without taking the mutex, so a plain store could
    // overwrite its change. A failed exchange reloads current and the test runs again: Running
    // turned Cancelling may still be finished, while an ended operation keeps its first result.
    do {
      if (current != static_cast<int32_t>(BindingAsyncState::Running) &&
          current != static_cast<int32_t>(BindingAsyncState::Cancelling)) {
        return false;
      }
    } while (!operation->state.compare_exchange_weak(current, static_cast<int32_t>(state)));
    operation->result = std::move(result);
  }
  // The state changed under the mutex, so a waiter that tests it under the same mutex cannot miss
  // this wakeup.
  operation->changed.notify_all();
  const int64_t now = clock_();
  std::lock_guard lock(asyncLock_);
  operation->timestamp = now;
  return true;
}

AsyncOperationRef BindingRegistry::FindAsyncOperation(uint32_t token) const {
  std::lock_guard lock(asyncLock_);
  // Looks in the retention table only. After RemoveAsyncOperation or the end of retention the
  // token is not found here, though FinishAsyncOperation and CancelAsyncOperation still reach the
  // operation while it exists.
  auto it = asyncRetained_.find(token);
  return it != asyncRetained_.end() ? it->second : AsyncOperationRef();
}

void BindingRegistry::CancelAsyncOperation(uint32_t token) {
  AsyncOperationRef operation;
  {
    std::lock_guard lock(asyncLock_);
    auto it = asyncOperations_.find(token);
    if (it == asyncOperations_.end()) return;
    // Held so that expiry cannot free it while the handler runs.
    operation = AsyncOperationRef(it->second.get());
  }
  int32_t expected = static_cast<int32_t>(BindingAsyncState::Running);
  // Only one caller can move Running to Cancelling, so the handler is started at most once. The
  // strong form is needed because there is no loop to repeat a spurious failure.
  if (!operation->state.compare_exchange_strong(expected,
                                                static_cast<int32_t>(BindingAsyncState::Cancelling))) {
    return;
  }
  std::function<void(uint32_t)> handler;
  {
    std::lock_guard lock(operation->mutex);
    // Copied so that it runs without the mutex, which FinishAsyncOperation takes when the handler
    // ends the operation. Until that call the state stays Cancelling.
    handler = operation->cancelHandler;
  }
  if (handler) handler(token);
}

// Gives up only the retention handle. The operation stays in asyncOperations_ until
// ExpireAsyncOperations finds its count at zero, and one still running is then cancelled there.
void BindingRegistry::RemoveAsyncOperation(uint32_t token) {
  AsyncOperationRef released;
  std::lock_guard lock(asyncLock_);
  auto it = asyncRetained_.find(token);
  if (it == asyncRetained_.end()) return;
  released = std::move(it->second);
  asyncRetained_.erase(it);
}

void BindingRegistry::ExpireAsyncOperations() {
  const int64_t limit = clock_() - kAsyncRetentionNs;
  std::vector<std::unique_ptr<AsyncOperation>> expired;
  {
    std::lock_guard lock(asyncLock_);
    // Comes before the scan so that operations whose last handle goes here are freed in the same
    // pass. With the clock at 1000 s the limit is 700 s: a stamp of 699 s goes, one of exactly 700
    // s stays.
    std::erase_if(asyncRetained_,
                  [limit](const auto& entry) { return entry.second->timestamp < limit; });
    for (auto it = asyncOperations_.begin(); it != asyncOperations_.end();) {
      if (it->second->useCount.load() == 0) {
        // Moved out so that events are dispatched and operations destroyed after asyncLock_ is
        // released; a handler may then start or query operations.
        expired.push_back(std::move(it->second));
        it = asyncOperations_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::unique_ptr<AsyncOperation>& operation : expired) {
    const auto state = static_cast<BindingAsyncState>(operation->state.load());
    if (state != BindingAsyncState::Running && state != BindingAsyncState::Cancelling) continue;
    // A plain store is enough: the count was zero and the table entry is gone, so no other thread
    // can reach the operation.
    operation->state.store(static_cast<int32_t>(BindingAsyncState::Cancelled));
    if (operation->cancelEvent == nullptr) continue;
    // The record is converted only with its own type: a larger payload type
    // would read past it, and then the event is suppressed.
    const BindingAsyncCancelEvent record{operation->token};
    const TypeDescription* type = operation->cancelEvent->type;
    if (type == nullptr || type->typeId != StaticType::Get<BindingAsyncCancelEvent>().id) continue;
    BindingResult payload;
    StructToValue(payload, &record, type);
    if (payload.Succeeded()) DispatchEvent(*operation->cancelEvent, payload.value, operation->subscriber);
  }
}

}  // namespace Kest
