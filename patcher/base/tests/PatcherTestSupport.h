// Small helpers shared by the patcher's base tests: reading fields of a
// property map, and a log callback that records every report.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/StructuredField.h"
#include "patcher/base/PatchLogger.h"

namespace Kest::PatcherTesting {

// A field's kind and value as "kind:value" (3:12, 5:text, 4:12.34, 1:true).
inline std::string DescribeField(const StructuredLogging::Field& field) {
  char buffer[64];
  switch (field.kind) {
    case StructuredLogging::kFieldBool:
      return field.AsBool() ? "1:true" : "1:false";
    case StructuredLogging::kFieldSigned:
      std::snprintf(buffer, sizeof buffer, "2:%" PRId64, field.AsSigned());
      return buffer;
    case StructuredLogging::kFieldUnsigned:
      std::snprintf(buffer, sizeof buffer, "3:%" PRIu64, field.AsUnsigned());
      return buffer;
    case StructuredLogging::kFieldDouble:
      std::snprintf(buffer, sizeof buffer, "4:%g", field.AsDouble());
      return buffer;
    case StructuredLogging::kFieldText:
      return "5:" + field.text;
    default:
      return "0:";
  }
}

// The named field described, or "absent".
inline std::string DescribeField(const LogFields& fields, const std::string& name) {
  const auto found = fields.find(name);
  return found == fields.end() ? "absent" : DescribeField(found->second);
}

// Every report a logger delivered.
struct LogRecord {
  int level = 0;
  LogFields fields;
  std::string message;
};

class RecordingCallback {
 public:
  PatchLogCallback Callback() {
    return [this](int level, LogFields& fields, std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(LogRecord{level, fields, message});
    };
  }
  std::vector<LogRecord> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace Kest::PatcherTesting
