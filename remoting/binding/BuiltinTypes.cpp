/*
 * Registers the binding layer's own types with a registry and turns registered descriptions into
 * help. Registration runs through one guarded block per type, so a second run over the same
 * registry changes nothing. For help, DescribeApi finds a registry and passes each list to
 * DescribeList, which sorts it and calls either a Describe function or an EpytextOf function for
 * each item. Full records are native structs that StoreRecord converts through their registered
 * types, so the built-in types have to be registered before Full help can hold any records.
 * Epytext is plain text and needs no registered record type.
 */
#include "remoting/binding/BuiltinTypes.h"

#include <algorithm>

#include "foundation/StringUtil.h"

namespace Kest {

namespace {

// The size and the static type key both come from S, so a registration can't pair one struct's
// name with another's size. The final false is what sets a struct apart from an enumeration, for
// which AddEnumType passes true.
template <typename S>
TypeBuilder AddStructType(BindingRegistry& registry, const char* name) {
  return registry.AddType(static_cast<int32_t>(sizeof(S)), name, StaticType::Get<S>(), false);
}

template <typename E>
TypeBuilder AddEnumType(BindingRegistry& registry, const char* name) {
  return registry.AddType(static_cast<int32_t>(sizeof(E)), name, StaticType::Get<E>(), true);
}

// Each record is registered before the records that contain it: the type identifier comes before
// arguments, fields and events, and the API record that holds lists of the others comes last. Keep
// that order when adding a record.
void RegisterHelpRecords(BindingRegistry& registry) {
  // The builder lives only as long as its if statement, and the block is skipped when the name is
  // taken, so an existing entry gets no second set of members or values.
  if (auto b = AddEnumType<BindingHelpFormat>(registry, "BindingHelpFormat");
      !b.AlreadyRegistered()) {
    b.SetDescription("Help format for binding functions and types.").AddTags("$builtin", "help");
    // The numbers are written out by hand and have to stay equal to those of BindingHelpFormat,
    // where Full is 1 and Epytext is 2.
    b.AddEnumValue("Full", 1, "Native help format");
    b.AddEnumValue("Epytext", 2, "Python epytext format");
  }
  if (auto b = AddStructType<BindingFullTypeIdentifier>(registry, "BindingFullTypeIdentifier");
      !b.AlreadyRegistered()) {
    using T = BindingFullTypeIdentifier;
    b.SetDescription("Describes the type of a value.").AddTags("$builtin", "help");
    b.AddMember("type", "", &T::type).AddMember("elementType", "", &T::elementType);
  }
  if (auto b = AddStructType<BindingFullArgumentHelp>(registry, "BindingFullArgumentHelp");
      !b.AlreadyRegistered()) {
    using T = BindingFullArgumentHelp;
    b.SetDescription("Describes a function parameter.").AddTags("$builtin", "help");
    b.AddMember("name", "", &T::name)
        .AddMember("description", "", &T::description)
        .AddMember("type", "", &T::type)
        .AddMember("optional", "", &T::optional);
  }
  if (auto b = AddStructType<BindingFullFunctionHelp>(registry, "BindingFullFunctionHelp");
      !b.AlreadyRegistered()) {
    using T = BindingFullFunctionHelp;
    b.SetDescription("Describes a function.").AddTags("$builtin", "help");
    b.AddMember("name", "", &T::name)
        .AddMember("nameSpace", "", &T::nameSpace)
        .AddMember("arguments", "", &T::arguments)
        .AddMember("returns", "", &T::returns)
        .AddMember("description", "", &T::description)
        .AddMember("help", "", &T::help)
        .AddMember("threadSafe", "", &T::threadSafe)
        .AddMember("async", "", &T::async)
        .AddMember("tags", "", &T::tags);
  }
  if (auto b = AddStructType<BindingFullEnumValueHelp>(registry, "BindingFullEnumValueHelp");
      !b.AlreadyRegistered()) {
    using T = BindingFullEnumValueHelp;
    b.SetDescription("Describes an enumerator.").AddTags("$builtin", "help");
    b.AddMember("name", "", &T::name)
        .AddMember("description", "", &T::description)
        .AddMember("value", "", &T::value);
  }
  if (auto b = AddStructType<BindingFullFieldHelp>(registry, "BindingFullFieldHelp");
      !b.AlreadyRegistered()) {
    using T = BindingFullFieldHelp;
    b.SetDescription("Describes a member of a struct.").AddTags("$builtin", "help");
    b.AddMember("name", "", &T::name)
        .AddMember("description", "", &T::description)
        .AddMember("offset", "", &T::offset)
        .AddMember("type", "", &T::type)
        .AddMember("optional", "", &T::optional);
  }
  if (auto b = AddStructType<BindingFullTypeHelp>(registry, "BindingFullTypeHelp");
      !b.AlreadyRegistered()) {
    using T = BindingFullTypeHelp;
    b.SetDescription("Describes a struct or enum type.").AddTags("$builtin", "help");
    b.AddMember("name", "", &T::name)
        .AddMember("nameSpace", "", &T::nameSpace)
        .AddMember("size", "", &T::size)
        .AddMember("description", "", &T::description)
        .AddMember("tags", "", &T::tags)
        .AddMember("fields", "", &T::fields)
        .AddMember("values", "", &T::values);
  }
  if (auto b = AddStructType<BindingFullEventHelp>(registry, "BindingFullEventHelp");
      !b.AlreadyRegistered()) {
    using T = BindingFullEventHelp;
    b.SetDescription("Describes an event.").AddTags("$builtin", "help");
    b.AddMember("name", "", &T::name)
        .AddMember("nameSpace", "", &T::nameSpace)
        .AddMember("type", "", &T::type)
        .AddMember("description", "", &T::description)
        .AddMember("tags", "", &T::tags);
  }
  if (auto b = AddStructType<BindingFullApiHelp>(registry, "BindingFullApiHelp");
      !b.AlreadyRegistered()) {
    using T = BindingFullApiHelp;
    b.SetDescription("Describes the exposed native API.").AddTags("$builtin", "help");
    b.AddMember("functions", "", &T::functions)
        .AddMember("types", "", &T::types)
        .AddMember("events", "", &T::events);
  }
}

// The payload structs are registered member by member through member pointers, so a field added to
// one of them stays unknown to the registry until an AddMember line names it here.
void RegisterAsyncAndEventTypes(BindingRegistry& registry) {
  if (auto b = AddEnumType<BindingAsyncState>(registry, "BindingAsyncState");
      !b.AlreadyRegistered()) {
    b.SetDescription("Possible states of an asynchronous operation.").AddTags("$builtin", "async");
    b.AddEnumValue("None", 0, "Invalid state");
    b.AddEnumValue("Running", 1, "The operation is in flight");
    b.AddEnumValue("Cancelling", 2, "A request to cancel the operation has been made");
    b.AddEnumValue("Cancelled", 3, "The operation was cancelled");
    b.AddEnumValue("Succeeded", 4, "The operation completed successfully");
    b.AddEnumValue("Failed", 5, "The operation encountered an error");
  }
  if (auto b = AddStructType<BindingGenericEvent>(registry, "BindingGenericEvent");
      !b.AlreadyRegistered()) {
    b.SetDescription("Represents generic data for an event.").AddTag("$builtin");
    b.AddMember("data", "Event data", &BindingGenericEvent::data);
  }
  if (auto b = AddStructType<BindingCallbackEvent>(registry, "BindingCallbackEvent");
      !b.AlreadyRegistered()) {
    using T = BindingCallbackEvent;
    b.SetDescription("Represents the parameters of a call to a provided callback.")
        .AddTag("$builtin");
    b.AddMember("id", "ID of the callback being invoked", &T::id)
        .AddMember("parameters", "Callback parameters", &T::parameters);
  }
  if (auto b = AddStructType<BindingGenericAsyncEvent>(registry, "BindingGenericAsyncEvent");
      !b.AlreadyRegistered()) {
    using T = BindingGenericAsyncEvent;
    b.SetDescription("Represents generic data for an asynchronous event.")
        .AddTags("$builtin", "async");
    b.AddMember("asyncToken", "Asynchronous operation token", &T::asyncToken)
        .AddMember("data", "Event data", &T::data);
  }
  if (auto b = AddStructType<BindingAsyncFailureEvent>(registry, "BindingAsyncFailureEvent");
      !b.AlreadyRegistered()) {
    using T = BindingAsyncFailureEvent;
    b.SetDescription("Represents a failed asynchronous operation.").AddTags("$builtin", "async");
    b.AddMember("asyncToken", "Asynchronous operation token", &T::asyncToken)
        .AddMember("error", "Error message", &T::error);
  }
  if (auto b = AddStructType<BindingAsyncCancelEvent>(registry, "BindingAsyncCancelEvent");
      !b.AlreadyRegistered()) {
    b.SetDescription("Represents a cancelled asynchronous operation.").AddTags("$builtin", "async");
    b.AddMember("asyncToken", "Asynchronous operation token", &BindingAsyncCancelEvent::asyncToken);
  }
}

// A leading "-" becomes "E{-}", braces become "E{lb}" and "E{rb}".
std::string EpytextEscape(const std::string& text) {
  // For example, "-a{b}" becomes "E{-}aE{lb}bE{rb}". Only a dash at position 0 is replaced; "a-b"
  // comes back unchanged. The reserved size is a lower bound, since each escape is longer than the
  // character it replaces.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 0 && c == '-') {
      out += "E{-}";
    } else if (c == '{') {
      out += "E{lb}";
    } else if (c == '}') {
      out += "E{rb}";
    } else {
      out += c;
    }
  }
  return out;
}

// An empty list gives an empty text rather than a bare "@tags:" line, so callers append the result
// without a test. The tags "$builtin" and "help" give "@tags: $builtin,help" and a line end.
std::string TagsLine(const std::vector<std::string>& tags) {
  if (tags.empty()) return {};
  return "@tags: " + JoinStrings(tags, ",", 0, tags.size()) + "\r\n";
}

// Drops null entries, which lets DescribeList dereference every pointer it gets back. Only
// pointers are sorted, so the items must outlive the result. Names compare by character code,
// which puts "Zeta" before "alpha", and the stable sort keeps items of equal name in their input
// order.
template <typename Item>
std::vector<const Item*> SortedByName(const std::vector<const Item*>& items) {
  std::vector<const Item*> sorted;
  for (const Item* item : items) {
    if (item != nullptr) sorted.push_back(item);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Item* a, const Item* b) { return a->name < b->name; });
  return sorted;
}

// Converts a help record with its registered type into element; the element
// stays empty when the record type is not registered.
template <typename Record>
void StoreRecord(BindingProperty& element, const Record& record, const BindingRegistry* registry) {
  const TypeDescription* type = LookupTypeDescription(StaticType::Get<Record>(), registry);
  if (type == nullptr) return;
  // The conversion goes into a result of its own and is moved over only on success. Writing
  // straight into element would leave the {"error": ...} structure of a failed conversion among
  // the help records.
  BindingResult converted;
  registry->StructToValue(converted, &record, type);
  if (converted.Succeeded()) element = std::move(converted.value);
}

// The format decides the shape of out as well as its content: Full appends one element per item,
// so out is a collection, while Epytext stores each text under the item's name, so out is a
// structure. A format that is neither of the two leaves out as it was.
template <typename Item, typename Describe, typename Epytext>
void DescribeList(BindingProperty& out, const std::vector<const Item*>& items,
                  BindingHelpFormat format, const BindingRegistry* registry, Describe describe,
                  Epytext epytext) {
  for (const Item* item : SortedByName(items)) {
    if (format == BindingHelpFormat::Full) {
      // The element is appended before it is known whether the record can be stored. An item whose
      // record type is unregistered or fails to convert therefore still takes up a position, as an
      // empty element.
      StoreRecord(out.Append(), describe(*item), registry);
    } else if (format == BindingHelpFormat::Epytext) {
      out[item->name] = epytext(*item);
    }
  }
}

}  // namespace

void RegisterBuiltinTypes(BindingRegistry& registry) {
  RegisterHelpRecords(registry);
  RegisterAsyncAndEventTypes(registry);
}

// For a container only the outer name of the element type is kept, because the recursive call's
// elementType is dropped. A vector of struct S gives {"vector", "S"}. An enumeration or struct
// without a description falls back to the general word "enum" or "struct".
BindingFullTypeIdentifier HelpTypeIdentifier(const TypeIdentifier& type) {
  switch (type.kind) {
    case BindingTypeKind::Vector:
      return {"vector", HelpTypeIdentifier(type.GetElementType()).type};
    case BindingTypeKind::Map:
      return {"map", HelpTypeIdentifier(type.GetElementType()).type};
    case BindingTypeKind::Enum:
      return {type.type != nullptr ? type.type->name : "enum", ""};
    case BindingTypeKind::Struct:
      return {type.type != nullptr ? type.type->name : "struct", ""};
    default:
      return {BindingTypeKindName(type.kind), ""};
  }
}

// Unlike HelpTypeIdentifier, this nests the full element name, so a vector of struct S reads
// "list[L{S}]". A map shows its element type only, as in "dict[L{S}]". Enumerations and structs
// become L{...} links, which are empty inside when no description is attached.
std::string EpytextTypeName(const TypeIdentifier& type) {
  switch (type.kind) {
    case BindingTypeKind::Blob:
      return "bytearray";
    case BindingTypeKind::Vector:
      return "list[" + EpytextTypeName(type.GetElementType()) + "]";
    case BindingTypeKind::Map:
      return "dict[" + EpytextTypeName(type.GetElementType()) + "]";
    case BindingTypeKind::Enum:
    case BindingTypeKind::Struct:
      return "L{" + (type.type != nullptr ? type.type->name : std::string()) + "}";
    default:
      return BindingTypeKindName(type.kind);
  }
}

// Copies every text and list out of the description, so the record stays valid on its own. The
// description's usage text ends up in the record's help member.
BindingFullFunctionHelp DescribeFunction(const FunctionDescription& function) {
  BindingFullFunctionHelp help;
  help.name = function.name;
  help.nameSpace = function.nameSpace;
  for (const ArgumentDescription& argument : function.arguments) {
    help.arguments.push_back({argument.name, argument.description,
                              HelpTypeIdentifier(argument.type), argument.optional});
  }
  help.returns = HelpTypeIdentifier(function.returnType);
  help.description = function.description;
  help.help = function.usage;
  help.threadSafe = function.threadSafe;
  // Here async is a type name and not a flag. It stays empty for a function that isn't
  // asynchronous, and also for an asynchronous one whose return type has no description.
  if (function.async && function.returnType.type != nullptr) {
    help.async = function.returnType.type->name;
  }
  help.tags = function.tags;
  return help;
}

BindingFullTypeHelp DescribeType(const TypeDescription& type) {
  BindingFullTypeHelp help;
  help.name = type.name;
  help.nameSpace = type.nameSpace;
  help.size = static_cast<uint32_t>(type.size);
  help.description = type.description;
  help.tags = type.tags;
  // Just one of the two lists is filled: an enumeration leaves fields empty and a struct leaves
  // values empty. Enumerators keep the order of the values container here, whereas EpytextOfType
  // sorts them by number.
  if (type.isEnum) {
    for (const auto& [name, value] : type.values) {
      help.values.push_back({value.name, value.description, value.value});
    }
  } else {
    for (const FieldDescription& field : type.fields) {
      help.fields.push_back(
          {field.name, field.description, field.offset, HelpTypeIdentifier(field.type),
           field.optional});
    }
  }
  return help;
}

BindingFullEventHelp DescribeEvent(const EventDescription& event) {
  BindingFullEventHelp help;
  help.name = event.name;
  help.nameSpace = event.nameSpace;
  // An event without a payload type leaves both texts of the type identifier empty.
  if (event.type != nullptr) {
    help.type = HelpTypeIdentifier(TypeIdentifier::ForTypeDescription(*event.type));
  }
  help.description = event.description;
  help.tags = event.tags;
  return help;
}

// Sections come in a fixed order: description, usage, arguments, return type, tags, then the
// threading and async lines. Empty parts are left out. An optional argument "id" described as
// "Key" with type int32 gives "@param id: (optional) Key" followed by "@type id: int32".
std::string EpytextOfFunction(const FunctionDescription& function) {
  std::string text;
  if (!function.description.empty()) text += EpytextEscape(function.description) + "\r\n\r\n";
  if (!function.usage.empty()) text += EpytextEscape(function.usage) + "\r\n\r\n";
  for (const ArgumentDescription& argument : function.arguments) {
    // The optional mark belongs to the @param line, so an argument without a description shows its
    // @type line alone.
    if (!argument.description.empty()) {
      text += "@param " + argument.name + ": ";
      if (argument.optional) text += "(optional) ";
      text += EpytextEscape(argument.description) + "\r\n";
    }
    text += "@type " + argument.name + ": " + EpytextTypeName(argument.type) + "\r\n";
  }
  if (function.returnType.kind != BindingTypeKind::None) {
    text += "@rtype: " + EpytextTypeName(function.returnType) + "\r\n";
  }
  text += TagsLine(function.tags);
  if (function.threadSafe) text += "@threadsafe: true\r\n";
  if (function.async) text += "@async: " + EpytextTypeName(function.returnType) + "\r\n";
  return text;
}

std::string EpytextOfType(const TypeDescription& type) {
  std::string text;
  if (!type.description.empty()) text += EpytextEscape(type.description) + "\r\n\r\n";
  if (type.isEnum) {
    // Pointers into type.values are sorted instead of copies, so the description must not change
    // while the text is built. Ordering by number makes the listing independent of the container's
    // order, and the stable sort leaves enumerators that share a number in the order they were
    // met.
    std::vector<const EnumValueDescription*> values;
    for (const auto& [name, value] : type.values) values.push_back(&value);
    std::stable_sort(values.begin(), values.end(),
                     [](const auto* a, const auto* b) { return a->value < b->value; });
    for (const EnumValueDescription* value : values) {
      // For the help format enumeration this yields "@cvar Epytext: (2) Python epytext format".
      // The number is always printed, the description only when there is one.
      text += "@cvar " + value->name + ": (" + std::to_string(value->value) + ")";
      if (!value->description.empty()) text += " " + value->description;
      text += "\r\n";
    }
    text += TagsLine(type.tags);
    // Only enumerations state their size; the struct branch ends with the tags.
    text += "@size: " + std::to_string(type.size) + "\r\n";
  } else {
    for (const FieldDescription& field : type.fields) {
      text += "@ivar " + field.name + ": " + field.description + "\r\n";
      text += "@type " + field.name + ": " + EpytextTypeName(field.type) + "\r\n";
    }
    text += TagsLine(type.tags);
  }
  return text;
}

// The blank line is added even when the description is empty, so such a text starts with two line
// ends. The payload type isn't mentioned; it appears only in the record made by DescribeEvent.
std::string EpytextOfEvent(const EventDescription& event) {
  return EpytextEscape(event.description) + "\r\n\r\n" + TagsLine(event.tags);
}

void DescribeApi(BindingProperty& out, const std::vector<const FunctionDescription*>& functions,
                 const std::vector<const TypeDescription*>& types,
                 const std::vector<const EventDescription*>& events, BindingHelpFormat format) {
  // The registry that knows the help records: any described item names it.
  const BindingRegistry* registry = nullptr;
  // The first non-null item supplies the registry, with functions tried before types and types
  // before events. Only the Full format uses it, to look up and convert the help records. If it
  // stays null because all lists are empty, there is no item to convert either.
  for (const FunctionDescription* function : functions) {
    if (registry == nullptr && function != nullptr) registry = function->registry;
  }
  for (const TypeDescription* type : types) {
    if (registry == nullptr && type != nullptr) registry = type->registry;
  }
  for (const EventDescription* event : events) {
    // An event leads to a registry only through its payload type, so events without one are passed
    // over in this search.
    if (registry == nullptr && event != nullptr && event->type != nullptr) {
      registry = event->type->registry;
    }
  }
  // All three references are taken before any list is filled, so they rely on a member staying in
  // place when a sibling is added to out.
  BindingProperty& functionsOut = out["functions"];
  BindingProperty& typesOut = out["types"];
  BindingProperty& eventsOut = out["events"];
  DescribeList(functionsOut, functions, format, registry, DescribeFunction, EpytextOfFunction);
  DescribeList(typesOut, types, format, registry, DescribeType, EpytextOfType);
  DescribeList(eventsOut, events, format, registry, DescribeEvent, EpytextOfEvent);
}

// The identifier points at the description and doesn't copy it, so the description has to outlive
// it. The second kind is None because a described type is never a container here; a type added
// through AddEnumType, such as BindingAsyncState, gets the kind Enum.
TypeIdentifier TypeIdentifier::ForTypeDescription(const TypeDescription& description) {
  return {description.isEnum ? BindingTypeKind::Enum : BindingTypeKind::Struct,
          BindingTypeKind::None, &description};
}

}  // namespace Kest
