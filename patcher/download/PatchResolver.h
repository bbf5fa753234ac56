// The Resolver stage: which server address each download connection uses.
// It looks host names up on its own thread ("Resolver"), keeps an answer
// for the refresh interval, measures the throughput each address delivered
// and gives each connection the address that promises the most throughput
// per connection, keeping a connection on its address while it works.
//
// Threads: Resolve and the host and address tables belong to the
// downloader's worker (no lock); QueueLookup and Stop may be called from
// any thread. Also here: the system lookup the patcher uses and the test of
// private addresses behind the fallback to plain HTTP.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "net/HttpClient.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/pipeline/Stage.h"

namespace Kest {

using AddressList = std::vector<std::string>;
using LookupResult = MaybeType<Failure, AddressList>;

class PatchResolver final : public StageThread {
 public:
  struct Options {
    uint32_t refreshInterval = 60;  // seconds an answer is kept
    PatchLogger logger;
  };

  // What a connection slot's last attempt gave (kept by the downloader).
  struct DownloadStatus {
    std::string address;  // of the last attempt; empty before the first
    std::string cdn;      // of the last response
    HttpClient::Response response;  // empty (not ok) when there was none
    double duration = 0;  // seconds the last attempt took
  };

  // (host, token) → the host's address texts, in answer order.
  using LookupFunction = std::function<LookupResult(const std::string& host,
                                                    const CancellationToken* token)>;

  // Starts the "Resolver" thread.
  PatchResolver(Options options, LookupFunction lookup);
  ~PatchResolver() override;

  // The address `slot` shall use for `host`; looks the host up when its
  // answer expired (waiting in 100 ms steps; a set `token` gives
  // {Cancelled, "Cancelled"}). Reports the slot's previous attempt first.
  // Failures: the lookup's own, or AddressResolutionFailed "No addresses
  // found" for an empty answer. The downloader's worker only.
  MaybeType<Failure, std::string> Resolve(const std::string& host, uint32_t slot,
                                          const DownloadStatus& status,
                                          const CancellationToken* token);

  // Queues a lookup of `host` on the stage; {Cancelled, "Cancelled"} once
  // stopped.
  std::future<LookupResult> QueueLookup(const std::string& host);

  // The wait step of Resolve on a pending lookup.
  static constexpr int kLookupWaitMilliseconds = 100;

 private:
  struct AddressStats {
    std::string address;
    std::string cdn;
    uint32_t samples = 0;  // reports taken
    uint32_t failures = 0;
    double throughput[4] = {};  // bytes per second, a ring
    uint32_t active = 0;        // slots assigned to this address
  };
  struct HostEntry {
    std::vector<AddressStats*> addresses;        // in answer order
    std::map<uint32_t, AddressStats*> assignments;  // slot → address
    int64_t expiry = 0;  // steady clock, nanoseconds; 0: never looked up
  };
  struct Lookup {
    std::string host;
    StagePromise<AddressList> promise;
  };

  Failure RefreshHost(const std::string& host, HostEntry& entry, const CancellationToken* token);
  void Report(const DownloadStatus& status);
  AddressStats& Stats(const std::string& address);

  bool HasWorkLocked() const override { return !queue_.empty(); }
  void TakeWorkLocked() override;
  void ProcessWork() override;
  void CancelHeldWork() override;
  void OnStopLocked() override { token_.Cancel(); }

  const Options options_;
  const LookupFunction lookup_;
  // The downloader's worker only.
  std::map<std::string, HostEntry> hosts_;
  std::map<std::string, std::unique_ptr<AddressStats>> stats_;
  // Under mutex_.
  std::deque<Lookup> queue_;
  // The worker only: the lookup taken, until completed.
  std::optional<Lookup> current_;
  CancellationToken token_;  // set by Stop; ends a lookup in progress
};

// getaddrinfo of `host` on a helper thread, polled every 10 ms; a set
// token abandons the helper and gives {Cancelled, "Cancelled"}. Answers of
// family IPv4 (and IPv6 unless `ipv4Only`) for stream sockets, as numeric
// texts in answer order, duplicates kept. Failures (AddressResolutionFailed):
// "Error resolving addresses: {error}", "No addresses found for host",
// "Error converting address to string".
LookupResult ResolveHostAddresses(const std::string& host, const CancellationToken* token,
                                  bool ipv4Only);

// True for 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16, fd00::/8 and
// fe80::/10 (an IPv6 zone such as "%lo" is ignored); false for any text
// that does not parse.
bool IsPrivateAddress(const std::string& address);

}  // namespace Kest
