/*
 * Keeps the accepted password digests under a mutex and builds the validator that looks a login's
 * password up among them as it stands, so the peer has to send the digest itself; digests added or
 * removed later count from the next login on.
 */
#include "remoting/server/AcceptedDigests.h"

namespace Kest {

void AcceptedDigestSet::Add(const std::string& digest) {
  if (digest.empty()) return;
  std::lock_guard lock(mutex_);
  digests_.insert(digest);
}

void AcceptedDigestSet::Remove(const std::string& digest) {
  std::lock_guard lock(mutex_);
  digests_.erase(digest);
}

bool AcceptedDigestSet::Contains(const std::string& digest) const {
  std::lock_guard lock(mutex_);
  return digests_.contains(digest);
}

size_t AcceptedDigestSet::Size() const {
  std::lock_guard lock(mutex_);
  return digests_.size();
}

RemotingCredentialValidator MakeHostCredentialValidator(
    std::shared_ptr<const AcceptedDigestSet> digests) {
  return [digests = std::move(digests)](uint8_t& privilege, std::vector<std::string>&,
                                        const std::string& userName, const std::string& password,
                                        const EVP_PKEY* publicKey) {
    // The null test must come before Contains, which runs last so that other refusals take no
    // lock.
    if (digests == nullptr || userName != kHostUserName || password.empty() ||
        publicKey != nullptr || !digests->Contains(password)) {
      return false;
    }
    privilege = static_cast<uint8_t>(RemotingPrivilege::User);
    return true;
  };
}

}  // namespace Kest
