#include "foundation/PlatformServices.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

#include "platform/Network.h"
#include "platform/Win32Error.h"

namespace Kest {
namespace {

sockaddr_in V4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

sockaddr_in6 V6(const char* text) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

TEST(PlatformServices, ResolvesIPv4Addresses) {
  EXPECT_EQ(StartWinsock(), 0);
  sockaddr_in out{};
  EXPECT_EQ(ResolveIPv4Address(out, "127.0.0.1", 8080), 0u);
  EXPECT_EQ(out.sin_family, AF_INET);
  EXPECT_EQ(ntohs(out.sin_port), 8080);
  EXPECT_EQ(ntohl(out.sin_addr.s_addr), INADDR_LOOPBACK);
  // Only an IPv6 address comes back.
  EXPECT_EQ(ResolveIPv4Address(out, "::1", 80), Platform::kWsaHostNotFound);
  EXPECT_EQ(Platform::GetLastError(), Platform::kWsaHostNotFound);
  EXPECT_TRUE(ShutdownWinsock());

  struct Case {
    int error;
    uint32_t code;
  } cases[] = {{0, 0}, {EAI_NONAME, 11001}, {EAI_AGAIN, 11002}, {EAI_FAIL, 11003},
               {EAI_MEMORY, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Platform::WsaErrorFromAddrInfoError(c.error), c.code);
  }
}

TEST(PlatformServices, ClassifiesAddresses) {
  struct Case {
    const char* address;
    bool loopback;
    bool isPrivate;
  } v4[] = {
      {"127.5.5.5", true, false},    {"10.1.2.3", false, true},     {"172.16.0.0", false, true},
      {"172.31.255.255", false, true}, {"172.32.0.1", false, false}, {"172.15.255.255", false, false},
      {"192.168.9.9", false, true},  {"169.254.1.1", false, true},  {"8.8.8.8", false, false},
  }, v6[] = {
      {"::1", true, false},       {"fd12::1", false, true},  {"fe80::1", false, true},
      {"febf::1", false, true},   {"fec0::1", false, false}, {"fc00::1", false, false},
      {"2001:db8::1", false, false},
  };
  for (const auto& c : v4) {
    SCOPED_TRACE(c.address);
    sockaddr_in a = V4(c.address);
    EXPECT_EQ(IsLoopbackAddress(reinterpret_cast<sockaddr*>(&a)), c.loopback);
    EXPECT_EQ(IsPrivateAddress(reinterpret_cast<sockaddr*>(&a)), c.isPrivate);
  }
  for (const auto& c : v6) {
    SCOPED_TRACE(c.address);
    sockaddr_in6 a = V6(c.address);
    EXPECT_EQ(IsLoopbackAddress(reinterpret_cast<sockaddr*>(&a)), c.loopback);
    EXPECT_EQ(IsPrivateAddress(reinterpret_cast<sockaddr*>(&a)), c.isPrivate);
  }
  EXPECT_FALSE(IsLoopbackAddress(nullptr));
}

TEST(PlatformServices, ListsLocalAddressesOfTheAskedFamily) {
  for (const auto& address : ListLocalIPv4Addresses(SOCK_STREAM)) {
    EXPECT_EQ(address.generic.sa_family, AF_INET);
  }
}

// Answers TXT queries on 127.0.0.1 by the first label of the asked name.
class DnsResponder {
 public:
  DnsResponder() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = V4("127.0.0.1");
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DnsResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  static void Put16(std::string& out, unsigned v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
  }
  static std::string TxtRecord(const std::vector<std::string>& strings, int extraLength = 0) {
    std::string rdata;
    for (const auto& s : strings) rdata += static_cast<char>(s.size() + extraLength) + s;
    std::string rr = "\xC0\x0C";  // the asked name
    Put16(rr, 16);                // TXT
    Put16(rr, 1);                 // IN
    rr += std::string("\0\0\0\x3C", 4);
    Put16(rr, static_cast<unsigned>(rdata.size()));
    return rr + rdata;
  }

  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char query[512];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLength);
      if (n < 17) continue;
      size_t end = 12;
      while (end < static_cast<size_t>(n) && query[end] != 0) end += 1 + query[end];
      end += 5;  // root label, type, class
      std::string question(query + 12, end - 12);
      std::string label(query + 13, static_cast<size_t>(query[12]));
      unsigned rcode = 0;
      std::vector<std::string> answers;
      if (label == "two") {
        answers = {TxtRecord({"v=first", "second part"}), TxtRecord({"ignored"})};
      } else if (label == "nx") {
        rcode = 3;
      } else if (label == "truncated") {
        answers = {TxtRecord({"cut short"}).substr(0, 14)};
      } else if (label == "badlength") {
        answers = {TxtRecord({"abc"}, 5)};
      } else if (label == "other") {
        std::string a = "\xC0\x0C";
        Put16(a, 1);
        Put16(a, 1);
        a += std::string("\0\0\0\x3C\0\x04\x7F\0\0\x01", 10);
        answers = {a};
      }
      std::string reply(query, 2);
      Put16(reply, 0x8180 | rcode);
      Put16(reply, 1);
      Put16(reply, static_cast<unsigned>(answers.size()));
      Put16(reply, 0);
      Put16(reply, 0);
      reply += question;
      for (const auto& a : answers) reply += a;
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PlatformServices, QueriesDnsTxtRecords) {
  DnsResponder responder;
  Platform::SetDnsServerPortForTesting(responder.port());
  struct Case {
    const char* name;
    std::vector<std::string> strings;
  } cases[] = {
      {"two.kest.test", {"v=first", "second part"}},
      {"nx.kest.test", {}},
      {"truncated.kest.test", {}},
      {"badlength.kest.test", {}},
      {"other.kest.test", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QueryDnsTxt(c.name), c.strings);
  }
  EXPECT_TRUE(QueryDnsTxt(nullptr).empty());
  Platform::SetDnsServerPortForTesting(0);
}

TEST(PlatformServices, LoadsLibrariesByAbsolutePath) {
  DynamicLibrary library;
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(library.GetSymbol("kest_sample_answer"), nullptr);
  library.Load(KEST_SAMPLE_MODULE);
  ASSERT_TRUE(library.IsLoaded());
  auto answer = reinterpret_cast<int (*)()>(library.GetSymbol("kest_sample_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(library.GetSymbol("missing_symbol"), nullptr);
  library.Load("libm.so.6");  // not absolute: refused
  EXPECT_FALSE(library.IsLoaded());
  library.Load("/nonexistent/lib.so");
  EXPECT_FALSE(library.IsLoaded());
  library.Load(KEST_SAMPLE_MODULE);
  library.Unload();
  EXPECT_FALSE(library.IsLoaded());
}

TEST(PlatformServices, FormatsAndCreatesGuids) {
  Guid guid;
  for (size_t i = 0; i < guid.size(); ++i) guid[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(GuidToString(guid), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  Guid a = CreateGuid(), b = CreateGuid();
  EXPECT_NE(a, b);
  EXPECT_EQ(a[7] >> 4, 4);
  EXPECT_EQ(a[8] & 0xC0, 0x80);
  EXPECT_TRUE(std::regex_match(GuidToString(a), std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
}

TEST(PlatformServices, SwapsBytes) {
  EXPECT_EQ(ByteSwap16(0x1122), 0x2211);
  EXPECT_EQ(ByteSwap32(0x11223344u), 0x44332211u);
  EXPECT_EQ(ByteSwap64(0x1122334455667788ull), 0x8877665544332211ull);
  static_assert(ByteSwap32(0x11223344u) == 0x44332211u);
}

TEST(PlatformServices, MatchesNamePatterns) {
  auto make = [](NamePattern::Kind kind, bool ignoreCase, const char* prefix, const char* suffix,
                 const char* regex) {
    NamePattern p;
    p.kind = kind;
    p.ignoreCase = ignoreCase;
    p.prefix = prefix;
    p.suffix = suffix;
    if (regex) p.regex = std::make_shared<std::regex>(regex);
    return p;
  };
  struct Case {
    const char* name;
    NamePattern pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"exact", make(NamePattern::kExact, false, "a.txt", "", nullptr), "a.txt", true},
      {"exact is case-sensitive", make(NamePattern::kExact, false, "a.txt", "", nullptr), "A.txt", false},
      {"exact ignoring case", make(NamePattern::kExact, true, "a.txt", "", nullptr), "A.TXT", true},
      {"exact length differs", make(NamePattern::kExact, true, "a.txt", "", nullptr), "a.txt2", false},
      {"prefix", make(NamePattern::kPrefix, false, "log_", "", nullptr), "log_1", true},
      {"prefix missing", make(NamePattern::kPrefix, false, "log_", "", nullptr), "x_log_1", false},
      {"suffix", make(NamePattern::kSuffix, true, "", ".LOG", nullptr), "a.log", true},
      {"suffix missing", make(NamePattern::kSuffix, true, "", ".log", nullptr), "a.txt", false},
      {"prefix gate on a suffix pattern", make(NamePattern::kSuffix, false, "x", ".log", nullptr), "a.log", false},
      {"regex", make(NamePattern::kRegex, false, "", "", "[0-9]+\\.dmp"), "123.dmp", true},
      {"regex must match whole", make(NamePattern::kRegex, false, "", "", "[0-9]+"), "12a", false},
      {"regex behind prefix", make(NamePattern::kRegex, false, "c", "", "c[a-z]+"), "cab", true},
      {"no regex", make(NamePattern::kRegex, false, "", "", nullptr), "anything", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pattern.Matches(c.text), c.matches);
  }
}

TEST(PlatformServices, ReadsTheCommandLineAndDirectory) {
  auto args = GetCommandLineArgsUtf8();
  ASSERT_NE(args, nullptr);
  ASSERT_GE(args->count(), 1);
  EXPECT_NE(std::strstr((*args)[0], "foundation_PlatformServices_test"), nullptr);
  EXPECT_EQ(GetCurrentDirectoryText()[0], '/');
  EXPECT_EQ(GetParentDirectory("/a/b/c.txt"), "/a/b/");
}

}  // namespace
}  // namespace Kest
