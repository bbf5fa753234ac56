/*
 * Writes finished HTTP and WebSocket exchanges as JSON records to the remoting trace, and logs
 * HTTP responses outside the 2xx range. OnHttpResponse does both for HTTP: it hands the exchange
 * to SchedulerTraceWriter when tracing is on, then picks a log level and passes one line to the
 * rate limiter. The writer builds each record before it takes its mutex and holds that just for
 * the append. On the way into a record, secret header values, token path segments and option texts
 * in array bodies are replaced.
 */
#include "services/RemotingTrace.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/Clock.h"
#include "foundation/CommandLineOptions.h"
#include "foundation/Logger.h"
#include "remoting/server/HttpResponse.h"
#include "remoting/server/RestTransport.h"
#include "foundation/JsonEscape.h"
#include "services/ResponseLogLimiter.h"

namespace Kest {
namespace {

constexpr std::string_view kRedacted = "<redacted>";
// Headers whose values are never traced (names lower-case).
constexpr std::string_view kSecretHeaders[] = {"authorization", "cookie", "set-cookie",
                                               "session"};

// Compares whole names and folds ASCII capitals of the incoming name alone, so "Set-Cookie"
// matches "set-cookie". An entry of kSecretHeaders with a capital letter would never match.
bool IsSecretHeader(std::string_view name) {
  for (std::string_view secret : kSecretHeaders) {
    if (name.size() != secret.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == secret[i];
    }
    if (same) return true;
  }
  return false;
}

// Finds "token" at any position, ignoring ASCII case: "accessToken" matches at index 6.
bool NamesToken(std::string_view name) {
  static constexpr std::string_view kToken = "token";
  if (name.size() < kToken.size()) return false;
  for (size_t at = 0; at + kToken.size() <= name.size(); ++at) {
    bool same = true;
    for (size_t i = 0; i < kToken.size() && same; ++i) {
      char c = name[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == kToken[i];
    }
    if (same) return true;
  }
  return false;
}

std::string RequestTime(int64_t startTicks) {
  // Ticks count 10000 to the millisecond, so 15000000 becomes 1500. A negative start is taken as
  // 0, because the unsigned cast would turn it into a huge time.
  return FormatIso8601Utc(static_cast<uint64_t>(startTicks < 0 ? 0 : startTicks / 10000));
}

// The request path with every segment that holds a token path parameter
// (as matched, or percent-encoded) replaced by "<redacted>".
std::string RedactedPath(const HttpRequestContext& context) {
  std::vector<std::string> secrets;
  for (const auto& [name, value] : context.pathParameters) {
    // An empty value is skipped because it would match the empty segment before the leading slash.
    if (!NamesToken(name) || value.empty()) continue;
    secrets.push_back(value);
    // The target may carry the value in either form, so both are looked for.
    secrets.push_back(UrlEncode(value, true));
  }
  std::string_view path = context.target;
  // The query is cut off here; AppendQuery writes the parameters separately.
  const size_t query = path.find('?');
  if (query != std::string_view::npos) path = path.substr(0, query);
  if (secrets.empty()) return std::string(path);
  std::string out;
  size_t start = 0;
  // Compares whole segments: with the token "abc", "/session/abc/url" becomes
  // "/session/<redacted>/url". The condition allows start to equal the size, so that the empty
  // segment after a trailing slash is still visited.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    const bool secret = std::find(secrets.begin(), secrets.end(), segment) != secrets.end();
    out += secret ? kRedacted : segment;
    // Leaves before a slash is added, as the last segment has none after it.
    if (end == path.size()) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

// A body that is a JSON array of texts (new arguments) with each text
// passed through RedactOptionForLog; any other body unchanged.
std::string RedactedBody(std::string_view body) {
  if (body.empty() || body.front() != '[') return std::string(body);
  rapidjson::Document document;
  // Parsing stops at the end of the first JSON value, so bytes after the array are no parse error.
  document.Parse<rapidjson::kParseStopWhenDoneFlag>(body.data(), body.size());
  if (document.HasParseError() || !document.IsArray()) return std::string(body);
  bool changed = false;
  for (auto& item : document.GetArray()) {
    if (!item.IsString()) return std::string(body);
    std::string redacted = RedactOptionForLog({item.GetString(), item.GetStringLength()});
    // Compared by length and content because a JSON text may contain zero bytes, at which a C
    // string comparison would stop.
    if (redacted.size() != item.GetStringLength() ||
        redacted.compare(0, redacted.size(), item.GetString(), item.GetStringLength()) != 0) {
      // The allocator form copies the text into the document; redacted is destroyed at the end of
      // this iteration.
      item.SetString(redacted.data(), static_cast<rapidjson::SizeType>(redacted.size()),
                     document.GetAllocator());
      changed = true;
    }
  }
  // When nothing was replaced the received bytes are returned, not a re-serialised array, so the
  // trace shows the original spacing and escapes.
  if (!changed) return std::string(body);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Base64 lets a body of arbitrary bytes stand inside a JSON text. No comma follows, so this has to
// be the last member of its object.
void AppendBodyLine(std::string& out, std::string_view body) {
  out += "    \"body\": \"";
  out += Base64Encode(RedactedBody(body));
  out += "\"\n";
}

// Headers sorted by name (the maps are unordered), values of secret
// headers redacted.
void AppendHeaders(std::string& out, const HttpFieldMap& headers) {
  // Holds pointers to the map's own entries to avoid copying names and values; they stay valid
  // because the map is not changed here. Sorting makes records of equal headers identical.
  std::vector<const std::pair<const std::string, std::string>*> sorted;
  sorted.reserve(headers.size());
  for (const auto& entry : headers) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  out += "    \"headers\": {\n";
  bool first = true;
  for (const auto* entry : sorted) {
    if (!first) out += ",\n";
    first = false;
    out += "      ";
    AppendJsonString(out, entry->first);
    out += ": ";
    AppendJsonString(out, IsSecretHeader(entry->first) ? kRedacted : entry->second);
  }
  // The comma after the brace means another member must follow; both callers append the body next.
  out += "\n    },\n";
}

// Names and values are encoded first and then sorted, so the order is that of the encoded names,
// with equal names ordered by value. They are written without AppendJsonString, which relies on
// UrlEncode to turn quotes and backslashes into percent sequences.
void AppendQuery(std::string& out, const HttpFieldMap& query) {
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(query.size());
  for (const auto& [name, value] : query) {
    sorted.emplace_back(UrlEncode(name, true), UrlEncode(value, true));
  }
  std::sort(sorted.begin(), sorted.end());
  out += "    \"query\": {\n";
  bool first = true;
  for (const auto& [name, value] : sorted) {
    if (!first) out += ",\n";
    first = false;
    out += "      \"" + name + "\": \"" + value + "\"";
  }
  out += "\n    },\n";
}

}  // namespace

// Logs the route's template instead of the requested path, so values of path parameters stay out
// of the log. The result is never empty: the function's name and then "-" stand in.
std::string RouteTemplateForLog(const HttpRequestContext& context) {
  std::string route;
  if (context.route != nullptr) route = context.route->Snapshot().path;
  // A function called by its name has a route without a path.
  if (route.empty() && context.function != nullptr) route = context.function->name;
  if (route.empty()) route.push_back('-');
  return route;
}

std::string FormatHttpExchangeRecord(const HttpResponseData& response,
                                     const HttpRequestContext& context, uint64_t nowMs) {
  std::string out;
  // Base64 turns 3 bytes into 4 characters, hence 4 / 3; two bodies of 300 bytes reserve 512 + 800
  // = 1312. It is an estimate that saves reallocations, not a limit.
  out.reserve(512 + (context.body.size() + response.Body().size()) * 4 / 3);
  out += "{\n  \"protocol\": \"http\",\n  \"request\": {\n    \"timestamp\": \"";
  out += RequestTime(context.startTicks);
  out += "\",\n    \"method\": \"";
  out += HttpMethodName(static_cast<HttpMethod>(context.method));
  out += "\",\n    \"uri\": ";
  AppendJsonString(out, RedactedPath(context));
  out += ",\n";
  // Query, headers and body keep this order, since the first two end with a comma and the body
  // does not.
  AppendQuery(out, context.query);
  AppendHeaders(out, context.headers);
  AppendBodyLine(out, context.body);
  out += "  },\n  \"response\": {\n    \"timestamp\": \"";
  out += FormatIso8601Utc(nowMs);
  out += "\",\n    \"code\": ";
  out += std::to_string(response.status);
  out += ",\n";
  AppendHeaders(out, response.headers);
  AppendBodyLine(out, AsText(response.Body()));
  out += "  }\n}";
  return out;
}

std::string FormatWebSocketExchangeRecord(const WebSocketExchange& exchange, uint64_t nowMs) {
  // Reply kinds other than 1 and 2 get a response object with a timestamp alone.
  const bool hasReply = exchange.replyKind == 1 || exchange.replyKind == 2;
  std::string out;
  out += "{\n  \"protocol\": \"websocket\",\n  \"request\": {\n    \"timestamp\": \"";
  out += RequestTime(exchange.messageStartTicks);
  out += "\",\n";
  AppendBodyLine(out, exchange.messageText);
  out += "  },\n  \"response\": {\n    \"timestamp\": \"";
  out += FormatIso8601Utc(nowMs);
  // The comma is written just when a body line follows; a trailing comma would make the record
  // invalid JSON.
  out += hasReply ? "\",\n" : "\"\n";
  if (hasReply) AppendBodyLine(out, AsText(exchange.replyBytes));
  out += "  }\n}";
  return out;
}

void SchedulerTraceWriter::WriteHttpExchange(const HttpResponseData& response,
                                             const HttpRequestContext& context) {
  // Formatted outside the lock, so encoding a large body does not hold up other threads. The lock
  // keeps records written through this object from being appended at the same time.
  const std::string record = FormatHttpExchangeRecord(response, context, GetUnixTimeMs());
  std::lock_guard lock(mutex_);
  AppendRemotingRecord(record);
}

void SchedulerTraceWriter::WriteWebSocketExchange(const WebSocketExchange& exchange) {
  const std::string record = FormatWebSocketExchangeRecord(exchange, GetUnixTimeMs());
  std::lock_guard lock(mutex_);
  AppendRemotingRecord(record);
}

void OnHttpResponse(bool developerOptions, SchedulerTraceWriter* writer,
                    const HttpResponseData& response, const HttpRequestContext& context) {
  // The open file is checked before any formatting, which spares the cost of a record when nothing
  // is traced. Successful responses are traced too; the status filter below concerns the log
  // alone.
  if (developerOptions && writer != nullptr && writer->RemotingFileOpen()) {
    writer->WriteHttpExchange(response, context);
  }
  const std::string_view method = HttpMethodName(static_cast<HttpMethod>(context.method));
  const int32_t status = response.status;
  // A method value without a name is not logged, and neither is any 2xx status.
  if (method.empty() || (status >= 200 && status <= 299)) return;
  int32_t level = kLogError;
  LogCategory category = kLogDbg;
  // A request refused for its credentials or host is the peer's mistake,
  // not the host's.
  const bool refused = status == 401 || status == 403;
  // With developer options, a status below 200 or 404 is routine, 3xx, 401 and 403 are warnings,
  // and the rest, such as 400 or 500, stay errors. Without them 404 is not logged, 401 and 403 are
  // warnings, and everything else, 3xx included, is an error.
  if (developerOptions) {
    if (status < 200 || status == 404) {
      level = kLogOkay;
      category = kLogGen;
    } else if (status < 400 || refused) {
      level = kLogWarn;
    }
  } else if (status == 404) {
    return;
  } else if (refused) {
    level = kLogWarn;
  }
  const std::string line = "                  Remoting| HTTP Response " + std::to_string(status) +
                           " to " + std::string(method) + " '" + RouteTemplateForLog(context) + "'";
  // The limiter is given monotonic time, so a change of the wall clock does not disturb its
  // intervals.
  HttpResponseLogLimiter().Log(context.connectionId, level, category, line,
                               GetMonotonicMilliseconds());
}

}  // namespace Kest
