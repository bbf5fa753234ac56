/*
 * Writes a batch of events as one JSON array and POSTs it with a libcurl easy handle that lives
 * from Connect to Disconnect. Send builds the body, sets the handle up afresh and hands it to
 * Perform, which runs the transfer on a multi handle and looks at the deadline between waits. The
 * deadline is an atomic shared with EndSendsBy, so another thread can shorten a send in flight.
 * EventBatchJsonBytes repeats the writer's layout as arithmetic; a change to the body's format has
 * to be made in both.
 */
#include "services/EventCollectorHttpSender.h"

#include <curl/curl.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "net/TlsTrust.h"
#include "remoting/binding/JsonWriter.h"

namespace Kest {
namespace {

// Position in the body still to be sent. It points into a string that Send keeps alive until the
// transfer has ended.
struct BodyCursor {
  const char* next;
  size_t left;
};

// Copies what fits and moves the cursor on. Once nothing is left it returns 0, which libcurl takes
// as the end of the body.
size_t ReadBodyChunk(char* buffer, size_t size, size_t count, void* data) {
  auto* cursor = static_cast<BodyCursor*>(data);
  size_t n = size * count;
  if (n > cursor->left) n = cursor->left;
  std::memcpy(buffer, cursor->next, n);
  cursor->next += n;
  cursor->left -= n;
  return n;
}

// libcurl fails the transfer when fewer bytes are reported than it passed in, so the full count is
// returned although nothing is kept.
size_t DiscardResponse(char*, size_t size, size_t count, void*) { return size * count; }

using SteadyClock = std::chrono::steady_clock;

// Longest wait for the transfer's sockets before the deadline is looked at
// again: how late a stop ends a send in flight.
constexpr long kMaxPollMs = 100;

// Milliseconds until deadline (steady ticks); 0 or less once it passed.
long MillisecondsLeft(const std::atomic<SteadyClock::rep>& deadline) {
  // The cast drops fractions: with 0.9 ms left the result is 0, which callers treat as passed.
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               SteadyClock::duration(deadline.load()) -
                               SteadyClock::now().time_since_epoch())
                               .count());
}

// curl_easy_perform of curl on a multi handle of its own, so that the
// transfer ends at the deadline, not only at its time-out.
CURLcode Perform(CURL* curl, const std::atomic<SteadyClock::rep>& deadline) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  // Stands when the loop is left by the deadline check; the other exits set their own result.
  CURLcode result = CURLE_OPERATION_TIMEDOUT;  // the deadline passed
  for (;;) {
    int running = 0;
    // Does what is possible without waiting. It runs before the deadline check, so a transfer that
    // has just finished reports its own result.
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // With a single handle added, no running transfer means that this one has ended; its code
    // comes in the message queue.
    if (running == 0) {
      int queued = 0;
      const CURLMsg* message = curl_multi_info_read(multi, &queued);
      result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result
                                                                    : CURLE_FAILED_INIT;
      break;
    }
    const long left = MillisecondsLeft(deadline);
    if (left <= 0) break;
    // Returns early on socket activity. With 30 ms left it waits at most 30, with 5000 left at
    // most 100, so a deadline moved closer meanwhile is soon noticed.
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min(left, kMaxPollMs)),
                        nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  // Removal also ends an unfinished transfer. It comes before the multi handle's cleanup, and the
  // easy handle stays with the caller.
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}

// Bytes AppendEventJsonEscaped writes for text.
size_t EscapedBytes(std::string_view text) {
  size_t bytes = text.size();
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\\') {
      bytes += 1;
    } else if (byte < 0x20) {
      bytes += 5;
    }
  }
  return bytes;
}

// Bytes AppendMember writes.
size_t MemberBytes(std::string_view name, std::string_view value) {
  // The 5 are four quotes and the colon: "a":"b" is 1 + 1 + 5 = 7 bytes.
  return EscapedBytes(name) + EscapedBytes(value) + 5;
}

void AppendMember(std::string& out, std::string_view name, std::string_view value) {
  out.push_back('"');
  AppendEventJsonEscaped(out, name);
  out.append("\":\"");
  AppendEventJsonEscaped(out, value);
  out.push_back('"');
}

}  // namespace

// Not foundation's AppendJsonEscaped: the collector reads the body's bytes as
// this writes them, upper-case hex digits and every byte from 0x20 up copied
// as it is, where that one writes lower-case digits and puts U+FFFD in place
// of each byte that is not UTF-8.
void AppendEventJsonEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + text.size());
  for (char c : text) {
    // char may be signed; without the cast bytes from 0x80 up would compare as negative and be
    // escaped as control characters.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (byte < 0x20) {
          const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
          out.append(escape, sizeof escape);
        } else {
          out.push_back(c);
        }
    }
  }
}

std::string EventValueText(const BindingProperty& value) {
  // Ample for 64-bit integers, whose longest decimal text has 20 characters.
  char number[64];
  switch (value.GetKind()) {
    case BindingPropertyKind::Bool:
      return value.AsBool() ? "true" : "false";
    case BindingPropertyKind::Signed:
      std::snprintf(number, sizeof number, "%" PRId64, value.AsInt64());
      return number;
    case BindingPropertyKind::Unsigned:
      std::snprintf(number, sizeof number, "%" PRIu64, value.AsUInt64());
      return number;
    case BindingPropertyKind::Float: {
      // "%f" of a huge double runs to over 300 digits.
      const int n = std::snprintf(nullptr, 0, "%f", value.AsDouble());
      std::string text(static_cast<size_t>(n), '\0');
      // The extra byte of size lets snprintf put its terminator on the string's own; without it
      // the last digit would be cut.
      std::snprintf(text.data(), text.size() + 1, "%f", value.AsDouble());
      return text;
    }
    case BindingPropertyKind::String:
      return value.AsString();
    case BindingPropertyKind::Enum: {
      const BindingEnumValue* e = value.AsEnum();
      // A null enum value is written as 0.
      std::snprintf(number, sizeof number, "%" PRId32, e != nullptr ? e->value : 0);
      return number;
    }
    case BindingPropertyKind::Blob:
    case BindingPropertyKind::Collection:
    case BindingPropertyKind::Structure:
      // The JSON becomes the text of a string member, so AppendMember escapes its quotes; the
      // receiver gets a string, not a nested object.
      return WriteJson(value, nullptr, nullptr);
    case BindingPropertyKind::Empty:
      break;
  }
  return std::string();
}

size_t EventBatchJsonBytes(const CollectedEvent& event, const std::string& applicationName) {
  char timestamp[24];
  std::snprintf(timestamp, sizeof timestamp, "%" PRIu64, event.timestamp);
  // The 4 are two braces and the two commas between the fixed members. Message type "A", timestamp
  // 5 and application "K" give 4 + 17 + 15 + 17 = 53 bytes. Each data member below adds its comma.
  size_t bytes = 4 + MemberBytes("messageType", event.messageType) +
                 MemberBytes("timestamp", timestamp) + MemberBytes("application", applicationName);
  if (const BindingMembers* members = event.data.Members()) {
    for (const auto& [name, value] : *members) {
      bytes += 1 + (value.IsString() ? MemberBytes(name->text, value.AsString())
                                     : MemberBytes(name->text, EventValueText(value)));
    }
  }
  return bytes;
}

std::string WriteEventBatchJson(const std::vector<CollectedEvent>& events,
                                const std::string& applicationName) {
  // The events' parts as measured when they were queued: the body is not
  // walked twice.
  size_t bytes = 2 + (events.empty() ? 0 : events.size() - 1);
  // The sum only sizes the reservation: three events of 53 bytes give 2 + 2 + 159 = 163. A wrong
  // count would cost a reallocation or spare memory, not change the body.
  for (const CollectedEvent& event : events) bytes += event.bodyBytes;
  std::string out;
  out.reserve(bytes);
  out.push_back('[');
  char timestamp[24];
  for (size_t i = 0; i < events.size(); ++i) {
    const CollectedEvent& event = events[i];
    if (i != 0) out.push_back(',');
    out.push_back('{');
    AppendMember(out, "messageType", event.messageType);
    std::snprintf(timestamp, sizeof timestamp, "%" PRIu64, event.timestamp);
    out.push_back(',');
    AppendMember(out, "timestamp", timestamp);
    out.push_back(',');
    AppendMember(out, "application", applicationName);
    if (const BindingMembers* members = event.data.Members()) {
      for (const auto& [name, value] : *members) {
        out.push_back(',');
        if (value.IsString()) {
          AppendMember(out, name->text, value.AsString());
        } else {
          AppendMember(out, name->text, EventValueText(value));
        }
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// No handle is made here, so Send returns false until Connect has succeeded.
HttpEventSender::HttpEventSender(const HttpEventSenderOptions& options, uint32_t connectTimeoutMs,
                                 uint32_t requestTimeoutMs)
    : deadline_(SteadyClock::time_point::max().time_since_epoch().count()),
      url_(options.url),
      connectTimeoutMs_(connectTimeoutMs),
      requestTimeoutMs_(requestTimeoutMs),
      verifyPeer_(options.verifyPeer),
      caCertificates_(options.caCertificates) {}

HttpEventSender::~HttpEventSender() { Disconnect(); }

bool HttpEventSender::Connect(uint32_t) {
  // Opens no network connection; that happens inside Send. A second call keeps the existing
  // handle.
  if (curl_ == nullptr) curl_ = curl_easy_init();
  return curl_ != nullptr;
}

void HttpEventSender::Disconnect() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  // Makes IsConnected false and a repeated Disconnect, such as the destructor's, harmless.
  curl_ = nullptr;
}

void HttpEventSender::EndSendsBy(std::chrono::steady_clock::time_point deadline) {
  // Touches nothing but the atomic, which is why it may run beside Send.
  deadline_.store(deadline.time_since_epoch().count());
}

bool HttpEventSender::Send(const std::vector<CollectedEvent>& events, const std::string&,
                           const std::string&, const std::string& applicationName) {
  // Tested before the empty url, so an unconnected sender fails even when it would drop the batch.
  if (!IsConnected()) return false;
  // An installation without an endpoint drops its batches unsent.
  if (url_.empty()) return true;
  const long left = MillisecondsLeft(deadline_);
  if (left <= 0) return false;
  // With a request time-out of 30000 ms and 1200 ms left, the transfer gets 1200.
  const long timeoutMs = std::min(static_cast<long>(requestTimeoutMs_), left);
  const std::string body = WriteEventBatchJson(events, applicationName);
  // libcurl keeps pointers to the cursor, and the cursor points into body; both must outlive
  // Perform.
  BodyCursor cursor{body.data(), body.size()};
  // Clears the previous send's options, among them the pointer to its cursor, which is gone by
  // now.
  curl_easy_reset(curl_);
  // curl_easy_setopt is variadic and converts nothing, so values must be passed in the exact type
  // the option expects, as in 60L or the curl_off_t cast.
  auto set = [this](CURLoption option, auto value) {
    return curl_easy_setopt(curl_, option, value) == CURLE_OK;
  };
  if (!set(CURLOPT_TIMEOUT_MS, timeoutMs) ||
      !set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeoutMs_ / 1000)) ||
      !set(CURLOPT_DNS_CACHE_TIMEOUT, 60L) || !set(CURLOPT_FAILONERROR, 1L) ||
      !set(CURLOPT_URL, url_.c_str()) || !set(CURLOPT_POST, 1L) ||
      !set(CURLOPT_READFUNCTION, &ReadBodyChunk) || !set(CURLOPT_READDATA, &cursor) ||
      !set(CURLOPT_WRITEFUNCTION, &DiscardResponse) ||
      !set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()))) {
    return false;
  }
  // The system's authorities and the configured ones. Read only within this
  // call: the transfer ends in it, and the next Send resets the handle.
  TlsTrust trust;
  trust.verifyPeer = verifyPeer_;
  trust.certificates = caCertificates_;
  if (!SetTlsTrust(curl_, trust) || !set(CURLOPT_FORBID_REUSE, 1L)) return false;
  // libcurl does not copy the list, so it is freed only after the transfer or on the failure path.
  curl_slist* headers = curl_slist_append(nullptr, "Connection: close");
  if (headers == nullptr || !set(CURLOPT_HTTPHEADER, headers)) {
    curl_slist_free_all(headers);
    return false;
  }
  // No signals from the resolver's time-outs on this worker thread.
  set(CURLOPT_NOSIGNAL, 1L);
  const CURLcode result = Perform(curl_, deadline_);
  // The handle outlives the list; unsetting it first leaves no pointer to freed memory in the
  // handle.
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  return result == CURLE_OK;
}

}  // namespace Kest
