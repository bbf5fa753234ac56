/*
 * Turns failures and events into calls of the log callback. The failure methods merge the
 * failure's properties into a field map and pass its message on unformatted; with an empty
 * callback they return before building anything. VerbosityFields and EventFields supply the
 * starting maps, also for the header's templates. MakePrefixedLogger wraps one logger in another,
 * so a report runs through the new callback first and then through the wrapped one.
 */
#include "patcher/base/PatchLogger.h"

#include <memory>
#include <utility>

namespace Kest {

using StructuredLogging::Field;

LogFields PatchLogger::VerbosityFields(int verbosity) {
  LogFields fields = NewFields();
  fields.emplace(kVerbosityField, Field::Signed(verbosity));
  return fields;
}

LogFields PatchLogger::EventFields(std::string_view name, int eventVerbosity) {
  LogFields fields = NewFields();
  fields.emplace(kEventNameField, Field::Text(std::string(name)));
  if (eventVerbosity > 0) fields.emplace(kVerbosityField, Field::Signed(eventVerbosity));
  return fields;
}

void PatchLogger::LogFailure(int level, const Failure& failure, LogFields fields) const {
  if (!callback) return;
  for (const auto& [name, value] : failure.properties) fields.insert_or_assign(name, value);
  const char* text = failure.GetMessage();
  // A null message is delivered as empty text, so the report and its fields still arrive.
  std::string message = text != nullptr ? std::string(text) : std::string();
  callback(level, fields, message);
}

void PatchLogger::LogWarning(const Failure& failure) const {
  if (!callback) return;
  LogFailure(kPatchLogWarning, failure, NewFields());
}

void PatchLogger::LogError(const Failure& failure) const {
  if (!callback) return;
  LogFailure(kPatchLogError, failure, NewFields());
}

void PatchLogger::LogFailureVerbose(const Failure& failure) const {
  if (!callback || verbosity < 1) return;
  LogFailure(kPatchLogInfo, failure, VerbosityFields(1));
}

void PatchLogger::LogPreformattedEvent(int level, int eventVerbosity, const std::string& name,
                                       LogFields& fields, std::string& message) const {
  if (!callback) return;
  // Replaces a property of the same name, so the event keeps the name it is logged under.
  fields.insert_or_assign(kEventNameField, Field::Text(name));
  if (eventVerbosity > 0) fields.insert_or_assign(kVerbosityField, Field::Signed(eventVerbosity));
  callback(level, fields, message);
}

void PatchLogger::LogFailureEvent(const std::string& name, const Failure& failure) const {
  if (!callback) return;
  LogFields fields = failure.properties;
  const char* text = failure.GetMessage();
  std::string message = text != nullptr ? std::string(text) : std::string();
  LogPreformattedEvent(kPatchLogWarning, 0, name, fields, message);
}

PatchLogger MakePrefixedLogger(const PatchLogger& logger, std::string prefix, LogFields fields) {
  if (!logger.callback) return PatchLogger{};
  // Shared by the copies of the new callback; read-only once built.
  struct Held {
    PatchLogger inner;
    std::string prefix;
    LogFields fields;
  };
  // The callback owns copies, so it may outlive the arguments. Wrapping a logger prefixed "A: "
  // with "B: " delivers "A: B: text".
  auto held = std::make_shared<const Held>(Held{logger, std::move(prefix), std::move(fields)});
  PatchLogger result;
  result.verbosity = logger.verbosity;
  result.callback = [held](int level, LogFields& reportFields, std::string& message) {
    // try_emplace only fills gaps: with nested wrappers the outermost one's field wins, since it
    // runs first.
    for (const auto& [name, value] : held->fields) reportFields.try_emplace(name, value);
    std::string prefixed;
    prefixed.reserve(held->prefix.size() + message.size());
    prefixed.append(held->prefix).append(message);
    if (held->inner.callback) held->inner.callback(level, reportFields, prefixed);
  };
  return result;
}

}  // namespace Kest
