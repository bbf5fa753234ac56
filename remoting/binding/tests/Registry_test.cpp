/*
 * Exercises BindingRegistry: its functions, types, events and handlers, and the life of
 * asynchronous operations. A fired event is converted to a BindingProperty by its payload type,
 * then handed to the sinks and to the handlers of the matching subscriber. Operations sit in one
 * table that owns them and in a second that holds a counted handle for the retention time; expiry
 * drops old handles, removes operations no longer in use, and sends a cancel event for one still
 * running. The async tests move the clock by hand.
 */
#include "remoting/binding/Registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "remoting/binding/BuiltinTypes.h"

namespace Kest {

// Reaches the registry's private tables, to file operations in any state.
class BindingRegistryTestAccess {
 public:
  // Files the operation in two tables, with a token and state of the caller's choice. The first
  // table owns the object, and the handle in the second counts as one use. The returned pointer
  // stays valid until the registry drops the operation.
  static AsyncOperation* AddOperation(BindingRegistry& registry, uint32_t token,
                                      uint32_t subscriber, BindingAsyncState state,
                                      int64_t timestamp, const EventDescription* cancelEvent) {
    auto operation = std::make_unique<AsyncOperation>();
    operation->token = token;
    operation->subscriber = subscriber;
    operation->state = static_cast<int32_t>(state);
    operation->timestamp = timestamp;
    operation->cancelEvent = cancelEvent;
    AsyncOperation* raw = operation.get();
    std::lock_guard lock(registry.asyncLock_);
    registry.asyncOperations_.emplace(token, std::move(operation));
    registry.asyncRetained_.emplace(token, AsyncOperationRef(raw));
    return raw;
  }
  static size_t OperationCount(BindingRegistry& registry) {
    std::lock_guard lock(registry.asyncLock_);
    return registry.asyncOperations_.size();
  }
  static size_t HandlerEntries(BindingRegistry& registry) {
    std::lock_guard lock(registry.handlerLock_);
    return registry.handlers_.size();
  }
  static void SetNextToken(BindingRegistry& registry, uint32_t token) {
    std::lock_guard lock(registry.asyncLock_);
    registry.nextAsyncToken_ = token;
  }
  static void SetClock(BindingRegistry& registry, std::function<int64_t()> clock) {
    registry.clock_ = std::move(clock);
  }
};

namespace {

using Access = BindingRegistryTestAccess;

enum class Shared : int32_t {};
struct Payload {
  uint32_t value = 0;
};
}  // namespace

template <>
struct StaticTypeId<Shared> {
  static constexpr uint32_t kId = 0x7E571001;
};
template <>
struct StaticTypeId<Payload> {
  static constexpr uint32_t kId = 0x7E571002;
};

namespace {

// Records what it receives.
class RecordingSink : public BindingEventSink {
 public:
  void OnEvent(const EventDescription& event, const BindingProperty& payload,
               uint32_t subscriber) override {
    seen.push_back({event.name, subscriber, payload});
  }
  struct Seen {
    std::string event;
    uint32_t subscriber;
    BindingProperty payload;
  };
  std::vector<Seen> seen;
};

class RegistryTest : public ::testing::Test {
 protected:
  // Registers the handler of subscriber id for "E"; it records id.
  void Subscribe(uint32_t id) {
    registry_.SetEventHandler("E", id, [this, id](const BindingProperty&) { calls_.push_back(id); });
  }

  BindingRegistry registry_;
  std::vector<uint32_t> calls_;
};

TEST_F(RegistryTest, FunctionTableVersion) {
  registry_.AddNativeFunction("f", [] { return BindingProperty(); });
  FunctionTable copy;
  const uint32_t known = registry_.GetFunctionsIfChanged(0xFFFF, copy);
  EXPECT_EQ(copy.size(), 1u);
  copy.clear();
  // With the current version passed in, copy is left alone; it was cleared first, so a needless
  // refill would show.
  EXPECT_EQ(registry_.GetFunctionsIfChanged(known, copy), known);
  EXPECT_TRUE(copy.empty());
  // A notification alone raises the version by one, so the next call copies the table again though
  // no function changed. Removing f below raises it once more, to known + 2.
  registry_.NotifyChanged();
  EXPECT_EQ(registry_.GetFunctionsIfChanged(known, copy), known + 1);
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.at("f"), registry_.FindFunction("f"));

  registry_.RemoveFunction(registry_.FindFunction("f"));
  EXPECT_EQ(registry_.Version(), known + 2);
  EXPECT_FALSE(registry_.HasFunction("f"));
}

// The name decides: a second AddType under "T" returns a builder that points at the first type and
// drops what is set through it. Size, static type and enum flag all differ in the second call, so
// a field that got through would be seen.
TEST_F(RegistryTest, SecondAddTypeIsInert) {
  TypeBuilder first = registry_.AddType(4, "T", StaticType::Get<Shared>(), true);
  first.SetDescription("first");
  EXPECT_FALSE(first.AlreadyRegistered());
  TypeBuilder second = registry_.AddType(8, "T", StaticType::Get<Payload>(), false);
  EXPECT_TRUE(second.AlreadyRegistered());
  second.SetDescription("second").AddTag("t");
  const TypeDescription* type = registry_.FindTypeByName("T");
  ASSERT_EQ(type, first.Description());
  EXPECT_EQ(second.Description(), type);
  EXPECT_EQ(type->size, 4);
  EXPECT_TRUE(type->isEnum);
  EXPECT_EQ(type->staticType, &StaticType::Get<Shared>());
  EXPECT_EQ(type->description, "first");
  EXPECT_TRUE(type->tags.empty());
  EXPECT_EQ(registry_.FindType(StaticType::Get<Shared>()), type);
  EXPECT_EQ(registry_.FindType(StaticType::Get<Payload>()), nullptr);
}

// Types registered as void share one static id. If they were indexed, one lookup would have to
// stand for both, so they are found by name instead.
TEST_F(RegistryTest, VoidTypesAreNotIndexedById) {
  registry_.AddType(0, "PluginType", StaticType::Get<void>(), false);
  registry_.AddType(0, "OtherPluginType", StaticType::Get<void>(), false);
  EXPECT_TRUE(registry_.HasType("PluginType"));
  EXPECT_TRUE(registry_.HasType("OtherPluginType"));
  EXPECT_EQ(registry_.FindType(StaticType::Get<void>()), nullptr);
}

TEST_F(RegistryTest, Enumerators) {
  TypeBuilder builder = registry_.AddType(4, "Shared", StaticType::Get<Shared>(), true);
  // A and B share the value 1, and the lookup answers A although B was added first. Adding C again
  // replaces its entry, moving it from 3 to 4, so 3 no longer has a name.
  builder.AddEnumValue("B", 1, "b").AddEnumValue("A", 1, "a").AddEnumValue("C", 3, "c");
  builder.AddEnumValue("C", 4, "changed");
  const TypeDescription* type = builder.Description();
  EXPECT_EQ(type->values.at("C").value, 4);
  EXPECT_EQ(type->values.at("C").description, "changed");
  EXPECT_STREQ(registry_.EnumValueName(StaticType::Get<Shared>(), 1), "A");
  EXPECT_EQ(registry_.EnumValueName(StaticType::Get<Shared>(), 3), nullptr);
  EXPECT_EQ(registry_.EnumValueName(StaticType::Get<Payload>(), 1), nullptr);
  EXPECT_TRUE(type->HasEnumValue(4));
  EXPECT_FALSE(type->HasEnumValue(3));
}

// Sinks get each dispatch whatever its subscriber; handlers run when their id matches, and
// subscriber 0 reaches them all.
TEST_F(RegistryTest, DispatchReachesSinksAndMatchingHandlers) {
  RecordingSink first;
  RecordingSink second;
  registry_.AddEventSink(&first);
  registry_.AddEventSink(&second);
  const EventDescription* event = registry_.AddEvent("E", nullptr).Description();
  Subscribe(7);
  Subscribe(8);
  BindingProperty payload;
  payload["k"] = 1;

  registry_.DispatchEvent(*event, payload, 7);
  EXPECT_EQ(calls_, std::vector<uint32_t>{7});
  ASSERT_EQ(first.seen.size(), 1u);
  ASSERT_EQ(second.seen.size(), 1u);
  EXPECT_EQ(first.seen[0].subscriber, 7u);
  EXPECT_EQ(first.seen[0].payload.GetMember("k").AsInt64(), 1);

  calls_.clear();
  registry_.DispatchEvent(*event, payload, 0);
  std::sort(calls_.begin(), calls_.end());
  EXPECT_EQ(calls_, (std::vector<uint32_t>{7, 8}));

  registry_.RemoveEventSink(&first);
  registry_.DispatchEvent(*event, payload, 9);
  EXPECT_EQ(first.seen.size(), 2u);
  EXPECT_EQ(second.seen.size(), 3u);
}

// An event keeps one handler for a subscriber, so the second call for 7 takes the place of the
// first. Removing 8, which isn't subscribed, changes nothing, and removing 7 leaves no empty entry
// behind.
TEST_F(RegistryTest, HandlersAreReplacedAndRemoved) {
  const EventDescription* event = registry_.AddEvent("E", nullptr).Description();
  Subscribe(7);
  int replaced = 0;
  registry_.SetEventHandler("E", 7, [&replaced](const BindingProperty&) { ++replaced; });
  registry_.DispatchEvent(*event, BindingProperty(), 7);
  EXPECT_EQ(replaced, 1);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(Access::HandlerEntries(registry_), 1u);
  registry_.RemoveEventHandler("E", 8);
  EXPECT_EQ(Access::HandlerEntries(registry_), 1u);
  registry_.RemoveEventHandler("E", 7);
  EXPECT_EQ(Access::HandlerEntries(registry_), 0u);
}

TEST_F(RegistryTest, FireEventConvertsThePayload) {
  const TypeDescription* type =
      registry_.AddType(sizeof(Payload), "Payload", StaticType::Get<Payload>(), false)
          .AddMember("value", "", &Payload::value)
          .Description();
  const EventDescription* typed = registry_.AddEvent("E", type).Description();
  const EventDescription* untyped = registry_.AddEvent("Untyped", nullptr).Description();
  RecordingSink sink;
  registry_.AddEventSink(&sink);
  const Payload payload{12};
  registry_.FireEvent(*typed, &payload, 3);
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0].payload.GetMember("value").AsUInt64(), 12u);
  registry_.FireEvent(*untyped, &payload, 3);
  EXPECT_EQ(sink.seen.size(), 1u) << "an unconvertible payload suppresses the event";
  EXPECT_TRUE(registry_.AddEvent("E", nullptr).AlreadyRegistered());
  registry_.RemoveEvent("E");
  EXPECT_FALSE(registry_.HasEvent("E"));
}

TEST_F(RegistryTest, ClearNeedsAPopulatedRegistry) {
  registry_.AddNativeFunction("f", [] {});
  // Clear does nothing until the registry is populated, so f survives it here and is still there
  // after RegisterBuiltins.
  registry_.Clear();
  EXPECT_TRUE(registry_.HasFunction("f"));

  registry_.RegisterBuiltins();
  EXPECT_TRUE(registry_.IsPopulated());
  EXPECT_TRUE(registry_.HasEvent("OnCallback"));
  EXPECT_TRUE(registry_.HasFunction("f")) << "populating keeps nothing else but clears first";
  const uint32_t before = registry_.Version();
  // A handler can be set for a name with no registered event; this one gives Clear an entry to
  // drop. The version goes up by one in all, not once per emptied table.
  Subscribe(1);
  registry_.Clear();
  EXPECT_FALSE(registry_.IsPopulated());
  EXPECT_FALSE(registry_.HasFunction("f"));
  EXPECT_FALSE(registry_.HasEvent("OnCallback"));
  EXPECT_TRUE(registry_.GetTypes().empty());
  EXPECT_EQ(Access::HandlerEntries(registry_), 0u);
  EXPECT_EQ(registry_.Version(), before + 1);
}

class AsyncOperationTest : public RegistryTest {
 protected:
  void SetUp() override {
    registry_.RegisterBuiltins();
    // Time stands still unless a test changes now_, so ages are exact.
    Access::SetClock(registry_, [this] { return now_; });
    // The payload type comes from the builtins, so they have to be registered before this lookup.
    cancelEvent_ = registry_.AddEvent("OnTestCancel",
                                      registry_.FindType(StaticType::Get<BindingAsyncCancelEvent>()))
                       .Description();
    registry_.SetEventHandler("OnTestCancel", 5, [this](const BindingProperty& payload) {
      received_.push_back(payload);
    });
  }

  AsyncOperation* Add(uint32_t token, BindingAsyncState state) {
    return Access::AddOperation(registry_, token, 5, state, now_, cancelEvent_);
  }

  // One nanosecond past the limit, so the tests don't depend on how an age equal to it is treated.
  static constexpr int64_t kPastRetention = BindingRegistry::kAsyncRetentionNs + 1;
  int64_t now_ = 1'000'000'000'000;
  const EventDescription* cancelEvent_ = nullptr;
  std::vector<BindingProperty> received_;
};

TEST_F(AsyncOperationTest, RunningOperationExpiresAsCancelled) {
  Add(41, BindingAsyncState::Running);
  registry_.ExpireAsyncOperations();
  EXPECT_EQ(Access::OperationCount(registry_), 1u) << "still retained";
  // The handle returned here is a temporary and is gone at the end of the line. Kept in a
  // variable, it would hold the operation through the expiry below.
  EXPECT_TRUE(registry_.FindAsyncOperation(41));

  now_ += kPastRetention;
  registry_.ExpireAsyncOperations();
  EXPECT_EQ(Access::OperationCount(registry_), 0u);
  EXPECT_FALSE(registry_.FindAsyncOperation(41));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].Size(), 1u);
  EXPECT_EQ(received_[0].GetMember("asyncToken").AsUInt64(), 41u);
}

// Expiry sends a cancel payload, which an event declared with another payload type can't carry.
// The operation is removed all the same, but its subscriber hears nothing.
TEST_F(AsyncOperationTest, CancelEventWithAnotherPayloadTypeIsSuppressed) {
  const EventDescription* generic =
      registry_.AddEvent("OnGeneric",
                         registry_.FindType(StaticType::Get<BindingGenericAsyncEvent>()))
          .Description();
  int calls = 0;
  registry_.SetEventHandler("OnGeneric", 5, [&calls](const BindingProperty&) { ++calls; });
  Access::AddOperation(registry_, 44, 5, BindingAsyncState::Running, now_, generic);
  now_ += kPastRetention;
  registry_.ExpireAsyncOperations();
  EXPECT_EQ(Access::OperationCount(registry_), 0u);
  EXPECT_EQ(calls, 0);
}

TEST_F(AsyncOperationTest, FinishedOperationIsRemovedSilently) {
  Add(42, BindingAsyncState::Succeeded);
  // now_ hasn't moved, so removal doesn't wait for the retention time. No event follows because
  // the operation had already ended.
  registry_.RemoveAsyncOperation(42);
  registry_.ExpireAsyncOperations();
  EXPECT_EQ(Access::OperationCount(registry_), 0u);
  EXPECT_TRUE(received_.empty());
}

TEST_F(AsyncOperationTest, HeldOperationStays) {
  AsyncOperation* operation = Add(43, BindingAsyncState::Running);
  AsyncOperationRef held = registry_.FindAsyncOperation(43);
  ASSERT_EQ(held.Get(), operation);
  // One use is the registry's retained handle, the other is held. The first expiry drops the
  // registry's own, taking the count from 2 to 1, and leaves the operation running. Once held is
  // released, the next expiry removes it and sends the cancel event; the raw pointer dangles from
  // then on.
  EXPECT_EQ(operation->useCount.load(), 2);
  now_ += kPastRetention;
  registry_.ExpireAsyncOperations();
  EXPECT_EQ(Access::OperationCount(registry_), 1u);
  EXPECT_EQ(operation->useCount.load(), 1);
  EXPECT_EQ(operation->state.load(), static_cast<int32_t>(BindingAsyncState::Running));
  held.Release();
  registry_.ExpireAsyncOperations();
  EXPECT_EQ(Access::OperationCount(registry_), 0u);
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(AsyncOperationTest, CancelOnlyRunningOperations) {
  std::vector<uint32_t> cancelled;
  for (auto [token, state] : {std::pair{50u, BindingAsyncState::Running},
                              std::pair{51u, BindingAsyncState::Succeeded}}) {
    AsyncOperation* operation = Add(token, state);
    operation->cancelHandler = [&cancelled](uint32_t t) { cancelled.push_back(t); };
  }
  // Of the four calls one reaches a handler: 50 is running at first, 51 has ended, 52 doesn't
  // exist, and the second call for 50 finds it already cancelling.
  registry_.CancelAsyncOperation(50);
  registry_.CancelAsyncOperation(51);
  registry_.CancelAsyncOperation(52);
  registry_.CancelAsyncOperation(50);
  EXPECT_EQ(cancelled, std::vector<uint32_t>{50});
  EXPECT_EQ(registry_.FindAsyncOperation(50)->state.load(),
            static_cast<int32_t>(BindingAsyncState::Cancelling));
  EXPECT_EQ(registry_.FindAsyncOperation(51)->state.load(),
            static_cast<int32_t>(BindingAsyncState::Succeeded));
}

TEST_F(AsyncOperationTest, AddedOperationRunsInBothTables) {
  std::vector<uint32_t> cancelled;
  AsyncOperationRef operation = registry_.AddAsyncOperation(
      5, cancelEvent_, [&cancelled](uint32_t t) { cancelled.push_back(t); });
  ASSERT_TRUE(operation);
  const uint32_t token = operation->token;
  EXPECT_NE(token, 0u);
  EXPECT_EQ(operation->state.load(), static_cast<int32_t>(BindingAsyncState::Running));
  EXPECT_EQ(operation->timestamp, now_);
  EXPECT_EQ(operation->useCount.load(), 2) << "the caller's handle and the retained one";
  EXPECT_EQ(registry_.FindAsyncOperation(token).Get(), operation.Get());
  EXPECT_NE(registry_.AddAsyncOperation(5, nullptr, nullptr)->token, token);

  registry_.CancelAsyncOperation(token);
  EXPECT_EQ(cancelled, std::vector<uint32_t>{token});
  EXPECT_EQ(operation->state.load(), static_cast<int32_t>(BindingAsyncState::Cancelling));
}

TEST_F(AsyncOperationTest, DroppedRunningOperationSendsItsCancelEvent) {
  // The temporary handle ends with this line, leaving the retained one as the last use. The
  // missing cancel handler makes no difference: expiry still sends the event.
  const uint32_t token = registry_.AddAsyncOperation(5, cancelEvent_, nullptr)->token;
  now_ += kPastRetention;
  registry_.ExpireAsyncOperations();
  EXPECT_FALSE(registry_.FindAsyncOperation(token));
  ASSERT_EQ(received_.size(), 1u) << "delivered to subscriber 5";
  EXPECT_EQ(received_[0].GetMember("asyncToken").AsUInt64(), token);
}

TEST_F(AsyncOperationTest, TokensSkipZeroAndTokensInUse) {
  // The counter starts at its last value, so 0xFFFFFFFF is handed out and the next step wraps to
  // 0. Zero is skipped, 1 is taken by the operation filed below, and the second call gets 2.
  Access::SetNextToken(registry_, 0xFFFFFFFFu);
  Add(1, BindingAsyncState::Succeeded);
  EXPECT_EQ(registry_.AddAsyncOperation(0, nullptr, nullptr)->token, 0xFFFFFFFFu);
  EXPECT_EQ(registry_.AddAsyncOperation(0, nullptr, nullptr)->token, 2u);
}

TEST_F(AsyncOperationTest, FinishEndsOnlyRunningOrCancellingOperations) {
  struct Case {
    const char* name;
    BindingAsyncState from;
    BindingAsyncState to;
    bool finished;
  };
  // An operation can be finished while it is running or cancelling, and the target has to be a
  // final state. A cancelling operation may still end as succeeded.
  const Case cases[] = {
      {"running succeeds", BindingAsyncState::Running, BindingAsyncState::Succeeded, true},
      {"running fails", BindingAsyncState::Running, BindingAsyncState::Failed, true},
      {"running is cancelled", BindingAsyncState::Running, BindingAsyncState::Cancelled, true},
      {"cancelling is cancelled", BindingAsyncState::Cancelling, BindingAsyncState::Cancelled,
       true},
      {"cancelling succeeds anyway", BindingAsyncState::Cancelling, BindingAsyncState::Succeeded,
       true},
      {"succeeded stays", BindingAsyncState::Succeeded, BindingAsyncState::Failed, false},
      {"cancelled stays", BindingAsyncState::Cancelled, BindingAsyncState::Succeeded, false},
      {"not a final state", BindingAsyncState::Running, BindingAsyncState::Running, false},
      {"cancelling is no end", BindingAsyncState::Running, BindingAsyncState::Cancelling, false},
  };
  auto text = [](const char* value) {
    BindingProperty property;
    property = value;
    return property;
  };
  uint32_t token = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncOperation* operation = Add(++token, c.from);
    // A refused finish has to leave both the state and the result as they were, hence the check
    // against "before".
    operation->result = "before";
    EXPECT_EQ(registry_.FinishAsyncOperation(token, c.to, text("after")), c.finished);
    EXPECT_EQ(operation->state.load(), static_cast<int32_t>(c.finished ? c.to : c.from));
    EXPECT_EQ(operation->result.AsString(), c.finished ? "after" : "before");
  }
  EXPECT_FALSE(registry_.FinishAsyncOperation(999, BindingAsyncState::Succeeded, {}));
}

TEST_F(AsyncOperationTest, FinishStartsTheRetention) {
  const uint32_t token = registry_.AddAsyncOperation(5, cancelEvent_, nullptr)->token;
  // Retention runs from the end, not the start. With R as the limit, the operation ends at age R -
  // 1 and expiry is tried 2 ns later: R + 1 since it was added, which would be too old, but 2
  // since it finished, so it stays.
  now_ += BindingRegistry::kAsyncRetentionNs - 1;
  BindingProperty seven;
  seven = 7;
  ASSERT_TRUE(registry_.FinishAsyncOperation(token, BindingAsyncState::Succeeded, seven));
  now_ += 2;
  registry_.ExpireAsyncOperations();
  AsyncOperationRef operation = registry_.FindAsyncOperation(token);
  ASSERT_TRUE(operation) << "kept for the retention time after it ended";
  EXPECT_EQ(operation->result.AsInt64(), 7);
  operation.Release();
  now_ += kPastRetention;
  registry_.ExpireAsyncOperations();
  EXPECT_FALSE(registry_.FindAsyncOperation(token));
  EXPECT_TRUE(received_.empty()) << "an ended operation goes without an event";
}

TEST(BindingIdHashTest, HashesFourBytesLowFirst) {
  // FNV-1a of the bytes 01 00 00 00.
  uint32_t expected = 0x811C9DC5u;
  // The three zero bytes still count: XOR with 0 changes nothing, but each one multiplies the hash
  // again, modulo 2^32. Hashing the low byte alone would give another result.
  for (uint8_t byte : {1, 0, 0, 0}) {
    expected ^= byte;
    expected *= 16777619u;
  }
  EXPECT_EQ(BindingIdHash()(1), expected);
}

}  // namespace
}  // namespace Kest
