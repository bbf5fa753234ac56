/*
 * Turns what a finished patcher operation recorded into a flat map of named texts and hands that
 * map to the telemetry context. The sender only forwards; the record maker derives the values,
 * using small helpers that format numbers, durations and typed failure properties. Times are
 * subtracted as nanoseconds and formatted as seconds at the end. The outcome fields come last,
 * because the failure's own properties may fill only names still free by then.
 */
#include "kClient/update/PatcherOperationTelemetry.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "foundation/TelemetryEventContext.h"
#include "patcher/base/FailureCode.h"

namespace Kest::Client {
namespace {

std::string Decimal(uint64_t value) { return std::to_string(value); }

// "%f" of any double, however long.
std::string FixedPoint(double value) {
  // Large doubles need more than 64 characters in "%f", up to about 300 digits, so snprintf's
  // return value, the length it wanted, sizes a second try.
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%f", value);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buffer) return buffer;
  // The extra byte passed below is the string's own terminator, which snprintf overwrites with the
  // same zero.
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  return text;
}

// Example: 1500000000 gives "1.500000".
std::string Seconds(int64_t nanoseconds) {
  return FixedPoint(static_cast<double>(nanoseconds) / 1e9);
}

// Byte and unsigned values as decimal, signed ones with their sign, doubles
// as "%f", texts as they are.
std::string FieldText(const StructuredLogging::Field& field) {
  switch (field.kind) {
    case StructuredLogging::kFieldBool: return Decimal(field.scalar & 0xFF);
    case StructuredLogging::kFieldSigned: return std::to_string(field.AsSigned());
    case StructuredLogging::kFieldUnsigned: return Decimal(field.AsUnsigned());
    case StructuredLogging::kFieldDouble: return FixedPoint(field.AsDouble());
    case StructuredLogging::kFieldText: return field.text;
    default: return {};
  }
}

// Null for other stages, and the caller then leaves "phase" out of the record.
const char* PhaseName(uint32_t stage) {
  switch (stage) {
    case 1: return "manifest";
    case 2: return "update";
    case 3: return "repair";
    default: return nullptr;
  }
}

}  // namespace

std::string ReleaseIdText(std::string_view manifestUrl) {
  const size_t slash = manifestUrl.rfind('/');
  // Copied because strtoull needs a terminated string and a view may not have one. Parsing stops
  // at the first non-hexadecimal character: ".../1A2B.manifest" gives "0000000000001A2B".
  const std::string last(slash == std::string_view::npos ? manifestUrl
                                                          : manifestUrl.substr(slash + 1));
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", std::strtoull(last.c_str(), nullptr, 16));
  return text;
}

TelemetryEventData MakePatcherOperationRecord(const PatcherOperation& operation,
                                              const Failure& result) {
  const bool client = operation.kind == kPatcherOperationClient;
  const ProgressState progress = operation.progress.value_or(ProgressState{});
  TelemetryEventData record;
  record["release"] = ReleaseIdText(operation.manifestUrl);
  record["total_duration_secs"] = Seconds(operation.finishedAt - operation.startedAt);
  // Example: started at 2 s, finished at 12 s, download end 0: the download counts as 10 s,
  // provided some bytes were downloaded.
  const int64_t downloadFinished =
      operation.downloadFinishedAt != 0 ? operation.downloadFinishedAt : operation.finishedAt;
  record["download_duration_secs"] =
      progress.downloadedBytesDone > 0 ? Seconds(downloadFinished - operation.startedAt)
                                       : FixedPoint(0);
  record["bytes_downloaded_total"] = Decimal(progress.downloadedBytesDone);
  record[client ? "vantor_client_sln_cdn_bytes" : "game_cdn_bytes"] =
      Decimal(progress.downloadedBytesTotal);
  record["bytes_local_total"] = Decimal(progress.existingBytesTotal);
  record["local_bytes"] = Decimal(progress.existingBytesDone);
  record["bytes_archive_total"] = Decimal(progress.writtenBytesTotal);
  record["archive_bytes"] = Decimal(progress.writtenBytesDone);
  record["progress"] = FixedPoint(progress.percentage / 100);
  // Tests the optional itself, not the default state that stands in for it above, so a run without
  // progress has no "phase".
  if (operation.progress) {
    if (const char* phase = PhaseName(progress.stage)) record["phase"] = phase;
  }
  record["operation_type"] = !client ? "full_repair" : operation.repair ? "self_repair"
                                                                        : "self_update";
  record["product_name"] = client ? "vantor_client_sln" : "vsg_game_client_sln";
  record["patchline"] = std::string(operation.patchline);
  record["locale"] = std::string(operation.locale);
  // A cancelled result also carries a message, so it has to be told apart before the failure
  // branch; it gets no failure fields.
  if (!result.HasMessage()) {
    record["success"] = "success";
  } else if (IsCancelledFailure(result)) {
    record["success"] = "canceled";
  } else {
    record["success"] = "failure";
    record["failure_identifier"] = FailureCode::Name(result.code);
    record["failure_description"] = result.GetMessage();
    for (const auto& [name, field] : result.properties) record.try_emplace(name, FieldText(field));
  }
  return record;
}

void SendPatcherOperationTelemetry(TelemetryEventContext& telemetry,
                                   const PatcherOperation& operation, const Failure& result) {
  telemetry.SendEvent(kPatcherOperationEvent, MakePatcherOperationRecord(operation, result));
}

}  // namespace Kest::Client
