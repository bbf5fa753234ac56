// BindingRegistry: the catalogue of the local API. It owns the registered
// functions (with their bindings), structure and enumeration types (with
// their field binders) and events; it dispatches events to sinks and local
// handlers and keeps the table of asynchronous operations.
//
// Any thread may look up, register, fire events and query asynchronous
// operations. registryLock_, asyncLock_ and handlerLock_ are never held
// together, and never while calling out (sinks, handlers, cancel handlers,
// conversions). The sink list is changed only while no events are dispatched.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/DescribedBuilder.h"
#include "remoting/binding/FunctionBinding.h"
#include "remoting/binding/StaticType.h"
#include "remoting/binding/ValueConversion.h"

namespace Kest {

struct TypeDescription;
struct EventDescription;
class BindingRegistry;

// FNV-1a over the bytes of a text key.
struct BindingNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return BindingTextHash(text); }
};

// FNV-1a over the four bytes of an id or token, least significant first.
struct BindingIdHash {
  size_t operator()(uint32_t id) const;
};

template <typename T>
using BindingNameMap = std::unordered_map<std::string, T, BindingNameHash, std::equal_to<>>;

// One enumerator of a registered enumeration.
struct EnumValueDescription {
  int32_t value = 0;
  std::string name;
  std::string description;
  TypeDescription* owner = nullptr;
};

// One member of a registered structure.
struct FieldDescription {
  std::string name;
  uint32_t nameHash = 0;
  std::string description;
  const StaticType* staticType = nullptr;
  // Byte offset of the member in the native structure.
  uint32_t offset = 0;
  TypeIdentifier type;
  TypeIdentifier elementType;
  // kFieldOmitZero, kFieldRequired and kFieldOmitEmpty.
  uint32_t flags = 0;
  std::unique_ptr<FieldBinder> binder;
  TypeDescription* owner = nullptr;
  // Shown by the help records only.
  bool optional = false;
};

// Field flags.
inline constexpr uint32_t kFieldOmitZero = 1;  // left out of values when zero-like
inline constexpr uint32_t kFieldRequired = 2;  // must be present when filling a native structure
inline constexpr uint32_t kFieldOmitEmpty = 4;  // left out of values when empty (an absent optional)

// A registered structure or enumeration.
struct TypeDescription {
  bool HasEnumValue(int32_t value) const;

  int32_t size = 0;
  bool isEnum = false;
  std::string name;
  uint32_t typeId = 0;
  const StaticType* staticType = nullptr;
  std::string nameSpace;
  std::string description;
  std::vector<std::string> tags;
  BindingAnnotations annotations;
  // Structures: in registration order.
  std::vector<FieldDescription> fields;
  // Enumerations: ordered by name.
  std::map<std::string, EnumValueDescription> values;
  BindingRegistry* registry = nullptr;
};

// A registered event.
struct EventDescription {
  std::string name;
  // Payload structure; may be null.
  const TypeDescription* type = nullptr;
  std::string nameSpace;
  std::string description;
  std::vector<std::string> tags;
};

// Receives every dispatched event (the remoting server).
class BindingEventSink {
 public:
  // subscriber is 0 for every subscriber.
  virtual void OnEvent(const EventDescription& event, const BindingProperty& payload,
                       uint32_t subscriber) = 0;
  virtual ~BindingEventSink() = default;
};

enum class BindingAsyncState : int32_t {
  None = 0,
  Running = 1,
  Cancelling = 2,
  Cancelled = 3,
  Succeeded = 4,
  Failed = 5,
};

// One asynchronous operation.
struct AsyncOperation {
  uint32_t token = 0;
  // Caller that owns the operation; its events go to this subscriber only.
  uint32_t subscriber = 0;
  std::atomic<int32_t> state{static_cast<int32_t>(BindingAsyncState::None)};
  // Number of AsyncOperationRef handles.
  std::atomic<int32_t> useCount{0};
  // Fired when the operation is dropped while still running.
  const EventDescription* cancelEvent = nullptr;
  // Steady-clock time in nanoseconds that starts the retention.
  int64_t timestamp = 0;
  std::condition_variable changed;
  // Guards cancelHandler and result.
  std::mutex mutex;
  std::function<void(uint32_t)> cancelHandler;
  BindingProperty result;
};

// A counted handle that keeps an AsyncOperation alive.
class AsyncOperationRef {
 public:
  AsyncOperationRef() = default;
  explicit AsyncOperationRef(AsyncOperation* operation);
  AsyncOperationRef(const AsyncOperationRef& other) : AsyncOperationRef(other.operation_) {}
  AsyncOperationRef(AsyncOperationRef&& other) noexcept : operation_(other.operation_) {
    other.operation_ = nullptr;
  }
  AsyncOperationRef& operator=(AsyncOperationRef other) noexcept {
    std::swap(operation_, other.operation_);
    return *this;
  }
  ~AsyncOperationRef() { Release(); }

  void Release();
  AsyncOperation* Get() const { return operation_; }
  AsyncOperation* operator->() const { return operation_; }
  explicit operator bool() const { return operation_ != nullptr; }

 private:
  AsyncOperation* operation_ = nullptr;
};

// Builder of a registered type; inert when the name was registered before.
class TypeBuilder : public DescribedBuilder<TypeBuilder, TypeDescription> {
 public:
  TypeBuilder(BindingRegistry* registry, TypeDescription* description, bool alreadyRegistered)
      : DescribedBuilder(description, alreadyRegistered), registry_(registry) {}

  // Appends a field (registrations check AlreadyRegistered first).
  TypeBuilder& AddField(const std::string& name, const std::string& description, uint32_t offset,
                        const StaticType& staticType, const TypeIdentifier& type,
                        const TypeIdentifier& elementType, uint32_t flags,
                        std::unique_ptr<FieldBinder> binder, bool optional);
  // AddField for member M of structure S: offset, StaticType, declared type
  // and binder all come from the member's native type.
  template <typename S, typename M>
  TypeBuilder& AddMember(const std::string& name, const std::string& description, M S::*member,
                         uint32_t flags = 0, bool optional = false);
  // Enters or overwrites the enumerator of that name.
  TypeBuilder& AddEnumValue(const std::string& name, int32_t value,
                            const std::string& description = {});

  uint32_t CurrentOffset() const { return currentOffset_; }

 private:
  BindingRegistry* registry_;
  uint32_t currentOffset_ = 0;
};

// Builder of a registered event; inert when the name was registered before.
class EventBuilder : public DescribedBuilder<EventBuilder, EventDescription> {
 public:
  EventBuilder(EventDescription* description, bool alreadyRegistered)
      : DescribedBuilder(description, alreadyRegistered) {}
};

// Byte offset of member inside S, measured on a default-constructed object.
template <typename S, typename M>
uint32_t MemberOffset(M S::*member) {
  const S probe{};
  return static_cast<uint32_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                               reinterpret_cast<const char*>(&probe));
}

using FunctionTable = BindingNameMap<FunctionDescription*>;
using EventTable = BindingNameMap<EventDescription*>;
using TypeTable = BindingNameMap<TypeDescription*>;
using EventHandler = std::function<void(const BindingProperty&)>;

class BindingRegistry {
 public:
  BindingRegistry();
  BindingRegistry(const BindingRegistry&) = delete;
  BindingRegistry& operator=(const BindingRegistry&) = delete;
  // Clear, then frees the tables.
  virtual ~BindingRegistry();
  // Increments version so holders of a function-table copy refresh it.
  virtual void NotifyChanged();

  // Lookups; the pointers stay valid until the entry is removed.
  FunctionDescription* FindFunction(std::string_view name) const;
  bool HasFunction(std::string_view name) const { return FindFunction(name) != nullptr; }
  EventDescription* FindEvent(std::string_view name) const;
  bool HasEvent(std::string_view name) const { return FindEvent(name) != nullptr; }
  TypeDescription* FindTypeByName(std::string_view name) const;
  bool HasType(std::string_view name) const { return FindTypeByName(name) != nullptr; }
  TypeDescription* FindType(const StaticType& type) const;
  // Name of the first enumerator (in name order) with value; null when the
  // type is not registered or no enumerator has it.
  const char* EnumValueName(const StaticType& type, int32_t value) const;

  // Snapshots (copies of the tables, taken under the lock).
  FunctionTable GetFunctions() const;
  EventTable GetEvents() const;
  TypeTable GetTypes() const;
  // Replaces functions with a copy of the table when knownVersion is not the
  // current version; returns the current version.
  uint32_t GetFunctionsIfChanged(uint32_t knownVersion, FunctionTable& functions) const;
  uint32_t Version() const;

  // Functions. A detached description is not entered into the table; the
  // caller owns it.
  FunctionDescription* AddFunction(const std::string& name, size_t argumentCount,
                                   bool detached = false);
  void RemoveFunction(FunctionDescription* description);
  // Registers callable under name; see NativeFunction.h.
  template <typename F>
  FunctionBuilder AddNativeFunction(const std::string& name, F&& callable,
                                    const char* markerKey = nullptr, int32_t markerValue = 0,
                                    bool detached = false);
  // Calls the function's binding with a tuple from its ConvertArguments.
  BindingResult Call(const FunctionDescription& function, void* tuple, void* callContext) const;

  // Types and events.
  TypeBuilder AddType(int32_t size, const std::string& name, const StaticType& type, bool isEnum);
  EventBuilder AddEvent(const std::string& name, const TypeDescription* payloadType);
  void RemoveEvent(const std::string& name);

  void RegisterBuiltins();
  void Clear();
  bool IsPopulated() const { return populated_; }

  // Event delivery.
  void AddEventSink(BindingEventSink* sink);
  void RemoveEventSink(BindingEventSink* sink);
  // Converts the native payload with the event's type and dispatches it;
  // nothing is delivered when the conversion fails.
  void FireEvent(const EventDescription& event, const void* payload, uint32_t subscriber);
  void DispatchEvent(const EventDescription& event, const BindingProperty& payload,
                     uint32_t subscriber);
  void SetEventHandler(const std::string& eventName, uint32_t subscriber, EventHandler handler);
  void RemoveEventHandler(const std::string& eventName, uint32_t subscriber);

  // Asynchronous operations.
  // Files a Running operation under a new token (never 0, none in use), in
  // both tables, stamped now. Dropped while still running, it ends Cancelled
  // and cancelEvent (may be null) goes to subscriber. Returns a handle.
  AsyncOperationRef AddAsyncOperation(uint32_t subscriber, const EventDescription* cancelEvent,
                                      std::function<void(uint32_t)> cancelHandler);
  // Ends a Running or Cancelling operation in state (Succeeded, Failed or
  // Cancelled) with result, and restamps it: its retention starts now.
  // False, changing nothing, when the token is unknown, the operation has
  // ended already or state is not final.
  bool FinishAsyncOperation(uint32_t token, BindingAsyncState state, BindingProperty result);
  AsyncOperationRef FindAsyncOperation(uint32_t token) const;
  void CancelAsyncOperation(uint32_t token);
  void RemoveAsyncOperation(uint32_t token);
  // Drops retention entries older than kAsyncRetentionNs and frees the
  // operations nobody holds; a running one ends Cancelled with its event.
  void ExpireAsyncOperations();
  static constexpr int64_t kAsyncRetentionNs = 300'000'000'000;

  // Structure conversions (see ValueConversion.h).
  void ValueToStruct(BindingResult& status, void* native, const BindingProperty& value,
                     const char* name, const TypeDescription* type, int passThrough) const;
  void StructToValue(BindingResult& out, const void* native, const TypeDescription* type) const;

 protected:
  // Steady clock in nanoseconds; replaceable in tests.
  std::function<int64_t()> clock_;

 private:
  friend class BindingRegistryTestAccess;
  void RemoveAllTypes();

  std::vector<BindingEventSink*> sinks_;
  uint32_t version_ = 0;
  BindingNameMap<std::unique_ptr<FunctionDescription>> functions_;
  BindingNameMap<std::unique_ptr<EventDescription>> events_;
  BindingNameMap<std::unique_ptr<TypeDescription>> typesByName_;
  std::unordered_map<uint32_t, TypeDescription*, BindingIdHash> typesById_;
  // Guards version_, functions_, events_, typesByName_ and typesById_.
  mutable std::mutex registryLock_;
  std::unordered_map<uint32_t, std::unique_ptr<AsyncOperation>, BindingIdHash> asyncOperations_;
  std::unordered_map<uint32_t, AsyncOperationRef, BindingIdHash> asyncRetained_;
  // The token AddAsyncOperation tries first.
  uint32_t nextAsyncToken_ = 1;
  // Guards asyncOperations_, asyncRetained_, nextAsyncToken_ and the
  // operations' timestamps.
  mutable std::mutex asyncLock_;
  BindingNameMap<std::unordered_map<uint32_t, EventHandler, BindingIdHash>> handlers_;
  // Guards handlers_.
  std::mutex handlerLock_;
  // Set by RegisterBuiltins, cleared by Clear.
  bool populated_ = false;
};

const TypeDescription* LookupTypeDescription(const StaticType& type,
                                             const BindingRegistry* registry);

template <typename S, typename M>
TypeBuilder& TypeBuilder::AddMember(const std::string& name, const std::string& description,
                                    M S::*member, uint32_t flags, bool optional) {
  return AddField(name, description, MemberOffset(member), StaticType::Get<M>(),
                  TypeIdentifierOf<M>(registry_), TypeIdentifier{}, flags,
                  std::make_unique<TypedFieldBinder<M>>(), optional);
}

}  // namespace Kest

#include "remoting/binding/NativeFunction.h"
