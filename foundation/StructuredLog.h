// Structured log entries: a message with typed named fields. The message is
// logged like any other entry (category "STR"); the fields go to attached
// targets whose name begins with "StructuredLogTarget".
//
// WriteStructuredLogEntry may be called from any thread; it calls the
// structured targets outside the logger's lock, so a structured target must
// stay alive while it is attached.
#pragma once

#include <cstdint>

#include "foundation/LogTargets.h"
#include "foundation/StructuredField.h"

namespace Kest {

inline constexpr const char* kStructuredLogTargetName = "StructuredLogTarget";

// Base of targets that receive typed fields. Plain entries are not written.
class StructuredLogTarget : public LogTarget {
 public:
  const char* GetName() const override { return kStructuredLogTargetName; }
  bool Write(const LogEntry&) override { return false; }
  // Receives one structured entry; `message` and `fields` are borrowed for
  // the call.
  virtual void WriteStructured(int32_t level, const char* message,
                               const StructuredLogging::PropertyMap& fields) = 0;
};

// The mask of the "STR" category.
LogCategory GetStructuredLogCategory();

// Logs `message` with the categories STR (and XTR when the field
// "verbosity_int" is a signed value above 0), then hands level, message and
// fields to every attached structured target whose level and category
// filters accept the entry.
void WriteStructuredLogEntry(int32_t level, const StructuredLogging::PropertyMap& fields,
                             const char* message);

}  // namespace Kest
