// Range requests through the adapter against nginx: the buffers equal the
// file's slices as Python cuts them and the parts of curl's answer to the
// same Range header.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/download/RangeAttempt.h"
#include "patcher/download/tests/NginxCdn.h"

namespace Kest {
namespace {

using namespace std::chrono_literals;

// Random bundle bytes are served by a real nginx, fetched as ranges into separate buffers, and
// compared with results reached by other means: slices cut by Python, parts cut from curl's
// answer, or the bundle in memory. Fetch carries most tests through one attempt and turns its
// outcome into a message, empty on success. The TLS test sends its attempt itself, since it also
// needs the response and the access log. Buffers must outlive the transfer, as the attempt writes
// straight into them.
constexpr size_t kFileSize = 4 * 1024 * 1024;

std::string Bundle() {
  std::string bytes(kFileSize, '\0');
  // The fixed seed gives the same bytes in each run, and random content makes a slice taken at a
  // wrong offset show up as a difference.
  std::mt19937_64 random(64);
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The output lines of a program run to its end ("DONE" marks it).
std::string RunForLine(std::vector<std::string> args, const std::string& prefix) {
  // The result is the rest of the line after the prefix, so "DONE 206" gives "206".
  Testing::BackgroundPeer peer(std::move(args));
  return peer.WaitForLine(prefix, 20000);
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not become negative indexes; 0xAF gives "af".
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The data of each part of a multipart answer, found by its Content-Range
// line (independent of the parser under test).
std::vector<std::string> CurlParts(const std::string& body) {
  std::vector<std::string> parts;
  size_t at = 0;
  while ((at = body.find("Content-Range: bytes ", at)) != std::string::npos) {
    unsigned long long first = 0, last = 0;
    // Both ends are inclusive: "bytes 5-14" stands for 14 - 5 + 1 = 10 bytes of data.
    std::sscanf(body.c_str() + at, "Content-Range: bytes %llu-%llu", &first, &last);
    // The part's headers end at the blank line, and its data starts after those four characters.
    at = body.find("\r\n\r\n", at) + 4;
    parts.push_back(body.substr(at, last - first + 1));
    // Jumping over the data keeps the search from taking bytes inside it for a header.
    at += last - first + 1;
  }
  return parts;
}

// Each test gets its own nginx and scratch folder, with the bundle in place before the first
// request.
class NginxRangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = Bundle();
    cdn.Put("A.bundle", bundle);
  }

  // Fetches the ranges through the adapter; returns the attempt's result
  // message (empty on success) and fills the buffers.
  std::string Fetch(IHttpClient& client, const std::string& url,
                    const std::vector<std::pair<uint64_t, uint64_t>>& pairs,
                    std::vector<std::string>& buffers) {
    // The outer vector gets its full size before any pointer is taken. Growing it later could move
    // the strings, and a short string keeps its bytes inside the object, so the pointers in the
    // ranges would dangle.
    buffers.assign(pairs.size(), std::string());
    std::vector<RangeBuffer> ranges;
    for (size_t i = 0; i < pairs.size(); ++i) {
      buffers[i].assign(pairs[i].second, '\0');
      ranges.push_back({pairs[i].first, pairs[i].second, buffers[i].data()});
    }
    auto attempt =
        std::make_shared<RangeAttempt>(ranges, RangeAttemptInfo{1, 0, url, "127.0.0.1"}, PatchLogger{});
    auto done = std::make_shared<std::promise<HttpClient::Response>>();
    auto future = done->get_future();
    RangeAttempt::Send(client, attempt, {},
                       [done](HttpClient::Response& response) { done->set_value(response); });
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      // Returning would let the caller destroy buffers that the unfinished transfer may still
      // write to.
      std::abort();
    }
    const HttpClient::Response response = future.get();
    // The attempt's own failure comes before the transport's, so a test sees the exact message,
    // such as one about Content-Range, and not a general "not ok".
    if (attempt->Result().HasMessage()) return attempt->Result().GetMessage();
    if (!response.ok) return "not ok: " + std::to_string(response.curlCode) + " " + response.error;
    // A transfer that ended well can still have left ranges unfilled, so the completion check has
    // the last word.
    const Failure failure = attempt->CheckCompletion(response, {});
    return failure.HasMessage() ? failure.GetMessage() : "";
  }

  Testing::NginxCdn cdn;
  std::string bundle;
};

TEST_F(NginxRangesTest, OneTwoAndSixteenRangesEqualPythonSlicesAndCurlParts) {
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> requests = {
      {{1000, 4096}},
      {{0, 17}, {kFileSize - 5000, 5000}},
      {},
  };
  // Sixteen ranges with gaps between them, so none merge: i = 1 gives 1037 bytes from 200001, and
  // i = 15 gives 1555 bytes from 3000015, still inside the file.
  for (uint64_t i = 0; i < 16; ++i) requests[2].push_back({i * 200000 + i, 1000 + i * 37});
  auto client = CreateHttpClient({});
  Testing::ScratchFolder scratch;
  for (const auto& pairs : requests) {
    SCOPED_TRACE(pairs.size());
    std::vector<std::string> buffers;
    ASSERT_EQ(Fetch(*client, cdn.Url("/A.bundle"), pairs, buffers), "");

    std::string slices = "[";
    std::vector<RangeBuffer> ranges;
    for (const auto& [offset, size] : pairs) {
      slices += "(" + std::to_string(offset) + "," + std::to_string(size) + "),";
      // No buffer is needed, since these ranges only serve to write the Range header for curl.
      ranges.push_back({offset, size, nullptr});
    }
    slices += "]";
    const std::string python = RunForLine(
        {"/usr/bin/python3", "-c",
         "import sys\nd = open(sys.argv[1], 'rb').read()\n"
         "print('SLICES', b''.join(d[o:o + s] for o, s in " + slices + ").hex())",
         cdn.Root() + "/A.bundle"},
        "SLICES ");
    std::string joined;
    for (const std::string& buffer : buffers) joined += buffer;
    // Compared as a bool, so a mismatch does not print megabytes of hex. Joining hides where one
    // buffer ends and the next begins; the comparison with curl's parts covers that.
    EXPECT_TRUE(python == Hex(joined)) << "buffers differ from the file's slices";

    const std::string body = scratch.File("curl-" + std::to_string(pairs.size()));
    const std::string code = RunForLine({"/usr/bin/curl", "-s", "-H",
                                         "Range: " + BuildRangeHeader(ranges), "-o", body, "-w",
                                         "DONE %{http_code}\\n", cdn.Url("/A.bundle")},
                                        "DONE ");
    EXPECT_EQ(code, "206");
    const std::string answer = ReadFile(body);
    // A single range is answered with a plain body that is the slice itself; several come as
    // multipart, with headers and boundaries around each slice.
    if (pairs.size() == 1) {
      EXPECT_TRUE(answer == buffers[0]);
    } else {
      EXPECT_EQ(answer.substr(0, 4), "\r\n--");  // nginx starts with CR LF
      EXPECT_TRUE(CurlParts(answer) == buffers) << "buffers differ from curl's parts";
    }
  }
}

TEST_F(NginxRangesTest, AdjacentRangesMergeIntoOnePlainPart) {
  auto client = CreateHttpClient({});
  std::vector<std::string> buffers;
  // The second range starts where the first ends, so the header asks for "bytes=0-149" and one
  // plain body of 150 bytes comes back. Its first 100 bytes belong to the first buffer and the
  // other 50 to the second.
  ASSERT_EQ(Fetch(*client, cdn.Url("/A.bundle"), {{0, 100}, {100, 50}}, buffers), "");
  EXPECT_TRUE(buffers[0] == bundle.substr(0, 100));
  EXPECT_TRUE(buffers[1] == bundle.substr(100, 50));
}

// The range starts at 4194314, past the last byte at 4194303, so the server has nothing to send
// for it. The star then stands where the parser needs the first byte's number.
TEST_F(NginxRangesTest, RangePastTheEndFailsOnTheUnsatisfiedContentRange) {
  auto client = CreateHttpClient({});
  std::vector<std::string> buffers;
  // nginx answers 416 with "Content-Range: bytes */size" and a body, whose
  // first bytes read the headers.
  EXPECT_EQ(Fetch(*client, cdn.Url("/A.bundle"), {{kFileSize + 10, 5}}, buffers),
            "Invalid Content-Range header: bytes */4194304");
}

TEST(NginxRangesTlsTest, PinnedIpv6AddressOverTlsAndHttp2) {
  Testing::NginxCdn cdn({"--tls", "--http2", "--also", "::1"});
  const std::string bundle = Bundle();
  cdn.Put("A.bundle", bundle);
  HttpClient::Options options;
  options.caBundlePath = cdn.CaFile();
  // The entry ties the host name and port to the IPv6 address, so no lookup is needed while the
  // URL keeps the name for the certificate check.
  options.resolveEntries.push_back(
      MakeResolveEntry("kest.test", static_cast<uint16_t>(cdn.Port()), "::1"));
  auto client = CreateHttpClient(options);
  std::vector<std::string> buffers(3);
  std::vector<RangeBuffer> ranges;
  // The last range is the file's final byte alone, the smallest size allowed at the highest
  // offset.
  const std::vector<std::pair<uint64_t, uint64_t>> pairs = {{5, 10}, {70000, 3}, {kFileSize - 1, 1}};
  for (size_t i = 0; i < pairs.size(); ++i) {
    buffers[i].assign(pairs[i].second, '\0');
    ranges.push_back({pairs[i].first, pairs[i].second, buffers[i].data()});
  }
  const std::string url = cdn.Url("/A.bundle", "kest.test");
  auto attempt = std::make_shared<RangeAttempt>(ranges, RangeAttemptInfo{1, 0, url, "::1"},
                                                PatchLogger{});
  auto done = std::make_shared<std::promise<HttpClient::Response>>();
  auto future = done->get_future();
  RangeAttempt::Send(*client, attempt, {},
                     [done](HttpClient::Response& response) { done->set_value(response); });
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  const HttpClient::Response response = future.get();
  ASSERT_TRUE(response.ok) << response.curlCode << " " << response.error;
  // Shows that the connection went to the pinned address.
  EXPECT_EQ(response.primaryIp, "::1");
  EXPECT_FALSE(attempt->Result().HasMessage());
  EXPECT_FALSE(attempt->CheckCompletion(response, {}).HasMessage());
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_TRUE(buffers[i] == bundle.substr(pairs[i].first, pairs[i].second)) << i;
  }
  // The access log names the range and the address that served it (nginx
  // writes the line just after the answer).
  std::string log = ReadFile(cdn.AccessLog());
  // Up to 1000 tries with 10 ms pauses, about ten seconds in all.
  for (int i = 0; i < 1000 && log.find("/A.bundle 206") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log = ReadFile(cdn.AccessLog());
  }
  EXPECT_NE(log.find("/A.bundle 206"), std::string::npos) << log;
  // Each end is offset + size - 1: 5 + 10 - 1 = 14 and 70000 + 3 - 1 = 70002, while a one-byte
  // range repeats its offset.
  EXPECT_NE(log.find("\"bytes=5-14,70000-70002,4194303-4194303\" ::1"), std::string::npos) << log;
}

}  // namespace
}  // namespace Kest
