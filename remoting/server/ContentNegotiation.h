// Content negotiation: the response format chosen from "accept", the format a
// media type names, and the content type written for each format. Stateless;
// any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace Kest {

// RemotingSerializedFormat code named by the beginning of a media type,
// ignoring case: "application/x-msgpack" 3; "application/json" or
// "application/vnd.api+json" 1; "application/x-yaml" 2; anything else 0.
int32_t FormatOfMediaType(std::string_view mediaType);

// "application/json", "application/x-yaml", "application/x-msgpack", or
// "application/octet-stream" for any other code.
std::string_view ContentTypeForFormat(int32_t format);

// The response format an "accept" value asks for (1 JSON, 2 YAML,
// 3 MessagePack), or 0 when none of the three is acceptable. The caller
// answers 406 on 0; a request without "accept" is JSON.
int32_t ResponseFormatForAccept(std::string_view accept);

}  // namespace Kest
