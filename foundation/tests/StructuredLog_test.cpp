/*
 * Sends structured entries through the logger to a plain target and a structured one, and compares
 * what each of them received. The fixture acquires the logger before attaching the targets and
 * detaches them before releasing it. An entry's verbosity field decides whether plain targets see
 * it, while a structured target applies its own level and category masks.
 */
#include "foundation/StructuredLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Kest {
namespace {

using StructuredLogging::Field;
using StructuredLogging::PropertyMap;

class RecordingStructuredTarget : public StructuredLogTarget {
 public:
  // Detaching here stops delivery before the received list is destroyed. The fixture has already
  // detached the target in TearDown, so Detach must accept a second call.
  ~RecordingStructuredTarget() override { Detach(); }
  void WriteStructured(int32_t level, const char* message, const PropertyMap& fields) override {
    // Produces text such as "event 1 value", where 1 is the level of kLogWarn. The at() call
    // throws if the field is absent, so entries sent to this target need a name_str.
    received.push_back(std::string(message) + " " + std::to_string(level) + " " +
                       fields.at("name_str").text);
  }
  std::vector<std::string> received;
};

class PlainTarget : public LogTarget {
 public:
  ~PlainTarget() override { Detach(); }
  bool Write(const LogEntry& entry) override {
    messages.push_back(entry.message);
    categories.push_back(entry.categories);
    return true;
  }
  std::vector<std::string> messages;
  std::vector<LogCategory> categories;
};

class StructuredLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AcquireLogger();
    plain.Attach();
    structured.SetLevel(kLogOkay);
    structured.Attach();
  }
  void TearDown() override {
    plain.Detach();
    structured.Detach();
    ReleaseLogger();
  }
  // The tests use verbosity 0 for an entry that both targets receive and 2 for one that plain
  // targets do not.
  static PropertyMap Fields(int64_t verbosity) {
    PropertyMap fields;
    fields.emplace("name_str", Field::Text("value"));
    fields.emplace("verbosity_int", Field::Signed(verbosity));
    return fields;
  }

  PlainTarget plain;
  RecordingStructuredTarget structured;
};

TEST_F(StructuredLogTest, StrCategoryIsRegisteredOnce) {
  const LogCategory str = GetStructuredLogCategory();
  EXPECT_NE(str, 0u);
  // Registering a name that is already known returns the existing category instead of a new one.
  EXPECT_EQ(RegisterLogCategory("STR"), str);
  char names[16];
  FormatLogCategories(names, sizeof names, str);
  EXPECT_STREQ(names, "STR");
}

TEST_F(StructuredLogTest, FieldsReachStructuredTargetsAndMessageReachesOthers) {
  WriteStructuredLogEntry(kLogWarn, Fields(0), "event");
  EXPECT_EQ(plain.messages, std::vector<std::string>{"event"});
  EXPECT_EQ(plain.categories, std::vector<LogCategory>{GetStructuredLogCategory()});
  EXPECT_EQ(structured.received, std::vector<std::string>{"event 1 value"});
}

TEST_F(StructuredLogTest, VerboseEntryIsExcludedFromPlainTargetsOnly) {
  WriteStructuredLogEntry(kLogWarn, Fields(2), "verbose");
  EXPECT_TRUE(plain.messages.empty());
  EXPECT_EQ(structured.received, std::vector<std::string>{"verbose 1 value"});
}

TEST_F(StructuredLogTest, StructuredTargetsApplyTheirOwnFilters) {
  // The second mask excludes categories, and with kLogXtr in it the entry of verbosity 2 is
  // dropped. The mask is cleared afterwards so that the next entry is dropped by its level alone.
  structured.SetCategories(0, kLogXtr);
  WriteStructuredLogEntry(kLogWarn, Fields(2), "excluded by mask");
  structured.SetCategories(0, 0);
  structured.SetLevel(kLogError);
  WriteStructuredLogEntry(kLogWarn, Fields(0), "below level");
  EXPECT_TRUE(structured.received.empty());
  // An entry that passes shows that the target was still attached, so the filters caused the
  // earlier silence.
  WriteStructuredLogEntry(kLogError, Fields(0), "accepted");
  EXPECT_EQ(structured.received, std::vector<std::string>{"accepted 2 value"});
}

}  // namespace
}  // namespace Kest
