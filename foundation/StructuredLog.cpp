/*
 * Writes a message as an ordinary log entry, then offers the same message with its fields to the
 * attached structured targets. The second pass walks a copied list of targets and narrows it by
 * name, by filters and last by dynamic type.
 */
#include "foundation/StructuredLog.h"

#include <cstring>

namespace Kest {
namespace {

// Structured targets are looked up in a copy of at most this many attached
// targets.
constexpr size_t kMaxStructuredTargets = 1024;

// Registered at start-up, after the built-in categories.
const LogCategory g_structuredCategory = RegisterLogCategory("STR");

}  // namespace

LogCategory GetStructuredLogCategory() {
  // Another file's static initialiser may call this before the constant above is set; it then
  // still reads as 0, and the category is registered by name.
  return g_structuredCategory != 0 ? g_structuredCategory : RegisterLogCategory("STR");
}

void WriteStructuredLogEntry(int32_t level, const StructuredLogging::PropertyMap& fields,
                             const char* message) {
  if (message == nullptr) message = "";
  LogCategory categories = GetStructuredLogCategory();
  const auto verbosity = fields.find("verbosity_int");
  if (verbosity != fields.end() && verbosity->second.kind == StructuredLogging::kFieldSigned &&
      verbosity->second.AsSigned() > 0)
    categories |= kLogXtr;
  // The fixed "%s" keeps percent signs in the message from being read as conversions.
  LogPrintf(level, categories, "%s", message);

  LogTargetInterface* targets[kMaxStructuredTargets];
  const size_t count = CopyAttachedLogTargets(targets, kMaxStructuredTargets);
  const size_t prefix = std::strlen(kStructuredLogTargetName);
  for (size_t i = 0; i < count; ++i) {
    LogTargetInterface* table = targets[i];
    const char* name = table->GetName(table);
    if (name == nullptr || std::strncmp(name, kStructuredLogTargetName, prefix) != 0) continue;
    if (!LogTargetAccepts(table, level, categories)) continue;
    // A matching name does not prove the type: the cast gives null for a target of another class,
    // which is skipped.
    if (auto* target = dynamic_cast<StructuredLogTarget*>(LogTarget::FromInterface(table)))
      target->WriteStructured(level, message, fields);
  }
}

}  // namespace Kest
