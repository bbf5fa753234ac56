/*
 * Turns a status code into the text of an HTTP status line through one ordered map of string
 * literals. ReasonPhrase looks up the code itself first and then falls back to broader entries, so
 * a caller gets a phrase whatever number it passes.
 */
#include "remoting/server/HttpReasonPhrases.h"

namespace Kest {

const std::map<int32_t, std::string_view>& HttpReasonPhrases() {
  // Initialising a function-local static is thread-safe, and the views point at literals, so a
  // returned phrase stays valid for the whole run.
  static const std::map<int32_t, std::string_view> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request-URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
  };
  return phrases;
}

std::string_view ReasonPhrase(int32_t status) {
  const auto& phrases = HttpReasonPhrases();
  auto it = phrases.find(status);
  if (it != phrases.end()) return it->second;
  // Rounds to the hundred: 306 gives 300, "Multiple Choices"; 600 finds nothing, nor does -5,
  // which gives 0.
  it = phrases.find(status - status % 100);
  if (it != phrases.end()) return it->second;
  // at() throws on a missing key, so the 500 entry must stay in the table.
  return phrases.at(500);
}

}  // namespace Kest
