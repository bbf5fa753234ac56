// The text work of REST request handling that needs no route table: the
// request target split into path and query, the base path check, query
// strings, redirect locations and the headers of an OPTIONS answer.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/HttpFields.h"

namespace Kest {

// "/" + text + "/" unless text already starts and ends with "/"; an empty
// text becomes "/".
std::string NormalizeBasePath(std::string_view text);

// An absolute-form target keeps only its path; the text after the first '?'
// goes to query; one final '/' is dropped from a path longer than "/".
void SplitRequestTarget(std::string_view target, std::string& path, std::string& query);

// True when the path begins with basePath (byte comparison).
bool IsWithinBasePath(std::string_view path, std::string_view basePath);

// Adds the "name=value" pairs separated by '&', both URL-decoded; a part
// without '=' is a name with an empty value; a later name overwrites.
void ParseQueryString(HttpFieldMap& query, std::string_view text);

// location with every "{name}" replaced by the parameter's value.
std::string ExpandRedirect(std::string_view location, const HttpFieldMap& parameters);

// The headers of the 204 answer to OPTIONS: "allow" and
// "access-control-allow-methods" (the methods joined with ", "), the request's
// "access-control-request-headers" echoed, "accept-charset" and
// "accept-encoding".
HttpFieldMap OptionsAnswerHeaders(const std::vector<std::string>& allowedMethods,
                                  const HttpFieldMap& requestHeaders);

// 1 to 8 give the same code, anything else 0.
uint32_t HttpMethodFromCode(uint32_t code);

}  // namespace Kest
