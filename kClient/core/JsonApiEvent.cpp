/*
 * Derives event topics from resource URIs and decides whether a URI fits a wildcard pattern. Both
 * walk their input once from left to right.
 */
#include "kClient/core/JsonApiEvent.h"

namespace Kest::Client {

std::string MakeJsonApiEventName(std::string_view uri) {
  std::string name = kJsonApiEventName;
  size_t limit = 3;
  size_t kept = 0;
  size_t position = 0;
  while (position <= uri.size() && kept < limit) {
    size_t end = uri.find('/', position);
    if (end == std::string_view::npos) end = uri.size();
    const std::string_view segment = uri.substr(position, end - position);
    position = end + 1;
    if (segment.empty()) continue;
    // Only the first kept segment can raise the limit, so /vsg-platform-config/a/b/c/d/e gives
    // OnJsonApiEvent_vsg-platform-config_a_b_c_d.
    if (kept == 0 && segment == "vsg-platform-config") limit = 5;
    name += '_';
    name += segment;
    ++kept;
  }
  return name;
}

const char* ResourceEventTypeName(int32_t type) {
  switch (type) {
    case 0:
      return "Create";
    case 1:
      return "Update";
    case 2:
      return "Delete";
    default:
      return "Unknown";
  }
}

bool MatchResourcePattern(std::string_view pattern, std::string_view uri) {
  size_t p = 0;
  size_t u = 0;
  while (p < pattern.size() && u < uri.size()) {
    if (pattern[p] == '*') {
      if (uri[u] == '/') {
        ++p;  // the "/" is matched by the pattern's next character
      } else if (++u == uri.size()) {
        // The star is given up only when uri ends, so pattern text still left after it makes the
        // final check fail.
        ++p;
      }
      continue;
    }
    if (pattern[p] != uri[u]) return false;
    ++p;
    ++u;
  }
  return p == pattern.size() && u == uri.size();
}

}  // namespace Kest::Client
