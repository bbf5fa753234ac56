/*
 * Carries plugin API tables, linked lists of plain records with counts, into and out of a binding
 * registry's descriptions. On the way in, CheckPluginApiTable goes first: it bounds counts, finds
 * loops and rejects missing names, and RegisterPluginTypes and RegisterPluginEvents rely on that
 * when they pass names on. Types are registered before events so that payload names can be found.
 * On the way out, PluginApiExport fills vectors it owns and links their elements into a table. The
 * texts stay in the descriptions, so a table holds only while those live unchanged and until the
 * next export.
 */
#include "remoting/server/PluginApiTables.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

namespace {

// "a thing" or "an item".
std::string WithArticle(std::string_view what) {
  // Only a lower-case first letter counts: "argument" gives "an argument", "function tag" gives "a
  // function tag".
  const bool vowel =
      !what.empty() && std::string_view("aeiou").find(what[0]) != std::string_view::npos;
  return (vowel ? "an " : "a ") + std::string(what);
}

// Walks the lists of one table within the limits; the first problem ends it.
class TableCheck {
 public:
  // Reads exactly count records, so a longer list passes and its tail is not looked at, while a
  // shorter one fails. With a count of 0, first may be null. A visitor that returns false must
  // have called Fail on this same object, because an empty error reads as success in
  // CheckPluginApiTable.
  template <typename Record, typename Visit>
  bool Walk(const Record* first, uint32_t count, std::string_view what, Visit&& visit) {
    if (count > kMaxPluginTableCount) {
      return Fail("the " + std::string(what) + " count " + std::to_string(count) + " is above " +
                  std::to_string(kMaxPluginTableCount));
    }
    // Brent's cycle check: a record met again at the mark closes a loop.
    const Record* mark = first;
    // The mark moves to records 0, 2, 6, 14 and so on, with the gap doubling until it spans the
    // loop. For A, B, A with a count of 5, the mark stays on A after the first step and the third
    // record meets it.
    uint32_t power = 1;
    uint32_t steps = 0;
    const Record* record = first;
    for (uint32_t i = 0; i < count; ++i, record = record->next) {
      if (record == nullptr) {
        return Fail("the " + std::string(what) + " list ends after " + std::to_string(i) + " of " +
                    std::to_string(count) + " records");
      }
      // The first record equals the mark by initialization, so it is exempt.
      if (i != 0 && record == mark) {
        return Fail("the " + std::string(what) + " list links back to an earlier record");
      }
      if (++steps == power) {
        mark = record;
        power *= 2;
        steps = 0;
      }
      // The record is charged before its visitor runs, so nested lists are not entered once the
      // total is spent.
      if (!Visited(1) || !visit(*record)) return false;
    }
    return true;
  }

  // An array of count non-null texts.
  bool Texts(const char* const* texts, uint32_t count, std::string_view what) {
    if (count > kMaxPluginTableCount) {
      return Fail("the " + std::string(what) + " count " + std::to_string(count) + " is above " +
                  std::to_string(kMaxPluginTableCount));
    }
    if (count != 0 && texts == nullptr) return Fail("the " + std::string(what) + " list is null");
    // The whole array is charged before its first element is read, which keeps an excessive count
    // from driving the loop below.
    if (!Visited(count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      if (texts[i] == nullptr) return Fail(WithArticle(what) + " is null");
    }
    return true;
  }

  bool Named(const char* name, std::string_view what) {
    if (name != nullptr && name[0] != '\0') return true;
    return Fail(WithArticle(what) + " has no name");
  }

  // Returns false so that callers can set the reason and leave in one statement.
  bool Fail(std::string reason) {
    error = std::move(reason);
    return false;
  }

  std::string error;

 private:
  // The total runs across the functions, types and events of one table, nested lists included. The
  // limit on a single count would not bound it, since lists inside lists multiply. The 64-bit sum
  // cannot wrap from adding 32-bit counts that were limited beforehand.
  bool Visited(uint64_t count) {
    visited_ += count;
    if (visited_ <= kMaxPluginTableRecords) return true;
    return Fail("the table has more than " + std::to_string(kMaxPluginTableRecords) + " records");
  }

  uint64_t visited_ = 0;
};

bool CheckFunction(TableCheck& check, const PluginFunctionRecord& function) {
  if (!check.Named(function.name, "function")) return false;
  if (!check.Walk(function.arguments, function.argumentCount, "argument",
                  [&](const PluginArgumentRecord& argument) {
                    return check.Named(argument.name, "argument");
                  })) {
    return false;
  }
  // Locations share argumentCount with the arguments, so a function with two arguments needs at
  // least two location records. Their contents are not examined, only the length and linking of
  // the list.
  if (!check.Walk(function.argumentLocations, function.argumentCount, "argument location",
                  [](const PluginArgumentLocation&) { return true; })) {
    return false;
  }
  if (!check.Texts(function.tags, function.tagCount, "function tag")) return false;
  return check.Walk(function.identityLists, function.identityListCount, "identity list",
                    [&](const PluginIdentityList& list) {
                      return check.Texts(list.names, list.count, "identity name");
                    });
}

bool CheckType(TableCheck& check, const PluginTypeRecord& type) {
  if (!check.Named(type.name, "type")) return false;
  // A non-null enumerators pointer is what marks an enum, so a record with both lists would be
  // ambiguous.
  if (type.fields != nullptr && type.enumerators != nullptr) {
    return check.Fail("the type \"" + std::string(type.name) + "\" has fields and enumerators");
  }
  if (!check.Texts(type.tags, type.tagCount, "type tag")) return false;
  if (type.enumerators != nullptr) {
    return check.Walk(type.enumerators, type.memberCount, "enumerator",
                      [&](const PluginEnumeratorRecord& enumerator) {
                        return check.Named(enumerator.name, "enumerator");
                      });
  }
  // A type with neither list passes only with a memberCount of 0; otherwise the walk reports a
  // list that ends after 0 records.
  return check.Walk(type.fields, type.memberCount, "field", [&](const PluginFieldRecord& field) {
    return check.Named(field.name, "field");
  });
}

bool CheckEvent(TableCheck& check, const PluginEventRecord& event) {
  if (!check.Named(event.name, "event")) return false;
  // The name may be empty but not null, because RegisterPluginEvents hands it to the registry
  // lookup without a test.
  if (event.payloadTypeName == nullptr) {
    return check.Fail("the event \"" + std::string(event.name) + "\" has no payload type name");
  }
  return check.Texts(event.tags, event.tagCount, "event tag");
}

BindingTypeKind KindOfCode(uint32_t code) {
  // The range is tested before the cast, so a code such as 0 or 20 becomes None instead of an enum
  // value without a meaning.
  return code >= 1 && code <= 19 ? static_cast<BindingTypeKind>(code) : BindingTypeKind::None;
}

// Null texts leave the description's own value in place, and tags are appended to those already
// there. Null tags are skipped.
template <typename Description>
void CopyTexts(Description& description, const char* nameSpace, const char* text,
               const char* const* tags, uint32_t tagCount) {
  if (nameSpace != nullptr) description.nameSpace = nameSpace;
  if (text != nullptr) description.description = text;
  if (tags == nullptr) return;
  description.tags.reserve(description.tags.size() + tagCount + 1);
  for (uint32_t i = 0; i < tagCount; ++i) {
    if (tags[i] != nullptr) description.tags.emplace_back(tags[i]);
  }
}

// The text of a pointer the export hands out: never null.
const char* Text(const std::string& text) { return text.c_str(); }

// The declared type of an exported entry: second when set, else first.
PluginTypeRef ExportTypeRef(const TypeIdentifier& first, const TypeIdentifier& second) {
  // For an argument second is the declared type and for a field the element type; a kind of None
  // means it was not set.
  const TypeIdentifier& type = second.kind != BindingTypeKind::None ? second : first;
  PluginTypeRef ref{};
  ref.kind = static_cast<uint32_t>(type.kind);
  ref.elementKind = static_cast<uint32_t>(type.elementKind);
  ref.typeName = "";
  // Other kinds keep the empty name even when they carry a type pointer. The name is never null,
  // so readers need no test.
  const bool named = type.kind == BindingTypeKind::Vector || type.kind == BindingTypeKind::Enum ||
                     type.kind == BindingTypeKind::Struct || type.kind == BindingTypeKind::Map;
  if (named && type.type != nullptr) ref.typeName = Text(type.type->name);
  return ref;
}

// Links the records of a vector in order; null when it is empty.
template <typename Record>
const Record* Link(std::vector<Record>& records) {
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].next = i + 1 < records.size() ? &records[i + 1] : nullptr;
  }
  return records.empty() ? nullptr : records.data();
}

}  // namespace

// Returns the reason for the first problem, or an empty string when the table passes. A null table
// passes as well.
std::string CheckPluginApiTable(const PluginApiTable* table) {
  if (table == nullptr) return {};
  TableCheck check;
  // One TableCheck serves the three walks so that they share the record total. The && chain stops
  // at the first failure, which keeps its reason from being overwritten.
  if (check.Walk(
          table->functions, table->functionCount, "function",
          [&](const PluginFunctionRecord& function) { return CheckFunction(check, function); }) &&
      check.Walk(table->types, table->typeCount, "type",
                 [&](const PluginTypeRecord& type) { return CheckType(check, type); }) &&
      check.Walk(table->events, table->eventCount, "event",
                 [&](const PluginEventRecord& event) { return CheckEvent(check, event); })) {
    return {};
  }
  return check.error;
}

// An unknown kind code becomes None, and a null or empty name leaves the type pointer unset
// without a lookup.
TypeIdentifier ResolvePluginTypeRef(const PluginTypeRef& ref, const BindingRegistry& registry) {
  TypeIdentifier type;
  type.kind = KindOfCode(ref.kind);
  type.elementKind = KindOfCode(ref.elementKind);
  if (ref.typeName != nullptr && ref.typeName[0] != '\0') {
    type.type = registry.FindTypeByName(ref.typeName);
  }
  return type;
}

void CopyMemberDescription(TypeDescription& description, const PluginTypeRecord& record) {
  CopyTexts(description, record.nameSpace, record.description, record.tags, record.tagCount);
}

void CopyMemberDescription(EventDescription& description, const PluginEventRecord& record) {
  CopyTexts(description, record.nameSpace, record.description, record.tags, record.tagCount);
}

// Works in two passes: the first adds types with untyped fields, the second resolves the field
// types once the table's names are in the registry. Description pointers are kept between the
// passes, so they must stay valid while further types are added.
void RegisterPluginTypes(BindingRegistry& registry, const PluginApiTable& table) {
  const StaticType& pluginType = StaticType::Get<void>();
  std::vector<std::pair<TypeDescription*, const PluginTypeRecord*>> added;
  const PluginTypeRecord* record = table.types;
  for (uint32_t i = 0; i < table.typeCount && record != nullptr; ++i, record = record->next) {
    const bool isEnum = record->enumerators != nullptr;
    TypeBuilder builder = registry.AddType(record->size, record->name, pluginType, isEnum);
    // The existing description wins and is left untouched. It also stays out of the list for the
    // second pass, so its field types are not rewritten.
    if (builder.AlreadyRegistered()) continue;
    TypeDescription& type = *builder.Description();
    CopyMemberDescription(type, *record);
    if (isEnum) {
      const PluginEnumeratorRecord* value = record->enumerators;
      for (uint32_t v = 0; v < record->memberCount && value != nullptr; ++v, value = value->next) {
        builder.AddEnumValue(value->name, value->value,
                             value->description != nullptr ? value->description : "");
      }
    } else {
      const PluginFieldRecord* field = record->fields;
      for (uint32_t f = 0; f < record->memberCount && field != nullptr; ++f, field = field->next) {
        // The empty type identifiers are placeholders until the second pass; only the name, text,
        // offset and optional flag are final here.
        builder.AddField(field->name, field->description != nullptr ? field->description : "",
                         static_cast<uint32_t>(field->offset), pluginType, TypeIdentifier{},
                         TypeIdentifier{}, 0, nullptr, field->optional != 0);
      }
    }
    added.emplace_back(&type, record);
  }
  // Fields may name types declared later in the table.
  for (auto& [type, source] : added) {
    const PluginFieldRecord* field = source->fields;
    // Descriptions and records are paired by position, which relies on AddField having appended
    // one field per record in list order. For an enum there are no fields, so its null list is not
    // read.
    for (FieldDescription& description : type->fields) {
      description.type = ResolvePluginTypeRef(field->type, registry);
      field = field->next;
    }
  }
}

// Payload types are looked up by name at once, with no second pass, so the table's own types must
// already be registered.
void RegisterPluginEvents(BindingRegistry& registry, const PluginApiTable& table) {
  const PluginEventRecord* record = table.events;
  for (uint32_t i = 0; i < table.eventCount && record != nullptr; ++i, record = record->next) {
    // Tested before the payload lookup, so an event already known keeps its description.
    if (registry.HasEvent(record->name)) continue;
    EventBuilder builder =
        registry.AddEvent(record->name, registry.FindTypeByName(record->payloadTypeName));
    if (builder.AlreadyRegistered()) continue;
    CopyMemberDescription(*builder.Description(), *record);
  }
}

// Rebuilds the vectors and the table from scratch. The returned reference is to a member that the
// next call overwrites, and the records point into the descriptions' strings.
const PluginApiTable& PluginApiExport::Export(std::span<const FunctionDescription* const> functions,
                                              std::span<const TypeDescription* const> types,
                                              std::span<const EventDescription* const> events) {
  tags_.clear();
  // tagList adds one list for each function, type and event, so this is the exact number needed.
  tags_.reserve(functions.size() + types.size() + events.size());
  auto tagList = [&](const std::vector<std::string>& tags) -> const char* const* {
    std::vector<const char*>& list = tags_.emplace_back();
    list.reserve(tags.size());
    for (const std::string& tag : tags) list.push_back(Text(tag));
    return list.empty() ? nullptr : list.data();
  };

  // The records are created at full size first and then filled in place, so their addresses are
  // settled before Link runs.
  functions_.assign(functions.size(), PluginFunctionRecord{});
  arguments_.assign(functions.size(), {});
  for (size_t i = 0; i < functions.size(); ++i) {
    const FunctionDescription& function = *functions[i];
    PluginFunctionRecord& out = functions_[i];
    std::vector<PluginArgumentRecord>& arguments = arguments_[i];
    arguments.assign(function.arguments.size(), PluginArgumentRecord{});
    for (size_t a = 0; a < arguments.size(); ++a) {
      const ArgumentDescription& argument = function.arguments[a];
      arguments[a].name = Text(argument.name);
      arguments[a].description = Text(argument.description);
      arguments[a].type = ExportTypeRef(argument.type, argument.declaredType);
      arguments[a].optional = argument.optional ? 1 : 0;
    }
    out.name = Text(function.name);
    out.nameSpace = Text(function.nameSpace);
    out.arguments = Link(arguments);
    out.argumentCount = static_cast<uint32_t>(arguments.size());
    out.returnType = ExportTypeRef(function.returnType, TypeIdentifier{});
    out.description = Text(function.description);
    out.usage = Text(function.usage);
    out.threadSafe = function.threadSafe ? 1 : 0;
    // Names the return type only for an async function whose return type is a described one;
    // otherwise the text is empty, not null.
    out.asyncTypeName = function.async && function.returnType.type != nullptr
                            ? Text(function.returnType.type->name)
                            : "";
    out.tags = tagList(function.tags);
    out.tagCount = static_cast<uint32_t>(function.tags.size());
  }

  types_.assign(types.size(), PluginTypeRecord{});
  fields_.assign(types.size(), {});
  enumerators_.assign(types.size(), {});
  for (size_t i = 0; i < types.size(); ++i) {
    const TypeDescription& type = *types[i];
    PluginTypeRecord& out = types_[i];
    out.name = Text(type.name);
    out.nameSpace = Text(type.nameSpace);
    out.size = type.size;
    out.description = Text(type.description);
    out.tags = tagList(type.tags);
    out.tagCount = static_cast<uint32_t>(type.tags.size());
    // Fields take precedence, so an exported type never has both lists, as CheckType demands. A
    // type with no fields or values that is not an enum keeps both pointers null and a memberCount
    // of 0.
    if (!type.fields.empty()) {
      std::vector<PluginFieldRecord>& fields = fields_[i];
      fields.assign(type.fields.size(), PluginFieldRecord{});
      for (size_t f = 0; f < fields.size(); ++f) {
        const FieldDescription& field = type.fields[f];
        fields[f].name = Text(field.name);
        fields[f].description = Text(field.description);
        fields[f].offset = static_cast<int32_t>(field.offset);
        fields[f].type = ExportTypeRef(field.type, field.elementType);
        fields[f].optional = field.optional ? 1 : 0;
      }
      out.fields = Link(fields);
      out.memberCount = static_cast<uint32_t>(fields.size());
    } else if (type.isEnum || !type.values.empty()) {
      std::vector<PluginEnumeratorRecord>& values = enumerators_[i];
      values.reserve(type.values.size());
      for (const auto& [name, value] : type.values) {
        PluginEnumeratorRecord& record = values.emplace_back();
        record.name = Text(value.name);
        record.description = Text(value.description);
        record.value = value.value;
      }
      out.enumerators = Link(values);
      // An enum without enumerators still reads as an enum.
      if (out.enumerators == nullptr) {
        // This blank record exists only to make the pointer non-null, which RegisterPluginTypes
        // reads as the enum mark. It is not meant to be read as an enumerator.
        values.emplace_back();
        out.enumerators = values.data();
      }
      // Counted from the description, not from the record vector, so an empty enum reports 0
      // although one blank record is linked.
      out.memberCount = static_cast<uint32_t>(type.values.size());
    }
  }

  events_.assign(events.size(), PluginEventRecord{});
  for (size_t i = 0; i < events.size(); ++i) {
    const EventDescription& event = *events[i];
    PluginEventRecord& out = events_[i];
    out.name = Text(event.name);
    out.nameSpace = Text(event.nameSpace);
    // An event without a payload type gets an empty name, which satisfies the non-null rule in
    // CheckEvent.
    out.payloadTypeName = event.type != nullptr ? Text(event.type->name) : "";
    out.description = Text(event.description);
    out.tags = tagList(event.tags);
    out.tagCount = static_cast<uint32_t>(event.tags.size());
  }

  table_ = PluginApiTable{};
  // Linking comes last, when the vectors have their final size.
  table_.functions = Link(functions_);
  table_.functionCount = static_cast<uint32_t>(functions_.size());
  table_.types = Link(types_);
  table_.typeCount = static_cast<uint32_t>(types_.size());
  table_.events = Link(events_);
  table_.eventCount = static_cast<uint32_t>(events_.size());
  return table_;
}

// Collects the routes of those functions that have one, in the order of functions, and passes them
// to the other overload. The route list can therefore be shorter than the function list and does
// not match it by index.
const PluginApiTable& PluginApiExport::Build(RemotingServer& server,
                                             std::span<const FunctionDescription* const> functions,
                                             std::span<const TypeDescription* const> types,
                                             std::span<const EventDescription* const> events) {
  std::vector<const RestRoute*> routes;
  routes.reserve(functions.size());
  for (const FunctionDescription* function : functions) {
    if (const RestRoute* route = server.FindRestRoute(function)) routes.push_back(route);
  }
  return Build(routes, functions, types, events);
}

const PluginApiTable& PluginApiExport::Build(std::span<const RestRoute* const> routes,
                                             std::span<const FunctionDescription* const> functions,
                                             std::span<const TypeDescription* const> types,
                                             std::span<const EventDescription* const> events) {
  // The plain table has to exist first, because the route export takes its function list as input.
  Export(functions, types, events);
  const RouteExport::Result records =
      routes_.Export(routes, table_.functions, table_.functionCount);
  // The list and its count are replaced together, since the count from Export describes the
  // earlier list. Types and events stay as Export left them.
  table_.functions = records.first;
  table_.functionCount = records.count;
  return table_;
}

}  // namespace Kest
