// HttpEventSender: the EventSender that POSTs each batch as one JSON array
// with a libcurl easy handle, one new connection per batch; and the writer
// of that batch body.
//
// Used by the collector's worker only (and by the thread that shuts the
// collector down, after the worker has ended); EndSendsBy from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "services/EventCollector.h"

typedef void CURL;
typedef struct x509_st X509;

namespace Kest {

struct HttpEventSenderOptions {
  std::string url;  // the endpoint; empty: batches are dropped, nothing is sent
  bool verifyPeer = true;
  // Added to the trust store of every request; not owned (they live as long
  // as the process).
  std::vector<X509*> caCertificates;
};

class HttpEventSender : public EventSender {
 public:
  HttpEventSender(const HttpEventSenderOptions& options, uint32_t connectTimeoutMs,
                  uint32_t requestTimeoutMs);
  ~HttpEventSender() override;

  // Creates the easy handle; the time-out is not used.
  bool Connect(uint32_t connectTimeoutMs) override;
  void Disconnect() override;
  bool IsConnected() const override { return curl_ != nullptr; }
  // True when the transfer completed without a libcurl error (an HTTP status
  // of 400 or more is an error). With an empty url the batch is dropped
  // without a connection and true is returned. Past the EndSendsBy
  // deadline false at once, and a transfer running then is ended.
  bool Send(const std::vector<CollectedEvent>& events, const std::string& hostName,
            const std::string& auxiliaryName, const std::string& applicationName) override;
  void OnEventQueued(const std::string&, const std::string&, const std::string&,
                     const CollectedEvent&) override {}
  void EndSendsBy(std::chrono::steady_clock::time_point deadline) override;

 private:
  // Steady-clock ticks after which sends fail; the clock's maximum until
  // EndSendsBy. Atomic: written by the stopping thread while Send reads it.
  std::atomic<std::chrono::steady_clock::rep> deadline_;
  CURL* curl_ = nullptr;  // owned; null until Connect
  std::string url_;
  uint32_t connectTimeoutMs_;
  uint32_t requestTimeoutMs_;
  bool verifyPeer_;
  std::vector<X509*> caCertificates_;
};

// Appends text to out with JSON string escapes: \b \t \n \f \r \" \\, other
// bytes below 0x20 as \u00XX (upper-case hex); every other byte unchanged.
void AppendEventJsonEscaped(std::string& out, std::string_view text);

// Bytes of event's object in WriteEventBatchJson's body (without the comma
// before it).
size_t EventBatchJsonBytes(const CollectedEvent& event, const std::string& applicationName);

// The value text of a data member: "true"/"false", decimal integers, "%f"
// doubles, texts as they are, enum values in decimal, compact JSON of blobs,
// collections and structures, and "" for an empty value.
std::string EventValueText(const BindingProperty& value);

// The batch body: a JSON array of one object per event, with "messageType",
// "timestamp", "application" and the event's members, every value a string.
// The string is sized for the body before it is written.
std::string WriteEventBatchJson(const std::vector<CollectedEvent>& events,
                                const std::string& applicationName);

}  // namespace Kest
