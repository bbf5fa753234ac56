// The compact JSON trace file ("...-tracing.json"): constants of its layout
// and the forming of one line per record.
//
// The file is one JSON document:
//   {
//   "header":
//   {
//   "TraceFormatVersion": "1",
//   "LocalDateTime": "<date-time>",
//   "InitialSystemClockTimestamp": <wall-clock start, us since 1970>,
//   "BuildInfo": <JSON object, verbatim>,
//   "RecurringJobNames": ["<name>", "<name>"]
//   },
//   "entries": [
//   {"t":"<kind>",<members>},        one line per record
//   {"t":"end"}
//   ]
//   }                                  (no line feed after the last brace)
// Numbers are bare decimals; every text is JSON-escaped (JsonEscape.h), so
// any bytes in names keep the document valid. Lines are formed whole, at any
// length. Functions here are stateless; the writer calls them on its thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "services/TraceRecords.h"

namespace Kest {

inline constexpr std::string_view kTraceFileSuffix = "-tracing.json";
inline constexpr std::string_view kTraceFormatVersion = "1";
inline constexpr std::string_view kTraceFooter = "{\"t\":\"end\"}\n]\n}";

// Bytes reserved per record when a kind's lines are formed (an estimate; the
// buffer grows past it for long texts).
inline constexpr size_t kTraceLineEstimate[] = {
    200,  // "e1"
    100,  // "pb1"
    100,  // "pe1"
    100,  // "sm1"
    150,  // "su1"
    150,  // "un1"
    200,  // "ns1"
    50,   // "di1"
    50,   // "dw1"
    150,  // "sd1"
    100,  // "se1"
    300,  // "er1"
    100,  // "re1"
    200,  // "lr1"
    200,  // "rl1"
    200,  // "pr1"
    200,  // "rp1"
};

// Module name -> module id, filled from "sm1" records; "e1" lines name a
// described module by its id.
struct TraceNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TraceModuleMap =
    std::unordered_map<std::string, uint32_t, TraceNameHash, std::equal_to<>>;
// Names in ascending byte order.
using TraceNameSet = std::set<std::string, std::less<>>;

// What forming a line needs besides the record.
struct TraceLineContext {
  uint64_t startUs = 0;                     // the service's steady start
  const TraceModuleMap* modules = nullptr;  // for "e1"; null = no modules
};

// The header text: every line up to and including "\"entries\": [\n". The
// names are written in the set's (ascending byte) order.
std::string FormTraceHeader(std::string_view localDateTime, uint64_t wallStartUs,
                            std::string_view buildInfo, const TraceNameSet& recurringNames);

// Each appends the record's line, ending in ",\n", to `out`. Kinds that share
// a record type take their kind key.
void AppendTraceLine(std::string& out, const TraceEventRecord& r, const TraceLineContext& c);
void AppendTraceLine(std::string& out, const PhaseBeginRecord& r, const TraceLineContext& c);
void AppendTraceLine(std::string& out, const PhaseEndRecord& r, const TraceLineContext& c);
void AppendTraceLine(std::string& out, const ModuleRecord& r, const TraceLineContext& c);
void AppendTraceLine(std::string& out, std::string_view kind, const ModuleEventRecord& r,
                     const TraceLineContext& c);
void AppendTraceLine(std::string& out, const DispatcherInfoRecord& r, const TraceLineContext& c);
void AppendTraceLine(std::string& out, const DispatcherWakeRecord& r, const TraceLineContext& c);
void AppendTraceLine(std::string& out, const JobRecord& r, const TraceLineContext& c);
void AppendTraceLine(std::string& out, const JobEventRecord& r, const TraceLineContext& c);
void AppendTraceLine(std::string& out, const ExternalRequestRecord& r, const TraceLineContext& c);
void AppendTraceLine(std::string& out, const ExternalResponseRecord& r, const TraceLineContext& c);
void AppendTraceLine(std::string& out, const LocalRequestRecord& r, const TraceLineContext& c);
void AppendTraceLine(std::string& out, const LocalResponseRecord& r, const TraceLineContext& c);
void AppendTraceLine(std::string& out, const ProxyRequestRecord& r, const TraceLineContext& c);
void AppendTraceLine(std::string& out, const ProxyResponseRecord& r, const TraceLineContext& c);

}  // namespace Kest
