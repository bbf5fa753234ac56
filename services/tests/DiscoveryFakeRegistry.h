// The fake service registry of the discovery tests: a /usr/bin/python3
// http.server on 127.0.0.1 that records requests and answers from rules and
// committed JSON fixtures (data/discovery/fake_registry.py); over https when
// given a certificate chain, its key and the authority that issued them.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

extern char** environ;

namespace Kest::Testing {

struct RegistryRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-cased names
  std::string body;

  // The value of the first header of that name; empty when missing.
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
};

class FakeRegistry {
 public:
  FakeRegistry(const std::string& chain = {}, const std::string& key = {},
               const std::string& authority = {})
      : scheme_(chain.empty() ? "http" : "https"), authority_(authority) {
    curl_global_init(CURL_GLOBAL_ALL);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string script =
        std::string(KEST_SOURCE_DIR) + "/services/tests/data/discovery/fake_registry.py";
    std::vector<std::string> args = {"/usr/bin/python3", script};
    if (!chain.empty()) args.insert(args.end(), {"--tls", chain, key});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // The first line is the port; bounded wait.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
  }

  ~FakeRegistry() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    curl_global_cleanup();
  }
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  bool running() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // A server entry as the client is given it: "127.0.0.1:<port>", with
  // "https://" before it over https.
  std::string Entry() const {
    return (scheme_ == "https" ? "https://" : "") + std::string("127.0.0.1:") +
           std::to_string(port_);
  }
  std::string BaseUrl() const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/v2";
  }

  // Adds rules: {"METHOD /path": [answer, ...]} (see the script).
  bool SetRules(const std::string& json) { return Control("/_control/rules", &json).first == 200; }
  void Reset() { Control("/_control/reset", nullptr); }

  std::vector<RegistryRequest> Requests() {
    std::vector<RegistryRequest> out;
    auto [status, body] = Control("/_control/requests", nullptr);
    rapidjson::Document document;
    document.Parse(body.c_str());
    if (status != 200 || !document.IsArray()) return out;
    for (const auto& r : document.GetArray()) {
      RegistryRequest request{r["method"].GetString(), r["path"].GetString(), {},
                              std::string(r["body"].GetString(), r["body"].GetStringLength())};
      for (const auto& h : r["headers"].GetArray())
        request.headers.emplace_back(h[0].GetString(), h[1].GetString());
      out.push_back(std::move(request));
    }
    return out;
  }

  // The recorded requests that match, once at least count of them arrived
  // (or whatever matched when timeoutMs ran out).
  std::vector<RegistryRequest> WaitFor(const std::function<bool(const RegistryRequest&)>& match,
                                       size_t count = 1, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<RegistryRequest> found;
    for (;;) {
      found.clear();
      for (auto& r : Requests())
        if (match(r)) found.push_back(std::move(r));
      if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::vector<RegistryRequest> WaitFor(const std::string& method, const std::string& path,
                                       size_t count = 1, int timeoutMs = 5000) {
    return WaitFor(
        [&](const RegistryRequest& r) { return r.method == method && r.path == path; }, count,
        timeoutMs);
  }

 private:
  static size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  // POST with a body, GET without; returns the status and the body.
  std::pair<long, std::string> Control(const std::string& path, const std::string* body) {
    std::string answer;
    long status = 0;
    CURL* easy = curl_easy_init();
    const std::string url = scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (!authority_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, authority_.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    if (body != nullptr || path == "/_control/reset") {
      const std::string& text = body != nullptr ? *body : std::string();
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, text.c_str());
    }
    if (curl_easy_perform(easy) == CURLE_OK)
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    return {status, answer};
  }

  std::string scheme_;
  std::string authority_;  // CA file of an https registry
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace Kest::Testing
