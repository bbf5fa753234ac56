/*
 * Maps media types to the numeric response formats and back, and weighs an "accept" value by
 * giving each format a quality that starts at 0, letting the parsed items overwrite it, and
 * picking the highest.
 */
#include "remoting/server/ContentNegotiation.h"

#include <vector>

#include "net/HttpFields.h"

namespace Kest {
int32_t FormatOfMediaType(std::string_view mediaType) {
  if (StartsWithIgnoringCase(mediaType, "application/x-msgpack")) return 3;
  if (StartsWithIgnoringCase(mediaType, "application/json") ||
      StartsWithIgnoringCase(mediaType, "application/vnd.api+json")) {
    return 1;
  }
  if (StartsWithIgnoringCase(mediaType, "application/x-yaml")) return 2;
  return 0;
}

std::string_view ContentTypeForFormat(int32_t format) {
  switch (format) {
    case 1:
      return "application/json";
    case 2:
      return "application/x-yaml";
    case 3:
      return "application/x-msgpack";
    default:
      return "application/octet-stream";
  }
}

int32_t ResponseFormatForAccept(std::string_view accept) {
  std::vector<QualityItem> items;
  ParseQualityList(items, accept);
  float qJson = 0, qYaml = 0, qMsgPack = 0;
  // From the least preferred to the most, so the most preferred item that
  // feeds a slot decides it.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const std::string& value = it->value;
    switch (FormatOfMediaType(value)) {
      case 1:
        qJson = it->q;
        // This continues the for loop, not the switch, so a concrete type never reaches the
        // wildcard tests below.
        continue;
      case 2:
        qYaml = it->q;
        continue;
      case 3:
        qMsgPack = it->q;
        continue;
      default:
        break;
    }
    if (value == "application/*" || value == "application/octet-stream") {
      qJson = qMsgPack = it->q;
    } else if (value == "text/*") {
      qYaml = it->q;
    } else if (value == "*/*") {
      qJson = qYaml = qMsgPack = it->q;
    }
  }
  int32_t format = 0;
  float best = 0;
  if (qJson > 0) {
    format = 1;
    best = qJson;
  }
  if (qYaml > best) {
    format = 2;
    best = qYaml;
  }
  if (qMsgPack > best) format = 3;
  return format;
}

}  // namespace Kest
