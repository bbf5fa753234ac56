/*
 * Covers the HTTP side of opening a WebSocket: it parses the upgrade request's head, checks the
 * fields that make it an upgrade, answers a compression offer, derives the accept key and writes
 * the response. The functions keep no state between calls; results travel through the request, the
 * parameters and the strings or buffers passed in. ParseWebSocketUpgradeHead fills the header map
 * that HasWebSocketUpgradeFields then inspects.
 */
#include "remoting/transports/WebSocketHandshake.h"

#include <charconv>

#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "foundation/StringUtil.h"

namespace Kest {
namespace {

// A decimal value as the negotiation reads it (missing or bad reads as 0),
// clamped to 8..15.
int32_t ReadWindowBits(std::string_view text) {
  // from_chars leaves value untouched on failure, overflow included, so such text ends up as 8,
  // while "20" becomes 15.
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value >= 16) return 15;
  if (value <= 8) return 8;
  return static_cast<int32_t>(value);
}

}  // namespace

// Returns 0 on success, otherwise the HTTP status to answer with. request may be partly filled on
// failure, because the path is stored before the header lines are parsed.
int32_t ParseWebSocketUpgradeHead(std::string_view head, WebSocketUpgradeRequest& request) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= head.size()) {
    const size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  if (lines.empty() || lines.front().empty()) return 400;

  const std::string_view requestLine = lines.front();
  const size_t first = requestLine.find(' ');
  if (first == std::string_view::npos) return 400;
  const size_t second = requestLine.find(' ', first + 1);
  // Exactly two spaces are allowed, so a target containing a raw space is refused.
  if (second == std::string_view::npos || requestLine.find(' ', second + 1) != std::string_view::npos) {
    return 400;
  }
  if (requestLine.substr(0, first) != "GET" || requestLine.substr(second + 1) != "HTTP/1.1") {
    return 400;
  }
  std::string_view target = requestLine.substr(first + 1, second - first - 1);
  if (!target.starts_with('/')) {
    const size_t scheme = target.find("//");
    if (scheme != std::string_view::npos) {
      const size_t slash = target.find('/', scheme + 2);
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  // The query is cut before decoding, so an encoded "%3F" remains part of the path. Without a '?',
  // find gives npos and the whole target is kept.
  target = target.substr(0, target.find('?'));
  request.path = UrlDecode(target);
  if (!ParseHeaderLines(request.headers, lines, 1)) return 400;
  return 0;
}

bool HasWebSocketUpgradeFields(const HttpFieldMap& headers) {
  for (const char* name : {"host", "upgrade", "connection", "sec-websocket-key",
                           "sec-websocket-version"}) {
    // Presence is settled first because the at() calls below would throw on a missing field.
    if (!headers.contains(name)) return false;
  }
  if (!EqualsIgnoringCase(headers.at("upgrade"), "websocket")) return false;
  // Connection may be a list such as "keep-alive, Upgrade", so the token is searched for in a
  // lower-case copy.
  return ToLowerCopy(headers.at("connection")).find("upgrade") != std::string::npos;
}

bool NegotiatePerMessageDeflate(std::string& answer, const HeaderValueItem& offer,
                                PerMessageDeflateParameters& parameters) {
  // Collected in a local first: an unknown parameter rejects the offer with answer and parameters
  // untouched, so the caller can go on to try another.
  PerMessageDeflateParameters offered;
  bool namedS2cBits = false;
  bool namedC2sBits = false;
  for (const auto& [name, value] : offer.parameters) {
    if (name == "s2c_no_context_takeover") {
      offered.s2cContextTakeover = false;
    } else if (name == "c2s_no_context_takeover") {
      offered.c2sContextTakeover = false;
    } else if (name == "s2c_max_window_bits") {
      offered.s2cMaxWindowBits = ReadWindowBits(value);
      namedS2cBits = true;
    } else if (name == "c2s_max_window_bits") {
      offered.c2sMaxWindowBits = ReadWindowBits(value);
      namedC2sBits = true;
    } else {
      return false;
    }
  }
  offered.negotiated = true;
  parameters = offered;
  // answer may already hold another extension; the comma continues the list.
  if (!answer.empty()) answer += ", ";
  answer += "permessage-deflate";
  if (!offered.s2cContextTakeover) answer += "; s2c_no_context_takeover";
  if (!offered.c2sContextTakeover) answer += "; c2s_no_context_takeover";
  // Window sizes are echoed only if the offer named them, and after clamping: an offered 20 is
  // answered as 15.
  if (namedS2cBits) answer += "; s2c_max_window_bits=" + std::to_string(offered.s2cMaxWindowBits);
  if (namedC2sBits) answer += "; c2s_max_window_bits=" + std::to_string(offered.c2sMaxWindowBits);
  return true;
}

// The key text is hashed as received, without Base64 decoding. The raw 20-byte digest, not its hex
// form, is encoded, which gives 28 characters.
std::string WebSocketAcceptKey(std::string_view key) {
  std::string text(key);
  text += kWebSocketGuid;
  std::vector<uint8_t> digest;
  Sha1Digest(digest, text);
  return Base64Encode(digest);
}

// Each entry of lines must be a whole header field without its line ending, which is added here.
// The response is appended, so bytes already in output go out first.
void WriteHttpResponse(std::vector<uint8_t>& output, int32_t status, std::string_view reason,
                       std::initializer_list<std::string_view> lines) {
  std::string text;
  text.reserve(512);
  text += "HTTP/1.1 ";
  text += std::to_string(status);
  text += ' ';
  text += reason;
  text += "\r\n";
  for (std::string_view line : lines) {
    text += line;
    text += "\r\n";
  }
  // The blank line ends the head; without it the peer would keep waiting for more fields.
  text += "\r\n";
  output.insert(output.end(), text.begin(), text.end());
}

void WriteHttpError(std::vector<uint8_t>& output, int32_t status, std::string_view reason) {
  // The explicit zero length tells the client that no body follows, so it need not wait for the
  // connection to close.
  WriteHttpResponse(output, status, reason, {"Content-Length: 0"});
}

}  // namespace Kest
