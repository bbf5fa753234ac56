// The uniform error answer of the REST transports, {httpStatus, errorCode,
// message}, and the error codes and messages the transports answer with.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "remoting/binding/BindingProperty.h"

namespace Kest {

namespace RestErrors {
// Framing of a request.
inline constexpr std::string_view kBadRequestHeaders = "BAD_REQUEST_HEADERS";
inline constexpr std::string_view kBadRequestBody = "BAD_REQUEST_BODY";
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

// A structure with the members errorCode (text), httpStatus (signed integer)
// and message (text).
BindingProperty MakeErrorAnswer(int32_t status, std::string_view errorCode,
                                std::string_view message);

// The message of the 413 for a request past its bound (bytes): the bound
// and what to do.
std::string RequestTooLargeMessage(uint32_t bound);

}  // namespace Kest
