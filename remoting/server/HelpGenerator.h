// The server's own help formats: "Brief" (a map from each name to its
// one-line description) and "Console" (nested descriptions of functions,
// types and events), the usage line of a function, and the rule that places
// an argument in a request (shared by the API document generators).
//
// All functions read registry descriptions and route records; they run on
// any thread while the descriptions are not changed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/RemotingFormats.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

// Routes by function, as RemotingServer::GetRestRoutes returns them.
using RestRouteLookup = std::unordered_map<const FunctionDescription*, RestRoute*>;

// The type an argument is described with: the registration's type when it
// gave one, else the native parameter's.
const TypeIdentifier& EffectiveArgumentType(const ArgumentDescription& argument);

// Registered types sorted by name.
std::vector<const TypeDescription*> TypesByName(const TypeTable& types);

// The enumerators of an enumeration ordered by value (equal values in name
// order).
std::vector<const EnumValueDescription*> EnumValuesByNumber(const TypeDescription& type);

// "vector of int32", "map of Point", the registered name of an enumeration
// or structure, else the kind name.
std::string TypeText(const TypeIdentifier& type);

// Enumerations and structures become target[name] = description (nested
// structures and enumerations expanded in place); any other type makes
// target the type text.
void DescribeTypeConsole(BindingProperty& target, const TypeIdentifier& type);

// result[function name] = the console description, with the REST binding
// of route when given.
void DescribeFunctionConsole(BindingProperty& result, const FunctionDescription& function,
                             const RestRoute* route);

// Brief or Console description of one event or type; other formats add
// nothing.
void DescribeEvent(BindingProperty& result, const EventDescription& event,
                   RemotingHelpFormat format);
void DescribeType(BindingProperty& result, const TypeDescription& type,
                  RemotingHelpFormat format);

// {"functions", "types", "events"} of the whole API in Brief or Console.
void DescribeApiHelp(BindingProperty& result, std::span<FunctionDescription* const> functions,
                     const RestRouteLookup& routes, const TypeTable& types,
                     const EventTable& events, RemotingHelpFormat format);

// "Help [<target>] [<format>]": bool arguments first as " [name]", then the
// others as " <name>" or, optional, " [<name>]".
std::string UsageLine(const FunctionDescription& function);

// The declared location when not automatic; else path when fullPath holds
// "{name}"; else form for vectors, structures and maps; else query.
ArgumentLocation ArgumentLocationFor(const ArgumentDescription& argument,
                                     const TypeIdentifier& type, std::string_view fullPath,
                                     ArgumentLocation declared);

// The declared location of argument index in a route's fields; automatic
// when the route has none for it.
ArgumentLocation DeclaredLocation(const RestRouteFields* fields, size_t index);

// The method word of a route's fields: the method name, the custom text for
// Other, "" for None.
std::string RouteMethodName(const RestRouteFields& fields);

}  // namespace Kest
