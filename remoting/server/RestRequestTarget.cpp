/*
 * Turns the raw text of a request target into the forms that routing works with, and builds
 * redirect locations and OPTIONS headers. SplitRequestTarget separates path and query, and
 * ParseQueryString decodes the latter. IsWithinBasePath is a plain prefix test, so it is the
 * closing slash from NormalizeBasePath that keeps "/api/" from accepting "/apix".
 */
#include "remoting/server/RestRequestTarget.h"

#include "foundation/StringUtil.h"

namespace Kest {

std::string NormalizeBasePath(std::string_view text) {
  std::string path(text);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.back() != '/') path += '/';
  return path;
}

void SplitRequestTarget(std::string_view target, std::string& path, std::string& query) {
  if (!target.starts_with('/')) {
    size_t authority = target.find("//");
    if (authority != std::string_view::npos) {
      size_t slash = target.find('/', authority + 2);
      if (slash != std::string_view::npos) target = target.substr(slash);
    }
  }
  query.clear();
  size_t mark = target.find('?');
  if (mark != std::string_view::npos) {
    query = std::string(target.substr(mark + 1));
    target = target.substr(0, mark);
  }
  // Runs after the query is cut off, so "/a/?p=x/" gives the path "/a" and keeps "p=x/" whole.
  if (target.size() > 1 && target.back() == '/') target.remove_suffix(1);
  path = std::string(target);
}

bool IsWithinBasePath(std::string_view path, std::string_view basePath) {
  return path.starts_with(basePath);
}

void ParseQueryString(HttpFieldMap& query, std::string_view text) {
  // Without this return an empty text would add an entry with an empty name.
  if (text.empty()) return;
  size_t start = 0;
  while (true) {
    size_t end = text.find('&', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
    // Separators are found before decoding, so "%26" and "%3D" stay inside their value; only the
    // first "=" splits, and "a=b=c" gives a the value "b=c".
    size_t equals = part.find('=');
    std::string name = UrlDecode(part.substr(0, equals));
    std::string value =
        equals == std::string_view::npos ? std::string() : UrlDecode(part.substr(equals + 1));
    query.insert_or_assign(std::move(name), std::move(value));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

std::string ExpandRedirect(std::string_view location, const HttpFieldMap& parameters) {
  std::string expanded(location);
  for (const auto& [name, value] : parameters) {
    expanded = ReplaceAll(expanded, "{" + name + "}", value);
  }
  return expanded;
}

HttpFieldMap OptionsAnswerHeaders(const std::vector<std::string>& allowedMethods,
                                  const HttpFieldMap& requestHeaders) {
  std::string methods = JoinStrings(allowedMethods, ", ", 0, allowedMethods.size());
  HttpFieldMap headers = {{"allow", methods},
                          {"access-control-allow-methods", methods},
                          {"accept-charset", "utf-8"},
                          {"accept-encoding", "gzip, deflate"}};
  auto requested = requestHeaders.find("access-control-request-headers");
  if (requested != requestHeaders.end()) {
    headers["access-control-allow-headers"] = requested->second;
  }
  return headers;
}

uint32_t HttpMethodFromCode(uint32_t code) { return code >= 1 && code <= 8 ? code : 0; }

}  // namespace Kest
