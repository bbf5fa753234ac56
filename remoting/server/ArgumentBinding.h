// Laying out the values a caller sent as one value per declared argument of
// a function, for the message protocols (JSON-RPC by name or by position,
// WAMP CALL arguments; the console binder is in Console.h). Each binder
// returns the first problem as a text (empty on success); the protocols
// wrap it in their own error forms.
//
// Server thread; touches only the caller's values and the function's
// read-only declarations.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/StaticType.h"

namespace Kest {

struct ArgumentDescription;
struct FunctionDescription;
struct RestRoute;

// Parameter name to text, from a route match of a method text or URI.
using PathValues = std::map<std::string, std::string>;

// Location code of a path argument in a route.
inline constexpr uint8_t kPathArgumentLocation = 2;

// The declared kind of an argument (the registration's, else the native
// parameter's) and its registered type description (or null).
BindingTypeKind ArgumentKind(const ArgumentDescription& argument);
const TypeDescription* ArgumentTypeDescription(const ArgumentDescription& argument);

// The location code of each argument of the route's function; empty without
// a route.
std::vector<uint8_t> RouteArgumentLocations(const RestRoute* route);

// Params by name: path values first, then every non-empty member.
std::string BindNamedValues(std::vector<BindingProperty>& values,
                            const FunctionDescription& function, const BindingProperty& params,
                            const PathValues& pathValues);

// Params by position (JSON-RPC) and CALL arguments (WAMP): path arguments
// (location 2) from the path values, the positional values after them.
// hasRoute tells whether locations apply.
std::string BindPositionalValues(std::vector<BindingProperty>& values,
                                 const FunctionDescription& function, bool hasRoute,
                                 std::span<const uint8_t> locations,
                                 std::span<const BindingProperty> positional,
                                 const PathValues& pathValues);

// The final step of every binder: the function's binding converts the values
// into its native arguments, stored in prepared. Failures land in status as a
// text error.
void ConvertArgumentValues(BindingResult& status, void*& prepared,
                           const std::vector<BindingProperty>& values,
                           const FunctionDescription& function, uint32_t connectionId);

// "Unknown argument '%1' for '%2'." and the other binder texts. The unknown
// argument's name comes from the request and is quoted as `QuoteInputText`
// writes it.
std::string UnknownArgumentText(std::string_view argument, std::string_view function);
std::string RequiredArgumentText(std::string_view argument, std::string_view function);
std::string TooManyParametersText(std::string_view function);

}  // namespace Kest
