// The host's credential validator and its set of accepted password digests
// (HashPassword of the user "kest" and each current auth token). The main
// thread adds and removes digests while the server thread validates, so the
// set is guarded by its own mutex; any thread.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "remoting/server/Authorization.h"

namespace Kest {

// The one user of the host's settings.
inline constexpr std::string_view kHostUserName = "kest";

class AcceptedDigestSet {
 public:
  // An empty digest (a failed derivation) is never added.
  void Add(const std::string& digest);
  void Remove(const std::string& digest);
  bool Contains(const std::string& digest) const;
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> digests_;  // guarded by mutex_
};

// The host's validator: accepts only the user "kest" with a password text
// and no public key, when the text is in digests; then privilege 127 and the
// identities untouched. Shares ownership of digests.
RemotingCredentialValidator MakeHostCredentialValidator(
    std::shared_ptr<const AcceptedDigestSet> digests);

}  // namespace Kest
