// The discovery client's server list and its DNS TXT refresh.
#include <algorithm>

#include "foundation/Logger.h"
#include "foundation/PlatformServices.h"
#include "foundation/StringUtil.h"
#include "services/DiscoveryClient.h"

namespace Kest {
namespace {

// "host:1234" gives "http://host:1234/v2"; a scheme is kept, one trailing
// "/" dropped, and "/v2" appended unless the entry ends in it.
std::string ToBaseUrl(const std::string& entry) {
  std::string url = entry.find("://") != std::string::npos ? entry : "http://" + entry;
  if (!url.empty() && url.back() == '/') url.pop_back();
  if (!StringEndsWith(url, "/v2")) url += "/v2";
  return url;
}

}  // namespace

// Replaces the list in a fresh random order, even when the entries are the same as before.
// Comparison with the previous list uses the normalised URLs and only decides whether the change
// is logged; a list that merely shrinks logs nothing.
void DiscoveryClient::SetServers(const std::vector<std::string>& servers) {
  std::vector<std::string> previous;
  previous.swap(servers_);
  std::vector<std::string> shuffled = servers;
  random_.Shuffle(shuffled);
  bool anyNew = false;
  servers_.reserve(shuffled.size());
  for (const auto& entry : shuffled) {
    servers_.push_back(ToBaseUrl(entry));
    if (std::find(previous.begin(), previous.end(), servers_.back()) == previous.end())
      anyNew = true;
  }
  if (anyNew) {
    LogPrintf(kLogOkay, kLogGen, "DiscoveryClient: Updated list of discovery servers: %s",
              JoinStrings(servers, " ", 0, servers.size()).c_str());
  }
}

std::string DiscoveryClient::CurrentServer() const {
  return servers_.empty() ? std::string() : servers_.front();
}

void DiscoveryClient::RotateServers() {
  if (servers_.size() < 2) return;
  // The front entry is the one CurrentServer returns, so a, b, c becomes b, c, a and b is used
  // next.
  std::rotate(servers_.begin(), servers_.begin() + 1, servers_.end());
}

void DiscoveryClient::RefreshServersFromDns() {
  if (transfer_.active || dnsTxtName_.empty() || Now() < nextDnsLookupTime_) return;
  LogPrintf(kLogOkay, kLogDbg | kLogGen | kLogXtr,
            "DiscoveryClient: Performing DNS TXT lookup on: %s", dnsTxtName_.c_str());
  std::vector<std::string> candidates;
  for (const auto& text : QueryDnsTxt(dnsTxtName_.c_str())) {
    for (auto& piece : SplitString(text, ",")) candidates.push_back(std::move(piece));
  }
  // An answer without entries keeps the servers already known.
  if (!candidates.empty()) SetServers(candidates);
  // Set after an empty answer too, so a failing lookup waits a full jittered period and is not
  // repeated on the next call.
  nextDnsLookupTime_ = JitteredDeadline(options_.dnsRefreshIntervalSeconds);
}

}  // namespace Kest
