// The uniform error answer of the REST transports, {httpStatus, errorCode,
// message}, and the error codes and messages the transports answer with.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remoting/binding/BindingProperty.h"

namespace Kest {

namespace RestErrors {
// Framing of a request.
inline constexpr std::string_view kBadRequestHeaders = "BAD_REQUEST_HEADERS";
inline constexpr std::string_view kBadRequestBody = "BAD_REQUEST_BODY";
inline constexpr std::string_view kTooManyHeaderFields =
    "Too many header fields: a request has at most 100";
// Resolution and routing.
inline constexpr std::string_view kEndpointNotFound = "SERVER_ENDPOINT_NOT_FOUND";
inline constexpr std::string_view kNotWithinBase = "Request URI is not within base URI";
inline constexpr std::string_view kWrongMethod = "WRONG_METHOD";
inline constexpr std::string_view kWrongMethodMessage = "Wrong HTTP method for this URI";
inline constexpr std::string_view kResourceNotFound = "RESOURCE_NOT_FOUND";
inline constexpr std::string_view kInvalidUriFormat = "Invalid URI format";
inline constexpr std::string_view kInvalidFunction = "Invalid function";
inline constexpr std::string_view kEndpointNotRegistered = "Endpoint not registered.";
// Formats, binding and calls.
inline constexpr std::string_view kBadResponseFormat = "BAD_RESPONSE_FORMAT";
inline constexpr std::string_view kUnsupportedResponseFormat = "Unsupported response format";
inline constexpr std::string_view kBadRequest = "BAD_REQUEST";
inline constexpr std::string_view kBadRequestFormat = "BAD_REQUEST_FORMAT";
inline constexpr std::string_view kUnsupportedRequestFormat = "Unsupported request format";
inline constexpr std::string_view kRpcError = "RPC_ERROR";
}  // namespace RestErrors

// Distinct header fields one request may bring, over HTTP/1.1 and HTTP/2
// alike (entries of its field map: repeated names and cookie crumbs are one,
// HTTP/2's pseudo-header fields are not counted). Each costs a map node of
// about 100 bytes beyond its text, so the octet bounds of a head (16 KiB) or
// of a header list (64 KiB, 32 octets a field) alone let a request keep
// 2,000 and more; common servers take about 100. Past it the request is
// answered 431 with kTooManyHeaderFields.
inline constexpr size_t kMaxRequestHeaderFields = 100;
static_assert(kMaxRequestHeaderFields == 100, "kTooManyHeaderFields names the bound");

// A structure with the members errorCode (text), httpStatus (signed integer)
// and message (text).
BindingProperty MakeErrorAnswer(int32_t status, std::string_view errorCode,
                                std::string_view message);

// The message of the 413 for a request past its bound (bytes): the bound
// and what to do.
std::string RequestTooLargeMessage(uint32_t bound);

}  // namespace Kest
