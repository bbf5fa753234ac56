/*
 * Picks a server address for each connection slot, using lookups that run on the stage's own
 * thread. Resolve refreshes an expired host entry through QueueLookup; the request passes through
 * queue_ and current_ to ProcessWork, and its result comes back through a future. The previous
 * attempt then updates the address's throughput figures, and the slot either keeps its address or
 * gets the best-scoring one. Those figures are stored per address text, so hosts that share an
 * address share them. ResolveHostAddresses is a blocking lookup that a token can cut short.
 */
#include "patcher/download/PatchResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "foundation/FatalReport.h"
#include "foundation/StringUtil.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/WaitClock.h"
#include "platform/Network.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;

// The patcher's monotonic clock.
int64_t NowNanoseconds() { return GetWaitClock().NowNanoseconds(); }

// The step in which ResolveHostAddresses polls its helper and the token.
constexpr auto kLookupPollStep = 10ms;
// A numeric host text: at most INET6_ADDRSTRLEN plus a zone.
constexpr size_t kAddressTextSize = 65;

Failure ResolutionFailure(uint32_t wsaCode) {
  char text[1024];
  GetSystemErrorText(wsaCode, text, sizeof text);
  std::string error = text;
  while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
  return Failure(FailureCode::AddressResolutionFailed, "Error resolving addresses: {error}", error);
}

// What the lookup helper and its caller share; whoever ends last frees it.
struct PendingLookup {
  // Guards code and answers as well as done. host is set before the helper thread starts and only
  // read after that.
  std::mutex mutex;
  bool done = false;  // under mutex
  std::string host;
  uint32_t code = 0;
  // Owned here, so the answers of an abandoned lookup are freed when the helper drops the last
  // reference.
  addrinfo* answers = nullptr;
  ~PendingLookup() {
    if (answers != nullptr) ::freeaddrinfo(answers);
  }
};

// One answer that cannot be turned into text fails the whole lookup, while answers of an unwanted
// kind are merely skipped. If skipping leaves nothing, as with IPv6-only answers under ipv4Only,
// that is a failure too.
LookupResult ConvertAnswers(const addrinfo* answers, bool ipv4Only) {
  AddressList addresses;
  for (const addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
    const bool family =
        answer->ai_family == AF_INET || (answer->ai_family == AF_INET6 && !ipv4Only);
    // Zero means the system left the field unspecified, so it is accepted here and for the
    // protocol.
    const bool type = answer->ai_socktype == 0 || answer->ai_socktype == SOCK_STREAM;
    const bool protocol = answer->ai_protocol == 0 || answer->ai_protocol == IPPROTO_TCP;
    if (!family || !type || !protocol) continue;
    char text[kAddressTextSize] = {};
    if (::getnameinfo(answer->ai_addr, answer->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      return Failure(FailureCode::AddressResolutionFailed, "Error converting address to string");
    }
    addresses.emplace_back(text);
  }
  if (addresses.empty()) {
    return Failure(FailureCode::AddressResolutionFailed, "No addresses found for host");
  }
  return addresses;
}

}  // namespace

PatchResolver::PatchResolver(Options options, LookupFunction lookup)
    : StageThread("Resolver", std::chrono::milliseconds(0)),
      options_(std::move(options)),
      lookup_(std::move(lookup)) {
  // Started in the body, when the queue, the token and the lookup function already exist for the
  // new thread to use.
  Start();
}

// Stops the thread while the members and overrides it uses still exist; the base destructor runs
// after they are gone.
PatchResolver::~PatchResolver() { Stop(); }

std::future<LookupResult> PatchResolver::QueueLookup(const std::string& host) {
  Lookup lookup{host, {}};
  std::future<LookupResult> future = lookup.promise.GetFuture();
  // Relies on a refusing Enqueue not having run the lambda: lookup then still owns its promise,
  // and the waiter is answered at once.
  if (!Enqueue([&] { queue_.push_back(std::move(lookup)); })) lookup.promise.Cancel();
  return future;
}

void PatchResolver::TakeWorkLocked() {
  // Needs a non-empty queue. Once moved into current_, the lookup belongs to the worker, so
  // ProcessWork can run it without the lock.
  current_.emplace(std::move(queue_.front()));
  queue_.pop_front();
}

void PatchResolver::ProcessWork() {
  if (!current_) return;
  const PatchLogger& logger = options_.logger;
  logger.LogInfo("Resolving hostname {#hostname}", current_->host);
  const auto start = std::chrono::steady_clock::now();
  // OnStopLocked sets token_, which lets the lookup function give up early when the stage stops.
  LookupResult result = lookup_(current_->host, &token_);
  if (!result.IsFailure()) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    logger.LogInfo("Resolved hostname {#hostname} in {#duration:.3f} secs: {addresses}",
                   current_->host, took.count(), JoinStrings(result.GetValue(), ", ", 0, result.GetValue().size()));
  }
  // Failures are delivered the same way as answers. The move comes after the log call, which still
  // reads the addresses.
  current_->promise.Complete(std::move(result));
  // Cleared so that CancelHeldWork does not cancel a promise that was already completed.
  current_.reset();
}

void PatchResolver::CancelHeldWork() {
  if (current_) current_->promise.Cancel();
  current_.reset();
  // The queue is emptied under the lock but its promises are cancelled after it is released, so
  // mutex_ is not held while waiters wake.
  std::deque<Lookup> rest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rest.swap(queue_);
  }
  for (Lookup& lookup : rest) lookup.promise.Cancel();
}

PatchResolver::AddressStats& PatchResolver::Stats(const std::string& address) {
  // Entries are created on first use and not erased, so the raw pointers held by host entries stay
  // valid across refreshes.
  std::unique_ptr<AddressStats>& stats = stats_[address];
  if (!stats) {
    stats = std::make_unique<AddressStats>();
    stats->address = address;
  }
  return *stats;
}

// On failure or cancellation the entry keeps its old addresses and expiry, so the next Resolve
// looks the host up again. Slot assignments survive a successful refresh.
Failure PatchResolver::RefreshHost(const std::string& host, HostEntry& entry,
                                   const CancellationToken* token) {
  std::future<LookupResult> future = QueueLookup(host);
  while (future.wait_for(std::chrono::milliseconds(kLookupWaitMilliseconds)) !=
         std::future_status::ready) {
    if (token != nullptr && token->IsCancelled()) return MakeCancelledFailure();
  }
  LookupResult result = future.get();
  if (result.IsFailure()) return std::move(result.GetFailure());
  if (result.GetValue().empty()) {
    return Failure(FailureCode::AddressResolutionFailed, "No addresses found");
  }
  entry.addresses.clear();
  for (const std::string& address : result.GetValue()) entry.addresses.push_back(&Stats(address));
  // Widened before multiplying: the default 60 seconds is 60,000,000,000 ns, which does not fit in
  // 32 bits.
  entry.expiry = NowNanoseconds() + int64_t{options_.refreshInterval} * 1'000'000'000;
  return {};
}

void PatchResolver::Report(const DownloadStatus& status) {
  AddressStats& stats = Stats(status.address);
  stats.cdn = status.cdn;
  if (status.response.ok) {
    // The 0.1 s floor avoids division by zero and keeps tiny transfers from looking fast: 1,000
    // bytes in 0.01 s count as 10,000 bytes per second, not 100,000.
    const double throughput =
        static_cast<double>(status.response.bytesDownloaded) / std::max(status.duration, 0.1);
    if (stats.samples == 0) {
      // The first sample fills the whole ring, so the mean is not pulled down by slots that were
      // never measured.
      for (double& sample : stats.throughput) sample = throughput;
    } else {
      stats.throughput[stats.samples % 4] = throughput;
    }
  } else {
    // A failure wipes the ring, dropping the score to zero. A following success at 400 restores
    // one slot of four, for a mean of 100.
    for (double& sample : stats.throughput) sample = 0.0;
    ++stats.failures;
  }
  ++stats.samples;
  // A slot whose attempt never got an address (a failed lookup) reports its
  // earlier address again; the count does not go below zero.
  if (stats.active > 0) --stats.active;
}

MaybeType<Failure, std::string> PatchResolver::Resolve(const std::string& host, uint32_t slot,
                                                       const DownloadStatus& status,
                                                       const CancellationToken* token) {
  HostEntry& entry = hosts_[host];
  if (NowNanoseconds() >= entry.expiry) {
    Failure failure = RefreshHost(host, entry, token);
    if (failure.HasMessage()) return failure;
  }
  // Done before any choice, so the slot's finished attempt no longer counts as active on its old
  // address.
  if (!status.address.empty()) Report(status);

  const auto assigned = entry.assignments.find(slot);
  // A slot keeps its address unless its last attempt failed; after a failure all addresses compete
  // again, the old one included.
  if (assigned != entry.assignments.end() && (status.address.empty() || status.response.ok)) {
    // A refresh may have dropped the assigned address, so it is kept only if the current answer
    // still lists it.
    for (AddressStats* stats : entry.addresses) {
      if (stats == assigned->second) {
        ++stats->active;
        return stats->address;
      }
    }
  }

  // Not null after the loop, because RefreshHost refuses an empty answer and Resolve returns early
  // when a refresh fails.
  AddressStats* best = nullptr;
  double bestScore = -1;
  for (AddressStats* stats : entry.addresses) {
    double score;
    if (stats->samples > 0) {
      const double sum =
          stats->throughput[0] + stats->throughput[1] + stats->throughput[2] + stats->throughput[3];
      // Mean throughput shared among the active slots plus this one: a mean of 800 with one active
      // slot scores 400 and loses to an idle address with a mean of 500.
      score = sum / ((stats->active + 1.0) * 4.0);
    } else if (stats->active == 0) {
      // An untried idle address beats everything, so each gets measured early.
      score = std::numeric_limits<double>::infinity();
    } else {
      // Untried but already in use: still far above measured speeds, and lower with each active
      // slot, so new slots spread out.
      score = std::numeric_limits<double>::max() / stats->active;
    }
    // The strict comparison leaves ties to the address listed first.
    if (best == nullptr || score > bestScore) {
      best = stats;
      bestScore = score;
    }
  }
  entry.assignments[slot] = best;
  ++best->active;
  return best->address;
}

LookupResult ResolveHostAddresses(const std::string& host, const CancellationToken* token,
                                  bool ipv4Only) {
  // Shared with the helper because the system lookup cannot be interrupted: on cancellation the
  // caller returns while the helper may still be writing here.
  auto pending = std::make_shared<PendingLookup>();
  pending->host = host;
  auto signal = std::make_shared<std::condition_variable>();
  std::thread([pending, signal] {
    addrinfo* answers = nullptr;
    // Runs without the lock, so the caller can keep polling the token meanwhile.
    const uint32_t code = Platform::ResolveHost(pending->host.c_str(), 0, &answers);
    {
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->code = code;
      pending->answers = answers;
      pending->done = true;
    }
    signal->notify_all();
  }).detach();

  // Declared after pending, so it unlocks before the mutex can be destroyed.
  std::unique_lock<std::mutex> lock(pending->mutex);
  // The predicate covers spurious wake-ups and a helper that finished before the wait began. A
  // finished lookup wins over a set token.
  while (!signal->wait_for(lock, kLookupPollStep, [&] { return pending->done; })) {
    if (token != nullptr && token->IsCancelled()) return MakeCancelledFailure();
  }
  if (pending->code != 0) return ResolutionFailure(pending->code);
  return ConvertAnswers(pending->answers, ipv4Only);
}

bool IsPrivateAddress(const std::string& address) {
  if (address.find(':') != std::string::npos) {
    const std::string bare = address.substr(0, address.find('%'));
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, bare.c_str(), &parsed) != 1) return false;
    const uint8_t* bytes = parsed.s6_addr;
    // The mask keeps the top two bits of the second byte, so FE80 to FEBF match and FEC0 does not.
    return bytes[0] == 0xFD || (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80);
  }
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  const uint32_t value = ntohl(parsed.s_addr);
  const auto in = [value](uint32_t network, int bits) {
    return (value >> (32 - bits)) == (network >> (32 - bits));
  };
  return in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
         in(0xA9FE0000, 16);
}

}  // namespace Kest
