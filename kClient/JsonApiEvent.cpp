/*
 * Builds an event's topic name by walking the URI once and appending its leading non-empty
 * segments.
 */
#include "kClient/JsonApiEvent.h"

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
    // Only the first kept segment can raise the limit; "/a/vsg-platform-config/b/c" still stops
    // after three.
    if (kept == 0 && segment == "vsg-platform-config") limit = 5;
    name += '_';
    name += segment;
    ++kept;
  }
  return name;
}

}  // namespace Kest::Client
