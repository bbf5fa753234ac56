// Response header lines as libcurl hands them to the HTTP client's header
// callback, one call per line (each line of the input up to its "\n"),
// for a request to an https URL. Flag byte: bit 0 follows redirects, bit 1
// takes the headers through the request's onHeader. Every line is taken or
// the transfer is ended with a reason; names are lower case, values have no
// surrounding white space; a redirect to plain http is never accepted.
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/Logger.h"
#include "fuzz/HeaderLines.h"
#include "net/HttpClientImpl.h"
#include "net/RedirectRules.h"

namespace {

constexpr const char* kUrl = "https://127.0.0.1:1/start";

struct Setup {
  Setup() : impl(Kest::HttpClient::Options{}) {
    // The logger, once made, would set its own level.
    Kest::AcquireLogger();
    Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
    easy = curl_easy_init();
    // One refused attempt gives the handle the effective URL a redirect is
    // read against.
    curl_easy_setopt(easy, CURLOPT_URL, kUrl);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_perform(easy);
  }
  Kest::HttpClient::Impl impl;
  CURL* easy = nullptr;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool Trimmed(const std::string& value) {
  return value.empty() || (!IsSpace(value.front()) && !IsSpace(value.back()));
}

bool Lower(const std::string& name) {
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  Kest::HttpClient::ActiveTransfer active;
  active.owner = &setup.impl;
  active.easy = setup.easy;
  auto& request = active.transfer.request;
  request.url = kUrl;
  request.followRedirects = (data[0] & 1) != 0;
  request.headers = {{"Authorization", "Bearer secret"}};
  Kest::HttpClient::HeaderList heard;
  if ((data[0] & 2) != 0) {
    request.onHeader = [&heard](const std::string& name, const std::string& value) {
      heard.emplace_back(name, value);
    };
  }
  Kest::Fuzz::ForEachHeaderLine(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
      [&active](char* line, size_t length) {
        const size_t taken = Kest::HttpClientInternal::OnHeaderLine(line, 1, length, &active);
        if (taken == 0 && active.failure.empty()) std::abort();
        if (taken != 0 && taken != length) std::abort();
        return taken != 0;
      });
  if (!active.failure.empty() && active.failure != Kest::kRefusedDowngrade) {
    std::abort();
  }
  for (const auto* headers : {&heard, &active.response.headers}) {
    for (const auto& [name, value] : *headers) {
      if (!Lower(name) || !Trimmed(value)) std::abort();
    }
  }
  curl_easy_setopt(setup.easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(active.foreignHeaderList);
  return 0;
}
