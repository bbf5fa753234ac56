/*
 * Tests the ring of CPU samples behind CpuWindow and the averages drawn from it. The fixture puts
 * FakeSample in place of the real reader, so a test sets gNext and then calls Init, Sample or an
 * average, each of which reads it. gNext and gTaken are shared by the whole process, so SetUp
 * clears them before each test. The CpuSampleLive tests stand outside the fixture and read real
 * processes, among them a forked child.
 */
#include "services/CpuWindow.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/Memory.h"

namespace Kest {
namespace {

// Fake samples: the next one TakeCpuSample would give.
CpuSample gNext;
int gTaken = 0;

CpuSample FakeSample(uint32_t) {
  ++gTaken;
  return gNext;
}

class CpuWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gNext = CpuSample{};
    gTaken = 0;
    SetCpuSampleSourceForTesting(FakeSample, 4);
  }
  // Takes the fake away, since the CpuSampleLive tests need real readings in the same process.
  void TearDown() override { SetCpuSampleSourceForTesting(nullptr, 0); }

  // Writes `count` samples marked 1..count in processUser.
  static void Write(CpuWindow& window, uint32_t count) {
    for (uint32_t i = 1; i <= count; ++i) {
      gNext.processUser = i;
      window.Sample();
    }
  }
};

TEST_F(CpuWindowTest, ReferencesFollowTheRing) {
  struct Case {
    uint32_t size, samples, total, sample;
  };
  // Sample number i lands in slot (i - 1) % size. With 20 slots and 23 samples the newest is in
  // slot 2, the sample reference is the one before it, slot 1, and the total reference is slot 4,
  // one past the slot that is written next. Size 0 acts as one slot.
  const Case cases[] = {
      {20, 5, 0, 3}, {20, 20, 1, 18}, {20, 23, 4, 1}, {20, 0, 0, 0}, {20, 1, 0, 0},
      {1, 0, 0, 0},  {1, 1, 0, 0},    {1, 7, 0, 0},   {0, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " slots, " << c.samples << " samples");
    CpuWindow window;
    window.Init(0, c.size);
    Write(window, c.samples);
    EXPECT_EQ(window.Ring().size(), c.size == 0 ? 1u : c.size);
    EXPECT_EQ(window.TotalReference(), c.total);
    EXPECT_EQ(window.SampleReference(), c.sample);
  }
}

TEST_F(CpuWindowTest, SizeOneUsesTheLatestSample) {
  CpuWindow window;
  gNext = {100, 0, 0, 0, 1000};
  window.Init(0, 1);
  gNext = {200, 0, 0, 0, 2000};
  window.Sample();
  // An average takes a fresh reading but does not store it; otherwise the second call would
  // compare 300 with itself and give 0. The figure is 100 / 1000 x 4 x 100 = 40.
  gNext = {300, 0, 0, 0, 3000};
  // (300 - 200) / (3000 - 2000) of the system, four processors.
  EXPECT_FLOAT_EQ(window.CpuAvgTotal(), 40.0f);
  EXPECT_FLOAT_EQ(window.CpuAvgSample(), 40.0f);
}

TEST_F(CpuWindowTest, OneBusyProcessorOfFour) {
  CpuWindow window;
  window.Init(1234, 20);
  EXPECT_EQ(window.ProcessId(), 1234u);
  EXPECT_EQ(window.ProcessorCount(), 4u);
  // One second on four processors: 4e7 units of system time, the process
  // busy for 1e7 of them, the rest of the system idle.
  gNext = {6000000, 4000000, 7000000, 3000000, 30000000};
  EXPECT_FLOAT_EQ(window.CpuAvgTotal(), 100.0f);
  EXPECT_FLOAT_EQ(window.CpuAvgPeriod(), window.CpuAvgTotal());
  EXPECT_FLOAT_EQ(window.CpuAvgSample(), 100.0f);
  EXPECT_FLOAT_EQ(window.CpuAvgSystemTotal(), 25.0f);

  // The reading now equals the one Init stored, so the span is zero and the result must be 0, not
  // a quotient by zero.
  gNext = CpuSample{};  // no time passed
  EXPECT_EQ(window.CpuAvgTotal(), 0.0f);
  EXPECT_EQ(window.CpuAvgSystemTotal(), 0.0f);
}

// Averages takes one sample and gives what the four calls give for it.
TEST_F(CpuWindowTest, AveragesMatchTheSingleFiguresWithOneSample) {
  CpuWindow window;
  window.Init(0, 4);
  const CpuSample written[] = {{10, 0, 100, 0, 300}, {30, 10, 200, 50, 600}, {60, 20, 400, 60, 900},
                               {90, 30, 500, 90, 1200}};
  for (const CpuSample& sample : written) {
    gNext = sample;
    window.Sample();
  }
  // The ring is full, so the total compares with slot 1 and the sample figure with slot 2: 150 /
  // 1470 x 400 is about 40.8, 110 / 960 x 400 about 45.8.
  gNext = {150, 40, 700, 120, 1500};
  const int before = gTaken;
  const CpuAverages averages = window.Averages();
  EXPECT_EQ(gTaken, before + 1);
  EXPECT_FLOAT_EQ(averages.total, window.CpuAvgTotal());
  EXPECT_FLOAT_EQ(averages.period, window.CpuAvgPeriod());
  EXPECT_FLOAT_EQ(averages.sample, window.CpuAvgSample());
  EXPECT_FLOAT_EQ(averages.systemTotal, window.CpuAvgSystemTotal());
  EXPECT_NE(averages.total, averages.sample);  // two references
  const CpuAverages empty = CpuWindow().Averages();
  EXPECT_EQ(empty.total, 0.0f);
  EXPECT_EQ(empty.systemTotal, 0.0f);
}

TEST_F(CpuWindowTest, InitKeepsOldSlotsAndTakesAFirstSample) {
  CpuWindow window;
  window.Init(0, 3);
  EXPECT_EQ(window.ProcessId(), uint32_t(::getpid()));
  Write(window, 3);
  EXPECT_EQ(gTaken, 4);
  // The three written samples fill slots 0 to 2. The second Init puts 99 in slot 0, leaves 2 in
  // slot 1 and adds empty slots.
  gNext.processUser = 99;
  window.Init(0, 5);
  EXPECT_EQ(window.Counter(), 0u);
  EXPECT_EQ(window.Ring()[0].processUser, 99u);
  EXPECT_EQ(window.Ring()[1].processUser, 2u);
  EXPECT_EQ(window.Ring()[3].processUser, 0u);
  EXPECT_EQ(CpuSample::Subtract({1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}).processUser, UINT64_MAX);
}

TEST(CpuSampleLive, GoneProcessGivesTheZeroSample) {
  const CpuSample self = TakeCpuSample(0);
  EXPECT_GT(self.systemUser + self.systemBusyKernel + self.systemIdle, 0u);
  const CpuSample gone = TakeCpuSample(4294967295u);
  EXPECT_EQ(gone.processUser + gone.processKernel + gone.systemUser + gone.systemBusyKernel +
                gone.systemIdle,
            0u);
}

TEST(CpuSampleLive, RenamedAndEndedProcesses) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A name that looks like the fields after it.
    ::prctl(PR_SET_NAME, "x) R 1 2 (", 0, 0, 0);
    // Sent after the rename, so the parent's read returns only once the new name is in place.
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  const CpuSample renamed = TakeCpuSample(uint32_t(child));
  EXPECT_GT(renamed.systemIdle, 0u);
  EXPECT_LT(renamed.processUser + renamed.processKernel, 100000000u);  // not a stray field
  EXPECT_GT(GetMemoryCounter(uint32_t(child), 8), 0u);
  EXPECT_LT(GetMemoryCounter(uint32_t(child), 8), 10000000u);

  CpuWindow window;
  window.Init(uint32_t(child), 3);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The waitpid matters: a killed child stays in the process table until it is reaped.
  window.Sample();  // the process is gone: the zero sample
  EXPECT_EQ(window.Ring()[0].systemIdle, 0u);
  (void)window.CpuAvgTotal();
  (void)window.CpuAvgSystemTotal();
}

}  // namespace
}  // namespace Kest
