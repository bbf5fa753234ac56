/*
 * Checks that event providers register once and in a fixed order, that a controller's level and
 * keyword masks decide which events are enabled, and that registration itself can write an event.
 * Registration is state of the whole process and outlives a test, so each test registers for
 * itself, and the last one unregisters first to get a clean start.
 */
#include "foundation/EventTracing.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/Logger.h"
#include "platform/NativeThread.h"

namespace Kest {
namespace {

using Platform::EventGuid;

TEST(EventTracing, ProvidersAreRegisteredOnceInOrder) {
  LogPrintf(kLogOkay, kLogTst, "links the logger");
  RegisterEventProviders();
  const auto registered = Platform::RegisteredEventProviders();
  ASSERT_EQ(registered.size(), kEventProviderCount);
  // The position in the registration order must equal the index given to GetEventProviderGuid and
  // IsTraceEventEnabled, because the next test pairs them by that number.
  for (size_t i = 0; i < kEventProviderCount; ++i) EXPECT_EQ(registered[i], GetEventProviderGuid(i));
  const EventGuid first = {0x2F, 0x9E, 0xFE, 0x86, 0x4A, 0xF7, 0x4F, 0x37,
                           0xA4, 0x0F, 0x94, 0xB9, 0x09, 0xA1, 0x57, 0xD6};
  EXPECT_EQ(registered[0], first);
}

TEST(EventTracing, ControllerEnablesEventsByLevelAndKeywords) {
  RegisterEventProviders();
  const EventGuid& fourth = GetEventProviderGuid(3);
  struct Case {
    const char* name;
    uint32_t code;
    uint8_t level;
    uint64_t any;
    uint64_t all;
    bool first;   // level 4, keyword 1
    bool second;  // level 2, keyword 2
  } cases[] = {
      {"everything", Platform::kEventControlEnable, 0, ~0ull, 0, true, true},
      {"errors only", Platform::kEventControlEnable, 2, ~0ull, 0, false, true},
      {"keyword 1", Platform::kEventControlEnable, 5, 1, 0, true, false},
      {"all-mask unmet", Platform::kEventControlEnable, 5, 3, 3, false, false},
      {"other code keeps", Platform::kEventControlCaptureState, 0, 0, 0, false, false},
      {"disable", Platform::kEventControlDisable, 0, ~0ull, 0, false, false},
  };
  // The rows run in order on one provider and its state carries over: "other code keeps" expects
  // both events off because the row before left them off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform::ControlEventProvider(fourth, c.code, c.level, c.any, c.all);
    // Level 0 lets both events through, while level 2 stops the level 4 event. An any-mask of 1
    // matches keyword 1 but not 2. An all-mask of 3 needs both bits, which neither event has.
    EXPECT_EQ(IsTraceEventEnabled(3, 0), c.first);
    EXPECT_EQ(IsTraceEventEnabled(3, 1), c.second);
  }
}

TEST(EventTracing, EnabledThreadNamingEventIsWrittenOnRegistration) {
  UnregisterEventProviders();
  EXPECT_TRUE(Platform::RegisteredEventProviders().empty());
  // Discards what earlier tests wrote, so the next take holds only this registration's events.
  Platform::TakeWrittenEvents();
  // The session is set while the provider is unregistered, so the event is already enabled at the
  // moment of registration.
  Platform::SetEventSession(GetEventProviderGuid(1), 0, ~0ull, 0);
  RegisterEventProviders();
  const auto events = Platform::TakeWrittenEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].provider, GetEventProviderGuid(1));
  EXPECT_EQ(events[0].descriptor.id, 103);
  EXPECT_EQ(events[0].descriptor.task, 2);
  EXPECT_EQ(events[0].descriptor.opcode, 14);
  EXPECT_EQ(events[0].descriptor.keyword, 1u);
  const uint32_t id = Platform::CurrentNativeThreadId();
  std::string expected(reinterpret_cast<const char*>(&id), 4);
  // The length 12 includes the terminating NUL after the 11 characters, which is part of the
  // payload behind the four bytes of the thread id.
  expected.append("Main thread", 12);
  EXPECT_EQ(events[0].data, expected);
  // A second call finds the providers registered: it adds none and writes no second event.
  RegisterEventProviders();
  EXPECT_EQ(Platform::RegisteredEventProviders().size(), kEventProviderCount);
  EXPECT_TRUE(Platform::TakeWrittenEvents().empty());
}

}  // namespace
}  // namespace Kest
