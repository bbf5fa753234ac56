// The server object: set-up order, callbacks, factory selection.
#include "remoting/server/RemotingServer.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remoting/server/TestTransport.h"

namespace Kest {
namespace {

// A factory that records probes and may refuse to create.
class ProbeFactory : public RemotingTransportFactory {
 public:
  // The probe list is borrowed, not owned. Factories given the same list write to it in turn, so
  // its contents show the order in which the server asked them.
  ProbeFactory(std::string label, uint8_t priority, std::vector<std::string> names,
               std::vector<std::string>* probes, bool accept = true, bool create = true)
      : label_(std::move(label)), priority_(priority), names_(std::move(names)),
        probes_(probes), accept_(accept), create_(create) {}

  std::vector<std::string> ProtocolNames() override { return names_; }
  uint8_t Priority() override { return priority_; }
  bool Probe(const uint8_t*, size_t) override {
    probes_->push_back(label_);
    return accept_;
  }
  std::unique_ptr<RemotingTransport> Create(uint32_t transportId, uint32_t connectionId,
                                            std::string_view peer, RemotingTransport* outer,
                                            RemotingServer& server) override {
    // Returning null after an accepted probe lets a test tell a factory that accepts but creates
    // nothing from one that turns the bytes down in Probe.
    if (!create_) return nullptr;
    auto transport = std::make_unique<TestTransport>();
    // The label goes in as the protocol name, so a test can read from the transport which factory
    // made it.
    transport->Setup(true, label_, transportId, connectionId, peer, outer, &server);
    return transport;
  }

 private:
  std::string label_;
  uint8_t priority_;
  std::vector<std::string> names_;
  std::vector<std::string>* probes_;
  bool accept_;
  bool create_;
};

const uint8_t kBytes[] = {'x'};

TEST(RemotingServerTest, ApiInfoStartsWithBasePathAndVersion) {
  const RemotingApiInfo info;
  EXPECT_EQ(info.basePath, "/");
  EXPECT_EQ(info.version, "1.0.0");
  EXPECT_TRUE(info.title.empty() && info.description.empty() && info.serverUrl.empty());
  RemotingServer server;
  EXPECT_EQ(server.GetApiInfo().basePath, "/");
}

TEST(RemotingServerTest, StartWithoutRegistryFailsAndStopIsHarmless) {
  RemotingServer server;
  server.Stop(false);
  ASSERT_TRUE(server.Bind("127.0.0.1", 0));
  // Binding alone is not enough: without InitializeRegistry, Start reports failure.
  EXPECT_FALSE(server.Start({}));
  server.Stop(true);
  // Zeroed first, so a port other than 0 can only come from the server. Bind asked for port 0,
  // which lets the system choose one, and that choice is still reported after the failed start and
  // the stop.
  sockaddr_in address{};
  server.GetBoundAddress(address);
  EXPECT_NE(address.sin_port, 0);
}

TEST(RemotingServerTest, StartFailsWhenListeningFails) {
  RemotingServer first;
  RemotingServer second;
  ASSERT_TRUE(first.Bind("127.0.0.1", 0));
  sockaddr_in address{};
  first.GetBoundAddress(address);
  // Both bound to one port; only the first listens.
  ASSERT_TRUE(second.Bind("127.0.0.1", ntohs(address.sin_port)));
  first.InitializeRegistry();
  // Both registries are filled, so a missing registry cannot be the reason why the second Start
  // fails.
  second.InitializeRegistry();
  ASSERT_TRUE(first.Start({}));
  EXPECT_FALSE(second.Start({}));
  EXPECT_TRUE(second.IsRunning());  // the registration stays
}

TEST(RemotingServerTest, BindRejectsUnresolvableHosts) {
  RemotingServer server;
  // The name holds spaces and ends in the reserved domain .invalid, so it does not resolve.
  EXPECT_FALSE(server.Bind("no such host.invalid", 0));
}

TEST(RemotingServerTest, ReplacedCallbackSeesOneCallWithoutRequest) {
  RemotingServer server;
  int firstNulls = 0;
  int secondNulls = 0;
  server.SetRequestCallback([&](RemotingServer&, std::unique_ptr<RemotingRequest> r) {
    if (r == nullptr) ++firstNulls;
  });
  server.SetRequestCallback([&](RemotingServer&, std::unique_ptr<RemotingRequest> r) {
    if (r == nullptr) ++secondNulls;
  });
  // Replacing a callback hands the old one a single null request. The new one is not called when
  // it is installed.
  EXPECT_EQ(firstNulls, 1);
  EXPECT_EQ(secondNulls, 0);
  // An empty callback counts as a replacement too. The counters are destroyed before the server,
  // and after this line it no longer holds a lambda that refers to them.
  server.SetRequestCallback({});
  EXPECT_EQ(secondNulls, 1);
}

TEST(RemotingServerTest, RegistryIsFilledOnceAndEmptiedByAFullStop) {
  RemotingServer server;
  ASSERT_TRUE(server.Bind("127.0.0.1", 0));
  server.InitializeRegistry();
  // True before Start: the answer follows the registry, not the listening socket.
  EXPECT_TRUE(server.IsRunning());
  EXPECT_TRUE(server.HasType("RemotingSerializedFormat"));
  EXPECT_TRUE(server.HasType("RemotingHelpFormat"));
  EXPECT_TRUE(server.HasType("RemotingPrivilege"));
  // The registry's change notice advanced the route generation.
  EXPECT_GT(server.RouteGeneration(), 0u);
  server.AddNativeFunction("Kept", [] { return 1; });
  ASSERT_TRUE(server.Start({}));
  // Stop(true) keeps the registry, so the restart below needs no second InitializeRegistry.
  // Stop(false) further down empties it, and the function and the running state go with it.
  server.Stop(true);
  EXPECT_TRUE(server.HasFunction("Kept"));
  EXPECT_TRUE(server.IsRunning());
  ASSERT_TRUE(server.Bind("127.0.0.1", 0));
  ASSERT_TRUE(server.Start({}));
  server.Stop(false);
  EXPECT_FALSE(server.HasFunction("Kept"));
  EXPECT_FALSE(server.IsRunning());
}

TEST(RemotingServerTest, FactoriesAreProbedByPriorityNewestFirstAmongEquals) {
  struct Case {
    const char* name;
    const char* protocol;
    std::vector<std::string> expectedProbes;
  };
  const Case cases[] = {
      {"first bytes probe every factory", "", {"b", "a", "c"}},
      {"negotiated name probes its own", "h2", {"a", "c"}},
      {"unknown name has no factory", "spdy", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemotingServer server;
    std::vector<std::string> probes;
    // Added as c, a, b with priorities 10, 10, 90. With no name, b comes first by priority and a
    // precedes c because it was added later: b, a, c. For h2, b drops out since it lists no names.
    // All three refuse, so probing runs through the whole candidate list.
    server.AddTransportFactory(
        std::make_unique<ProbeFactory>("c", 10, std::vector<std::string>{"h2"}, &probes, false));
    server.AddTransportFactory(
        std::make_unique<ProbeFactory>("a", 10, std::vector<std::string>{"h2"}, &probes, false));
    server.AddTransportFactory(
        std::make_unique<ProbeFactory>("b", 90, std::vector<std::string>{}, &probes, false));
    EXPECT_EQ(server.CreateTransport(kBytes, 1, c.protocol, 1, "peer", nullptr), nullptr);
    EXPECT_EQ(probes, c.expectedProbes);
  }
}

TEST(RemotingServerTest, FirstAcceptingFactoryDecidesEvenWhenItCreatesNothing) {
  RemotingServer server;
  std::vector<std::string> probes;
  server.AddTransportFactory(
      std::make_unique<ProbeFactory>("low", 10, std::vector<std::string>{}, &probes));
  server.AddTransportFactory(std::make_unique<ProbeFactory>(
      "refusing", 50, std::vector<std::string>{}, &probes, true, false));
  // The refusing factory has priority 50 and accepts, so the one with priority 10 is not asked,
  // although it would have made a transport. An accepted probe ends the search.
  EXPECT_EQ(server.CreateTransport(kBytes, 1, "", 1, "peer", nullptr), nullptr);
  EXPECT_EQ(probes, std::vector<std::string>{"refusing"});

  server.AddTransportFactory(
      std::make_unique<ProbeFactory>("high", 60, std::vector<std::string>{}, &probes));
  probes.clear();
  std::unique_ptr<RemotingTransport> transport =
      server.CreateTransport(kBytes, 1, "", 7, "peer", nullptr);
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->ProtocolName(), "high");
  EXPECT_EQ(transport->ConnectionId(), 7u);
  EXPECT_NE(transport->TransportId(), 0u);
  EXPECT_TRUE(transport->IsReading());
}

TEST(RemotingServerTest, PeerAddressIsPrintedInNetworkOrder) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(50123);
  address.sin_addr.s_addr = htonl(0x7F000001);
  EXPECT_EQ(FormatPeerAddress(address), "127.0.0.1:50123");
}

}  // namespace
}  // namespace Kest
