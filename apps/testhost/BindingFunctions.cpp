// Endpoints that answer what their arguments were bound to: values from the
// path, the query, a header, a form and a multipart form, a failure made of
// the body, a response header named and valued by the caller, and a request
// body read as a stream while it arrives.
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "apps/testhost/TestFunctions.h"
#include "remoting/server/RemotingRequest.h"

namespace Kest {

namespace {

// Longest wait for the rest of a streamed body.
constexpr auto kUploadTimeout = std::chrono::seconds(20);
// Wait in milliseconds passed to each read. The 20-second deadline is tested only between reads,
// so this stays well below it to let the loop return to that test.
constexpr uint32_t kUploadReadWaitMs = 1000;

// Reads the whole streamed body: its length and CRC-32.
RemotingResult CountStreamedBody(RemotingRequestContext* context) {
  RemotingResult result;
  // Both pointers are tested before the stream is dereferenced below; a call without a context or
  // a body stream ends as an error result.
  if (context == nullptr || context->bodyStream == nullptr) {
    result.SetError("No request body stream");
    return result;
  }
  StreamPipe& pipe = *context->bodyStream;
  // Set once for the whole body and not renewed by a read: a sender that keeps delivering small
  // pieces still fails once 20 seconds have passed. The steady clock keeps changes of the system
  // time out of it.
  const auto deadline = std::chrono::steady_clock::now() + kUploadTimeout;
  uint64_t count = 0;
  // With a null buffer zlib returns the starting value of the checksum, 0. An empty body therefore
  // answers bytes 0 and crc32 0.
  uLong crc = crc32(0L, Z_NULL, 0);
  uint8_t buffer[16384];
  // Read updates more, and the loop tests it only after the bytes of that read are counted, so
  // data delivered together with the end of the stream is included.
  for (bool more = true; more;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.SetError("Timed out reading the request body");
      return result;
    }
    // Read takes the buffer's capacity in length and leaves the number of bytes delivered there.
    // It must be reset on each pass: after a read of 100 bytes the next one would otherwise be
    // offered only 100 of the 16384.
    uint32_t length = sizeof buffer;
    if (!pipe.Read(buffer, length, more, kUploadReadWaitMs)) {
      result.SetError("Request body stream failed");
      return result;
    }
    // The checksum continues from the previous value, so the result does not depend on how the
    // body was split: "ab" then "c" gives the same as "abc". A read of 0 bytes changes neither
    // sum.
    crc = crc32(crc, buffer, length);
    count += length;
  }
  result.status.value["bytes"] = count;
  result.status.value["crc32"] = static_cast<uint64_t>(crc);
  return result;
}

// {a, b}: what the form and multipart endpoints were given.
template <typename B>
RemotingResult AnswerAB(int64_t a, const B& b) {
  RemotingResult result;
  result.status.value["a"] = a;
  result.status.value["b"] = b;
  return result;
}

}  // namespace

void RegisterBindingFunctions(RemotingServer& server) {
  AddTestRoute(server, HttpMethod::Get, "/test/v1/bind/{id}",
               [](RemotingRequestContext*, const std::string& id, const BindingProperty* filter,
                  const std::string* tag) {
                 RemotingResult result;
                 result.status.value["id"] = id;
                 // Pointer parameters are the optional ones: a null means the request did not
                 // supply the value, and its key is then left out of the answer.
                 if (filter != nullptr) result.status.value["filter"] = *filter;
                 if (tag != nullptr) result.status.value["tag"] = *tag;
                 return result;
               })
      .PathParameter("id", "Path segment")
      .Parameter("filter", "Any value; dotted names address places inside it",
                 ArgumentLocation::Query)
      .HeaderParameter("tag", "Value of the header tag")
      .Description("Answers the values bound from the path, the query and a header.");

  AddTestRoute(server, HttpMethod::Post, "/test/v1/form",
               [](RemotingRequestContext*, int64_t a, bool b) { return AnswerAB(a, b); })
      .Parameter("a", "A number", ArgumentLocation::Query)
      .Parameter("b", "A flag; present without a value means true", ArgumentLocation::Query)
      .Description("Answers a and b, from the query or a form body.");

  AddTestRoute(
      server, HttpMethod::Post, "/test/v1/multipart",
      [](RemotingRequestContext*, int64_t a, const BindingProperty& b) { return AnswerAB(a, b); })
      .Parameter("a", "A number", ArgumentLocation::Form)
      .Parameter("b", "Any value, decoded by the part's content type", ArgumentLocation::Form)
      .Description("Answers the parts a and b of a multipart form.");

  AddTestRoute(server, HttpMethod::Post, "/test/v1/fail",
               [](RemotingRequestContext*, const BindingProperty& error, const int64_t* status) {
                 RemotingResult result;
                 result.status.SetErrorValue(error);
                 // Without a status argument http.status keeps the value the result was created
                 // with; only the error value marks the failure.
                 if (status != nullptr) result.http.status = static_cast<int32_t>(*status);
                 return result;
               })
      .BodyParameter("error", "The failure's error value")
      .Parameter("status", "HTTP status of the failure", ArgumentLocation::Query)
      .Description("Fails with the body as its error value.");

  AddTestRoute(server, HttpMethod::Get, "/test/v1/header",
               [](RemotingRequestContext*, const std::string& name, const std::string& value) {
                 RemotingResult result;
                 // The caller's pair goes into the response headers, while the body only confirms
                 // with set.
                 result.http.headers[name] = value;
                 result.status.value["set"] = true;
                 return result;
               })
      .Parameter("name", "Name of the response header", ArgumentLocation::Query)
      .Parameter("value", "Its value", ArgumentLocation::Query)
      .Description("Answers with a response header of the caller's name and value.");

  // The handler takes no bound arguments; it depends on the stream in the context, which is why
  // the route is declared with StreamsRequestBody.
  AddTestRoute(server, HttpMethod::Post, "/test/v1/upload",
               [](RemotingRequestContext* context) { return CountStreamedBody(context); })
      .StreamsRequestBody()
      .Description("Reads the request body while it arrives; answers its length and CRC-32.");
}

}  // namespace Kest
