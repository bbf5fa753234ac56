/*
 * Exercises the credential check that MakeHostCredentialValidator builds over a shared
 * AcceptedDigestSet. One test sends combinations of user, digest and key through it and then
 * removes the digest. The other changes the set from a second thread while the main thread
 * validates. Both keep their own shared_ptr to the set, so what they add or remove later is
 * visible to the validator.
 */
#include "remoting/server/AcceptedDigests.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

namespace Kest {
namespace {

TEST(HostValidator, AcceptsOnlyKestWithAnAcceptedDigest) {
  auto digests = std::make_shared<AcceptedDigestSet>();
  digests->Add("digest-1");
  // The empty digest must not be stored: the size stays 1 after two Add calls, and the case with
  // no password expects a refusal.
  digests->Add("");
  EXPECT_EQ(digests->Size(), 1u);
  const RemotingCredentialValidator validator = MakeHostCredentialValidator(digests);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");

  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const EVP_PKEY* key;
    bool accepted;
  };
  const Case cases[] = {
      {"accepted digest", "kest", "digest-1", nullptr, true},
      {"other digest", "kest", "digest-2", nullptr, false},
      {"other user", "alice", "digest-1", nullptr, false},
      {"anonymous", "anonymous", "digest-1", nullptr, false},
      {"no password", "kest", "", nullptr, false},
      {"with a key", "kest", "digest-1", key, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t privilege = 0;
    // The list starts filled to show that the validator leaves it alone on acceptance and refusal
    // alike.
    std::vector<std::string> identities = {"kept"};
    EXPECT_EQ(validator(privilege, identities, c.user, c.password, c.key), c.accepted);
    EXPECT_EQ(privilege, c.accepted ? 127 : 0);
    EXPECT_EQ(identities, std::vector<std::string>{"kept"});
  }
  EVP_PKEY_free(key);

  // The existing validator must notice the removal, so it cannot work on a snapshot taken when it
  // was built.
  digests->Remove("digest-1");
  uint8_t privilege = 0;
  std::vector<std::string> identities;
  EXPECT_FALSE(validator(privilege, identities, "kest", "digest-1", nullptr));
}

TEST(HostValidator, DigestsChangeWhileValidating) {
  auto digests = std::make_shared<AcceptedDigestSet>();
  digests->Add("stable");
  const RemotingCredentialValidator validator = MakeHostCredentialValidator(digests);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string digest = "token-" + std::to_string(i);
      digests->Add(digest);
      digests->Remove(digest);
    }
    done = true;
  });
  // At least one check runs even when the writer finishes first.
  int checks = 0;
  int accepted = 0;
  do {
    uint8_t privilege = 0;
    std::vector<std::string> identities;
    accepted += validator(privilege, identities, "kest", "stable", nullptr) ? 1 : 0;
    ++checks;
  } while (!done);
  // After the join the last token has been removed, so the size read below is final.
  writer.join();
  // The stable digest is never removed: every check accepts it.
  EXPECT_EQ(accepted, checks);
  EXPECT_EQ(digests->Size(), 1u);
}

}  // namespace
}  // namespace Kest
