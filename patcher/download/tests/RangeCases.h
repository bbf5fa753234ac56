// The range responses the codec tests and the scripted-server tests share:
// each a requested set of ranges, a response (with an optional redirect
// before it) and what the attempt must end with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "patcher/base/tests/PatcherTestSupport.h"
#include "patcher/download/RangeAttempt.h"

namespace Kest::RangeTesting {

// The remote file of every case: 1,000 bytes of every value, CR and LF
// among them.
const std::string& RemoteFile();

struct RangeCase {
  std::string name;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // (offset, size), ascending
  std::string redirectHead;  // a 302's head before the answer; empty for none
  std::string head;          // status line and header lines, each ended by CR LF
  std::string body;
  std::string messageEnd;    // the failure's message ends with it; empty: success
  uint64_t ignoredReceived = 0;  // receivedBytes of range_request_ignored; 0: none
};

const std::vector<RangeCase>& RangeCases();

// A multipart/byteranges body: each part is (Content-Range line or "", data).
std::string MultipartBody(const std::string& boundary,
                          const std::vector<std::pair<std::string, std::string>>& parts,
                          bool leadingCrLf = true);

// The ranges' buffers, and what an attempt over them ended with.
struct RangeOutcome {
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<RangeBuffer> ranges;
  std::string message;           // empty: success
  uint64_t ignoredReceived = 0;  // 0: no range_request_ignored
};

// Fresh zeroed buffers for the case's ranges.
RangeOutcome MakeOutcome(const RangeCase& c);

// An attempt over the outcome's ranges, logging into `log`.
std::shared_ptr<RangeAttempt> MakeAttempt(RangeOutcome& outcome,
                                          PatcherTesting::RecordingCallback& log,
                                          const std::string& url = "http://cdn.test/b");

// Reads the result of a finished attempt into the outcome: its recorded
// failure, else the completion rules applied to `response`.
void Conclude(RangeOutcome& outcome, const RangeAttempt& attempt,
              const HttpClient::Response& response, PatcherTesting::RecordingCallback& log);

// Checks the outcome against the case (buffers equal the file's slices on
// success).
void ExpectOutcome(const RangeCase& c, const RangeOutcome& outcome);

// The header pairs of a head as the HTTP client hands them on (status line
// left out, names lower-cased, values trimmed).
HttpClient::HeaderList HeaderPairs(const std::string& head);

}  // namespace Kest::RangeTesting
