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

#include "foundation/tests/DnsResponder.h"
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

// Answers by the first label of the asked name.
Testing::DnsResponder::Answer AnswerByLabel(const std::string& label) {
  using Testing::DnsResponder;
  DnsResponder::Answer answer;
  if (label == "two") {
    answer.records = {DnsResponder::TxtRecord({"v=first", "second part"}),
                      DnsResponder::TxtRecord({"ignored"})};
  } else if (label == "nx") {
    answer.rcode = 3;
  } else if (label == "truncated") {
    answer.records = {DnsResponder::TxtRecord({"cut short"}).substr(0, 14)};
  } else if (label == "badlength") {
    answer.records = {DnsResponder::TxtRecord({"abc"}, 5)};
  } else if (label == "other") {
    std::string a = "\xC0\x0C";
    DnsResponder::Put16(a, 1);
    DnsResponder::Put16(a, 1);
    a += std::string("\0\0\0\x3C\0\x04\x7F\0\0\x01", 10);
    answer.records = {a};
  }
  return answer;
}

TEST(PlatformServices, QueriesDnsTxtRecords) {
  Testing::DnsResponder responder(AnswerByLabel);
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
  EXPECT_NE(std::strstr((*args)[0], "foundation_tests"), nullptr);
  EXPECT_EQ(GetCurrentDirectoryText()[0], '/');
  EXPECT_EQ(GetParentDirectory("/a/b/c.txt"), "/a/b/");
}

}  // namespace
}  // namespace Kest
