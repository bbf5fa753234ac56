// The types the registry registers for itself whenever it is populated: the
// help records in which it describes its API, the help-format enumeration,
// and the states and event payloads of asynchronous operations and
// callbacks. DescribeApi turns registered functions, types and events into
// one value, as help records (Full) or epytext texts (Epytext).
// Registration runs on the thread that populates the registry; DescribeApi
// only reads descriptions and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/Registry.h"
#include "remoting/binding/StaticType.h"

namespace Kest {

enum class BindingHelpFormat : int32_t {
  Full = 1,
  Epytext = 2,
};

struct BindingFullTypeIdentifier {
  std::string type;
  std::string elementType;
};

struct BindingFullArgumentHelp {
  std::string name;
  std::string description;
  BindingFullTypeIdentifier type;
  bool optional = false;
};

struct BindingFullFunctionHelp {
  std::string name;
  std::string nameSpace;
  std::vector<BindingFullArgumentHelp> arguments;
  BindingFullTypeIdentifier returns;
  std::string description;
  std::string help;
  bool threadSafe = false;
  std::string async;
  std::vector<std::string> tags;
};

struct BindingFullEnumValueHelp {
  std::string name;
  std::string description;
  int32_t value = 0;
};

struct BindingFullFieldHelp {
  std::string name;
  std::string description;
  uint32_t offset = 0;
  BindingFullTypeIdentifier type;
  bool optional = false;
};

struct BindingFullTypeHelp {
  std::string name;
  std::string nameSpace;
  uint32_t size = 0;
  std::string description;
  std::vector<std::string> tags;
  std::vector<BindingFullFieldHelp> fields;
  std::vector<BindingFullEnumValueHelp> values;
};

struct BindingFullEventHelp {
  std::string name;
  std::string nameSpace;
  BindingFullTypeIdentifier type;
  std::string description;
  std::vector<std::string> tags;
};

struct BindingFullApiHelp {
  std::vector<BindingFullFunctionHelp> functions;
  std::vector<BindingFullTypeHelp> types;
  std::vector<BindingFullEventHelp> events;
};

// Event payloads.
struct BindingGenericEvent {
  BindingProperty data;
};

struct BindingCallbackEvent {
  uint32_t id = 0;
  std::vector<BindingProperty> parameters;
};

struct BindingGenericAsyncEvent {
  uint32_t asyncToken = 0;
  BindingProperty data;
};

struct BindingAsyncFailureEvent {
  uint32_t asyncToken = 0;
  std::string error;
};

struct BindingAsyncCancelEvent {
  uint32_t asyncToken = 0;
};

// Registers the built-in types in their fixed order; names already
// registered are left unchanged.
void RegisterBuiltinTypes(BindingRegistry& registry);

// Fills out's members "functions", "types" and "events" from the lists
// (each sorted by name) in the given format.
void DescribeApi(BindingProperty& out, const std::vector<const FunctionDescription*>& functions,
                 const std::vector<const TypeDescription*>& types,
                 const std::vector<const EventDescription*>& events, BindingHelpFormat format);

// The help record of a declared type.
BindingFullTypeIdentifier HelpTypeIdentifier(const TypeIdentifier& type);
// The epytext name of a declared type ("int32", "list[L{S}]", ...).
std::string EpytextTypeName(const TypeIdentifier& type);

// Help records of single items, as DescribeApi builds them.
BindingFullFunctionHelp DescribeFunction(const FunctionDescription& function);
BindingFullTypeHelp DescribeType(const TypeDescription& type);
BindingFullEventHelp DescribeEvent(const EventDescription& event);
// Epytext texts of single items.
std::string EpytextOfFunction(const FunctionDescription& function);
std::string EpytextOfType(const TypeDescription& type);
std::string EpytextOfEvent(const EventDescription& event);

}  // namespace Kest
