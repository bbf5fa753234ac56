/*
 * Turns trace records into lines of JSON text, each appended to a buffer the caller owns. An
 * AppendTraceLine overload builds a Line, whose constructor opens the object, whose chained calls
 * add members in call order, and whose destructor closes it. FormTraceHeader produces the text
 * that goes before the lines and leaves the "entries" array open. Since the lines end in a comma,
 * the document becomes valid JSON only once kTraceFooter supplies the last entry and the closing
 * brackets.
 */
#include "services/CompactJsonFormat.h"

#include <charconv>
#include <type_traits>

#include "foundation/JsonEscape.h"

namespace Kest {
namespace {

template <typename Integer>
void AppendDecimal(std::string& out, Integer value) {
  // The longest 64-bit decimals, such as 18446744073709551615 or -9223372036854775808, take 20
  // characters, so to_chars has room and its error code needs no check.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  // to_chars writes no terminating null; result.ptr marks the end of the digits.
  out.append(digits, result.ptr);
}

// Appends one line: {"t":"<kind>" then members, then "},\n" on Finish.
class Line {
 public:
  // Holds references to both `out` and `context`, so they must outlive the Line. `kind` goes in
  // unescaped and has to be plain text without quotes or backslashes.
  Line(std::string& out, std::string_view kind, const TraceLineContext& context)
      : out_(out), context_(context) {
    out_ += "{\"t\":\"";
    out_ += kind;
    out_ += '"';
  }
  // Closing here means a chained temporary ends its line at the semicolon, while a named Line
  // stays open until its scope ends. Appending anything else to the buffer before then would land
  // inside the object.
  ~Line() { out_ += "},\n"; }

  Line& Time(uint64_t time) { return Number("ts", RelativeTraceTime(time, context_.startUs)); }
  template <typename Integer>
  Line& Number(std::string_view key, Integer value) {
    Key(key);
    AppendDecimal(out_, value);
    return *this;
  }
  // Folds any nonzero byte to 1, so 7 is written as 1, a number rather than true or false.
  Line& Flag(std::string_view key, uint8_t value) { return Number<uint32_t>(key, value != 0 ? 1 : 0); }
  Line& Text(std::string_view key, std::string_view text) {
    Key(key);
    AppendJsonString(out_, text);
    return *this;
  }
  // An empty text leaves the member out, whereas Text would write it as "".
  Line& TextIfAny(std::string_view key, std::string_view text) {
    return text.empty() ? *this : Text(key, text);
  }
  // A module by id when the map describes it, else by name; nothing when empty.
  Line& Module(std::string_view idKey, std::string_view nameKey, std::string_view name) {
    if (name.empty()) return *this;
    if (context_.modules != nullptr) {
      // The map's transparent hash and comparison let a string_view be looked up without building
      // a std::string. If "net" maps to 7, the keys "sm" and "sn" give "sm":7; if it is not in the
      // map, they give "sn":"net".
      auto found = context_.modules->find(name);
      if (found != context_.modules->end()) return Number(idKey, found->second);
    }
    return Text(nameKey, name);
  }

 private:
  // The leading comma is right even for the first member, because the constructor has already
  // written "t". Keys are not escaped, so pass plain literals.
  void Key(std::string_view key) {
    out_ += ",\"";
    out_ += key;
    out_ += "\":";
  }

  std::string& out_;
  const TraceLineContext& context_;
};

}  // namespace

std::string FormTraceHeader(std::string_view localDateTime, uint64_t wallStartUs,
                            std::string_view buildInfo, const TraceNameSet& recurringNames) {
  std::string header = "{\n\"header\":\n{\n\"TraceFormatVersion\": \"";
  header += kTraceFormatVersion;
  header += "\",\n\"LocalDateTime\": ";
  AppendJsonString(header, localDateTime);
  header += ",\n\"InitialSystemClockTimestamp\": ";
  AppendDecimal(header, wallStartUs);
  header += ",\n\"BuildInfo\": ";
  // Inserted without quoting or escaping, so it must already be a complete JSON value; an empty
  // string would make the document invalid.
  header += buildInfo;
  header += ",\n\"RecurringJobNames\": [";
  // Puts separators only between names: two names give ["a", "b"], and an empty set gives [].
  bool first = true;
  for (const std::string& name : recurringNames) {
    if (!first) header += ", ";
    first = false;
    AppendJsonString(header, name);
  }
  header += "]\n},\n\"entries\": [\n";
  return header;
}

void AppendTraceLine(std::string& out, const TraceEventRecord& r, const TraceLineContext& c) {
  Line(out, "e1", c)
      .Time(r.time)
      .Text("na", r.name)
      .Module("sm", "sn", r.sourceModule)
      .Module("dm", "dn", r.destinationModule)
      .TextIfAny("tg", r.tags)
      .TextIfAny("de", r.details);
}

void AppendTraceLine(std::string& out, const PhaseBeginRecord& r, const TraceLineContext& c) {
  Line line(out, "pb1", c);
  line.Time(r.time).Text("na", r.name);
  // The importance is written as a quoted string, for example "im":"2", unlike the bare numbers
  // elsewhere. Sixteen bytes hold any 32-bit value with its sign.
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, r.importance);
  line.Text("im", std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

void AppendTraceLine(std::string& out, const PhaseEndRecord& r, const TraceLineContext& c) {
  Line(out, "pe1", c).Time(r.time).Text("na", r.name);
}

// Writes the id and name but does not touch c.modules; "e1" lines use the id only if the caller
// has put it in that map. This line carries no time.
void AppendTraceLine(std::string& out, const ModuleRecord& r, const TraceLineContext& c) {
  Line(out, "sm1", c)
      .Number("mi", r.moduleId)
      .Text("na", r.name)
      .Number("mt", r.moduleType)
      .Number("tm", r.threadingModel);
}

void AppendTraceLine(std::string& out, std::string_view kind, const ModuleEventRecord& r,
                     const TraceLineContext& c) {
  Line(out, kind, c).Time(r.time).Number("mi", r.moduleId).Text("na", r.eventName);
}

void AppendTraceLine(std::string& out, const DispatcherInfoRecord& r, const TraceLineContext& c) {
  Line(out, "di1", c).Number("di", r.dispatcherId).Text("na", r.name);
}

void AppendTraceLine(std::string& out, const DispatcherWakeRecord& r, const TraceLineContext& c) {
  Line(out, "dw1", c)
      .Time(r.time)
      .Number("sd", r.wakingDispatcherId)
      .Number("dd", r.wokenDispatcherId);
}

// Here "sm" and "dm" are ids taken straight from the record, with no lookup by name as in "e1".
void AppendTraceLine(std::string& out, const JobRecord& r, const TraceLineContext& c) {
  Line(out, "sd1", c)
      .Number("ji", r.jobId)
      .Number("pi", r.parentJobId)
      .Text("na", r.name)
      .Number("sm", r.sourceId)
      .Number("dm", r.destinationModuleId)
      .TextIfAny("de", r.details);
}

void AppendTraceLine(std::string& out, const JobEventRecord& r, const TraceLineContext& c) {
  Line line(out, "se1", c);
  line.Time(r.time).Number("ji", r.jobId);
  // The job's event type decides which extra member appears: "di" for a start, "ci" for a pause,
  // neither for other types. A reader must therefore treat both as optional and use "ty", which
  // comes after them.
  if (r.type == kJobEventStarted) line.Number("di", r.dispatcherId);
  if (r.type == kJobEventPaused) line.Number("ci", r.waitTarget);
  line.Number("ty", r.type);
}

void AppendTraceLine(std::string& out, const ExternalRequestRecord& r, const TraceLineContext& c) {
  Line(out, "er1", c)
      .Time(r.time)
      .Number("ri", r.requestId)
      .Number("mi", r.moduleId)
      .Number("me", r.method)
      .Text("ur", r.url)
      .Number("hc", r.headerCount)
      .Number("bl", r.bodyLength)
      .Number("to", r.to)
      .Flag("ia", r.isAsync);
}

void AppendTraceLine(std::string& out, const ExternalResponseRecord& r,
                     const TraceLineContext& c) {
  Line(out, "re1", c)
      .Time(r.time)
      .Number("ri", r.requestId)
      .Number("cr", r.clientResult)
      .Number("rc", r.responseCode)
      .Number("hc", r.headerCount)
      .Number("bl", r.bodyLength);
}

void AppendTraceLine(std::string& out, const LocalRequestRecord& r, const TraceLineContext& c) {
  Line(out, "lr1", c)
      .Time(r.time)
      .Number("ri", r.requestId)
      .Number("mi", r.moduleId)
      .Text("ds", r.destination)
      .Text("mn", r.methodName)
      .Number("pc", r.count);
}

// The status is converted to uint32_t before printing, so "sc" is an unsigned number. "rt" and
// "ms" are present even when empty.
void AppendTraceLine(std::string& out, const LocalResponseRecord& r, const TraceLineContext& c) {
  Line(out, "rl1", c)
      .Time(r.time)
      .Number("ri", r.requestId)
      .Text("rt", r.resultType)
      .Flag("ie", r.isError)
      .Number<uint32_t>("sc", r.status)
      .Text("ms", r.message);
}

void AppendTraceLine(std::string& out, const ProxyRequestRecord& r, const TraceLineContext& c) {
  Line(out, "pr1", c)
      .Time(r.time)
      .Number("ri", r.requestId)
      .Number("mi", r.moduleId)
      .Text("sv", r.serviceName)
      .Text("mn", r.methodName);
}

// "er" is written even when the error text is empty, so its presence alone does not mean the call
// failed.
void AppendTraceLine(std::string& out, const ProxyResponseRecord& r, const TraceLineContext& c) {
  Line(out, "rp1", c)
      .Time(r.time)
      .Number("ri", r.requestId)
      .Number("ps", r.size)
      .Text("st", r.status)
      .Text("er", r.error);
}

}  // namespace Kest
