// The discovery client's outcomes of requests, its application cache and the
// fetches that fill it.
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "foundation/StringUtil.h"
#include "remoting/binding/ReaderLimits.h"
#include "services/DiscoveryClient.h"

namespace Kest {
namespace {

// The iterative parser keeps its own stack on the heap, so no nesting in an
// answer can overflow the thread's stack. The document's pool allocator
// frees values without walking them.
constexpr unsigned kAnswerParseFlags = rapidjson::kParseIterativeFlag;

// Passes a parse's events on to the document while it counts what they
// add: each value (a member's key included) and each copied text with its
// NUL. A value is on the document's stack until its collection ends and
// then in its pool, so the heap holds about the count and the stack's spare
// room. The parse ends once the count passes kMaxDiscoveryAnswerTreeBytes.
class AnswerTreeCounter {
 public:
  // The document is held by reference and must outlive the counter. ParseAnswer makes one counter
  // for each parse, so the count starts at 0 every time.
  explicit AnswerTreeCounter(rapidjson::Document& document) : document_(document) {}

  // The bound itself is still allowed: 4 MiB is 262144 values of 16 bytes without copied text, and
  // the next value ends the parse.
  bool Passed() const { return held_ > kMaxDiscoveryAnswerTreeBytes; }

  // Counts before it forwards. Once the bound is passed the document never sees the event, and the
  // false result makes the reader stop with a termination error.
  bool Null() { return Add(0) && document_.Null(); }
  bool Bool(bool b) { return Add(0) && document_.Bool(b); }
  bool Int(int i) { return Add(0) && document_.Int(i); }
  bool Uint(unsigned u) { return Add(0) && document_.Uint(u); }
  bool Int64(int64_t i) { return Add(0) && document_.Int64(i); }
  bool Uint64(uint64_t u) { return Add(0) && document_.Uint64(u); }
  bool Double(double d) { return Add(0) && document_.Double(d); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    // The extra byte is the NUL the document stores after a copied text. A text that is not copied
    // stays in its source, so just its value is counted.
    return Add(copy ? length + 1 : 0) && document_.RawNumber(text, length, copy);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return Add(copy ? length + 1 : 0) && document_.String(text, length, copy);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    return Add(copy ? length + 1 : 0) && document_.Key(text, length, copy);
  }
  bool StartObject() { return Add(0) && document_.StartObject(); }
  // Ending a collection adds nothing to the count, because its own value and those of its members
  // were counted as they arrived.
  bool EndObject(rapidjson::SizeType members) { return document_.EndObject(members); }
  bool StartArray() { return Add(0) && document_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) { return document_.EndArray(elements); }

 private:
  // The object {"a":1} counts 16 bytes for itself, 16 + 2 for the key with its NUL and 16 for the
  // number, 50 in all.
  bool Add(size_t textBytes) {
    held_ += sizeof(rapidjson::Value) + textBytes;
    return !Passed();
  }

  rapidjson::Document& document_;
  size_t held_ = 0;
};

// Parses an answer body into document: the parse error's English text, the
// tree bound's text, or empty when it parsed.
std::string ParseAnswer(const std::string& body, rapidjson::Document& document) {
  // The stream is given the body's length, so the end does not depend on a NUL. The encoded stream
  // around it skips a UTF-8 byte order mark, which the plain reader would reject as an invalid
  // value.
  rapidjson::MemoryStream bytes(body.data(), body.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(bytes);
  rapidjson::ParseResult result;
  bool passed = false;
  // Populate calls this with the document as the event handler. On true it takes the finished root
  // from the document's stack; on false it clears the stack and the document keeps its initial
  // null. The outcome leaves through the captured result and passed, since Populate hands back
  // only the document.
  const auto parse = [&](rapidjson::Document& target) {
    AnswerTreeCounter counter(target);
    rapidjson::Reader reader;
    result = reader.Parse<kAnswerParseFlags>(input, counter);
    passed = counter.Passed();
    return !result.IsError();
  };
  document.Populate(parse);
  // Tested before the parse result: stopping at the bound also leaves a termination error there,
  // and its general text would hide the real reason.
  if (passed) return TreeBoundText(kMaxDiscoveryAnswerTreeBytes);
  return result.IsError() ? rapidjson::GetParseError_En(result.Code()) : std::string();
}

// etag := the answer's "etag" header, when it has one.
void TakeEtag(const DiscoveryTransfer& transfer, std::string& etag) {
  // The names in responseHeaders are lower-cased, so one exact look-up is enough.
  auto found = transfer.responseHeaders.find("etag");
  if (found != transfer.responseHeaders.end()) etag = found->second;
}

// CURLE_HTTP_RETURNED_ERROR alone covers other error statuses too, so the status is compared as
// well. The fetch handlers use this to leave a 404 out of the warnings; the rest of their failure
// handling still runs.
bool IsNotFound(CURLcode code, int32_t responseCode) {
  return code == CURLE_HTTP_RETURNED_ERROR && responseCode == 404;
}

// The elements of an array, or the value itself when it is an object.
template <typename Visit>
void ForEachObject(const rapidjson::Value& value, Visit visit) {
  // A lone object is visited like an array of one. Any other value, null for example, visits
  // nothing, so callers need no check of their own. Array elements are passed on whatever their
  // type.
  if (value.IsArray()) {
    for (const auto& element : value.GetArray()) visit(element);
  } else if (value.IsObject()) {
    visit(value);
  }
}

}  // namespace

// Looks up with find at both levels, so asking for an unknown instance creates no empty entries.
// The pointer stays valid while other registrations come and go, until this one is erased. The
// application name must already be lower-cased, as the keys are.
InstanceRegistration* DiscoveryClient::FindRegistration(const std::string& application,
                                                        const std::string& instanceId) {
  auto app = cache_.registrations.find(application);
  if (app == cache_.registrations.end()) return nullptr;
  auto found = app->second.find(instanceId);
  return found == app->second.end() ? nullptr : &found->second;
}

// Runs for every kind of request. The rotation makes the next request start at the following
// server, so successes go round the list: A, B, C becomes B, C, A. Fetches then update the cache
// and answer their caller; other kinds need nothing more.
void DiscoveryClient::OnTransferSucceeded() {
  RotateServers();
  failureCount_ = 0;
  if (transfer_.kind == DiscoveryRequestKind::kFetchApp) OnFetchAppResult();
  if (transfer_.kind == DiscoveryRequestKind::kFetchAll) OnFetchAllResult();
}

void DiscoveryClient::OnTransferFailed(CURLcode code) {
  failureCount_ += 1;
  // The handlers read the failed request out of transfer_. Those for registrations and heartbeats
  // may set up a new request in the same transfer, so nothing here may rely on its contents
  // afterwards.
  switch (transfer_.kind) {
    case DiscoveryRequestKind::kRegister: OnRegisterFailed(code); break;
    case DiscoveryRequestKind::kHeartbeat: OnHeartbeatFailed(code); break;
    case DiscoveryRequestKind::kFetchApp: OnFetchAppFailed(code); break;
    case DiscoveryRequestKind::kFetchAll: OnFetchAllFailed(code); break;
    default: break;  // a failed unregistration is dropped
  }
}

void DiscoveryClient::OnRegisterFailed(CURLcode code) {
  LogPrintf(kLogWarn, kLogDbg | kLogNet,
            "DiscoveryClient: Failed to register application %s instance %s on server %s. "
            "libcurl returned %d: %s. Retrying.",
            transfer_.application.c_str(), transfer_.instanceId.c_str(), CurrentServer().c_str(),
            static_cast<int>(code), transfer_.errorBuffer);
  // Rotates after the message, which has to name the server that failed, and before the retry,
  // which is to go to the next one. A retry that fails comes back here and moves on again. The
  // retries end when the registration is no longer found.
  RotateServers();
  if (const auto* registration = FindRegistration(transfer_.application, transfer_.instanceId))
    SendRegister(*registration);
}

void DiscoveryClient::OnHeartbeatFailed(CURLcode code) {
  LogPrintf(kLogWarn, kLogDbg | kLogNet,
            "DiscoveryClient: Failed to heartbeat application %s instance %s on server %s. "
            "libcurl returned %d: %s. Re-registering instance.",
            transfer_.application.c_str(), transfer_.instanceId.c_str(), CurrentServer().c_str(),
            static_cast<int>(code), transfer_.errorBuffer);
  // The list is not rotated here, so the new registration goes to the server that refused the
  // heartbeat. If that fails as well, OnRegisterFailed moves on to the next server.
  if (const auto* registration = FindRegistration(transfer_.application, transfer_.instanceId))
    SendRegister(*registration);
}

// Returns a reference into the map. It survives the insertion of other applications, which
// OnFetchAppResult relies on while it parses.
ApplicationCacheEntry& DiscoveryClient::GetOrCreateCacheEntry(const std::string& application) {
  auto [it, created] = cache_.applications.try_emplace(application);
  // Only a new entry gets a refresh time, one full interval ahead (60 s is 60000000000 ns), so the
  // periodic refresh does not at once repeat the fetch that created it. An existing entry keeps
  // its own time.
  if (created) it->second.refreshTime = Now() + options_.refreshIntervalSeconds * 1000000000;
  return it->second;
}

void DiscoveryClient::ParseInstance(std::unordered_map<std::string, DiscoveryInstance>& instances,
                                    const rapidjson::Value& value,
                                    const std::string& applicationName) {
  ReadDiscoveryInstance(instances, value, applicationName);
}

void DiscoveryClient::ParseApplication(const rapidjson::Value& value) {
  const std::string name = GetJsonStringMember(value, "name");
  if (name.empty()) return;
  // The cache key is lower-cased, while the instances are read with the name as the answer spells
  // it. Instances are added to what the entry holds, so a caller that wants a replacement must
  // empty the entry first.
  ApplicationCacheEntry& entry = GetOrCreateCacheEntry(ToLowerCopy(name));
  ForEachObject(GetJsonMember(value, "instance"),
                [&](const rapidjson::Value& element) { ParseInstance(entry.instances, element, name); });
}

void DiscoveryClient::ParseApplications(const rapidjson::Value& value,
                                        const ApplicationCache& previous) {
  ForEachObject(GetJsonMember(value, "application"), [&](const rapidjson::Value& element) {
    const std::string name = GetJsonStringMember(element, "name");
    if (name.empty()) return;
    // Without fetchAllApplications only applications that were cached before are kept. The test
    // needs the previous cache because OnFetchAllResult has emptied the current one. With
    // "billing" cached, an answer with "Billing" and "Search" fills just the first.
    if (!options_.fetchAllApplications && previous.count(ToLowerCopy(name)) == 0) return;
    ParseApplication(element);
  });
}

void DiscoveryClient::DeliverApplicationInstances(std::unique_ptr<DiscoveryResult>& result,
                                                  const ApplicationCacheEntry& entry) {
  // A periodic refresh passes no promise, and then there is nobody to answer.
  if (!result) return;
  DiscoveryInstanceList list;
  list.reserve(entry.instances.size());
  // Copies the instances, since the cache goes on using them. The order is that of the hash map
  // and means nothing.
  for (const auto& [hostName, instance] : entry.instances) list.push_back(instance);
  result->set_value(std::move(list));
  // A second set_value on the same promise would throw; with the pointer cleared, a later call
  // returns at the top.
  result.reset();  // answered: a caller gets one value
}

void DiscoveryClient::DeliverAllInstances(std::unique_ptr<DiscoveryResult>& result) {
  if (!result) return;
  DiscoveryInstanceList list;
  // Joins the instances of every cached application into one list, again as copies and in no
  // particular order.
  for (const auto& [name, entry] : cache_.applications)
    for (const auto& [hostName, instance] : entry.instances) list.push_back(instance);
  result->set_value(std::move(list));
  result.reset();
}

// Makes the one transfer a fetch of this application. It must run only while no transfer is
// active, because it overwrites the application and the waiting promise.
void DiscoveryClient::SendFetchApp(const std::string& application,
                                   std::unique_ptr<DiscoveryResult> result) {
  transfer_.application = application;
  transfer_.result = std::move(result);
  const std::string base = CurrentServer();
  if (base.empty()) {
    // The entry is created even without a server. The caller then gets the cached instances or an
    // empty list, and the periodic refresh has an entry to retry later.
    ApplicationCacheEntry& entry = GetOrCreateCacheEntry(application);
    // Warns only when a caller waits, so periodic refreshes without a server stay silent.
    if (transfer_.result) {
      LogPrintf(kLogWarn, kLogDbg | kLogNet,
                "DiscoveryClient: No discovery servers available to retrieve instances for "
                "application %s.",
                application.c_str());
      DeliverApplicationInstances(transfer_.result, entry);
    }
    return;
  }
  // For "billing" and the location "eu" the base URL is followed by "/apps/billing?location=eu".
  std::string url = base + "/apps/" + application;
  if (!options_.location.empty()) url += "?location=" + options_.location;
  CurlHeaderList headers = AppendCurlHeader(nullptr, "Accept: application/json");
  // Uses find so that merely sending creates no entry. With a stored etag the server may answer
  // 304 without a body, and OnFetchAppResult then keeps the cached instances.
  auto cached = cache_.applications.find(application);
  if (cached != cache_.applications.end() && !cached->second.etag.empty())
    headers = AppendCurlHeader(std::move(headers), Format("If-None-Match: %1", cached->second.etag));
  SendRequest(DiscoveryRequestKind::kFetchApp, url, "GET", {}, std::move(headers));
}

void DiscoveryClient::SendFetchAll(std::unique_ptr<DiscoveryResult> result) {
  transfer_.result = std::move(result);
  const std::string base = CurrentServer();
  // Without a server a waiting caller gets whatever the cache holds, and a periodic fetch ends
  // silently.
  if (base.empty()) {
    if (transfer_.result) {
      LogPrintf(kLogWarn, kLogDbg | kLogNet,
                "DiscoveryClient: No discovery servers available to retrieve instances.");
      DeliverAllInstances(transfer_.result);
    }
    return;
  }
  CurlHeaderList headers = AppendCurlHeader(nullptr, "Accept: application/json");
  // This etag belongs to the whole registry's answer and is kept apart from those of the single
  // applications.
  if (!cache_.fullFetchEtag.empty())
    headers = AppendCurlHeader(std::move(headers), Format("If-None-Match: %1", cache_.fullFetchEtag));
  SendRequest(DiscoveryRequestKind::kFetchAll, base + "/apps", "GET", {}, std::move(headers));
}

void DiscoveryClient::OnFetchAppResult() {
  ApplicationCacheEntry& entry = GetOrCreateCacheEntry(transfer_.application);
  // A 304 means the cached instances are still current: there is no body to parse and the entry
  // stays as it is.
  if (transfer_.responseCode != 304) {
    std::unordered_map<std::string, DiscoveryInstance> previous;
    // Empties the entry, so the answer replaces the instances instead of merging with them and
    // those it no longer lists disappear. The old ones are kept aside in case the body does not
    // parse.
    previous.swap(entry.instances);
    rapidjson::Document document;
    if (const std::string error = ParseAnswer(transfer_.responseBody, document);
        !error.empty()) {
      LogPrintf(kLogWarn, kLogDbg | kLogNet,
                "DiscoveryClient: Error parsing fetch results for application %s: %s",
                transfer_.application.c_str(), error.c_str());
      // Puts the old instances back. The etag was not touched, so it still belongs to what the
      // entry holds.
      entry.instances.swap(previous);
    } else {
      ParseApplication(GetJsonMember(document, "application"));
      TakeEtag(transfer_, entry.etag);
    }
  }
  // Reached after a new answer, a 304 and a parse error alike, so a waiting caller always gets an
  // answer here.
  DeliverApplicationInstances(transfer_.result, entry);
}

void DiscoveryClient::OnFetchAllResult() {
  if (transfer_.responseCode != 304) {
    ApplicationCache previous;
    // The old cache serves twice: ParseApplications filters by it, and it comes back when the body
    // cannot be parsed.
    previous.swap(cache_.applications);
    rapidjson::Document document;
    if (const std::string error = ParseAnswer(transfer_.responseBody, document);
        !error.empty()) {
      LogPrintf(kLogWarn, kLogDbg | kLogNet, "DiscoveryClient: Error parsing full fetch results: %s",
                error.c_str());
      cache_.applications.swap(previous);
    } else {
      // The entries are built anew, so each starts with an empty etag and a fresh refresh time.
      ParseApplications(GetJsonMember(document, "applications"), previous);
      TakeEtag(transfer_, cache_.fullFetchEtag);
    }
  }
  DeliverAllInstances(transfer_.result);
}

void DiscoveryClient::OnFetchAppFailed(CURLcode code) {
  if (!IsNotFound(code, transfer_.responseCode)) {
    LogPrintf(kLogWarn, kLogDbg | kLogNet,
              "DiscoveryClient: Failed to retrieve instances for application %s from server %s. "
              "libcurl returned %d: %s",
              transfer_.application.c_str(), CurrentServer().c_str(), static_cast<int>(code),
              transfer_.errorBuffer);
  }
  // An application never seen before gets an empty entry even though its fetch failed. Later
  // FetchApp calls are answered from it, while the periodic refresh keeps asking the servers.
  ApplicationCacheEntry& entry = GetOrCreateCacheEntry(transfer_.application);
  DeliverApplicationInstances(transfer_.result, entry);
  RotateServers();
}

void DiscoveryClient::OnFetchAllFailed(CURLcode code) {
  if (!IsNotFound(code, transfer_.responseCode)) {
    LogPrintf(kLogWarn, kLogDbg | kLogNet,
              "DiscoveryClient: Failed to retrieve instances from server %s. libcurl returned %d: %s",
              CurrentServer().c_str(), static_cast<int>(code), transfer_.errorBuffer);
  }
  DeliverAllInstances(transfer_.result);
  // Rotates last, since the warning above must name the server that failed.
  RotateServers();
}

// Starts at most one refresh per call and expects that no transfer is active; Update checks that.
void DiscoveryClient::SendPeriodicFetch() {
  const int64_t now = Now();
  if (options_.fetchAllApplications) {
    if (now < nextFullFetchTime_) return;
    // The next time is set before sending, so a fetch that fails waits a whole period instead of
    // being repeated at every update. It starts at 0, which makes the first full fetch due at
    // once.
    nextFullFetchTime_ = JitteredDeadline(options_.refreshIntervalSeconds);
    SendFetchAll(nullptr);
    return;
  }
  for (auto& [name, entry] : cache_.applications) {
    if (entry.refreshTime > now) continue;
    entry.refreshTime = JitteredDeadline(options_.refreshIntervalSeconds);
    // A copy, so the name passed on does not refer into the cache.
    const std::string application = name;
    SendFetchApp(application, nullptr);
    // Leaves the loop right after sending: the single transfer may now be taken, and the map is
    // not walked any further after a call that could change it. Other entries that are due wait
    // for a later update.
    return;
  }
}

}  // namespace Kest
