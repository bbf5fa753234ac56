// REST routes: HTTP method codes, the function names derived from a method
// and a path, the RestRoute record that binds a registered function to a
// method and a path template, the FunctionDefinition builder that fills it,
// and RestRouteTable, which resolves a request path to a function, its route
// and its path parameters.
//
// RestRoutes are owned by the server's route map (route mutex). Their fields
// that registrations set after insertion (path, method, custom method,
// argument locations, streamsRequestBody) are guarded by the route's own
// fieldsMutex; readers on other threads take Snapshot(). privilege and
// requiredIdentities are set before the route is inserted and never change.
// A RestRouteTable belongs to one transport and is built and read on the
// server thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "remoting/binding/Registry.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/RemotingFormats.h"

namespace Kest {

class RemotingServer;
class RestFunctionBinding;

enum class HttpMethod : uint32_t {
  None = 0,  // the route accepts every method
  Delete = 1,
  Get = 2,
  Head = 3,
  Options = 4,
  Patch = 5,
  Post = 6,
  Put = 7,
  Other = 8,  // any other method; its text is kept beside the code
};

// Upper-cases text byte-wise and compares it with the seven names; any other
// text gives None (callers that keep unknown methods set Other themselves).
HttpMethod ParseHttpMethod(std::string_view text);
// "DELETE" ... "PUT"; "" for None, Other and unknown codes.
std::string_view HttpMethodName(HttpMethod method);

// The name under which a REST endpoint's function is registered: GET with
// /kestclient/app-port gives GetKestclientAppPort, DELETE with
// /a_b.c/{x} gives DeleteABCByX.
std::string MakeRestFunctionName(HttpMethod method, std::string_view path);

// "json" 1, "yaml" 2, "msgpack" 3, compared exactly; any other text None.
RemotingSerializedFormat ParseSerializedFormat(std::string_view text);
// The name of a format code; "" for 0 and unknown codes.
std::string_view SerializedFormatToName(int32_t format);

// Where an argument is taken from.
enum class ArgumentLocation : uint32_t {
  Automatic = 0,
  Query = 1,
  Path = 2,
  Form = 3,
  Header = 4,
  Body = 5,
};

// The fields of a route that registrations may change after insertion.
struct RestRouteFields {
  std::string path;
  HttpMethod method = HttpMethod::None;
  // The method text when method is Other.
  std::string customMethod;
  // One per argument of the function.
  std::vector<ArgumentLocation> argumentLocations;
  bool streamsRequestBody = false;
};

// The REST binding of one registered function.
struct RestRoute {
  explicit RestRoute(FunctionDescription* boundFunction);
  RestRoute(const RestRoute&) = delete;
  RestRoute& operator=(const RestRoute&) = delete;
  ~RestRoute();

  // A consistent copy of the changeable fields.
  RestRouteFields Snapshot() const;

  // Never null.
  FunctionDescription* function;
  // Calls the function with the request context; null until attached.
  std::unique_ptr<RestFunctionBinding> binding;
  // Required of the caller; set before insertion.
  uint8_t privilege = 0;
  RemotingIdentityAlternatives requiredIdentities;

  // Guarded by fieldsMutex.
  RestRouteFields fields;
  mutable std::mutex fieldsMutex;
};

// The builder every REST registration returns: the registry's builder plus
// the function's route. Inert when the route existed before the
// registration, so a second registration under a name changes nothing.
// Path, Method and the parameter setters announce a registry change, so
// transports rebuild their tables with the new values.
class FunctionDefinition {
 public:
  FunctionDefinition(FunctionBuilder builder, RestRoute* route, bool alreadyRegistered,
                     BindingRegistry* registry);

  // Drops one final "/" of a text longer than one character.
  FunctionDefinition& Path(std::string_view path);
  // Stores the method and empties the custom method text.
  FunctionDefinition& Method(HttpMethod method);
  // A method without a code, matched by its text byte for byte.
  FunctionDefinition& CustomMethod(std::string_view text);
  // Stores location for the next argument and describes it.
  FunctionDefinition& Parameter(const std::string& name, const std::string& description,
                                ArgumentLocation location,
                                const TypeIdentifier* typeOverride = nullptr,
                                const BindingAnnotations* extra = nullptr);
  FunctionDefinition& PathParameter(const std::string& name, const std::string& description,
                                    const TypeIdentifier* typeOverride = nullptr);
  FunctionDefinition& HeaderParameter(const std::string& name, const std::string& description,
                                      const TypeIdentifier* typeOverride = nullptr);
  FunctionDefinition& BodyParameter(const std::string& name, const std::string& description,
                                    const TypeIdentifier* typeOverride = nullptr);
  FunctionDefinition& StreamsRequestBody(bool streams = true);
  FunctionDefinition& Description(const std::string& text);
  FunctionDefinition& Usage(const std::string& text);
  FunctionDefinition& Tag(const std::string& tag);
  FunctionDefinition& Tags(const std::string& a, const std::string& b = {},
                           const std::string& c = {}, const std::string& d = {});
  FunctionDefinition& ThreadSafe();

  FunctionBuilder& Builder() { return builder_; }
  RestRoute* Route() const { return route_; }
  FunctionDescription* Function() const { return builder_.Description(); }
  bool AlreadyRegistered() const { return alreadyRegistered_; }

 private:
  bool Inert() const { return alreadyRegistered_ || route_ == nullptr; }
  void Announce();

  FunctionBuilder builder_;
  RestRoute* route_;
  bool alreadyRegistered_;
  BindingRegistry* registry_;
};

// A function as a route table sees it: its route (or null) and the route's
// fields taken at collection time.
struct RestRouteSource {
  FunctionDescription* function = nullptr;
  RestRoute* route = nullptr;
  RestRouteFields fields;
};

// The functions with their routes (FindRestRoute) and the routes' fields.
std::vector<RestRouteSource> CollectRestRouteSources(
    RemotingServer& server, std::span<FunctionDescription* const> functions);

// Kinds of path parameters.
enum class RestParameterKind : uint32_t {
  Segment = 1,     // {name}: up to the next "/"
  RestOfPath = 2,  // {+name}
  Fragment = 3,    // {#name}: "#" and what follows
};

struct RestPathParameter {
  RestParameterKind kind = RestParameterKind::Segment;
  std::string name;
};

// One piece of a compiled template: a literal text or a capture.
struct RestPatternPiece {
  bool capture = false;
  // Literal pieces only.
  std::string text;
  // Captures only.
  RestParameterKind kind = RestParameterKind::Segment;
};

struct RestRouteEntry {
  // Null for a redirect entry.
  FunctionDescription* function = nullptr;
  // Null for a redirect entry and a function without a route.
  RestRoute* route = nullptr;
  // The route's method when the table was built.
  HttpMethod method = HttpMethod::None;
  std::string customMethod;
  // The whole path without "{", else the path up to its first "{".
  std::string literal;
  // Non-empty only for a redirect entry.
  std::string redirectLocation;
  std::vector<RestPathParameter> parameters;
  // The template after literal; empty when there are no parameters.
  std::vector<RestPatternPiece> pattern;
};

// The query and the result of one match.
struct RouteMatch {
  HttpMethod method = HttpMethod::None;
  // The method text when method is Other. Views of the caller's text.
  std::string_view methodText;
  std::string_view path;
  FunctionDescription* function = nullptr;
  RestRoute* route = nullptr;
  std::map<std::string, std::string> pathParameters;
  std::string redirectLocation;
  // Total length of the captured values of the best match.
  size_t score = 0;
};

// "+" becomes a blank, "%" and two hexadecimal digits the byte they give; a
// "%" with fewer than two characters after it is dropped.
std::string DecodePathParameter(std::string_view text);

class RestRouteTable {
 public:
  // Redirect entries first (path -> location), then one entry per function
  // under the base path (which ends with "/"): the route's path, or the
  // function's name when there is no route or its path is empty.
  void Build(std::string_view basePath, const std::map<std::string, std::string>& redirects,
             std::span<const RestRouteSource> functions);
  // Resolves query.path. Longer prefixes first; a literal entry wins at once;
  // among templates the smallest total capture wins, ties going to the entry
  // examined first. Redirects match only GET and HEAD. Unless anyMethod, an
  // entry whose route has a method must have the query's method (and text).
  bool Match(RouteMatch& query, bool anyMethod) const;
  // The methods of every entry matching path, with OPTIONS, in ascending
  // byte order; an entry without a method contributes all seven names.
  std::vector<std::string> AllowedMethods(std::string_view path) const;

  // Builds the table from the server's functions and routes when the
  // registry changed since the last build; true when it was rebuilt.
  bool Refresh(RemotingServer& server, std::string_view basePath,
               const std::map<std::string, std::string>& redirects);

  // The registry generation the table was built for.
  uint32_t Generation() const { return generation_; }
  bool HasGeneration() const { return hasGeneration_; }
  void SetGeneration(uint32_t generation) {
    generation_ = generation;
    hasGeneration_ = true;
  }
  size_t EntryCount() const;

 private:
  void Insert(RestRouteEntry entry, std::string_view path);
  template <typename Visit>
  void Walk(std::string_view path, Visit&& visit) const;

  BindingNameMap<std::vector<RestRouteEntry>> entries_;
  uint32_t generation_ = 0;
  bool hasGeneration_ = false;
};

// Matches one entry against path; fills parameters on success.
bool MatchRouteEntry(const RestRouteEntry& entry, std::string_view path,
                     std::map<std::string, std::string>& parameters);

struct RestNameMatch {
  FunctionDescription* function = nullptr;
  RestRoute* route = nullptr;
  std::map<std::string, std::string> pathParameters;
  // The method and text parsed from the method string.
  HttpMethod method = HttpMethod::None;
  std::string methodText;
};

// Name-based matching of a JSON-RPC method text or WAMP procedure: "VERB
// path" matches the given method (an unknown verb is kept as its text);
// a text without a blank matches any method. Entries are the routes' paths,
// or the functions' names, without base path or redirects.
bool MatchRestFunctionName(std::span<const RestRouteSource> functions,
                           std::string_view methodString, RestNameMatch& result);

}  // namespace Kest
