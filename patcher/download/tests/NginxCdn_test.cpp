// The knobs of the nginx fixture (tests/scripts/nginx_cdn.py) that later
// tests rely on, seen through curl and the access log.
#include "patcher/download/tests/NginxCdn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace Kest {
namespace {

using namespace std::chrono_literals;

// curl's answer: the header lines, then "DONE <status> <seconds>".
std::vector<std::string> Curl(const std::vector<std::string>& options, const std::string& url) {
  // The headers go to standard output and the body is dropped, so the lines read back are the
  // headers and the closing DONE line. The doubled backslash leaves the newline escape for curl to
  // expand.
  std::vector<std::string> args = {"/usr/bin/curl", "-s", "-D", "-", "-o", "/dev/null", "-w",
                                   "DONE %{http_code} %{time_total}\\n"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(url);
  Testing::BackgroundPeer peer(args);
  // curl writes DONE after the transfer, so waiting for it means the header lines are in before
  // they are returned.
  peer.WaitForLine("DONE ", 20000);
  return peer.Lines();
}

std::string Done(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // In "DONE 206 0.004" the status is the three characters from index 5.
    if (line.rfind("DONE ", 0) == 0) return line.substr(5, 3);
  }
  return "none";
}

double Seconds(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // The seconds start at index 9: five characters of "DONE ", three of status and a blank.
    if (line.rfind("DONE ", 0) == 0) return std::atof(line.c_str() + 9);
  }
  // A negative time cannot pass a lower bound such as the slow download's.
  return -1;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    // Matching only the start lets a caller leave out what varies, such as the port in a Location
    // header.
    if (line.rfind(text, 0) == 0) return true;
  }
  return false;
}

TEST(NginxCdnFixtureTest, FixedAnswersHeadersLogFieldsAndRates) {
  Testing::NginxCdn cdn({"--also", "127.0.0.2", "--add-header", "X-KestWorks-CDN: edge-1",
                         "--log-header", "x-kest-run", "--location-limit", "/slow/=100k"});
  cdn.Put("file", std::string(1000, 'f'));
  ::mkdir((cdn.Root() + "/slow").c_str(), 0755);
  // The folder must exist first, as opening a file for writing does not create it.
  cdn.Put("slow/file", std::string(150000, 's'));

  // This has to stay the test's first request, because the log check below reads only the first
  // line.
  const auto plain = Curl({"-H", "x-kest-run: run-7", "-H", "Range: bytes=1-2"},
                          cdn.Url("/file", "127.0.0.2"));
  EXPECT_EQ(Done(plain), "206");
  EXPECT_TRUE(HasLine(plain, "X-KestWorks-CDN: edge-1"));
  struct Case {
    const char* path;
    const char* status;
  };
  // nginx's add_header skips statuses such as 404 and 500 unless told to apply to all, so the
  // header is checked on errors too.
  for (const Case& c : {Case{"/status/301", "301"}, Case{"/status/304", "304"},
                        Case{"/status/404", "404"}, Case{"/status/500", "500"}}) {
    SCOPED_TRACE(c.path);
    const auto lines = Curl({}, cdn.Url(c.path));
    EXPECT_EQ(Done(lines), c.status);
    EXPECT_TRUE(HasLine(lines, "X-KestWorks-CDN: edge-1"));
  }
  EXPECT_TRUE(HasLine(Curl({}, cdn.Url("/status/301")), "Location: http://127.0.0.1:"));

  // 150,000 bytes at 102,400 a second take about 1.46 seconds, which leaves slack above the bound
  // of 1.0.
  const auto slow = Curl({}, cdn.Url("/slow/file"));
  EXPECT_EQ(Done(slow), "200");
  EXPECT_GE(Seconds(slow), 1.0);  // 150,000 bytes at 100 KiB/s
  EXPECT_LT(Seconds(plain), 1.0);

  std::ifstream log(cdn.AccessLog());
  std::string first;
  std::getline(log, first);
  // $msec $request_uri $status $body_bytes_sent "$http_range" $server_addr $http_x_kest_run
  std::istringstream fields(first);
  std::string msec, uri, status, bytes, range, address, run;
  // Splitting at blanks works because the quoted range holds none; its quotes stay part of the
  // field.
  fields >> msec >> uri >> status >> bytes >> range >> address >> run;
  EXPECT_NE(msec.find('.'), std::string::npos);
  EXPECT_EQ(uri, "/file");
  EXPECT_EQ(status, "206");
  // Bytes 1 to 2 are inclusive, hence two bytes sent.
  EXPECT_EQ(bytes, "2");
  EXPECT_EQ(range, "\"bytes=1-2\"");
  EXPECT_EQ(address, "127.0.0.2");
  EXPECT_EQ(run, "run-7");
}

}  // namespace
}  // namespace Kest
