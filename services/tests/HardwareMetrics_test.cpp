/*
 * Tests how hardware figures become named metric texts: the conversion from bytes to MiB, the
 * mapping of survey pairs to hw. names, and the brief and full reports built from a SysInfo.
 */
#include "services/HardwareMetrics.h"

#include <gtest/gtest.h>

#include "services/PerformanceSampler.h"
#include "services/SysInfo.h"

namespace Kest {
namespace {

TEST(HardwareMetricsTest, BytesTextToMiBText) {
  // Leading blanks and trailing words are accepted, and text without a number counts as 0. For
  // example, 524288 / 1048576 gives 0.500.
  const struct {
    const char* text;
    const char* mib;
  } cases[] = {{"4294967296", "4096.000"}, {"abc", "0.000"},    {"", "0.000"},
               {"  1048576 bytes", "1.000"}, {"-2097152", "-2.000"}, {"524288", "0.500"}};
  for (const auto& c : cases) EXPECT_EQ(BytesTextToMiBText(c.text), c.mib) << c.text;
}

TEST(HardwareMetricsTest, SurveyNamesFromTheRecordPairs) {
  SurveyFigures figures;
  // The repeated mDescription00 must resolve to its last value, and record index 00 becomes metric
  // suffix 1.
  figures.pairs = {{"mProcessorEnglish", "Some CPU"},
                   {"mDescription00", "first"},
                   {"mDisplayMemoryEnglish00", "4294967296"},
                   {"mWidth00", "2560"},
                   {"mDescription00", "last"},
                   {"mDescription01", "second"}};
  figures.measuredMhz = 3600;
  figures.instructionSetLevel = 7;
  figures.physicalMemory = 17179869184ull;
  MetricTextMap metrics = {{"hw.cpu.speed", "kept"}};
  AddSurveyMetrics(metrics, figures);
  EXPECT_EQ(metrics["hw.cpu.description"], "Some CPU");
  EXPECT_EQ(metrics["hw.graphics.modelVersion1"], "last");
  EXPECT_EQ(metrics["hw.graphics.memory1"], "4096.000");
  EXPECT_EQ(metrics["hw.graphics.modelVersion2"], "second");
  EXPECT_EQ(metrics.count("hw.graphics.memory2"), 0u);
  EXPECT_EQ(metrics.count("hw.graphics.driverVersion1"), 0u);
  EXPECT_EQ(metrics["hw.cpu.speed"], "kept");
  EXPECT_EQ(metrics["hw.cpu.sseversion"], "7");
  EXPECT_EQ(metrics["hw.graphics.displaywidth1"], "2560");
  // Checked first, because operator[] inserts an empty text for a missing name and the next line
  // would then pass regardless. A missing width is reported as empty, while a missing memory size
  // is left out.
  ASSERT_EQ(metrics.count("hw.graphics.displaywidth2"), 1u);
  EXPECT_EQ(metrics["hw.graphics.displaywidth2"], "");
  EXPECT_EQ(metrics["hw.memory.total"], "16384");
}

TEST(HardwareMetricsTest, BriefReportHasNoSurveyNamesAndNoneBeforeTheSurvey) {
  SysInfo idle(std::make_unique<DefaultTopology>());
  idle.mFailThreadStart = true;
  idle.Start(kSurveyNoHardwareMessage);
  MetricTextMap brief;
  CollectHardwarePerformanceMetrics(brief, false, idle);
  // rfind with position 0 tests for a prefix, not for a match further along.
  for (const auto& [name, value] : brief) EXPECT_EQ(name.rfind("perf.", 0), 0u) << name;
  MetricTextMap full;
  CollectHardwarePerformanceMetrics(full, true, idle);
  EXPECT_EQ(full.count("hw.cpu.description"), 0u);
  EXPECT_EQ(full["hw.memory.total"], "0");
  EXPECT_EQ(full.count("hw.graphics.displayheight2"), 1u);
}

}  // namespace
}  // namespace Kest
