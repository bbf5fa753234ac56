/*
 * Pins the text built for a structured exception record and what happens to a thread body run
 * under the guard. A normal result is handed back, an escaping C++ exception is logged and still
 * reaches the caller, and a fault is reported before the process ends. The first test calls the
 * formatter directly; the others go through RunGuardedThreadBody or a started Thread and look for
 * the same text in the captured log or in the output of the dying process.
 */
#include "foundation/GuardedThreadBody.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "foundation/StructuredExceptionReport.h"
#include "foundation/tests/CapturedLog.h"

namespace Kest {
namespace {

TEST(StructuredExceptionReport, DescribesEachRecord) {
  // The nested case stores a pointer to this record, so it has to live until the loop below has
  // formatted it.
  ExceptionRecord inner{0xC0000094u, 0x1234, nullptr};
  struct Case {
    const char* name;
    ExceptionRecord record;
    const char* extra;
    const char* expected;
  } cases[] = {
      {"language exception", {kCppExceptionCode, 0xABC, nullptr}, nullptr,
       "Structured exception encountered\nException Information:\n"
       "C++ exception at address: 00000ABC"},
      {"fault with extra text", {0xC0000005u, 0x401000, nullptr}, "Thread name: Download",
       "Structured exception encountered\nException Information:\n"
       "ExceptionCode: C0000005, ExceptionAddress: 00401000\n"
       "Extra information:\nThread name: Download"},
      {"nested record", {0xC0000005u, 0x10, &inner}, nullptr,
       "Structured exception encountered\nException Information:\n"
       "ExceptionCode: C0000005, ExceptionAddress: 00000010\n"
       "Nested exception:\nExceptionCode: C0000094, ExceptionAddress: 00001234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatStructuredExceptionReport(c.record, c.extra), c.expected);
  }
}

TEST(GuardedThreadBody, ReturnsWhatTheBodyReturns) {
  EXPECT_EQ(RunGuardedThreadBody(ThreadName("calc"), [] { return 42; }), 42);
}

TEST(GuardedThreadBody, AnEscapingExceptionIsReportedAndGoesOn) {
  // The capture has to be in place before the body runs, because the report is written while the
  // exception is on its way out.
  CapturedLog log;
  EXPECT_THROW(RunGuardedThreadBody(ThreadName("Repair"),
                                    []() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("Structured exception encountered", &line));
  EXPECT_EQ(line.message,
            "Structured exception encountered\nException Information:\n"
            "C++ exception at address: 00000000\nExtra information:\nThread name: Repair");
  EXPECT_EQ(line.level, kLogError);
  EXPECT_EQ(line.categories, kLogDbg);
}

// A store to an unmapped low address; the address is read through a
// volatile so the compiler cannot see the fault coming.
void StoreToUnmappedAddress(uintptr_t address) {
  volatile uintptr_t hidden = address;
  *reinterpret_cast<volatile int*>(hidden) = 1;
}

TEST(GuardedThreadBodyDeathTest, AFaultIsReportedThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is searched for in the child's standard error. The address is matched by its form,
  // so the test does not depend on its value.
  EXPECT_DEATH(RunGuardedThreadBody(ThreadName("Faulty"),
                                    [] { StoreToUnmappedAddress(0x10); }),
               "ExceptionCode: C0000005, ExceptionAddress: [0-9A-F]+\nExtra information:\n"
               "Thread name: Faulty");
}

TEST(GuardedThreadBodyDeathTest, AStartedThreadReportsItsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Join keeps the child in this block until the thread faults; without it the block could end
  // before any report is written.
  EXPECT_DEATH(
      {
        auto thread = Thread::Start([] { StoreToUnmappedAddress(0x20); },
                                    ThreadName("Downloader"));
        thread->Join();
      },
      "Thread name: Downloader");
}

}  // namespace
}  // namespace Kest
