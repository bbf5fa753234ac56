// The plugin manager's side of external plugin hosts: the fetches of their
// descriptions and OpenAPI documents, their remoting clients and event
// threads, and the relay of their resource events.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "Module/kPluginManager/PluginHostCallbacks.h"
#include "Module/kPluginManager/PluginLog.h"
#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "foundation/Format.h"
#include "foundation/Thread.h"
#include "kClient/core/JsonApiEvent.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/NativeFunction.h"
#include "remoting/binding/PluginValues.h"
#include "remoting/binding/ValueConversion.h"
#include "remoting/server/AnswerBudget.h"
#include "remoting/server/InProcessCall.h"

namespace Kest::Client {
namespace {

// Brings up the hosts that serve plugins from other processes and passes their resource events on
// to this one. ConnectExternalClients groups the configured plugins by host URI in externalHosts_,
// which the other steps work on, then fetches the descriptions, fetches the API documents and
// connects one remoting client per host. StartExternalClientThreads comes after it, as a host
// without a client is skipped, and gives each connected host a thread that polls its client.
// Events received there reach OnExternalResourceEvent, which fires them again under the plugin
// they belong to. StopExternalClients ends the threads.
constexpr auto kExternalFetchTimeout = std::chrono::seconds(5);
constexpr uint32_t kExternalConnectTimeoutMs = 5000;
constexpr uint32_t kExternalMessageSize = 65536;
// A message split into frames may be as large as a forwarded call's answer.
constexpr uint64_t kExternalAssembledSize = HttpClient::kDefaultMaxBodyBytes;
constexpr uint32_t kEventSliceMs = 100;
// Descriptions and OpenAPI documents are small; a larger answer is refused.
constexpr uint64_t kExternalDocumentLimit = 8 * 1024 * 1024;
// The tree a document is read into: an API document of hundreds of
// operations makes a few MiB; one of the document bound's size in empty
// objects would make 263 MiB, kept for the host's life.
constexpr size_t kExternalDocumentTreeBytes = 64 * 1024 * 1024;

// The text of a failed answer: the client's error, or the status of an
// answer that came but was not a success.
std::string ResponseErrorText(const HttpClient::Response& response) {
  if (!response.error.empty()) return response.error;
  return Format("HTTP status %1", response.status);
}

// JSON texts end at their first NUL byte.
std::string_view JsonText(const std::string& body) {
  return std::string_view(body.c_str());
}

}  // namespace

bool PluginManagerAppModule::ConnectExternalClients() {
  if (externalPluginUris_.empty()) return true;
  std::unordered_map<std::string, ExternalPluginDefinition> definitions;
  if (!ParseExternalPluginDefinitions(externalPluginUris_, definitions)) return false;
  for (auto& [plugin, definition] : definitions) {
    // Plugins with the same URI share one host: the first creates it, and a later one finds it and
    // only adds its name. Two plugins on one URI therefore cost one fetch of each document and one
    // connection.
    std::unique_ptr<ExternalPluginHost>& host = externalHosts_[definition.uri];
    if (host == nullptr) host = std::make_unique<ExternalPluginHost>();
    host->uri = definition.uri;
    host->password = definition.password;
    // The empty record marks a plugin the host is expected to serve.
    // LoadExternalPluginDescriptions fills it, or fails when the host does not offer that name.
    host->descriptions.try_emplace(plugin);
  }
  // The descriptions come first, so a host lacking a configured plugin is refused before its API
  // document is requested or a connection is opened.
  if (std::optional<Failure> failure = LoadExternalPluginDescriptions()) {
    PluginLog(kLogError, "%1", failure->GetMessage());
    return false;
  }
  if (std::optional<Failure> failure = LoadExternalPluginApis()) {
    PluginLog(kLogError, "%1", failure->GetMessage());
    return false;
  }
  for (auto& [uri, host] : externalHosts_) {
    host->remotingClient = std::make_unique<RemotingClient>();
    PluginLog(kLogAlways, "Connecting to external process %1", uri);
    RemotingClientOptions options;
    options.maxMessageSize = kExternalMessageSize;
    options.maxAssembledSize = kExternalAssembledSize;
    options.connectTimeoutMs = kExternalConnectTimeoutMs;
    if (!host->password.empty()) {
      options.userName = "kest";
      options.password = host->password;
    }
    // Only the last of the extra CA certificates is handed to the remoting client; with none
    // configured the option keeps its default.
    if (!pluginHttpOptions_.extraCaCertificates.empty()) {
      options.trustedCertificates = {pluginHttpOptions_.extraCaCertificates.back()};
    }
    options.verifyPeer = true;
    options.verifyHost = true;
    options.format = RemotingSerializedFormat::JSON;
    // The first failed connection ends the start. Hosts before it in the map keep their connected
    // clients, and those after it have none yet.
    if (!host->remotingClient->Connect(uri + "/", uri, &ownRegistry_, std::move(options))) {
      PluginLog(kLogError, "Unable to connect to external process %1", uri);
      return false;
    }
  }
  return true;
}

// Sends the GET to every host before waiting for any answer, so the hosts work side by side, then
// examines the answers in sending order on the calling thread. The first failure, whether a
// timeout, a failed request or one returned by handle, ends the examination and is returned;
// nullopt means handle accepted every answer. timedOut is a message with {uri}, failed one with
// {uri} and {error}.
std::optional<Failure> PluginManagerAppModule::FetchFromExternalHosts(
    const char* path, const char* timedOut, const char* failed,
    const std::function<std::optional<Failure>(ExternalPluginHost&, HttpClient::Response&)>&
        handle) {
  struct Pending {
    ExternalPluginHost* host;
    HttpClient::SendResult sent;
  };
  std::vector<Pending> pending;
  pending.reserve(externalHosts_.size());
  for (auto& [uri, host] : externalHosts_) {
    HttpClient::Request request;
    request.method = "GET";
    request.url = uri + path;
    request.headers = BuildExternalHostHeaders(*host);
    request.timeoutSeconds = 0;  // the deadline below bounds the wait
    request.maxBodyBytes = kExternalDocumentLimit;
    pending.push_back({host.get(), pluginHttpClient_->Send(std::move(request))});
  }
  // One deadline serves all hosts together: if the first answer takes 4 of the 5 seconds, the
  // second has 1 left. An answer that has already arrived is still taken after the deadline,
  // because wait_until then reports it ready.
  const auto deadline = std::chrono::steady_clock::now() + kExternalFetchTimeout;
  std::optional<Failure> failure;
  size_t next = 0;
  for (; next < pending.size() && !failure; ++next) {
    Pending& entry = pending[next];
    const std::string& uri = entry.host->uri;
    if (entry.sent.response.wait_until(deadline) != std::future_status::ready) {
      failure.emplace(timedOut, uri);
      // Leaving by break keeps next on this entry, so the loop below cancels the request still
      // running. The other failures let next advance past their finished answer. With four hosts,
      // a timeout at index 1 cancels 1, 2 and 3, while a failed answer at index 1 cancels only 2
      // and 3.
      break;
    }
    HttpClient::Response response = entry.sent.response.get();
    if (!response.ok) {
      failure.emplace(failed, uri,
                      ResponseErrorText(response));
      continue;
    }
    failure = handle(*entry.host, response);
  }
  // Answers not examined are abandoned.
  for (; next < pending.size(); ++next) pluginHttpClient_->Cancel(pending[next].sent.requestId);
  return failure;
}

std::optional<Failure> PluginManagerAppModule::LoadExternalPluginDescriptions() {
  PluginLog(kLogAlways, "Loading external plugin descriptions");
  return FetchFromExternalHosts(
      "/plugin-manager/v2/descriptions", "External plugin description request to {uri} timed out",
      "External plugin description request to {uri} failed: {error}",
      [this](ExternalPluginHost& host,
             HttpClient::Response& response) -> std::optional<Failure> {
        const BindingResult parsed =
            ParseJson(JsonText(response.body), kExternalDocumentTreeBytes);
        // The whole answer is gathered here before host.descriptions is touched, so a body that
        // fails to read changes no record.
        std::map<std::string, PluginDescriptionResource> served;
        bool read = parsed.Succeeded() && parsed.value.IsCollection();
        for (size_t i = 0; read && i < parsed.value.Size(); ++i) {
          const BindingProperty& element = parsed.value.GetElement(i);
          PluginDescriptionResource record;
          // An empty element is not an error: it leaves a default record, stored under that
          // record's default name.
          if (!element.IsEmpty()) {
            BindingResult status;
            ValueToNative(status, record, element, kJsonFileValueName, nullptr, &ownRegistry_, 0);
            read = status.Succeeded();
          }
          // The name is copied because it is needed twice, as the key and inside the record that
          // is moved in beside it. When a name occurs twice, the later record replaces the
          // earlier.
          std::string name = record.name;
          served.insert_or_assign(std::move(name), std::move(record));
        }
        if (!read) {
          return Failure("External plugin description response from {uri} failed to deserialize",
                         host.uri);
        }
        // The configured plugins drive the match, not the served ones: a plugin the host offers
        // beyond them is ignored, while a configured one it lacks fails the load.
        for (auto& [plugin, record] : host.descriptions) {
          auto found = served.find(plugin);
          if (found == served.end()) {
            return Failure("External client {uri} doesn't provide plugin {plugin}",
                           host.uri,
                           plugin);
          }
          record = std::move(found->second);
        }
        return std::nullopt;
      });
}

std::optional<Failure> PluginManagerAppModule::LoadExternalPluginApis() {
  PluginLog(kLogAlways, "Loading external plugin APIs");
  return FetchFromExternalHosts(
      "/swagger/v3/openapi.json", "External plugin Swagger request to {uri} timed out",
      "External plugin Swagger request to {uri} failed: {error}",
      [](ExternalPluginHost& host, HttpClient::Response& response) -> std::optional<Failure> {
        BindingResult parsed = ParseJson(JsonText(response.body), kExternalDocumentTreeBytes);
        if (!parsed.Succeeded()) {
          return Failure(
              "External plugin description response from {uri} failed to deserialize: {error}",
              host.uri,
              parsed.GetErrorMessage());
        }
        // BuildExternalHostTypes is given only the host, so the document has to be stored there
        // before the call.
        host.apiDocument = std::move(parsed.value);
        BuildExternalHostTypes(host);
        return std::nullopt;
      });
}

// Subscribes each connected host to its resource events and starts its polling thread, returning
// once every new thread runs. A second call leaves hosts whose thread is still joinable alone, so
// they are not subscribed twice.
void PluginManagerAppModule::StartExternalClientThreads() {
  for (auto& [uri, hostPointer] : externalHosts_) {
    ExternalPluginHost& host = *hostPointer;
    if (host.remotingClient == nullptr || host.eventThread.joinable()) continue;
    std::function<void(const BindingProperty&)> relay = [this](const BindingProperty& event) {
      OnExternalResourceEvent(event);
    };
    RemotingClientResult subscribed{Failure()};
    // The subscription is made before the thread starts, so the handler is in place at the first
    // Poll.
    host.remotingClient->Subscribe(
        subscribed, "OnJsonApiEvent",
        std::make_unique<NativeFunctionBinding<void, const BindingProperty&>>(
            nullptr, &ownRegistry_, std::move(relay)));
    std::mutex mutex;
    std::condition_variable started;
    bool running = false;
    host.eventThread = std::thread([&host, &mutex, &started, &running] {
      SetCurrentThreadName(ThreadName("ExtEvents"));
      {
        std::lock_guard<std::mutex> lock(mutex);
        running = true;
      }
      started.notify_one();
      // The stop flag is read only between slices, so a stop takes effect after the current Poll
      // or 100 ms sleep has returned.
      while (!host.stopRequested.load()) {
        if (host.remotingClient->IsConnected()) {
          host.remotingClient->Poll(kEventSliceMs);
        } else {
          // A closed connection returns from Poll at once.
          std::this_thread::sleep_for(std::chrono::milliseconds(kEventSliceMs));
        }
      }
    });
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a thread that signals before this wait begins: running is then already
    // true and the wait returns at once.
    started.wait(lock, [&running] { return running; });
  }
}

void PluginManagerAppModule::StopExternalClients() {
  for (auto& [uri, host] : externalHosts_) {
    PluginLog(kLogAlways, "Stopping external client %1", uri);
    host->StopEventThread();
  }
}

// Finds the plugin from the event's uri and fires the event in this process under a name made from
// that uri. Events for an unknown plugin, or for one not served by an external host, are dropped
// without a log line.
void PluginManagerAppModule::OnExternalResourceEvent(const BindingProperty& event) {
  const std::string& uri = event.GetMember("uri").AsString();
  PluginBinding* binding = FindPlugin(PluginNameFromUri(uri));
  if (binding == nullptr || binding->description.externalHost == nullptr) return;
  BindingRegistry* registry = Registry();
  if (registry == nullptr) return;
  const std::string name = MakeJsonApiEventName(uri);
  PluginVariantOwner payload;
  if (!ValueToPluginVariant(payload.Get(), event, registry)) {
    PluginLog(kLogError, "Error converting external resource event: %1", "out of memory");
    return;
  }
  // The name depends on the uri, so it can be declared only now, when the event has arrived and
  // before it is fired.
  DeclareEvent(name);
  // The record only borrows: its name points into the local string and its payload comes from the
  // local owner, so both must live until FireRemotingEvent returns.
  PluginEvent fired{};
  fired.name = name.c_str();
  fired.payload = payload.Get();
  fired.target = 0;
  // This scope object has to exist before the fire and last through it, so that the event is
  // raised with the external plugin as the current one.
  CurrentPluginScope firing(binding);
  FireRemotingEvent(*registry, &fired);
}

}  // namespace Kest::Client
