// The plugin API description tables of kest_plugin_abi.h on the host side:
// checking a plugin's table before anything is read for registration,
// resolving its type references, registering its types and events, and the
// export of the host's own descriptions into the same format.
//
// Registration runs on the registering thread; the table is only read and
// no pointer into it is kept. An export owns the records it hands out; the
// texts point into the exported descriptions, which must outlive the table.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "remoting/binding/PluginValues.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/RouteExport.h"

namespace Kest {

class RemotingServer;

// Largest count of any list of a table (functions, types, events, arguments,
// fields, enumerators, tags, identity lists and names): far above any real
// plugin, and small enough that a hostile count cannot make a long walk.
inline constexpr uint32_t kMaxPluginTableCount = 65536;
// Records the check of one table may visit in all, so that nested lists of
// allowed counts (or a `next` cycle walked count times) stay bounded.
inline constexpr uint64_t kMaxPluginTableRecords = uint64_t{1} << 22;

// The reason a table is refused (a text for the log), empty when the table
// may be registered. Refused: a list that ends before its count or links
// back to one of its records within it, a count
// above kMaxPluginTableCount, more records than kMaxPluginTableRecords,
// fewer argument locations than arguments, a function, argument, type,
// field, enumerator or event without a name, an event without a payload
// type name, a type record with both fields and enumerators. A null table
// is an empty one.
std::string CheckPluginApiTable(const PluginApiTable* table);

// kind and elementKind code for code (1..19, anything else 0); the type is
// the registered type named exactly typeName (null when typeName is null,
// empty or unknown).
TypeIdentifier ResolvePluginTypeRef(const PluginTypeRef& ref, const BindingRegistry& registry);

// Every type record whose name is not registered yet, in list order, under
// the shared plugin identity (StaticType of void, "#1BE7EF8E"); field types
// are resolved after all of them exist. Checked tables only.
void RegisterPluginTypes(BindingRegistry& registry, const PluginApiTable& table);
// Every event record whose name is not registered yet. Checked tables only.
void RegisterPluginEvents(BindingRegistry& registry, const PluginApiTable& table);

// Copies nameSpace and description (when given) and appends the tags of a
// type or event record to a type or event description.
void CopyMemberDescription(TypeDescription& description, const PluginTypeRecord& record);
void CopyMemberDescription(EventDescription& description, const PluginEventRecord& record);

// The host's descriptions as a PluginApiTable.
class PluginApiExport {
 public:
  PluginApiExport() = default;
  PluginApiExport(const PluginApiExport&) = delete;
  PluginApiExport& operator=(const PluginApiExport&) = delete;

  // Functions, types and events as records without routes (every field of
  // a function record from `handler` on is zero). Replaces what an earlier
  // export of this object handed out.
  const PluginApiTable& Export(std::span<const FunctionDescription* const> functions,
                               std::span<const TypeDescription* const> types,
                               std::span<const EventDescription* const> events);
  // Export, then the function list becomes the server's REST routes of those
  // functions (RouteExport); handler and userData are left for the caller.
  const PluginApiTable& Build(RemotingServer& server,
                              std::span<const FunctionDescription* const> functions,
                              std::span<const TypeDescription* const> types,
                              std::span<const EventDescription* const> events);
  // The same over routes of the caller's own, one record per route in their
  // order (routes not registered with any server).
  const PluginApiTable& Build(std::span<const RestRoute* const> routes,
                              std::span<const FunctionDescription* const> functions,
                              std::span<const TypeDescription* const> types,
                              std::span<const EventDescription* const> events);

  const PluginApiTable& Table() const { return table_; }

 private:
  std::vector<PluginFunctionRecord> functions_;
  std::vector<std::vector<PluginArgumentRecord>> arguments_;
  std::vector<PluginTypeRecord> types_;
  std::vector<std::vector<PluginFieldRecord>> fields_;
  std::vector<std::vector<PluginEnumeratorRecord>> enumerators_;
  std::vector<PluginEventRecord> events_;
  std::vector<std::vector<const char*>> tags_;
  RouteExport routes_;
  PluginApiTable table_{};
};

}  // namespace Kest
