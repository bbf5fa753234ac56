// ux-standin: plays the UX process for tests of the host. It records how it
// was started, reports its load over the local API, answers the host's UX
// state requests and quits on "Quit", as the real UX does; environment
// variables make it misbehave on purpose.
//
//   KEST_UX_STANDIN_RECORD     file to append one JSON line per start, state
//                              request and child to (the start count is read
//                              back from it)
//   KEST_UX_STANDIN_CA         PEM certificate to trust for the host's TLS
//   KEST_UX_STANDIN_ORIGIN     Origin header (default: the host's own origin)
//   KEST_UX_STANDIN_BEHAVIOUR  comma-separated, one item per start (the last
//                              repeats); each item joins with "+" any of:
//       normal          report the load, ack requests, exit 1 on "Quit"
//       no-load         never report the load
//       exit:N          exit with N right after reporting the load
//       exit-early:N    exit with N before connecting
//       kill            end by SIGKILL right after reporting the load
//       ignore-quit     ack "Quit" but keep running
//       no-ack          never acknowledge a request
//       child           start a child process (it ends by itself after a minute)
//
// It reads "--app-port", "--remoting-auth-token" and "--use-http" from its
// command line and connects as user "kest": the requests over WAMP, its own
// calls as REST requests.
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/CommandLineOptions.h"
#include "foundation/StringUtil.h"
#include "remoting/binding/NativeFunction.h"
#include "remoting/binding/Registry.h"
#include "remoting/client/RemotingClient.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "foundation/JsonEscape.h"

namespace {

using namespace Kest;

struct Behaviour {
  bool noLoad = false;
  std::optional<int> exitAfterLoad;
  std::optional<int> exitEarly;
  bool kill = false;
  bool ignoreQuit = false;
  bool noAck = false;
  bool child = false;
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// text as a JSON string.
std::string JsonText(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

void Record(const std::string& line) {
  const std::string path = Env("KEST_UX_STANDIN_RECORD");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line << "\n" << std::flush;
}

size_t EarlierStarts() {
  std::ifstream in(Env("KEST_UX_STANDIN_RECORD"));
  size_t starts = 0;
  for (std::string line; std::getline(in, line);) starts += line.starts_with("{\"event\":\"start\"");
  return starts;
}

Behaviour ChooseBehaviour(size_t start) {
  Behaviour behaviour;
  const std::string all = Env("KEST_UX_STANDIN_BEHAVIOUR");
  if (all.empty()) return behaviour;
  const std::vector<std::string> items = SplitString(all, ",");
  const std::string& item = items[std::min(start, items.size() - 1)];
  for (const std::string& part : SplitString(item, "+")) {
    if (part == "no-load") behaviour.noLoad = true;
    else if (part.starts_with("exit:")) behaviour.exitAfterLoad = std::atoi(part.c_str() + 5);
    else if (part.starts_with("exit-early:")) behaviour.exitEarly = std::atoi(part.c_str() + 11);
    else if (part == "kill") behaviour.kill = true;
    else if (part == "ignore-quit") behaviour.ignoreQuit = true;
    else if (part == "no-ack") behaviour.noAck = true;
    else if (part == "child") behaviour.child = true;
  }
  return behaviour;
}

// A child that outlives us unless it is killed with us, so that a stop
// that kills only this process shows; it ends by itself after a minute.
void StartChild() {
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    for (;;) pause();
  }
  if (child > 0) Record("{\"event\":\"child\",\"pid\":" + std::to_string(child) + "}");
}

struct Api {
  std::string origin;
  std::string userPassword;  // "kest:" + token
  std::string authority;     // PEM file; empty: the system's roots
};

// PUT path with a JSON body; true on a 2xx answer.
bool Put(const Api& api, const std::string& path, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  const std::string url = api.origin + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERPWD, api.userPassword.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!api.authority.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, api.authority.c_str());
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK || status < 200 || status > 299) {
    std::fprintf(stderr, "ux-standin: PUT %s failed: %s, status %ld\n", path.c_str(),
                 curl_easy_strerror(code), status);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const size_t start = EarlierStarts();
  const Behaviour behaviour = ChooseBehaviour(start);
  {
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    std::string line = "{\"event\":\"start\",\"pid\":" + std::to_string(getpid()) +
                       ",\"cwd\":" + JsonText(cwd) + ",\"argv\":[";
    for (size_t i = 0; i < arguments.size(); ++i) line += (i ? "," : "") + JsonText(arguments[i]);
    Record(line + "]}");
  }
  if (behaviour.exitEarly) return *behaviour.exitEarly;
  if (behaviour.child) StartChild();

  const std::string port = GetOptionValue("--app-port", arguments).value_or("");
  const bool useHttp = HasOption("--use-http", arguments);
  const std::string origin = std::string(useHttp ? "http" : "https") + "://127.0.0.1:" + port;
  RemotingClientOptions options;
  options.connectTimeoutMs = 10000;
  options.userName = "kest";
  options.password = GetOptionValue("--remoting-auth-token", arguments).value_or("");
  X509Ptr authority;
  if (const std::string ca = Env("KEST_UX_STANDIN_CA"); !ca.empty()) {
    authority = ReadPemCertificate(ca);
    if (authority == nullptr) {
      std::fprintf(stderr, "ux-standin: cannot read %s\n", ca.c_str());
      return 70;
    }
    options.trustedCertificates.push_back(authority.get());
  }
  const std::string originHeader =
      Env("KEST_UX_STANDIN_ORIGIN").empty() ? origin : Env("KEST_UX_STANDIN_ORIGIN");

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const Api api{origin, "kest:" + options.password, Env("KEST_UX_STANDIN_CA")};
  BindingRegistry registry;
  RemotingClient client;
  // The host binds its port before it starts serving: retry for a while.
  bool connected = false;
  for (int attempt = 0; attempt < 60 && !connected; ++attempt) {
    connected = client.Connect(origin + "/", originHeader, &registry, options);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (!connected) {
    std::fprintf(stderr, "ux-standin: cannot connect to %s\n", origin.c_str());
    return 71;
  }

  bool quit = false;
  std::vector<std::pair<uint32_t, std::string>> requests;
  std::function<void(const BindingProperty&)> onRequest = [&](const BindingProperty& payload) {
    const BindingProperty& data = payload.GetMember("data");
    requests.emplace_back(static_cast<uint32_t>(data.GetMember("requestId").ToInt64()),
                          data.GetMember("state").AsString());
  };
  RemotingClientResult subscribed{Failure()};
  client.Subscribe(subscribed, "OnJsonApiEvent_kestclient_ux-state_request",
                   std::make_unique<NativeFunctionBinding<void, const BindingProperty&>>(
                       nullptr, &registry, onRequest));
  if (subscribed.IsFailure()) {
    std::fprintf(stderr, "ux-standin: subscribe failed: %s\n", subscribed.GetFailure().GetMessage());
    return 72;
  }
  Record("{\"event\":\"subscribed\"}");

  if (!behaviour.noLoad) {
    if (!Put(api, "/kestclient/ux-load-complete", "")) return 73;
    Record("{\"event\":\"loaded\"}");
    if (behaviour.kill) raise(SIGKILL);
    if (behaviour.exitAfterLoad) return *behaviour.exitAfterLoad;
  }

  while (!quit && client.IsConnected()) {
    client.Poll(100);
    std::vector<std::pair<uint32_t, std::string>> taken;
    taken.swap(requests);
    for (const auto& [id, state] : taken) {
      Record("{\"event\":\"state\",\"requestId\":" + std::to_string(id) +
             ",\"state\":" + JsonText(state) + "}");
      if (!behaviour.noAck) {
        Put(api, "/kestclient/ux-state/ack", std::to_string(id));
      }
      if (state == "Quit" && !behaviour.ignoreQuit) quit = true;
    }
  }
  client.Disconnect();
  return quit ? 1 : 0;
}
