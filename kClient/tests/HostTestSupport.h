// Small helpers of the host's component tests: every log line from OKAY up
// while a test runs, and the host's authorization settings over a token set
// that the run-information endpoints change.
#pragma once

#include <memory>
#include <string>

#include "kClient/process/RunInformation.h"
#include "foundation/tests/AllLevelsLog.h"
#include "remoting/server/AcceptedDigests.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/RemotingServer.h"

namespace Kest::Client {

// The host's user "kest" whose passwords are the derived tokens in tokens.
class TestHostAuth {
 public:
  // Installs the settings on server (derivation with sha256, one round).
  void Install(RemotingServer& server) {
    RemotingAuthSettings auth;
    auth.routePrivilege = 127;
    auth.digestName = "sha256";
    auth.iterations = 1;
    auth.cryptoProvider = &crypto_;
    auth.validator = MakeHostCredentialValidator(tokens_);
    RemotingUser user;
    user.privilege = 127;
    user.salt = {1, 2, 3, 4};
    auth.users[std::string(kHostUserName)] = user;
    server.SetAuthSettings(auth);
  }
  // Fills the token callbacks of settings with this set (tests change it
  // from one thread at a time).
  void Attach(RunInformationSettings& settings) {
    settings.insertToken = [tokens = tokens_](const std::string& derived) {
      if (tokens->Contains(derived)) return false;
      tokens->Add(derived);
      return true;
    };
    settings.eraseToken = [tokens = tokens_](const std::string& derived) {
      if (!tokens->Contains(derived)) return false;
      tokens->Remove(derived);
      return true;
    };
  }
  AcceptedDigestSet& Tokens() { return *tokens_; }

 private:
  OpenSslCryptoProvider crypto_;
  std::shared_ptr<AcceptedDigestSet> tokens_ = std::make_shared<AcceptedDigestSet>();
};

}  // namespace Kest::Client
