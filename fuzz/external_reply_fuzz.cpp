// An external plugin host's reply to a forwarded call, as the call's answer.
// The first input octet: bit 0 the transfer succeeded, bits 1-3 pick the
// status. Then header lines "name: value" up to an empty line, then the
// body (the client's error text for a failed transfer); without an empty
// line all of it is the body.
//
// The answer keeps every header but the "access-control-*" ones, in order.
// A successful reply's body reads as the first Content-Type naming JSON,
// YAML or MessagePack says (JSON when none does); it crosses to the answer
// as PluginRoundTrip.h says, with the reply's status, or fails with 502.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Module/kPluginManager/ExternalPluginFunctions.h"
#include "fuzz/PluginRoundTrip.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/YamlReader.h"

namespace {

using namespace Kest;

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The reply the input describes.
HttpClient::Response ReadReply(const uint8_t* data, size_t size) {
  constexpr int32_t kStatuses[] = {200, 201, 204, 299, 400, 404, 502, 0};
  HttpClient::Response reply;
  reply.ok = (data[0] & 1) != 0;
  reply.status = kStatuses[(data[0] >> 1) & 7];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t end = rest.find("\n\n");
  if (end != std::string_view::npos) {
    std::string_view head = rest.substr(0, end + 1);
    rest.remove_prefix(end + 2);
    while (!head.empty()) {
      const std::string_view line = head.substr(0, head.find('\n'));
      head.remove_prefix(line.size() + 1);
      const size_t colon = line.find(':');
      std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  (reply.ok ? reply.body : reply.error) = std::string(rest);
  return reply;
}

// The body as the reply's content type says, read without the code under
// test's choice.
BindingResult ParseAsTyped(const HttpClient::Response& reply) {
  enum { kJson, kYaml, kMsgPack } format = kJson;
  for (const auto& [name, value] : reply.headers) {
    if (strcasecmp(name.c_str(), "content-type") != 0) continue;
    if (StartsWithNoCase(value, "application/json")) break;
    if (StartsWithNoCase(value, "text/x-yaml") || StartsWithNoCase(value, "application/x-yaml")) {
      format = kYaml;
      break;
    }
    if (StartsWithNoCase(value, "application/x-msgpack")) {
      format = kMsgPack;
      break;
    }
  }
  BindingResult parsed;
  if (format == kMsgPack) {
    uint32_t consumed = 0;
    ParseMessagePack(parsed, consumed, reinterpret_cast<const uint8_t*>(reply.body.data()),
                     static_cast<uint32_t>(reply.body.size()));
    return parsed;
  }
  const std::string_view text = Fuzz::ToFirstNul(reply.body);
  return format == kYaml ? ParseYaml(text) : ParseJson(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const HttpClient::Response reply = ReadReply(data, size);
  PluginResponse out{};
  Client::FillExternalResponse(out, reply, nullptr);

  size_t kept = 0;
  for (const auto& [name, value] : reply.headers) {
    if (StartsWithNoCase(name, "access-control-")) continue;
    Check(kept < out.headerCount);
    Check(std::string_view(out.headers[kept].name) == Fuzz::ToFirstNul(name) &&
          std::string_view(out.headers[kept].value) == Fuzz::ToFirstNul(value));
    ++kept;
  }
  Check(kept == out.headerCount);

  if (!reply.ok) {
    Check(out.errorText != nullptr && out.httpStatus == reply.status);
    Check(std::string_view(out.errorText) ==
          (reply.error.empty() ? "Request failed" : Fuzz::ToFirstNul(reply.error)));
  } else {
    const BindingResult parsed = ParseAsTyped(reply);
    if (!parsed.Succeeded()) {
      Check(out.errorText != nullptr && out.httpStatus == 502);
    } else {
      Check(out.errorText == nullptr && out.httpStatus == reply.status);
      PluginValueResultOwner error;
      BindingProperty back;
      Check(PluginVariantToValue(error.Get(), back, out.body, "<result>"));
      BindingProperty expected;
      Fuzz::SurvivingValue(expected, parsed.value);
      Check(test::DeepEqual(back, expected));
    }
  }
  FreePluginResponse(&out);
  return 0;
}
