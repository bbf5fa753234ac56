/*
 * Builds help output as BindingProperty trees from the registry's descriptions of functions, types
 * and events, and settles how arguments are shown and where a REST call carries them.
 * DescribeApiHelp drives the full listing: it sorts each kind by name and hands the entries to the
 * per-item writers. These share one recursive type writer, which expands enums and structures and
 * falls back to TypeText for the rest. The writers add members to the caller's tree and keep no
 * state between calls, so the descriptions only have to outlive the call.
 */
#include "remoting/server/HelpGenerator.h"

#include <algorithm>
#include <vector>

namespace Kest {

namespace {

bool IsComposite(BindingTypeKind kind) {
  return kind == BindingTypeKind::Enum || kind == BindingTypeKind::Struct;
}

// Structures on the current expansion path: a structure that refers back to
// one of them is written as its name instead of expanding without end.
void DescribeTypeConsoleGuarded(BindingProperty& target, const TypeIdentifier& type,
                                std::vector<const TypeDescription*>& open) {
  const TypeDescription* description = type.type;
  // A composite kind without a description has no name or members to expand, so it takes the text
  // form too, where TypeText supplies "enum" or "struct".
  if (!IsComposite(type.kind) || description == nullptr ||
      std::find(open.begin(), open.end(), description) != open.end()) {
    target = TypeText(type);
    return;
  }
  // The expansion becomes a member of target, not target itself. That lets DescribeApiHelp pass
  // one structure for every type and collect their entries side by side.
  BindingProperty& entry = target[description->name];
  entry.MakeStructure();
  if (!description->description.empty()) entry["description"] = description->description;
  if (type.kind == BindingTypeKind::Enum) {
    BindingProperty& values = entry["values"];
    values.MakeCollection();
    for (const EnumValueDescription* value : EnumValuesByNumber(*description)) {
      BindingProperty& item = values.Append();
      item["name"] = value->name;
      item["value"] = static_cast<int64_t>(value->value);
      if (!value->description.empty()) item["description"] = value->description;
    }
    return;
  }
  // Only ancestors are on the path, because each structure is popped once its fields are done. If
  // A has two fields of type B, B is expanded twice; if B has a field of type A, that field's type
  // is just the text "A".
  open.push_back(description);
  BindingProperty& fields = entry["fields"];
  fields.MakeCollection();
  for (const FieldDescription& field : description->fields) {
    // Each field is an element of its own with the field name as single member, so the collection
    // keeps the order of description->fields.
    BindingProperty& item = fields.Append()[field.name];
    item["description"] = field.description;
    item["offset"] = static_cast<uint64_t>(field.offset);
    item["optional"] = field.optional;
    DescribeTypeConsoleGuarded(item["type"], field.type, open);
  }
  open.pop_back();
}

}  // namespace

// Sorts by the description's own name, not by the table's key. Every entry is dereferenced, so the
// table must hold no null pointers; the returned pointers are borrowed from it.
std::vector<const TypeDescription*> TypesByName(const TypeTable& types) {
  std::vector<const TypeDescription*> list;
  list.reserve(types.size());
  for (const auto& [name, type] : types) list.push_back(type);
  std::sort(list.begin(), list.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  return list;
}

// The pointers refer into type.values and hold only while that table is unchanged. The stable sort
// keeps enumerators with equal numbers in table order: A=2, B=0, C=2, iterated that way, gives B,
// A, C.
std::vector<const EnumValueDescription*> EnumValuesByNumber(const TypeDescription& type) {
  std::vector<const EnumValueDescription*> values;
  values.reserve(type.values.size());
  for (const auto& [name, value] : type.values) values.push_back(&value);
  std::stable_sort(values.begin(), values.end(),
                   [](const auto* a, const auto* b) { return a->value < b->value; });
  return values;
}

// Prefers the declared type and falls back to the argument's own type when none was declared. The
// reference points into argument, so it must not outlive it.
const TypeIdentifier& EffectiveArgumentType(const ArgumentDescription& argument) {
  return argument.declaredType.kind != BindingTypeKind::None ? argument.declaredType
                                                              : argument.type;
}

// Containers recurse into their element type, so a vector of maps of a structure Foo reads "vector
// of map of Foo".
std::string TypeText(const TypeIdentifier& type) {
  switch (type.kind) {
    case BindingTypeKind::Vector:
      return "vector of " + TypeText(type.GetElementType());
    case BindingTypeKind::Map:
      return "map of " + TypeText(type.GetElementType());
    case BindingTypeKind::Enum:
      return type.type != nullptr ? type.type->name : "enum";
    case BindingTypeKind::Struct:
      return type.type != nullptr ? type.type->name : "struct";
    default:
      return BindingTypeKindName(type.kind);
  }
}

// Each call starts with an empty expansion path, so a type already expanded for one argument is
// expanded again for the next.
void DescribeTypeConsole(BindingProperty& target, const TypeIdentifier& type) {
  std::vector<const TypeDescription*> open;
  DescribeTypeConsoleGuarded(target, type, open);
}

void DescribeFunctionConsole(BindingProperty& result, const FunctionDescription& function,
                             const RestRoute* route) {
  BindingProperty& f = result[function.name];
  f.MakeStructure();
  if (!function.description.empty()) f["description"] = function.description;
  BindingProperty& arguments = f["arguments"];
  arguments.MakeCollection();
  for (const ArgumentDescription& argument : function.arguments) {
    BindingProperty& item = arguments.Append()[argument.name];
    item.MakeStructure();
    if (!argument.description.empty()) item["description"] = argument.description;
    if (argument.optional) item["optional"] = true;
    DescribeTypeConsole(item["type"], EffectiveArgumentType(argument));
  }
  if (function.returnType.kind != BindingTypeKind::None) {
    DescribeTypeConsole(f["returns"], function.returnType);
  }
  if (!function.usage.empty()) f["help"] = function.usage;
  if (function.async) {
    BindingProperty& async = f["async"];
    // When the return type carries a description, the payload is described as that type itself;
    // otherwise the return type is used as it stands.
    const TypeIdentifier payload = function.returnType.type != nullptr
                                       ? TypeIdentifier::ForTypeDescription(*function.returnType.type)
                                       : function.returnType;
    DescribeTypeConsole(async["type"], payload);
    const AsyncEventNames names = DescribeAsyncEvents(function.name);
    async["success"] = names.success;
    async["failure"] = names.failure;
    async["cancel"] = names.cancel;
  }
  if (route == nullptr) return;
  // Path and method are tested and written from one local snapshot, so a change to the route in
  // between cannot mix old and new values.
  const RestRouteFields fields = route->Snapshot();
  if (!fields.path.empty()) f["url"] = fields.path;
  if (fields.method != HttpMethod::None) f["http_method"] = RouteMethodName(fields);
  if (route->privilege != 0) f["privilege"] = static_cast<uint64_t>(route->privilege);
  if (!route->requiredIdentities.empty()) {
    BindingProperty& auth = f["auth"];
    auth.MakeCollection();
    // The nesting is kept: {{a, b}, {c}} becomes a collection of two collections, the first with a
    // and b, the second with c.
    for (const auto& alternative : route->requiredIdentities) {
      BindingProperty& names = auth.Append();
      names.MakeCollection();
      for (const std::string& name : alternative) names.Append() = name;
    }
  }
}

// Brief maps the event's name to its description alone; Console writes a structure whose type
// member is present even for an event without a type. Another format adds nothing.
void DescribeEvent(BindingProperty& result, const EventDescription& event,
                   RemotingHelpFormat format) {
  if (format == RemotingHelpFormat::Brief) {
    result[event.name] = event.description;
  } else if (format == RemotingHelpFormat::Console) {
    BindingProperty& e = result[event.name];
    e.MakeStructure();
    if (!event.description.empty()) e["description"] = event.description;
    const TypeIdentifier payload =
        event.type != nullptr ? TypeIdentifier::ForTypeDescription(*event.type) : TypeIdentifier{};
    DescribeTypeConsole(e["type"], payload);
  }
}

void DescribeType(BindingProperty& result, const TypeDescription& type,
                  RemotingHelpFormat format) {
  if (format == RemotingHelpFormat::Brief) {
    result[type.name] = type.description;
  } else if (format == RemotingHelpFormat::Console) {
    DescribeTypeConsole(result, TypeIdentifier::ForTypeDescription(type));
  }
}

void DescribeApiHelp(BindingProperty& result, std::span<FunctionDescription* const> functions,
                     const RestRouteLookup& routes, const TypeTable& types,
                     const EventTable& events, RemotingHelpFormat format) {
  std::vector<const FunctionDescription*> sortedFunctions(functions.begin(), functions.end());
  std::sort(sortedFunctions.begin(), sortedFunctions.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  std::vector<const EventDescription*> sortedEvents;
  for (const auto& [name, event] : events) sortedEvents.push_back(event);
  std::sort(sortedEvents.begin(), sortedEvents.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });

  // All three sections are made before anything is listed, so an empty registry still yields three
  // empty structures. The references stay in use while further members are added to result.
  BindingProperty& functionsOut = result["functions"];
  functionsOut.MakeStructure();
  BindingProperty& typesOut = result["types"];
  typesOut.MakeStructure();
  BindingProperty& eventsOut = result["events"];
  eventsOut.MakeStructure();

  for (const FunctionDescription* function : sortedFunctions) {
    if (format == RemotingHelpFormat::Brief) {
      functionsOut[function->name] = function->description;
    } else {
      const auto route = routes.find(function);
      // A function without a REST route is passed a null route and gets no url, method, privilege
      // or auth members.
      DescribeFunctionConsole(functionsOut, *function,
                              route != routes.end() ? route->second : nullptr);
    }
  }
  for (const TypeDescription* type : TypesByName(types)) {
    if (format == RemotingHelpFormat::Brief) {
      typesOut[type->name] = type->description;
    } else {
      DescribeTypeConsole(typesOut, TypeIdentifier::ForTypeDescription(*type));
    }
  }
  for (const EventDescription* event : sortedEvents) DescribeEvent(eventsOut, *event, format);
}

// Bool arguments come first as bare names in brackets, whatever their optional flag says; the
// others follow in declared order. For copy with source, a Bool force and an optional target the
// line is "copy [force] <source> [<target>]".
std::string UsageLine(const FunctionDescription& function) {
  std::string line = function.name;
  for (const ArgumentDescription& argument : function.arguments) {
    if (argument.type.kind == BindingTypeKind::Bool) line += " [" + argument.name + "]";
  }
  for (const ArgumentDescription& argument : function.arguments) {
    if (argument.type.kind == BindingTypeKind::Bool) continue;
    line += argument.optional ? " [<" + argument.name + ">]" : " <" + argument.name + ">";
  }
  return line;
}

ArgumentLocation ArgumentLocationFor(const ArgumentDescription& argument,
                                     const TypeIdentifier& type, std::string_view fullPath,
                                     ArgumentLocation declared) {
  if (declared != ArgumentLocation::Automatic) return declared;
  // A placeholder decides before the kind does, so with "/users/{id}" even a structure named id
  // goes into the path. The braces are part of the search, so id does not match "{uid}".
  if (fullPath.find("{" + argument.name + "}") != std::string_view::npos) {
    return ArgumentLocation::Path;
  }
  switch (type.kind) {
    case BindingTypeKind::Vector:
    case BindingTypeKind::Struct:
    case BindingTypeKind::Map:
      return ArgumentLocation::Form;
    default:
      return ArgumentLocation::Query;
  }
}

// Locations are matched to arguments by index and the list may be shorter than the arguments.
// Automatic then leaves the choice to ArgumentLocationFor.
ArgumentLocation DeclaredLocation(const RestRouteFields* fields, size_t index) {
  if (fields == nullptr || index >= fields->argumentLocations.size()) {
    return ArgumentLocation::Automatic;
  }
  return fields->argumentLocations[index];
}

std::string RouteMethodName(const RestRouteFields& fields) {
  if (fields.method == HttpMethod::Other) return fields.customMethod;
  return std::string(HttpMethodName(fields.method));
}

}  // namespace Kest
