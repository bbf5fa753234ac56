// The Downloader with the Resolver over several server addresses of the
// CDN name "kest.test" (an injected lookup, connections pinned to nginx on
// 127.0.0.x): how slots spread over addresses, TLS with the test CA, and
// the fallback to plain HTTP for private addresses.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "patcher/base/FailureCode.h"
#include "patcher/download/tests/DownloaderHarness.h"
#include "patcher/download/tests/NginxCdn.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;
using PatcherTesting::DescribeField;
using Testing::DownloaderHarness;

// A lookup that answers `addresses` for "kest.test" and fails for others.
PatchResolver::LookupFunction KestTest(AddressList addresses) {
  // The lambda keeps its own copy of the list, so it can answer after this function has returned,
  // with the same addresses in the same order each time. The tests below rely on that order.
  return [addresses](const std::string& host, const CancellationToken*) -> LookupResult {
    if (host != "kest.test") return Failure(FailureCode::AddressResolutionFailed, "Unknown host");
    return addresses;
  };
}

std::string KestUrl(const Testing::NginxCdn& cdn, const std::string& scheme = "http") {
  return scheme + "://kest.test:" + std::to_string(cdn.Port());
}

// The folder name has to match the "/slow/" prefix given to `--location-limit`, or the file would
// be sent at full speed. The folder is made before the file is put into it.
void PutSlowFile(const Testing::NginxCdn& cdn, size_t size) {
  ::mkdir((cdn.Root() + "/slow").c_str(), 0755);
  cdn.Put("slow/file", std::string(size, 'x'));
}

// Queues the same file `count` times without waiting, with no cancellation token. The futures keep
// the order of the requests.
std::vector<std::future<PatchDownloader::FileResult>> StartDownloads(DownloaderHarness& harness,
                                                                     const std::string& base,
                                                                     const std::string& path,
                                                                     int count) {
  std::vector<std::future<PatchDownloader::FileResult>> futures;
  for (int i = 0; i < count; ++i) futures.push_back(harness.downloader->DownloadFile(base, path, nullptr));
  return futures;
}

size_t CountAddress(const std::vector<Testing::AccessLine>& lines, const std::string& address) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.address == address;
  }));
}

TEST(PatchDownloaderAddressesTest, FreshAddressesAlternateOverTheSlots) {
  // About a second each: all eight run at once.
  Testing::NginxCdn cdn({"--also", "127.0.0.2", "--location-limit", "/slow/=20k"});
  // At 20k a second nginx sends 20,480 bytes at once and the other 19,520 in just under a second.
  // No slot is therefore free again before the eighth request has started, which keeps the starts
  // below predictable.
  PutSlowFile(cdn, 40000);
  DownloaderHarness harness(nullptr, KestTest({"127.0.0.1", "127.0.0.2"}));
  auto futures = StartDownloads(harness, KestUrl(cdn), "slow/file", 8);
  for (auto& future : futures) {
    auto result = DownloaderHarness::Get(future);
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  }
  const auto started = harness.Events("downloader.file_download_started");
  ASSERT_EQ(started.size(), 8u);
  for (size_t i = 0; i < started.size(); ++i) {
    SCOPED_TRACE(i);
    // Slots are handed out downwards: the first start uses connection 7, the eighth connection 0.
    // `DescribeField` puts a prefix before the value, "3:" for these numbers and "5:" for the
    // address strings.
    EXPECT_EQ(DescribeField(started[i].fields, "connection"), "3:" + std::to_string(7 - i));
    // Even starts get the first address of the lookup's answer and odd ones the second, so
    // swapping the list in the lookup breaks this check.
    EXPECT_EQ(DescribeField(started[i].fields, "server"), i % 2 == 0 ? "5:127.0.0.1" : "5:127.0.0.2");
  }
  const auto log = Testing::WaitForAccessLog(cdn.AccessLog(), 8);
  EXPECT_EQ(CountAddress(log, "127.0.0.1"), 4u);
  EXPECT_EQ(CountAddress(log, "127.0.0.2"), 4u);
}

TEST(PatchDownloaderAddressesTest, ASlowAddressGetsFewerRequests) {
  // nginx sends the first second's worth at once: 25,000 bytes take B about 1.5 s.
  Testing::NginxCdn cdn({"--also", "127.0.0.2", "--address-limit", "127.0.0.2=10k"});
  cdn.Put("file", std::string(25000, 'f'));
  DownloaderHarness harness(nullptr, KestTest({"127.0.0.1", "127.0.0.2"}));
  // Eight of the forty fill the slots, four on each address. While the four on the limited address
  // take their 1.5 s, the others finish quickly and leave slots for the remaining 32 requests.
  auto futures = StartDownloads(harness, KestUrl(cdn), "file", 40);
  for (auto& future : futures) EXPECT_FALSE(DownloaderHarness::Get(future).IsFailure());
  const auto log = Testing::WaitForAccessLog(cdn.AccessLog(), 40);
  // The two bounds below are the two sides of one split, 30 + 10 = 40, so they only make sense
  // once all forty lines are in the log. The limit of 10 leaves room for six requests beyond the
  // first four.
  ASSERT_EQ(log.size(), 40u);
  EXPECT_GE(CountAddress(log, "127.0.0.1"), 30u);
  EXPECT_LE(CountAddress(log, "127.0.0.2"), 10u);
}

TEST(PatchDownloaderAddressesTest, AFailedAttemptMovesTheSlotToTheOtherAddress) {
  Testing::NginxCdn cdn;  // 127.0.0.3 has no server: its connections are refused
  cdn.Put("file", "moved");
  // One retry means two attempts, just enough to be refused by the first address and served by the
  // second.
  DownloaderHarness harness(
      [](PatchDownloader::Options& options) { options.requestOptions.retries = 1; },
      KestTest({"127.0.0.3", "127.0.0.1"}));
  auto result = harness.File(KestUrl(cdn), "file");
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  EXPECT_EQ(result.GetValue(), "moved");
  const auto started = harness.Events("downloader.file_download_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(DescribeField(started[0].fields, "server"), "5:127.0.0.3");
  // The second attempt is again on connection 7, so it is the slot that changes its address, not
  // the request that changes its slot.
  EXPECT_EQ(DescribeField(started[1].fields, "server"), "5:127.0.0.1");
  EXPECT_EQ(DescribeField(started[1].fields, "connection"), "3:7");
  const auto failed = harness.Events("downloader.file_download_failed");
  // The refused attempt is reported as failed although the download as a whole succeeds.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].message.find("to server 127.0.0.3"), std::string::npos);
  EXPECT_EQ(DescribeField(failed[0].fields, "failureCode_int"), "2:5");
  // A refused connection never reaches nginx, so the first log line already belongs to the second
  // attempt.
  EXPECT_EQ(Testing::WaitForAccessLog(cdn.AccessLog(), 1)[0].address, "127.0.0.1");
}

TEST(PatchDownloaderAddressesTest, EmptyAnswerFailsAsNoAddresses) {
  // The lookup succeeds here with an empty list, unlike the failure it returns for an unknown
  // host. Both end in the same failure code, and the message tells them apart.
  DownloaderHarness harness(nullptr, KestTest({}));
  auto result = harness.File("http://kest.test:1", "file");
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(result.GetFailure().code, FailureCode::AddressResolutionFailed);
  EXPECT_NE(std::string(result.GetFailure().GetMessage())
                .find(": Error resolving kest.test: No addresses found"),
            std::string::npos)
      << result.GetFailure().GetMessage();
  EXPECT_EQ(harness.Events("downloader.name_resolution_failed").size(), 1u);
}

// The fixture CA's certificate, owned by the test.
struct CaCertificate {
  // `certificate` stays null when the file can't be opened or holds no readable PEM certificate,
  // so a test has to check it before use.
  explicit CaCertificate(const std::string& path) {
    if (FILE* file = std::fopen(path.c_str(), "r")) {
      certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
      std::fclose(file);
    }
  }
  // `X509_free` accepts null, so a failed load needs no special case.
  ~CaCertificate() { X509_free(certificate); }
  X509* certificate = nullptr;
};

TEST(PatchDownloaderAddressesTest, TlsWithTheTestCaOnlyAndNoBodyWithoutIt) {
  Testing::NginxCdn cdn({"--tls"});
  cdn.Put("file", "secret bytes");
  // Declared before the harnesses so that it is destroyed after them: their options receive the
  // bare pointer, not ownership.
  CaCertificate ca(cdn.CaFile());
  ASSERT_NE(ca.certificate, nullptr);
  {
    DownloaderHarness harness(
        [&](PatchDownloader::Options& options) {
          options.httpOptions.extraCaCertificates.push_back(ca.certificate);
        },
        KestTest({"127.0.0.1"}));
    auto result = harness.File(KestUrl(cdn, "https"), "file");
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    EXPECT_EQ(result.GetValue(), "secret bytes");
  }
  // Same server and file, but without the extra CA. The certificate can't be verified and the
  // transfer ends with error code 60.
  DownloaderHarness harness(nullptr, KestTest({"127.0.0.1"}));
  auto result = harness.File(KestUrl(cdn, "https"), "file");
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(result.GetFailure().code, FailureCode::DownloaderClientError);
  EXPECT_NE(std::string(result.GetFailure().GetMessage()).find("error code 60: "),
            std::string::npos)
      << result.GetFailure().GetMessage();
  // The connection fails before any part of the body arrives, so there is no data event at all.
  EXPECT_TRUE(harness.Events("downloader.file_download_data_received").empty());
  EXPECT_EQ(Testing::WaitForAccessLog(cdn.AccessLog(), 2, 300).size(), 1u);  // the first harness only
}

// True when a listener could bind that address and port now.
bool PortIsFree(const char* address, uint16_t port) {
  // Close-on-exec keeps a child process from inheriting the probe and holding the port.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &bound.sin_addr);
  // Without `SO_REUSEADDR`, old connections still in TIME_WAIT would make a port look taken. A
  // port with an active listener is still refused.
  const int one = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // If `socket` failed, `bind` fails on -1 as well and the port counts as taken.
  const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0;
  ::close(probe);
  return free;
}

TEST(PatchDownloaderAddressesTest, PrivateAddressFallsBackToHttpOnlyForListedHosts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for ports 80 and 443";
  // Both servers listen on both addresses, so all four pairs are probed before either nginx is
  // started.
  for (const char* address : {"127.0.0.1", "127.0.0.3"}) {
    if (!PortIsFree(address, 80) || !PortIsFree(address, 443)) {
      GTEST_SKIP() << "port 80 or 443 is taken on " << address;
    }
  }
  // The URL below names no port, so the servers must sit on the default ports: 443 for https and
  // 80 for the fallback.
  Testing::NginxCdn tls({"--tls", "--port", "443", "--also", "127.0.0.3"});
  Testing::NginxCdn plain({"--port", "80", "--also", "127.0.0.3"});
  ASSERT_EQ(tls.Port(), 443);
  ASSERT_EQ(plain.Port(), 80);
  // Both servers hold the same content, so the result can't show which one answered; the access
  // logs do.
  tls.Put("file", "release");
  plain.Put("file", "release");
  CaCertificate ca(tls.CaFile());
  {
    DownloaderHarness harness(
        [&](PatchDownloader::Options& options) {
          options.plainHttpHosts = {"kest.test"};
          // With the CA in place TLS would work too, which shows that the fallback follows from
          // the address and not from a failed handshake.
          options.httpOptions.extraCaCertificates.push_back(ca.certificate);
        },
        KestTest({"127.0.0.3"}));
    auto result = harness.File("https://kest.test", "file");
    ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
    EXPECT_NE(harness.Messages().find("Falling back to HTTP for https://kest.test/file because "
                                      "it resolved to a private IP address: 127.0.0.3\n"),
              std::string::npos)
        << harness.Messages();
    const auto log = Testing::WaitForAccessLog(plain.AccessLog(), 1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].uri, "/file");
    EXPECT_EQ(log[0].address, "127.0.0.3");
    // No request went over TLS first; the scheme is chosen before the request is sent.
    EXPECT_TRUE(Testing::WaitForAccessLog(tls.AccessLog(), 1, 300).empty());
  }
  DownloaderHarness harness(
      [&](PatchDownloader::Options& options) {
        options.plainHttpHosts = {"other.test", "Kest.test"};  // compared exactly
        options.httpOptions.extraCaCertificates.push_back(ca.certificate);
      },
      KestTest({"127.0.0.3"}));
  auto result = harness.File("https://kest.test", "file");
  ASSERT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  EXPECT_EQ(harness.Messages().find("Falling back"), std::string::npos);
  EXPECT_EQ(Testing::WaitForAccessLog(tls.AccessLog(), 1).size(), 1u);
  // The one line is left from the first harness. Asking for two gives a stray second request 300
  // ms to show up.
  EXPECT_EQ(Testing::WaitForAccessLog(plain.AccessLog(), 2, 300).size(), 1u);
}

}  // namespace
}  // namespace Kest
