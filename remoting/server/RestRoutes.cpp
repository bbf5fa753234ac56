/*
 * Keeps the REST route table and matches request paths and methods against it. FunctionDefinition
 * writes a route's fields under fieldsMutex; Build works from copies of them, and Insert splits
 * each path into a literal start, which is the table key, and a pattern of pieces. Match and
 * AllowedMethods visit candidates through Walk, which looks up ever shorter prefixes of the path,
 * and MatchRouteEntry tests each candidate and decodes its captures. The table takes no lock, so
 * Build must not run while another thread is matching.
 */
#include "remoting/server/RestRoutes.h"

#include <cctype>
#include <set>

#include "remoting/server/RestRegistration.h"

namespace Kest {

namespace {

// The position is the numeric HttpMethod code: ParseHttpMethod casts the index to the enum and
// HttpMethodName indexes with the enum, so both orders must change together.
constexpr std::string_view kMethodNames[] = {"",      "DELETE", "GET",  "HEAD",
                                             "OPTIONS", "PATCH", "POST", "PUT"};

bool IsWordBreak(char c) {
  return c == '!' || c == '+' || c == '-' || c == '.' || c == '/' || c == '_';
}

// toupper and tolower are undefined for negative values other than EOF, hence the step through
// unsigned char for bytes above 127.
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The longest text a capture of kind may take at the start of rest: a
// segment stops at "/", the others at a line break (ECMAScript's ".").
size_t CaptureLimit(RestParameterKind kind, std::string_view rest) {
  const size_t end = kind == RestParameterKind::Segment ? rest.find('/') : rest.find_first_of("\r\n");
  return end == std::string_view::npos ? rest.size() : end;
}

// Full match of pieces[index..] against text, greedy with backtracking as a
// regular expression would; captures receive the captured texts. The depth
// is bounded by the number of pieces, which comes from registrations.
bool MatchPieces(std::span<const RestPatternPiece> pieces, std::string_view text,
                 std::vector<std::string_view>& captures) {
  if (pieces.empty()) return text.empty();
  const RestPatternPiece& piece = pieces.front();
  if (!piece.capture) {
    if (!text.starts_with(piece.text)) return false;
    return MatchPieces(pieces.subspan(1), text.substr(piece.text.size()), captures);
  }
  std::string_view rest = text;
  if (piece.kind == RestParameterKind::Fragment) {
    // The "#" has to be present but does not become part of the captured text.
    if (!rest.starts_with('#')) return false;
    rest.remove_prefix(1);
  }
  captures.emplace_back();
  // Runs from the limit down to 0, so a capture may be empty. For "{+p}/edit" against "a/b/edit"
  // the lengths 8 to 4 fail; at 3 the remaining "/edit" matches and p is "a/b".
  for (size_t length = CaptureLimit(piece.kind, rest) + 1; length-- > 0;) {
    captures.back() = rest.substr(0, length);
    if (MatchPieces(pieces.subspan(1), rest.substr(length), captures)) return true;
  }
  // Restores the size found on entry, so that captures.back() is the caller's own slot again when
  // it tries a shorter length.
  captures.pop_back();
  return false;
}

}  // namespace

HttpMethod ParseHttpMethod(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = Upper(c);
  // Starts at 1 so that an empty text does not match the empty name at 0.
  for (uint32_t code = 1; code <= 7; ++code) {
    if (upper == kMethodNames[code]) return static_cast<HttpMethod>(code);
  }
  return HttpMethod::None;
}

std::string_view HttpMethodName(HttpMethod method) {
  const auto code = static_cast<uint32_t>(method);
  return code <= 7 ? kMethodNames[code] : std::string_view();
}

RemotingSerializedFormat ParseSerializedFormat(std::string_view text) {
  if (text == "json") return RemotingSerializedFormat::JSON;
  if (text == "yaml") return RemotingSerializedFormat::YAML;
  if (text == "msgpack") return RemotingSerializedFormat::MsgPack;
  return RemotingSerializedFormat::None;
}

std::string_view SerializedFormatToName(int32_t format) {
  switch (format) {
    case 1: return "json";
    case 2: return "yaml";
    case 3: return "msgpack";
    default: return {};
  }
}

// Joins verb and path and camel-cases the result: Get with "/users/{id}/posts" becomes
// "Get//users/{id}/posts" and then "GetUsersByIdPosts". A method without a name adds nothing, so
// the name then comes from the path alone.
std::string MakeRestFunctionName(HttpMethod method, std::string_view path) {
  std::string text;
  const std::string_view name = HttpMethodName(method);
  if (!name.empty()) {
    text += name.front();
    for (char c : name.substr(1)) text += Lower(c);
    text += '/';
  }
  text += path;

  std::string result;
  bool upperNext = true;  // the first written character is upper-cased
  for (char c : text) {
    if (IsWordBreak(c)) {
      upperNext = true;
    } else if (c == '{') {
      result += "By";
      upperNext = true;
    } else if (c == '}') {
      // Leaves a pending upper-casing as it is.
    } else {
      result += upperNext ? Upper(c) : c;
      upperNext = false;
    }
  }
  return result;
}

RestRoute::RestRoute(FunctionDescription* boundFunction) : function(boundFunction) {
  if (function != nullptr) {
    fields.argumentLocations.assign(function->arguments.size(), ArgumentLocation::Automatic);
  }
}

RestRoute::~RestRoute() = default;

// One lock covers the whole copy, so method and customMethod in it belong to the same setting.
RestRouteFields RestRoute::Snapshot() const {
  std::lock_guard lock(fieldsMutex);
  return fields;
}

FunctionDefinition::FunctionDefinition(FunctionBuilder builder, RestRoute* route,
                                       bool alreadyRegistered, BindingRegistry* registry)
    : builder_(builder), route_(route), alreadyRegistered_(alreadyRegistered),
      registry_(registry) {}

// The setters call this after their lock scope has closed, so whatever the notification runs can
// take fieldsMutex itself.
void FunctionDefinition::Announce() {
  if (registry_ != nullptr) registry_->NotifyChanged();
}

FunctionDefinition& FunctionDefinition::Path(std::string_view path) {
  if (Inert()) return *this;
  // Stores "/users/" as "/users", the form SplitRequestTarget gives a request path; entries
  // without parameters are compared for equality, so the two must agree. A lone "/" stays.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  {
    std::lock_guard lock(route_->fieldsMutex);
    route_->fields.path = path;
  }
  Announce();
  return *this;
}

FunctionDefinition& FunctionDefinition::Method(HttpMethod method) {
  if (Inert()) return *this;
  {
    std::lock_guard lock(route_->fieldsMutex);
    route_->fields.method = method;
    // Match compares customMethod as well, so a text left over from CustomMethod would keep this
    // route from matching.
    route_->fields.customMethod.clear();
  }
  Announce();
  return *this;
}

FunctionDefinition& FunctionDefinition::CustomMethod(std::string_view text) {
  if (Inert()) return *this;
  {
    std::lock_guard lock(route_->fieldsMutex);
    route_->fields.method = HttpMethod::Other;
    route_->fields.customMethod = text;
  }
  Announce();
  return *this;
}

FunctionDefinition& FunctionDefinition::Parameter(const std::string& name,
                                                  const std::string& description,
                                                  ArgumentLocation location,
                                                  const TypeIdentifier* typeOverride,
                                                  const BindingAnnotations* extra) {
  if (Inert()) return *this;
  {
    std::lock_guard lock(route_->fieldsMutex);
    std::vector<ArgumentLocation>& locations = route_->fields.argumentLocations;
    // Read before AddArgument below adds the argument, so the location lands at the index this
    // argument is about to take.
    const size_t index = builder_.NextArgument();
    // Indexes skipped by the growth become Automatic, and locations already stored are kept.
    if (locations.size() <= index) locations.resize(index + 1, ArgumentLocation::Automatic);
    locations[index] = location;
  }
  builder_.AddArgument(name, description, typeOverride, extra);
  return *this;
}

FunctionDefinition& FunctionDefinition::PathParameter(const std::string& name,
                                                      const std::string& description,
                                                      const TypeIdentifier* typeOverride) {
  return Parameter(name, description, ArgumentLocation::Path, typeOverride);
}

FunctionDefinition& FunctionDefinition::HeaderParameter(const std::string& name,
                                                        const std::string& description,
                                                        const TypeIdentifier* typeOverride) {
  return Parameter(name, description, ArgumentLocation::Header, typeOverride);
}

FunctionDefinition& FunctionDefinition::BodyParameter(const std::string& name,
                                                      const std::string& description,
                                                      const TypeIdentifier* typeOverride) {
  return Parameter(name, description, ArgumentLocation::Body, typeOverride);
}

FunctionDefinition& FunctionDefinition::StreamsRequestBody(bool streams) {
  if (Inert()) return *this;
  std::lock_guard lock(route_->fieldsMutex);
  route_->fields.streamsRequestBody = streams;
  return *this;
}

FunctionDefinition& FunctionDefinition::Description(const std::string& text) {
  if (!Inert()) builder_.SetDescription(text);
  return *this;
}

FunctionDefinition& FunctionDefinition::Usage(const std::string& text) {
  if (!Inert()) builder_.SetUsage(text);
  return *this;
}

FunctionDefinition& FunctionDefinition::Tag(const std::string& tag) {
  if (!Inert()) builder_.AddTag(tag);
  return *this;
}

FunctionDefinition& FunctionDefinition::Tags(const std::string& a, const std::string& b,
                                              const std::string& c, const std::string& d) {
  if (!Inert()) builder_.AddTags(a, b, c, d);
  return *this;
}

FunctionDefinition& FunctionDefinition::ThreadSafe() {
  if (!Inert()) builder_.SetThreadSafe(true);
  return *this;
}

std::string DecodePathParameter(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      result += ' ';
    } else if (c != '%') {
      result += c;
    } else if (text.size() - i > 2) {
      // The size check above guarantees that both characters exist. "%41+b" decodes to "A b",
      // while "%zz" is kept unchanged.
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) {
        result += c;  // not an escape: kept as it is
      } else {
        result += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own increment passes the "%".
        i += 2;
      }
    }
    // A "%" with fewer than two characters after it is dropped.
  }
  return result;
}

bool MatchRouteEntry(const RestRouteEntry& entry, std::string_view path,
                     std::map<std::string, std::string>& parameters) {
  // Without parameters the literal is the whole path, so only equality counts.
  if (entry.parameters.empty()) return path == entry.literal;
  if (!path.starts_with(entry.literal)) return false;
  std::vector<std::string_view> captures;
  if (!MatchPieces(entry.pattern, path.substr(entry.literal.size()), captures)) return false;
  // The loop below pairs captures and parameters by index, so their counts have to agree.
  if (captures.size() != entry.parameters.size()) return false;
  for (size_t i = 0; i < captures.size(); ++i) {
    // Decoding comes after matching, so an encoded "%2F" does not end a segment but still arrives
    // as "/" in the value. parameters is written only once the whole path has matched; of two
    // captures with one name the later stays.
    parameters[entry.parameters[i].name] = DecodePathParameter(captures[i]);
  }
  return true;
}

// Splits at the first brace: "/users/{id}/posts" is stored under the key "/users/" with the
// pattern capture, "/posts" and the parameter id. A path without braces is its own key.
void RestRouteTable::Insert(RestRouteEntry entry, std::string_view path) {
  const size_t brace = path.find('{');
  if (brace == std::string_view::npos) {
    entry.literal = path;
    entries_[entry.literal].push_back(std::move(entry));
    return;
  }
  entry.literal = path.substr(0, brace);
  std::string_view rest = path.substr(brace);
  std::string literal;
  while (!rest.empty()) {
    if (rest.front() != '{') {
      literal += rest.front();
      rest.remove_prefix(1);
      continue;
    }
    if (!literal.empty()) entry.pattern.push_back(RestPatternPiece{false, std::move(literal)});
    // A moved-from string has unspecified content, so it is cleared before the next literal is
    // collected.
    literal.clear();
    rest.remove_prefix(1);
    RestPathParameter parameter;
    if (!rest.empty() && rest.front() == '+') {
      parameter.kind = RestParameterKind::RestOfPath;
      rest.remove_prefix(1);
    } else if (!rest.empty() && rest.front() == '#') {
      parameter.kind = RestParameterKind::Fragment;
      rest.remove_prefix(1);
    }
    const size_t close = rest.find('}');
    // With no closing brace the name takes all the remaining text, and the loop ends.
    parameter.name = rest.substr(0, close);
    rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
    // Each capture piece is pushed together with its parameter, so capture i belongs to parameter
    // i. The kind is read here, before parameter is moved from.
    entry.pattern.push_back(RestPatternPiece{true, {}, parameter.kind});
    entry.parameters.push_back(std::move(parameter));
  }
  if (!literal.empty()) entry.pattern.push_back(RestPatternPiece{false, std::move(literal)});
  const std::string key = entry.literal;
  entries_[key].push_back(std::move(entry));
}

void RestRouteTable::Build(std::string_view basePath,
                           const std::map<std::string, std::string>& redirects,
                           std::span<const RestRouteSource> functions) {
  entries_.clear();
  entries_.reserve(functions.size() + redirects.size());
  // Redirects go in first and, unlike functions, without basePath. Under a shared key they are
  // therefore visited before functions and win a tie in Match.
  for (const auto& [path, location] : redirects) {
    RestRouteEntry entry;
    entry.redirectLocation = location;
    Insert(std::move(entry), path);
  }
  for (const RestRouteSource& source : functions) {
    if (source.function == nullptr) continue;
    // A function without a route, or whose route has no path, is reached under its own name.
    std::string_view entryPath = source.function->name;
    RestRouteEntry entry;
    entry.function = source.function;
    entry.route = source.route;
    if (source.route != nullptr) {
      // Read from the copy in source.fields rather than from the route, whose fields would need
      // fieldsMutex.
      entry.method = source.fields.method;
      entry.customMethod = source.fields.customMethod;
      if (!source.fields.path.empty()) entryPath = source.fields.path;
    }
    std::string path(basePath);
    // Base "/api/" and path "/users" give "/api/users" instead of a double slash; with an empty
    // base the leading slash stays.
    if (!basePath.empty() && entryPath.starts_with('/')) entryPath.remove_prefix(1);
    path += entryPath;
    Insert(std::move(entry), path);
  }
}

// Visits the entries stored under path and then under each shorter prefix that ends in "/":
// "/a/b/7", "/a/b/", "/a/", "/". A path that does not start with "/" ends with the empty prefix,
// where patterns beginning with a brace are kept. visit returns false to stop the walk.
template <typename Visit>
void RestRouteTable::Walk(std::string_view path, Visit&& visit) const {
  std::string_view prefix = path;
  for (;;) {
    if (const auto found = entries_.find(prefix); found != entries_.end()) {
      for (const RestRouteEntry& entry : found->second) {
        if (!visit(entry)) return;
      }
    }
    // Ends at "/" or the empty prefix and keeps the subtraction below from wrapping around.
    if (prefix.size() < 2) return;
    // Searching from size - 2 passes over the prefix's own final slash; otherwise "/a/" would find
    // itself again and the loop would not end.
    const size_t slash = prefix.find_last_of('/', prefix.size() - 2);
    prefix = slash == std::string_view::npos ? std::string_view() : prefix.substr(0, slash + 1);
  }
}

bool RestRouteTable::Match(RouteMatch& query, bool anyMethod) const {
  const bool getOrHead = query.method == HttpMethod::Get || query.method == HttpMethod::Head;
  bool taken = false;
  Walk(query.path, [&](const RestRouteEntry& entry) {
    // Redirects apply to GET and HEAD only, even when anyMethod is set.
    if (!entry.redirectLocation.empty() && !getOrHead) return true;
    // An entry without a route or with method None accepts every method. The text is compared too,
    // because two custom verbs share HttpMethod::Other and differ only there.
    if (!anyMethod && entry.route != nullptr && entry.method != HttpMethod::None &&
        (entry.method != query.method || entry.customMethod != query.methodText)) {
      return true;
    }
    std::map<std::string, std::string> parameters;
    if (!MatchRouteEntry(entry, query.path, parameters)) return true;
    size_t score = 0;
    // The score is the length of all decoded values, so the route with the most specific literal
    // text wins: for "/users/me/x", "/users/{id}/x" scores 2 and "/{+rest}" scores 10.
    for (const auto& [name, value] : parameters) score += value.size();
    // taken makes the first match count whatever score the caller left in query; the strict
    // comparison keeps the earlier entry on a tie.
    if (!taken || score < query.score) {
      taken = true;
      query.function = entry.function;
      query.route = entry.route;
      query.redirectLocation = entry.redirectLocation;
      query.pathParameters = std::move(parameters);
      query.score = score;
      // Such an entry scores 0, which no later one can undercut, so the walk stops.
      if (entry.parameters.empty()) return false;
    }
    return true;
  });
  // When nothing matched, this reads what the caller passed in, so query must arrive with a null
  // function and an empty redirectLocation.
  return query.function != nullptr || !query.redirectLocation.empty();
}

std::vector<std::string> RestRouteTable::AllowedMethods(std::string_view path) const {
  // The set removes duplicates and sorts, so a path with GET and POST routes yields GET, OPTIONS,
  // POST.
  std::set<std::string> methods{"OPTIONS"};
  Walk(path, [&](const RestRouteEntry& entry) {
    std::map<std::string, std::string> parameters;
    if (!MatchRouteEntry(entry, path, parameters)) return true;
    if (entry.route != nullptr && entry.method != HttpMethod::None) {
      // The text of a custom verb is held by the entry, not by the name table.
      methods.insert(entry.method == HttpMethod::Other ? entry.customMethod
                                                       : std::string(HttpMethodName(entry.method)));
    } else {
      for (uint32_t code = 1; code <= 7; ++code) methods.insert(std::string(kMethodNames[code]));
    }
    return true;
  });
  return {methods.begin(), methods.end()};
}

size_t RestRouteTable::EntryCount() const {
  size_t count = 0;
  for (const auto& [key, list] : entries_) count += list.size();
  return count;
}

// Builds a temporary table on each call, so the cost grows with the number of functions. "GET
// /users/7" matches by verb and path; a text without a blank is taken as a path or function name
// and matches any method.
bool MatchRestFunctionName(std::span<const RestRouteSource> functions,
                           std::string_view methodString, RestNameMatch& result) {
  RestRouteTable table;
  table.Build({}, {}, functions);
  RouteMatch query;
  bool anyMethod = true;
  if (const size_t blank = methodString.find(' '); blank != std::string_view::npos) {
    const std::string_view verb = methodString.substr(0, blank);
    query.method = ParseHttpMethod(verb);
    if (query.method == HttpMethod::None) {
      // An unknown verb is kept as text, so "PURGE /cache" can match a route set up with
      // CustomMethod("PURGE"); that comparison is case-sensitive.
      query.method = HttpMethod::Other;
      query.methodText = verb;
    }
    query.path = methodString.substr(blank + 1);
    anyMethod = false;
  } else {
    query.path = methodString;
  }
  // Filled in before matching, so the caller has the parsed method even when false is returned.
  result.method = query.method;
  result.methodText = query.methodText;
  if (!table.Match(query, anyMethod)) return false;
  result.function = query.function;
  result.route = query.route;
  result.pathParameters = std::move(query.pathParameters);
  return result.function != nullptr;
}

}  // namespace Kest
