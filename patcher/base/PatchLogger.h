// The chunk patcher's logger: a log callback and a verbosity, copied into
// every component. Each report is one call of the callback with a level (0
// information, 1 warning, 2 error), a map of named typed fields and the
// finished message. A structured event names itself in the field
// "event_str"; detailed reports carry "verbosity_int" (1 or 2).
//
// A PatchLogger takes no lock: its callback runs on the thread that logs and
// must accept calls from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/Failure.h"
#include "foundation/StructuredField.h"
#include "patcher/base/PatchEvents.h"

namespace Kest {

// The fields of one report.
using LogFields = StructuredLogging::PropertyMap;

// Receives (level, fields, message). Both references are to temporaries of
// the caller: the callback may change them without effect on the caller.
using PatchLogCallback = std::function<void(int level, LogFields& fields, std::string& message)>;

// Field names the logger writes.
inline constexpr char kEventNameField[] = "event_str";
inline constexpr char kVerbosityField[] = "verbosity_int";

// Report levels.
inline constexpr int kPatchLogInfo = 0;
inline constexpr int kPatchLogWarning = 1;
inline constexpr int kPatchLogError = 2;

struct PatchLogger {
  PatchLogCallback callback;  // may be empty: nothing is then built
  int32_t verbosity = 0;      // the highest report verbosity the owner wants built

  // Formats `namedTemplate` with the arguments (named fields as failures
  // take them), adds the template's fields to `fields` (replacing entries of
  // the same name) and delivers one report.
  template <class... Args>
  void Log(int level, LogFields fields, const char* namedTemplate, const Args&... args) const {
    if (!callback) return;
    std::string message = FailureInternal::FormatNamed(namedTemplate, fields, args...);
    callback(level, fields, message);
  }

  template <class... Args>
  void LogInfo(const char* namedTemplate, const Args&... args) const {
    if (!callback) return;
    Log(kPatchLogInfo, NewFields(), namedTemplate, args...);
  }

  // A detail line (verbosity 1); built only when `verbosity` >= 1.
  template <class... Args>
  void LogVerbose(const char* namedTemplate, const Args&... args) const {
    if (!callback || verbosity < 1) return;
    Log(kPatchLogInfo, VerbosityFields(1), namedTemplate, args...);
  }

  // A structured event. Always built, whatever its verbosity: the sink
  // filters events (patcher/base/EventRouter.h).
  template <class... Args>
  void LogEvent(int level, int eventVerbosity, const std::string& name, const char* namedTemplate,
                const Args&... args) const {
    if (!callback) return;
    Log(level, EventFields(name, eventVerbosity), namedTemplate, args...);
  }

  // An event of the catalogue (patcher/base/PatchEvents.h), with arguments
  // of the types it names.
  template <class... Fields>
  void LogEvent(const PatchEvent<Fields...>& event,
                const std::type_identity_t<Fields>&... args) const {
    if (!callback) return;
    Log(event.level, EventFields(event.name, event.verbosity), event.messageTemplate, args...);
  }

  // Delivers a failure: its properties go into `fields` (replacing entries
  // of the same name) and its message is passed as it is.
  void LogFailure(int level, const Failure& failure, LogFields fields) const;
  void LogWarning(const Failure& failure) const;
  void LogError(const Failure& failure) const;
  // A failure as a detail line (level 0, verbosity 1); only when
  // `verbosity` >= 1.
  void LogFailureVerbose(const Failure& failure) const;

  // Puts "event_str" (and "verbosity_int" when eventVerbosity > 0) into
  // `fields` and delivers fields and message as they are.
  void LogPreformattedEvent(int level, int eventVerbosity, const std::string& name,
                            LogFields& fields, std::string& message) const;
  // The failure as a level-1 event of verbosity 0.
  void LogFailureEvent(const std::string& name, const Failure& failure) const;

  static LogFields NewFields() { return LogFields(StructuredLogging::kPropertyMapBuckets); }
  static LogFields VerbosityFields(int verbosity);
  static LogFields EventFields(std::string_view name, int eventVerbosity);
};

// A logger that puts `prefix` in front of every message of `logger` and
// adds `fields` to every report that lacks a field of the same name. It
// keeps `logger`'s verbosity; over an empty callback it has an empty
// callback and verbosity 0.
PatchLogger MakePrefixedLogger(const PatchLogger& logger, std::string prefix,
                               LogFields fields = PatchLogger::NewFields());

}  // namespace Kest
